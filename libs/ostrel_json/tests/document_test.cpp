// A read document keeps its tree in storage of its own; these check that it
// still behaves as a plain owned value: what is taken out outlives it, edits
// inside it stay, and values that refer to themselves come out whole. Under
// the sanitizers a value left pointing into a released document fails here.

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel_json/json.hpp"

namespace ostrel_json {
namespace {

constexpr std::string_view kText =
    R"({"name":"crate","tags":["wood","heavy"],"pos":[1,2,3],"body":{"mass":20,"kind":"Dynamic"},"on":true})";

Json read(std::string_view text) {
  auto result = parse(text);
  EXPECT_TRUE(result.has_value());
  return result ? std::move(*result) : Json();
}

TEST(JsonDocument, ValuesTakenOutOutliveTheDocument) {
  Json moved, copied, whole;
  Json::Array elements;
  std::vector<Json> kept;
  {
    Json doc = read(kText);
    moved = std::move(*doc.get("body"));
    copied = *doc.get("tags");
    elements.push_back(std::move(doc.get("pos")->as_array()->back()));
    Json::Array taken_list = std::move(*doc.get("tags")->as_array());
    kept.push_back(Json(std::move(taken_list)));
    whole = std::move(doc);  // the document itself moves without a copy
    kept.push_back(std::move(whole));
  }
  EXPECT_EQ(moved.to_string(), R"({"mass":20,"kind":"Dynamic"})");
  EXPECT_EQ(copied.to_string(), R"(["wood","heavy"])");
  EXPECT_EQ(Json(elements).to_string(), "[3]");
  EXPECT_EQ(kept[0].to_string(), R"(["wood","heavy"])");
  EXPECT_EQ(kept[1].get("name")->to_string(), "\"crate\"");
  kept.resize(1);
  EXPECT_EQ(kept[0].to_string(), R"(["wood","heavy"])");
}

// Each edit runs on a read document and on the same tree built by code; the
// two must end equal, and a document read from the result must equal both.
TEST(JsonDocument, EditsInsideADocumentMatchTheSameEditsOnABuiltValue) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  const Case cases[] = {
      {"set a new member",
       [](Json& v) {
         v.set("extra", Json::array({1, "two"}));
       }},
      {"set an existing member", [](Json& v) { v.get("body")->set("mass", "heavy enough"); }},
      {"set on a number", [](Json& v) { v.get("body")->get("mass")->set("kg", 20); }},
      {"grow a list many times",
       [](Json& v) {
         Json::Array& pos = *v.get("pos")->as_array();
         for (int i = 0; i < 100; ++i) pos.push_back(Json::object({{"i", i}, {"text", std::to_string(i)}}));
       }},
      {"push a list's own element while it grows",
       [](Json& v) {
         Json::Array& tags = *v.get("tags")->as_array();
         for (int i = 0; i < 20; ++i) tags.push_back(tags[0]);
       }},
      {"assign a built value into place",
       [](Json& v) { (*v.get("tags")->as_array())[1] = Json::array({true}); }},
      {"assign one member to another", [](Json& v) { *v.get("pos") = *v.get("body"); }},
      {"move one member into another", [](Json& v) { *v.get("pos") = std::move(*v.get("body")); }},
      {"assign a value its own child",
       [](Json& v) { *v.get("body") = std::move(*v.get("body")->get("kind")); }},
      {"assign a value a copy of its parent", [](Json& v) { *v.get("body")->get("mass") = *v.get("body"); }},
      {"edit a string",
       [](Json& v) {
         *v.get("name")->as_string() += " of many words, longer than before";
         *(*v.get("tags")->as_array())[0].as_string() = "oak";
       }},
      {"rename a key", [](Json& v) { (*v.as_object())[0].first = "title"; }},
      {"insert and erase",
       [](Json& v) {
         Json::Array& pos = *v.get("pos")->as_array();
         pos.insert(pos.begin(), Json("first"));
         pos.erase(pos.begin() + 2);
         pos.insert(pos.end(), Json::object({{"last", nullptr}}));
       }},
      {"swap two members", [](Json& v) { swap(*v.get("pos"), *v.get("tags")); }},
      {"clear and refill",
       [](Json& v) {
         v.get("tags")->as_array()->clear();
         v.get("tags")->as_array()->emplace_back("again");
       }},
      {"replace the whole value",
       [](Json& v) {
         v = Json::array({v, v});
       }},
      {"replace it with its own child", [](Json& v) { v = std::move(*v.get("tags")); }},
  };
  for (const Case& c : cases) {
    Json doc = read(kText);
    Json built = read(kText);
    built = Json(built);  // a copy lives in storage of its own
    c.edit(doc);
    c.edit(built);
    EXPECT_NE(doc, read(kText)) << c.name;
    EXPECT_EQ(doc, built) << c.name << ": " << doc.to_string() << " vs " << built.to_string();
    EXPECT_EQ(read(doc.to_string()), built) << c.name;
  }
}

TEST(JsonDocument, ValuesMoveBetweenDocuments) {
  Json into = read(R"({"list":[0]})");
  {
    Json from = read(kText);
    into.get("list")->as_array()->push_back(std::move(*from.get("body")));
    into.set("tags", *from.get("tags"));
    (*into.get("list")->as_array())[0] = std::move(from);  // a whole document into another
  }
  EXPECT_EQ(into.get("list")->to_string(true).find("crate") != std::string::npos, true);
  EXPECT_EQ(into.get("tags")->to_string(), R"(["wood","heavy"])");
  EXPECT_EQ((*into.get("list")->as_array())[1].to_string(), R"({"mass":20,"kind":"Dynamic"})");
}

TEST(JsonDocument, TopValuesOfEveryKind) {
  for (std::string_view text :
       {"null", "true", "5", "\"text of some length, beyond short\"", "[]", "{}", "[[[]]]"}) {
    Json v = read(text);
    Json copy = v;
    Json moved = std::move(v);
    EXPECT_EQ(copy, moved) << text;
    EXPECT_EQ(moved.to_string(), text);
  }
}

}  // namespace
}  // namespace ostrel_json

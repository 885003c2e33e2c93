// Reading and writing speed against RapidJSON's DOM reader and its Writer,
// on a scene-like document (numbers in nested arrays) and a string-heavy one.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "ostrel_json/json.hpp"
#include "rapidjson/document.h"
#include "rapidjson/stringbuffer.h"
#include "rapidjson/writer.h"

namespace {

using ostrel_json::Json;

// A float in [lo, hi) with the short digits a 32-bit field writes.
double field(std::mt19937& random, float lo, float hi) {
  // Drawn as a float and then widened, so the double is exactly a 32-bit value and can be written
  // with that value's few digits.
  return static_cast<double>(std::uniform_real_distribution<float>(lo, hi)(random));
}

Json scene_document() {
  // The fixed seed matters beyond repeatable runs: the scene is built once as a tree and once for
  // its text, and both must hold the same numbers.
  std::mt19937 random(7);
  Json::Array entities;
  entities.reserve(10000);
  for (int i = 0; i < 10000; ++i) {
    Json e;
    // Ids lie above 32 bits but far below 2^53, so a double holds them exactly: i = 7 gives 3 x
    // 2^32 + 7 = 12884901895.
    e.set("id", 4294967296.0 * (i % 5 + 1) + i);
    e.set("name", "crate_" + std::to_string(i));
    Json transform;
    // Elements of a braced list are evaluated from left to right, so the random draws fall in a
    // fixed order.
    transform.set("position",
                  Json::array({field(random, -100, 100), field(random, 0, 20), field(random, -100, 100)}));
    transform.set("rotation", Json::array({field(random, -1, 1), field(random, -1, 1), field(random, -1, 1),
                                           field(random, -1, 1)}));
    transform.set("scale", Json::array({1, 1, 1}));
    Json components;
    // Moved, because copying a Json copies its whole tree.
    components.set("Transform", std::move(transform));
    components.set("Mesh", Json::object({{"mesh", "cube"}, {"material", "materials/crate.json"}}));
    components.set("Tint", Json::array({field(random, 0, 1), field(random, 0, 1), field(random, 0, 1), 1}));
    Json body;
    body.set("kind", "Dynamic");
    body.set("mass", field(random, 1, 50));
    body.set("friction", 0.5);
    components.set("RigidBody", std::move(body));
    Json::Array path;
    // Eight consecutive whole numbers for each entity: i = 2 gives 16 to 23.
    for (int k = 0; k < 8; ++k) path.push_back(Json(i * 8 + k));
    components.set("Path", Json(std::move(path)));
    e.set("components", std::move(components));
    entities.push_back(std::move(e));
  }
  Json doc;
  doc.set("version", 1);
  doc.set("entities", Json(std::move(entities)));
  return doc;
}

Json string_document() {
  std::mt19937 random(11);
  // The list mixes plain words with a tab and a quote, which must be escaped when written, and
  // with UTF-8 sequences of two and three bytes.
  const char* words[] = {"stone",     "wall",     "bright", "lamp",        "\xc3\xa9t\xc3\xa9",
                         "tab\there", "quote\"d", "path",   "shadows",     "over",
                         "the",       "yard",     "night",  "\xe6\x97\xa5"};
  Json::Array items;
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    // Between 8 and 47 words, so the texts are far longer than the 15 bytes a String holds inline.
    int count = 8 + static_cast<int>(random() % 40);
    for (int w = 0; w < count; ++w) {
      if (w) text += ' ';
      text += words[random() % std::size(words)];
    }
    Json item;
    item.set("key", "message_" + std::to_string(i));
    item.set("text", std::move(text));
    item.set("path", "assets/textures/stone_wall_" + std::to_string(i % 97) + "_albedo.png");
    item.set("tags", Json::array({"ui", "dialogue", "yard"}));
    items.push_back(std::move(item));
  }
  return Json(std::move(items));
}

const Json& document(int which) {
  // Built on the first call and kept until the program ends. The benchmarks call this before their
  // timed loops, so building is not measured. Both trees are made whichever one is asked for.
  static const Json scene = scene_document();
  static const Json strings = string_document();
  return which == 0 ? scene : strings;
}

// The scene as a file holds it (pretty); the strings compact.
const std::string& text_of(int which) {
  // Serialised from a tree of its own, which the fixed seeds make equal to the one document()
  // returns.
  static const std::string scene = scene_document().to_string(true);
  static const std::string strings = string_document().to_string(false);
  return which == 0 ? scene : strings;
}

// The same tree as a RapidJSON document, with the same numbers.
rapidjson::Value to_rapidjson(const Json& v, rapidjson::Document::AllocatorType& alloc) {
  switch (v.kind()) {
    case ostrel_json::Kind::Null:
      return rapidjson::Value();
    case ostrel_json::Kind::Bool:
      return rapidjson::Value(*v.as_bool());
    case ostrel_json::Kind::Number:
      return rapidjson::Value(*v.as_number());
    case ostrel_json::Kind::String: {
      const std::string& s = *v.as_string();
      // Passing the allocator makes RapidJSON copy the characters; without it the value would only
      // point at the source string.
      return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
    }
    case ostrel_json::Kind::Array: {
      rapidjson::Value a(rapidjson::kArrayType);
      // Children are converted first and then moved into the array, all from the one allocator,
      // which has to outlive the tree.
      for (const Json& item : *v.as_array()) a.PushBack(to_rapidjson(item, alloc), alloc);
      return a;
    }
    case ostrel_json::Kind::Object: {
      rapidjson::Value o(rapidjson::kObjectType);
      for (const Json::Member& m : *v.as_object()) {
        rapidjson::Value key(m.first.data(), static_cast<rapidjson::SizeType>(m.first.size()), alloc);
        o.AddMember(key, to_rapidjson(m.second, alloc), alloc);
      }
      return o;
    }
  }
  // Each Kind returns inside the switch, so this is reached only by a value outside the enum.
  return rapidjson::Value();
}

void ostrel_parse(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The result lives inside the loop body, so releasing the document is timed along with reading
    // it.
    auto doc = ostrel_json::parse(text);
    if (!doc) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  // Throughput counts bytes of input text, which makes the readers comparable on the same
  // argument.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The flags are a template parameter because RapidJSON's Parse takes them at compile time.
template <unsigned Flags>
void rapidjson_parse_with(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // A new document each time pays for its allocator and its release, as the loop in ostrel_parse
    // does.
    rapidjson::Document doc;
    doc.Parse<Flags>(text.data(), text.size());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// RapidJSON's default flags: numbers converted fast but not always correctly
// rounded, UTF-8 not validated.
void rapidjson_parse(benchmark::State& state) {
  rapidjson_parse_with<rapidjson::kParseDefaultFlags>(state);
}

// The work ours does: correctly rounded numbers and UTF-8 validation.
void rapidjson_parse_checked(benchmark::State& state) {
  rapidjson_parse_with<rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag>(state);
}

// In situ: strings decoded into a copy of the text (made outside the timing).
void rapidjson_parse_insitu(benchmark::State& state) {
  const std::string& text = text_of(static_cast<int>(state.range(0)));
  std::string copy;
  for (auto _ : state) {
    state.PauseTiming();
    // Parsing in situ overwrites the buffer, so each pass needs the original text again. The copy
    // is declared outside the loop because the document's strings point into it and it must
    // outlive them.
    copy = text;
    state.ResumeTiming();
    rapidjson::Document doc;
    doc.ParseInsitu(copy.data());
    if (doc.HasParseError()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// Both writers write the tree as code builds it: numbers from 32-bit fields.
void ostrel_write(benchmark::State& state) {
  const Json& doc = document(static_cast<int>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Starts empty on each pass, so the growth of the output string is part of the time.
    std::string out;
    doc.write(out, false);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  // The two writers can produce different lengths from the same tree: 0.1 as a 32-bit float is
  // 0.1, but widened to 64 bits its shortest text is 0.10000000149011612. Bytes per second alone
  // would favour the longer output, so compare the times and sizes too.
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

void rapidjson_write(benchmark::State& state) {
  rapidjson::Document doc;
  // Document's own assignment takes another Document, so the tree is moved in through the Value
  // base. It is built with this document's allocator, which therefore lives as long as the tree,
  // and before timing starts.
  static_cast<rapidjson::Value&>(doc) =
      to_rapidjson(document(static_cast<int>(state.range(0))), doc.GetAllocator());
  std::size_t bytes = 0;
  for (auto _ : state) {
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    // Walks the tree and sends each value to the writer as an event, giving compact text like
    // write(out, false).
    doc.Accept(writer);
    bytes = buffer.GetSize();
    benchmark::DoNotOptimize(buffer);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["output_bytes"] = static_cast<double>(bytes);
}

// Argument 0: the scene document (pretty text); 1: the string document. Each
// of ours stands next to the readers and writers it is measured against.
BENCHMARK(ostrel_parse)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_parse)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_parse_checked)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_parse_insitu)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(ostrel_parse)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_parse)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_parse_checked)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_parse_insitu)->Arg(1)->Unit(benchmark::kMillisecond);
// For the writers, argument 0 selects the scene tree and the output is compact, so its byte count
// differs from that of the pretty text the readers take.
BENCHMARK(ostrel_write)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_write)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(ostrel_write)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(rapidjson_write)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

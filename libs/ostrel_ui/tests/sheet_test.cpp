/*
 * Checks sheet::read, which takes parsed JSON, the sheet's own path and a callback that turns an
 * image path into an id, and returns either frames and tags or an error message. Interned supplies
 * that callback and records the paths it receives, so a test can see both the resolved path and
 * whether an image was asked for at all. Malformed frames and tags are expected to be dropped one
 * by one, and a read fails only when no image or no frame is left.
 */
#include "ostrel_ui/sheet.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.hpp"

namespace ostrel_ui {
namespace {

using ostrel_json::Json;
using testing::json;

// The id is taken after the path is stored, so the first path gets 40 + 1 = 41. Repeated paths are
// not merged. The callback holds this object's address, so the object must outlive it.
struct Interned {
  std::vector<std::string> paths;
  sheet::ImageInterner interner() {
    return [this](std::string_view p) {
      paths.emplace_back(p);
      return static_cast<std::uint32_t>(40 + paths.size());
    };
  }
};

TEST(Sheet, MessagesAndNoImageForAFailure) {
  struct Case {
    const char* text;
    const char* message;
  };
  // The image is checked before the frames: a sheet lacking both reports the image. The later rows
  // hold only unusable frames: a coordinate given as text, a rectangle given as an array, and
  // numbers beyond the float range such as 1e39.
  const Case cases[] = {
      {"[]", "the sheet's meta.image is missing"},
      {R"({"frames": []})", "the sheet's meta.image is missing"},
      {R"({"meta": {}})", "the sheet's meta.image is missing"},
      {R"({"meta": {"image": 3}})", "the sheet's meta.image is missing"},
      {R"({"meta": {"image": "a.png"}})", "the sheet has no frames"},
      {R"({"meta": {"image": "a.png"}, "frames": 3})", "the sheet has no frames"},
      {R"({"meta": {"image": "a.png"}, "frames": [{"frame": {"x": "0", "y": 0, "w": 1, "h": 1}}]})",
       "the sheet has no frames"},
      {R"({"meta": {"image": "a.png"}, "frames": [{"frame": [0, 0, 1, 1]}, 7]})", "the sheet has no frames"},
      {R"({"meta": {"image": "a.png"}, "frames": [{"frame": {"x": 0, "y": 0, "w": 1e39, "h": 1}}]})",
       "the sheet has no frames"},
      {R"({"meta": {"image": "a.png"}, "frames": [{"frame": {"x": -1e999, "y": 0, "w": 1, "h": 1}}]})",
       "the sheet has no frames"},
  };
  for (const Case& c : cases) {
    Interned interned;
    auto s = sheet::read(json(c.text), "ui/s.json", interned.interner());
    ASSERT_FALSE(s.has_value()) << c.text;
    EXPECT_EQ(s.error(), c.message) << c.text;
    EXPECT_TRUE(interned.paths.empty()) << c.text;
  }
}

TEST(Sheet, ImageComesFromTheSheetsFolder) {
  // The JSON names sprites\hero.png in every case. Only its last part is kept, with the backslash
  // taken as a separator, and it is joined to the folder of the sheet's path.
  const std::pair<const char*, const char*> cases[] = {
      {"ui/hero.json", "ui/hero.png"},
      {"hero.json", "hero.png"},
      {"a/b/hero.json", "a/b/hero.png"},
  };
  for (const auto& [path, image] : cases) {
    Interned interned;
    auto s = sheet::read(
        json(
            R"({"meta": {"image": "sprites\\hero.png"}, "frames": [{"frame": {"x": 0, "y": 0, "w": 1, "h": 1}}]})"),
        path, interned.interner());
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(interned.paths, (std::vector<std::string>{image}));
    EXPECT_EQ(s->image, 41u);
  }
}

TEST(Sheet, ADurationPastTheFloatRangeTakesTheDefault) {
  Interned interned;
  // Durations go from milliseconds to seconds, so 3e38 becomes 3e35. The range test applies before
  // that division: 1e39 would fit as 1e36 but still takes the default of 0.1.
  auto s = sheet::read(json(R"({"meta": {"image": "a.png"}, "frames": [
    {"frame": {"x": 0, "y": 0, "w": 1, "h": 1}, "duration": 1e39},
    {"frame": {"x": 0, "y": 0, "w": 1, "h": 1}, "duration": -1e999},
    {"frame": {"x": 0, "y": 0, "w": 1, "h": 1}, "duration": 3e38}]})"),
                       "a.json", interned.interner());
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->frames.size(), 3u);
  EXPECT_FLOAT_EQ(s->frames[0].duration, 0.1f);
  EXPECT_FLOAT_EQ(s->frames[1].duration, 0.1f);
  EXPECT_FLOAT_EQ(s->frames[2].duration, 3e35f);
}

TEST(Sheet, FramesAndTags) {
  Interned interned;
  auto s = sheet::read(json(R"({
    "frames": {"b": {"frame": {"x": 8, "y": 0, "w": 8, "h": 4}, "duration": 250},
               "a": {"frame": {"x": 0, "y": 0, "w": 8, "h": 4}},
               "bad": {"frame": {"x": "0", "y": 0, "w": 8, "h": 4}},
               "c": {"frame": {"x": 1, "y": 2, "w": 3, "h": 4}, "duration": "9"}},
    "meta": {"image": "hero.png", "frameTags": [
      {"name": "run", "from": 0, "to": 99, "direction": "pingpong"},
      {"name": "back", "from": 2, "to": 0},
      {"name": "empty", "from": 0, "to": 1, "direction": ""},
      {"name": "half", "from": 1.5, "to": 2},
      {"name": "negative", "from": -1, "to": 2},
      {"name": "huge", "from": 1e30, "to": 0},
      {"from": 0, "to": 1},
      {"name": "odd", "from": 0, "to": 1, "direction": 5}]}})"),
                       "hero.json", interned.interner());
  ASSERT_TRUE(s.has_value()) << s.error();
  ASSERT_EQ(s->frames.size(), 3u);  // member order, the bad one left out
  EXPECT_EQ(s->frames[0].x, 8.0f);
  EXPECT_FLOAT_EQ(s->frames[0].duration, 0.25f);
  EXPECT_FLOAT_EQ(s->frames[1].duration, 0.1f);
  EXPECT_FLOAT_EQ(s->frames[2].duration, 0.1f);
  EXPECT_EQ(s->frames[2].h, 4.0f);
  // Of eight tags, the fractional one, the negative one and the nameless one are dropped.
  ASSERT_EQ(s->tags.size(), 5u);
  EXPECT_EQ(s->tags[0].name, "run");
  EXPECT_EQ(s->tags[0].to, 2u);  // limited to the last frame
  EXPECT_EQ(s->tags[0].direction, "pingpong");
  // A tag that runs backwards keeps its ends as written; they are not swapped.
  EXPECT_EQ(s->tags[1].from, 2u);
  EXPECT_EQ(s->tags[1].to, 0u);
  EXPECT_EQ(s->tags[1].direction, "forward");
  EXPECT_EQ(s->tags[2].direction, "");
  EXPECT_EQ(s->tags[3].name, "huge");
  EXPECT_EQ(s->tags[3].from, 2u);
  // A direction that is not a string counts as absent.
  EXPECT_EQ(s->tags[4].direction, "forward");

  // Without frameTags: no tags.
  auto plain = sheet::read(
      json(R"({"frames": [{"frame": {"x": 0, "y": 0, "w": 1, "h": 1}}], "meta": {"image": "p.png"}})"),
      "p.json", interned.interner());
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->tags.empty());
}

}  // namespace
}  // namespace ostrel_ui

/*
 * Runs the asset store against real files in a temporary folder. A test writes files, asks the
 * store for them by name, and calls `update` to let the answers arrive; until that pump a question
 * is answered with `NotYet`, afterwards with a value or a final `Failed`. The store and the
 * renderer come from the test, while the folder and the world come from the fixture. Several tests
 * count reads through the number that `io.read` hands back for an extra "probe" request, so the
 * probe has to come last.
 */
#include "ostrel_scene/assets.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets_test_util.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace ostrel_scene::assets {
namespace {

namespace fs = std::filesystem;

class AssetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test's own name is part of the folder name, so tests of this fixture do not see each
    // other's files.
    root = fs::temp_directory_path() /
           ("ostrel_assets_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run may have left behind when it ended before TearDown. Without this
    // a test for a missing file could find one.
    fs::remove_all(root);
    fs::create_directories(root / "scenes");
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates no parent folders: only the root and "scenes" exist after SetUp, so a test that needs
  // another folder makes it first. Binary mode keeps line ends and odd bytes exactly as given.
  void write(const std::string& name, std::string_view bytes) {
    std::ofstream out(root / name, std::ios::binary);
    out << bytes;
  }

  // Each call builds a new window and renderer, so a test starts with an empty mesh list and the
  // ids it sees do not depend on other tests.
  ostrel_render::Renderer renderer() {
    ostrel_platform::win32::Window window(ostrel_test_support::test_window());
    return std::move(*ostrel_render::Renderer::create(window, 4, false));
  }

  fs::path root;
  ostrel_ecs::World world;
};

TEST_F(AssetsTest, MakingTheStoreUploadsTheBuiltInMeshes) {
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  EXPECT_EQ(r.meshes.size(), 4u);
  // The ids are also positions in `r.meshes`, which is why the index counts can be looked up
  // directly.
  EXPECT_EQ(a.builtin_meshes, (std::array<ostrel_render::MeshId, 4>{0, 1, 2, 3}));
  EXPECT_EQ(r.meshes[0].index_count, 36u);
  EXPECT_EQ(r.meshes[2].index_count, 6u);
  EXPECT_EQ(a.root(), root.string());
}

TEST_F(AssetsTest, AnswersArriveWithTheNextPump) {
  write("a.txt", "hello");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  // The first question is also the request. Both gateways ask for the same file before the pump,
  // and the read is shared between them.
  EXPECT_TRUE(std::holds_alternative<NotYet>(a.bytes("a.txt")));
  EXPECT_TRUE(std::holds_alternative<NotYet>(a.text("a.txt")));
  a.update(world, r);
  auto text = a.text("a.txt");
  ASSERT_TRUE(std::holds_alternative<Ready<std::string>>(text));
  EXPECT_EQ(std::get<Ready<std::string>>(text).value, "hello");
  // Read numbers start at 1: a.txt took 1, so the probe gets 2. A separate read for `text` would
  // have made it 3.
  EXPECT_EQ(a.io.read("probe"), 2u);  // one read for both gateways before it
}

TEST_F(AssetsTest, FailuresAreFinalAndNameTheAsset) {
  // Neither 0xff nor 0xfe can occur in UTF-8, so the file reads well as bytes and fails only as
  // text.
  write("bad.txt", "\xff\xfe");
  write("bad.json", "{\"a\": }");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  // The answers of these calls are dropped; they are made only to start the loads that the pump
  // then finishes.
  a.bytes("missing.bin");
  a.text("bad.txt");
  a.json("bad.json");
  a.request_document("bad.txt");
  a.update(world, r);
  auto missing = a.bytes("missing.bin");
  ASSERT_TRUE(std::holds_alternative<Failed>(missing));
  std::string message = std::get<Failed>(missing).message;
  // `rfind` with position 0 tests for a prefix. The reason after the colon is left unchecked, and
  // printed if the test fails.
  EXPECT_EQ(message.rfind((root / "missing.bin").string() + ": ", 0), 0u) << message;
  EXPECT_EQ(std::get<Failed>(a.text("bad.txt")).message, "bad.txt: not UTF-8 text");
  std::string json = std::get<Failed>(a.json("bad.json")).message;
  EXPECT_EQ(json.rfind("bad.json: line 1, column ", 0), 0u) << json;
  // The stored document state holds the bare reason, while `text` above puts the asset's name in
  // front of the same reason.
  EXPECT_EQ(std::get<Failed>(a.documents.at("bad.txt")).message, "not UTF-8 text");
  // The file appears only after the failure was recorded, so a store that tried again would now
  // answer with its bytes.
  write("missing.bin", "now here");
  a.update(world, r);
  EXPECT_TRUE(std::holds_alternative<Failed>(a.bytes("missing.bin")));  // never read again
}

TEST_F(AssetsTest, AMissingFileLogsOnceAndNamesOutsideTheFolderAreRefused) {
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  std::vector<std::string> errors;
  // Static, so that the lambda can reach it without a capture. It points at a local vector, which
  // is why it is set anew before the hook is installed.
  static std::vector<std::string>* sink = nullptr;
  sink = &errors;
  ostrel_log::log::set_hook([](const ostrel_log::LogRecord& record) {
    if (record.level == ostrel_log::LogLevel::Error) sink->push_back(std::string(record.message));
  });
  // Nine questions over three frames, but just three distinct names, so three errors are expected
  // instead of nine.
  for (int frame = 0; frame < 3; ++frame) {
    a.bytes("gone.bin");
    a.request_document("../outside.json");
    a.image("/etc/passwd");
    a.update(world, r);
  }
  // The hook is taken out before the first ASSERT, which may leave the function early and destroy
  // `errors` while the hook still points at it.
  ostrel_log::log::set_hook(nullptr);
  ASSERT_EQ(errors.size(), 3u);
  EXPECT_EQ(errors[1], "../outside.json: path is outside the asset folder");  // the name once
  EXPECT_EQ(std::get<Failed>(a.documents.at("../outside.json")).message,
            "../outside.json: path is outside the asset folder");
  EXPECT_EQ(std::get<Failed>(a.image("/etc/passwd")).message,
            "/etc/passwd: path is outside the asset folder");
  // The two refused names used up a read number each, just like the missing file: 1 to 3, then 4
  // for the probe.
  EXPECT_EQ(a.io.read("probe"), 4u);  // one read per name
}

TEST_F(AssetsTest, SceneDocumentsFetchTheirPrefabsOnce) {
  // Two entities share p.json, and p.json itself names q.json, so this covers both a repeated
  // prefab and a nested one.
  write("scenes/main.json",
        R"({"entities":[{"id":1,"prefab":"p.json"},{"id":2,"prefab":"p.json"},{"id":3}]})");
  write("p.json", R"({"entities":[{"id":1,"prefab":"q.json"}]})");
  write("q.json", R"({"entities":[]})");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  std::uint32_t id = a.spawn_scene("scenes/main.json");
  EXPECT_EQ(id, 1u);
  // No pump has run yet, so there is no result to point at.
  EXPECT_EQ(a.spawn_result(id), nullptr);
  a.update(world, r);
  EXPECT_NE(a.document("scenes/main.json"), nullptr);
  EXPECT_NE(a.document("p.json"), nullptr);
  EXPECT_NE(a.document("q.json"), nullptr);  // the whole chain within one pump
  EXPECT_EQ(a.io.read("probe"), 4u);         // three reads before it
}

TEST_F(AssetsTest, LongChainsTakeSeveralPumps) {
  // Builds d0 to d19, each naming the next as its prefab; d20 ends the chain, which makes 21
  // documents.
  for (int i = 0; i < 20; ++i) {
    write("d" + std::to_string(i) + ".json",
          R"({"entities":[{"id":1,"prefab":"d)" + std::to_string(i + 1) + R"(.json"}]})");
  }
  write("d20.json", R"({"entities":[]})");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  a.request_document("d0.json");
  a.update(world, r);
  // One pump follows the chain for 16 documents, d0 to d15. The second pump brings the remaining
  // five, d16 to d20.
  EXPECT_NE(a.document("d15.json"), nullptr);
  EXPECT_EQ(a.document("d16.json"), nullptr);
  a.update(world, r);
  EXPECT_NE(a.document("d20.json"), nullptr);
}

TEST_F(AssetsTest, ImagesDecodeWithTheNextPump) {
  fs::copy_file(fs::path(OSTREL_TESTDATA) / "jpeg-go" / "video-001.png", root / "v.png");
  // The name says PNG but the content is plain text, and the failure expected below is about the
  // format.
  write("not.png", "plain text");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  EXPECT_TRUE(std::holds_alternative<NotYet>(a.image("v.png")));
  a.request_image("not.png");
  a.update(world, r);
  auto image = a.image("v.png");
  ASSERT_TRUE((std::holds_alternative<Ready<std::shared_ptr<const ostrel_assets::Image>>>(image)));
  const auto& decoded = *std::get<Ready<std::shared_ptr<const ostrel_assets::Image>>>(image).value;
  EXPECT_GT(decoded.width, 0u);
  // Four bytes per pixel. The width is widened first so that the product is computed in
  // `std::size_t`.
  EXPECT_EQ(decoded.pixels.size(), std::size_t{decoded.width} * decoded.height * 4);
  auto bad = a.image("not.png");
  ASSERT_TRUE(std::holds_alternative<Failed>(bad));
  EXPECT_EQ(std::get<Failed>(bad).message, "unsupported image format (PNG and JPEG are supported)");
}

// The key is worked out from the name alone, without looking at the disk. Names that surely mean
// the same file must share a key, and all others must stay apart: "..png" is an ordinary file
// name, and "." and "" come back as they are.
TEST(ImageKeys, DotSegmentsAndRepeatedSlashesAreDropped) {
  const std::pair<const char*, const char*> cases[] = {
      {"hf.png", "hf.png"},
      {"./hf.png", "hf.png"},
      {"././hf.png", "hf.png"},
      {".//./hf.png", "hf.png"},
      {"ui//./a.png", "ui/a.png"},
      {"ui/a.png/", "ui/a.png"},
      {"ui/../a.png", "ui/../a.png"},  // a link may make ".." lead elsewhere
      {"../a.png", "../a.png"},
      {"/etc/passwd", "/etc/passwd"},  // refused by the read, not made relative
      {".", "."},
      {"", ""},
      {"..png", "..png"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(image_key(name), key) << name;
}

TEST_F(AssetsTest, OneImageSpelledManyWaysIsDecodedOnce) {
  fs::create_directories(root / "ui");
  fs::copy_file(fs::path(OSTREL_TESTDATA) / "jpeg-go" / "video-001.png", root / "ui" / "hf.png");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  const char* spellings[] = {"ui/hf.png", "./ui/hf.png", "././ui/hf.png", "ui//hf.png", "ui/./hf.png"};
  for (const char* name : spellings) a.request_image(name);
  // Spellings are merged when they are requested, before anything is read.
  EXPECT_EQ(a.requests.size(), 1u);
  a.update(world, r);
  ASSERT_EQ(a.images.size(), 1u);
  std::shared_ptr<const ostrel_assets::Image> first;
  for (const char* name : spellings) {
    auto image = a.image(name);
    ASSERT_TRUE((std::holds_alternative<Ready<std::shared_ptr<const ostrel_assets::Image>>>(image))) << name;
    auto value = std::get<Ready<std::shared_ptr<const ostrel_assets::Image>>>(image).value;
    if (!first) first = value;
    // Compares the pointers, not the pixels: every spelling has to return the very same decoded
    // image.
    EXPECT_EQ(value, first) << name;
    EXPECT_NE(a.image_state(name), nullptr) << name;
  }
  // The budget is charged once for the image, not once per spelling.
  EXPECT_EQ(a.decoded_image_bytes, first->pixels.size());
}

TEST_F(AssetsTest, DecodedImagesStayWithinTheirBudget) {
  // Headers that claim the largest side, with nothing behind them: the size
  // is read before any decoding.
  std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x40\0\0\0\x40\0\x08\x06\0\0\0\0\0\0\0", 33);
  write("huge.png", png + "garbage");
  // The literal is split before "ab" because both letters are hex digits and would otherwise be
  // read as part of the \x04 escape.
  std::string jpeg(
      "\xff\xd8\xff\xe0\0\x04"
      "ab\xff\xc0\0\x11\x08\x40\0\x40\0\x03",
      18);
  write("huge.jpg", jpeg + "garbage");
  fs::copy_file(fs::path(OSTREL_TESTDATA) / "jpeg-go" / "video-001.png", root / "v.png");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  // 16384 x 16384 pixels at four bytes each are exactly 1024 MiB, so the image would just fit an
  // empty budget and is one byte too large now. That one byte shows as 0 MiB in the message.
  a.decoded_image_bytes = 1;  // one byte in use: the largest image no longer fits
  scene_test::LogLines log;
  for (const char* name : {"huge.png", "huge.jpg", "v.png"}) a.request_image(name);
  a.update(world, r);
  const std::string past =
      "16384 x 16384 pixels would take the decoded images past their 1024 MiB (0 MiB in use)";
  ASSERT_TRUE(std::holds_alternative<Failed>(*a.image_state("huge.png")));
  EXPECT_EQ(std::get<Failed>(*a.image_state("huge.png")).message, past);
  ASSERT_TRUE(std::holds_alternative<Failed>(*a.image_state("huge.jpg")));
  EXPECT_EQ(std::get<Failed>(*a.image_state("huge.jpg")).message, past);
  ASSERT_TRUE(std::holds_alternative<Loaded<ostrel_assets::Image>>(*a.image_state("v.png")));
  const std::size_t small =
      std::get<Loaded<ostrel_assets::Image>>(*a.image_state("v.png")).value->pixels.size();
  // The seeded byte is still counted, and only the accepted image was added to it.
  EXPECT_EQ(a.decoded_image_bytes, 1 + small);
  EXPECT_EQ(log.of("ERROR"), (std::vector<std::string>{"ostrel_scene::assets: huge.png: " + past,
                                                       "ostrel_scene::assets: huge.jpg: " + past}));

  // A real image past the room that is left.
  fs::copy_file(root / "v.png", root / "w.png");
  // Leaves room for `small` - 1 bytes, one fewer than the copy needs.
  a.decoded_image_bytes = kMaxDecodedImageBytes - small + 1;
  a.request_image("w.png");
  a.update(world, r);
  ASSERT_TRUE(std::holds_alternative<Failed>(*a.image_state("w.png")));
  EXPECT_TRUE(
      std::get<Failed>(*a.image_state("w.png")).message.ends_with("past their 1024 MiB (1023 MiB in use)"))
      << std::get<Failed>(*a.image_state("w.png")).message;
  EXPECT_EQ(a.decoded_image_bytes, kMaxDecodedImageBytes - small + 1);  // nothing charged for a refusal
}

TEST_F(AssetsTest, ForgettingKeepsPendingDocuments) {
  write("a.json", "{}");
  write("b.json", "{}");
  auto r = renderer();
  Assets a = Assets::create(root.string(), r);
  a.request_document("a.json");
  a.update(world, r);
  // Requested but not pumped, so b.json is still pending when the documents are forgotten. Its
  // entry has to survive for the answer to have somewhere to go.
  a.request_document("b.json");
  a.forget_documents();
  EXPECT_FALSE(a.documents.contains("a.json"));
  EXPECT_TRUE(a.documents.contains("b.json"));
  a.update(world, r);
  EXPECT_NE(a.document("b.json"), nullptr);
  a.request_document("a.json");  // read again after forgetting
  a.update(world, r);
  EXPECT_NE(a.document("a.json"), nullptr);
}

}  // namespace
}  // namespace ostrel_scene::assets

/*
 * Runs the asset reader against real files and links in throwaway folders, then checks the path
 * helpers on plain strings. A read test lays out a tree in a TempFolder, builds an AssetIo on its
 * root, queues paths with read and collects them with take_finished, which returns them in queue
 * order and empties the queue. A result carries the id that read gave out and either the bytes or
 * an error text. A refused path is named as given; a file that cannot be opened or is not regular
 * is named with the root in front.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel_assets/io.hpp"
#include "ostrel_assets/lib.hpp"

namespace {

using namespace ostrel_assets;
namespace fs = std::filesystem;

// The process id keeps test processes running at once apart, and the counter keeps folders within
// one process apart. The destructor deletes the whole tree, so an AssetIo built on it is of use
// only while the TempFolder lives.
class TempFolder {
 public:
  TempFolder() {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("ostrel_assets_io_" + std::to_string(::getpid()) + "_" + std::to_string(counter++));
    fs::create_directories(path_);
  }
  ~TempFolder() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const std::string& name, const std::string& content) const {
    fs::create_directories((path_ / name).parent_path());
    // The temporary stream is closed at the end of this statement, so the content is in the file
    // before a test reads it.
    std::ofstream(path_ / name, std::ios::binary) << content;
  }

 private:
  fs::path path_;
};

TEST(AssetIoRoot, AssetsFolderBesideTheExecutableWins) {
  TempFolder temp;
  fs::path exe = temp.path() / "game";
  // No assets folder exists yet, so the configured root is returned, with backslashes turned into
  // slashes and the trailing slash kept.
  EXPECT_EQ(AssetIo::choose_root(exe, "C:\\x\\assets\\"), "C:/x/assets/");
  temp.write("assets", "a file, not a folder");
  EXPECT_EQ(AssetIo::choose_root(exe, "configured"), "configured");
  fs::remove(temp.path() / "assets");
  fs::create_directory(temp.path() / "assets");
  EXPECT_EQ(AssetIo::choose_root(exe, "configured"), (temp.path() / "assets").string());
  EXPECT_EQ(AssetIo::choose_root(std::nullopt, "a\\b"), "a/b");
}

TEST(AssetIoRead, QueueOrderIdsAndContents) {
  TempFolder temp;
  temp.write("a.bin", "abc");
  temp.write("empty.bin", "");
  // The extra slashes must vanish: the error for the missing file below has exactly one slash
  // between root and name.
  AssetIo io(temp.path().string() + "///");
  std::uint32_t first = io.read("a.bin");
  std::uint32_t second = io.read("a.bin");
  std::uint32_t empty = io.read("empty.bin");
  std::uint32_t missing = io.read("missing.bin");
  EXPECT_EQ(second, first + 1);
  auto reads = io.take_finished();
  ASSERT_EQ(reads.size(), 4u);
  EXPECT_EQ(reads[0].id, first);
  EXPECT_EQ(reads[1].id, second);
  ASSERT_TRUE(reads[0].result);
  EXPECT_EQ(std::string(reads[0].result->begin(), reads[0].result->end()), "abc");
  ASSERT_TRUE(reads[2].result) << reads[2].result.error();
  EXPECT_EQ(reads[2].id, empty);
  EXPECT_TRUE(reads[2].result->empty());
  EXPECT_EQ(reads[3].id, missing);
  ASSERT_FALSE(reads[3].result);
  EXPECT_TRUE(reads[3].result.error().starts_with(temp.path().string() + "/missing.bin: "))
      << reads[3].result.error();
  EXPECT_TRUE(io.take_finished().empty());
}

TEST(AssetIoRead, PathsOutsideTheRootAreNotRead) {
  TempFolder temp;
  temp.write("root/inside/x.txt", "x");
  temp.write("secret.txt", "secret");
  AssetIo io((temp.path() / "root").string());
  // A path is refused once its steps climb above the root: inside/../../secret.txt goes to depth
  // 1, 0, then -1. Paths that start with a slash, a backslash or a drive letter are refused too.
  const char* refused[] = {
      "../secret.txt",  "/etc/passwd",         "\\x", "C:x", "c:/x", "inside/../../secret.txt",
      "..\\secret.txt", "a/./../../secret.txt"};
  for (const char* path : refused) {
    io.read(path);
    auto reads = io.take_finished();
    ASSERT_FALSE(reads[0].result) << path;
    EXPECT_EQ(reads[0].result.error(), std::string(path) + ": path is outside the asset folder");
  }
  // The length of 30 keeps the bytes after the NUL. As a C string the path would end at
  // inside/x.txt, which exists, so a successful read would mean that the rest was silently
  // dropped.
  std::string with_nul("inside/x.txt\0/../../secret.txt", 30);
  io.read(with_nul);
  auto nul = io.take_finished();
  EXPECT_FALSE(nul[0].result);
  // ".." that stays inside is fine, and the path is used as given.
  io.read("inside/../inside/./x.txt");
  auto fine = io.take_finished();
  ASSERT_TRUE(fine[0].result) << fine[0].result.error();
  EXPECT_TRUE(stays_inside_root("a/../b"));
  EXPECT_FALSE(stays_inside_root(".."));
}

TEST(AssetIoRead, LinksMayNotLeadOutOfTheRoot) {
  TempFolder temp;
  temp.write("root/inside/x.txt", "x");
  temp.write("secret.txt", "secret");
  temp.write("outside/y.txt", "y");
  const fs::path root = temp.path() / "root";
  fs::create_symlink(temp.path() / "secret.txt", root / "secret_link.txt");
  fs::create_directory_symlink(temp.path() / "outside", root / "outside_link");
  fs::create_symlink("inside/x.txt", root / "x_link.txt");
  fs::create_directory_symlink("inside", root / "inside_link");
  fs::create_directory_symlink(root, temp.path() / "root_link");
  AssetIo io(root.string());
  for (const char* path : {"secret_link.txt", "outside_link/y.txt", "inside_link/../../secret.txt"}) {
    io.read(path);
    auto reads = io.take_finished();
    ASSERT_FALSE(reads[0].result) << path;
    EXPECT_EQ(reads[0].result.error(), std::string(path) + ": path is outside the asset folder");
  }
  // Links that stay inside keep working, and so does a root that is a link.
  AssetIo linked((temp.path() / "root_link").string());
  for (AssetIo* reader : {&io, &linked}) {
    for (const char* path : {"x_link.txt", "inside_link/x.txt"}) {
      reader->read(path);
      auto reads = reader->take_finished();
      ASSERT_TRUE(reads[0].result) << path << ": " << reads[0].result.error();
      EXPECT_EQ(std::string(reads[0].result->begin(), reads[0].result->end()), "x");
    }
  }
  // A link to nothing fails as a missing file does, naming the path as given.
  fs::create_symlink(temp.path() / "gone.txt", root / "dangling.txt");
  // The link points outside the root, yet the error is the one for a file that cannot be opened,
  // not the one for a refused path.
  io.read("dangling.txt");
  auto dangling = io.take_finished();
  ASSERT_FALSE(dangling[0].result);
  EXPECT_TRUE(dangling[0].result.error().starts_with((root / "dangling.txt").string() + ": "))
      << dangling[0].result.error();
}

TEST(AssetIoRead, TheOpenedFileItselfIsCheckedAgainstTheRoot) {
  // The path is checked before it is opened; the descriptor after, so a link
  // swapped in between cannot lead a read out of the folder.
  TempFolder temp;
  temp.write("root/inside.txt", "x");
  temp.write("outside.txt", "y");
  // The descriptor is judged by the real place of its file, so the root is made canonical first;
  // the temporary folder may itself lie behind a link.
  const fs::path root = fs::canonical(temp.path() / "root");
  fs::create_symlink(temp.path() / "outside.txt", root / "link.txt");
  struct Case {
    fs::path opened;
    bool within;
  };
  const Case cases[] = {
      {root / "inside.txt", true},
      {temp.path() / "outside.txt", false},
      {root / "link.txt", false},  // a link opens its target
  };
  for (const Case& c : cases) {
    int fd = ::open(c.opened.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << c.opened;
    std::optional<bool> inside = ostrel_assets::descriptor_within(fd, root.string());
    ::close(fd);
    ASSERT_TRUE(inside.has_value()) << c.opened;
    EXPECT_EQ(*inside, c.within) << c.opened;
  }
}

TEST(AssetIoRead, OnlyRegularFiles) {
  TempFolder temp;
  fs::create_directory(temp.path() / "folder");
  // Nobody writes to this pipe, so an ordinary blocking open for reading would wait for ever; the
  // reader has to turn it down without hanging.
  ASSERT_EQ(::mkfifo((temp.path() / "pipe").c_str(), 0600), 0);
  AssetIo io(temp.path().string());
  io.read("folder");
  io.read("pipe");
  auto reads = io.take_finished();
  ASSERT_FALSE(reads[0].result);
  EXPECT_EQ(reads[0].result.error(), (temp.path() / "folder").string() + ": is a folder, not a file");
  ASSERT_FALSE(reads[1].result);
  EXPECT_EQ(reads[1].result.error(), (temp.path() / "pipe").string() + ": is not a regular file");
}

TEST(AssetPaths, ResolveAndParent) {
  struct Resolve {
    const char* base;
    const char* relative;
    const char* result;
  };
  // The relative path is applied to the base step by step: from models/car, .. leads to models,
  // then textures/paint.png is added. A .. at the top is dropped, a leading slash discards the
  // base, a backslash separates like a slash, and empty or . steps vanish.
  const Resolve cases[] = {
      {"models/car", "../textures/./paint.png", "models/textures/paint.png"},
      {"a", "../../b", "b"},
      {"", "/abs/x.bin", "abs/x.bin"},
      {"models", "/abs/x.bin", "abs/x.bin"},
      {"m", "t\\u.png", "m/t/u.png"},
      {"", "a//b/", "a/b"},
  };
  for (const Resolve& c : cases) EXPECT_EQ(resolve_path(c.base, c.relative), c.result) << c.relative;
  EXPECT_EQ(parent_dir("/x"), "");
  EXPECT_EQ(parent_dir("x"), "");
  EXPECT_EQ(parent_dir("a\\b/c"), "a\\b");
  EXPECT_EQ(parent_dir("models/car/car.gltf"), "models/car");
}

}  // namespace

// Every golden module and fixture shader, translated and then compiled by a
// real HLSL compiler (glslang's HLSL front end) for each of its entry points:
// output the compiler rejects is a translator bug.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "golden.hpp"
#include "ostrel_shader/lexer.hpp"
#include "ostrel_shader/parser.hpp"
#include "support.hpp"

// POSIX leaves this declaration to the program. It hands the test's own environment to the
// compiler process.
extern char** environ;

namespace ostrel_shader {
namespace {

namespace fs = std::filesystem;

constexpr const char* kTool = "glslangValidator";

// Returns the first executable match in PATH order, or an empty string when there is none. Empty
// PATH entries are skipped, and two standard directories stand in when PATH is unset.
std::string find_tool() {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (dir.empty()) continue;
    const fs::path candidate = fs::path(dir) / kTool;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

// A file that cannot be opened gives an empty string, so callers must test for that themselves.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Entry {
  std::string name;
  bool vertex;
};

// Reads the entry points from the WGSL source, not from the translated text. A source that does
// not parse gives an empty list, which check_module reports as a failure.
std::vector<Entry> entry_points(std::string_view wgsl) {
  std::vector<Entry> out;
  auto tokens = lexer::tokenize(wgsl);
  if (!tokens) return out;
  auto module = parser::parse_module(*tokens);
  if (!module) return out;
  for (const auto& item : module->items) {
    const auto* fn = std::get_if<parser::FunctionDecl>(&item);
    if (fn == nullptr) continue;
    for (const auto& a : fn->attributes) {
      if (a.name == "vertex" || a.name == "fragment") out.push_back({fn->name, a.name == "vertex"});
    }
  }
  return out;
}

// Gives each test a scratch directory and a compiler to run. compile reuses the same three file
// names there, so its calls must follow one another.
class HlslCompiler : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = find_tool();
    if (tool_.empty()) {
      // Skips the test body but not TearDown, which is why TearDown first checks that dir_ was
      // set.
      GTEST_SKIP() << kTool << " is not installed (package glslang-tools); run scripts/setup to install it";
    }
    // The process id keeps test programs that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("ostrel_shader_glslang_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (!dir_.empty()) {
      std::error_code ignored;
      fs::remove_all(dir_, ignored);
    }
  }

  // Runs the compiler on fixed arguments; the result is empty when it accepts
  // the text, else its exit status and output.
  std::string compile(const std::string& hlsl, const Entry& entry) {
    const fs::path source = dir_ / "shader.hlsl";
    const fs::path spirv = dir_ / "shader.spv";
    const fs::path log = dir_ / "compiler.log";
    {
      // The stream closes at the end of this block, so the full text is on disk before the
      // compiler starts.
      std::ofstream out(source, std::ios::binary);
      out << hlsl;
    }
    // Uniform buffers, textures and samplers are numbered from 0 each; the
    // shifts keep their b, t and s registers on distinct bindings.
    std::vector<std::string> args = {
        tool_,          "-D",       "-V",    "-S", entry.vertex ? "vert" : "frag",
        "-e",           entry.name, "--scb", "0",  "--stb",
        "100",          "--ssb",    "200",   "-o", spirv.string(),
        source.string()};
    // Holds pointers into the strings of `args`, which must stay unchanged until the spawn. The
    // null pointer marks the end of the list.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // Must follow the redirection of standard output, because it copies whatever that descriptor
    // refers to at this point. Both streams then reach the log.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, tool_.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns its error number directly, so errno is not consulted.
    if (spawned != 0) return "could not start " + tool_ + " (error " + std::to_string(spawned) + ")";
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return "lost " + tool_;
    // A compiler killed by a signal has not exited normally and counts as a rejection.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    return "exit status " + std::to_string(status) + ":\n" + read_file(log);
  }

  // An ASSERT here returns only from this helper, so the caller's loop goes on to the next module.
  void check_module(std::string_view name, std::string_view wgsl, std::string_view layout) {
    auto hlsl = shader::translate(wgsl, testing::layout_of(layout));
    ASSERT_TRUE(hlsl) << name << ": " << hlsl.error();
    const std::vector<Entry> entries = entry_points(wgsl);
    ASSERT_FALSE(entries.empty()) << name << " has no entry point";
    for (const Entry& entry : entries) {
      // EXPECT lets the remaining entry points run after a failure. The message includes the HLSL,
      // since the scratch files are removed afterwards.
      EXPECT_EQ(compile(*hlsl, entry), "") << name << " " << entry.name << ":\n" << *hlsl;
    }
  }

  std::string tool_;
  fs::path dir_;
};

TEST_F(HlslCompiler, GoldenModules) {
  for (const auto& m : testing::kGoldenModules) {
    if (m.wgsl.empty()) continue;
    check_module(m.name, m.wgsl, m.layout);
  }
}

TEST_F(HlslCompiler, FixtureShaders) {
  // The renderer's built-in shaders, and a module of the constructs they do not use.
  const fs::path builtin = fs::path(OSTREL_SOURCE_DIR) / "libs/ostrel_render/shaders";
  struct Fixture {
    fs::path file;
    std::string_view layout;
  };
  // Pairs each shader with the layout text that layout_of turns into the argument for translate.
  const Fixture fixtures[] = {
      {builtin / "lit.wgsl", "UUDDDCUD|UTTTTTS"},
      {builtin / "shadow.wgsl", "U"},
      {builtin / "debug_lines.wgsl", "U"},
      {builtin / "bloom.wgsl", "TSU"},
      {builtin / "post.wgsl", "TTSU"},
      {builtin / "overlay.wgsl", "UTS"},
      {builtin / "sprites.wgsl", "UTS"},
      {fs::path(OSTREL_TEST_FIXTURES) / "constructs.wgsl", "UTS|DCT"},
  };
  for (const Fixture& f : fixtures) {
    const std::string wgsl = read_file(f.file);
    // Catches a missing fixture by its path, before the empty text could be reported as a module
    // without entry points.
    ASSERT_FALSE(wgsl.empty()) << f.file;
    check_module(f.file.filename().string(), wgsl, f.layout);
  }
}

TEST_F(HlslCompiler, RejectsBrokenHlsl) {
  // The check itself must be able to fail.
  EXPECT_NE(compile("float4 fs_main() : SV_Target0 { return undefined_name; }", {"fs_main", false}), "");
}

}  // namespace
}  // namespace ostrel_shader

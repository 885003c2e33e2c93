#include "ostrel_assets/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <utility>

namespace ostrel_assets {

namespace {

std::string forward_slashes(std::string text) {
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  return text;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::string error_text(int error) {
  return std::system_category().message(error);
}

}  // namespace

AssetIo::AssetIo(std::string_view configured_root)
    : root_(choose_root(executable_path(), configured_root)),
      queue_(std::make_shared<std::vector<FinishedRead>>()) {}

std::string AssetIo::choose_root(const std::optional<std::filesystem::path>& executable,
                                 std::string_view configured_root) {
  if (executable && executable->has_parent_path()) {
    std::filesystem::path beside = executable->parent_path() / "assets";
    std::error_code error;
    if (std::filesystem::is_directory(beside, error)) {
      // u8string keeps valid UTF-8 as it is; the platform's paths are bytes.
      std::string text = beside.string();
      return forward_slashes(std::move(text));
    }
  }
  return forward_slashes(std::string(configured_root));
}

bool stays_inside_root(std::string_view path) {
  if (path.find('\0') != std::string_view::npos) return false;
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return false;
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'))) {
    return false;
  }
  std::size_t depth = 0;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!segment.empty() && segment != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path) {
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ostrel_log::fail("{}: {}", path, error_text(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  struct stat info {};
  if (::fstat(fd, &info) != 0) return ostrel_log::fail("{}: {}", path, error_text(errno));
  if (S_ISDIR(info.st_mode)) return ostrel_log::fail("{}: is a folder, not a file", path);
  if (!S_ISREG(info.st_mode)) return ostrel_log::fail("{}: is not a regular file", path);

  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
      if (filled == bytes.size()) {
        // The file may have grown since fstat; read on until the end.
        std::uint8_t probe = 0;
        ssize_t got = ::read(fd, &probe, 1);
        if (got == 0) break;
        if (got < 0) {
          if (errno == EINTR) continue;
          return ostrel_log::fail("{}: {}", path, error_text(errno));
        }
        bytes.push_back(probe);
        bytes.resize(bytes.size() + (bytes.size() < 65536 ? 65536 : bytes.size()));
        filled += 1;
        continue;
      }
      ssize_t got = ::read(fd, bytes.data() + filled, bytes.size() - filled);
      if (got == 0) break;
      if (got < 0) {
        if (errno == EINTR) continue;
        return ostrel_log::fail("{}: {}", path, error_text(errno));
      }
      filled += static_cast<std::size_t>(got);
    }
    bytes.resize(filled);
  } catch (const std::bad_alloc&) {
    return ostrel_log::fail("{}: not enough memory to read it", path);
  }
  return bytes;
}

std::uint32_t AssetIo::read(std::string_view path) {
  std::uint32_t id = ++counter_;
  FinishedRead entry;
  entry.id = id;
  if (!stays_inside_root(path)) {
    entry.result = ostrel_log::fail("{}: path is outside the asset folder", path);
  } else {
    std::string_view root = root_;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    std::string full;
    full.reserve(root.size() + 1 + path.size());
    full += root;
    full += '/';
    full += path;
    entry.result = read_whole_file(full);
  }
  queue_->push_back(std::move(entry));
  return id;
}

std::vector<FinishedRead> AssetIo::take_finished() {
  std::vector<FinishedRead> taken;
  taken.swap(*queue_);
  return taken;
}

}  // namespace ostrel_assets

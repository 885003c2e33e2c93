/*
 * Turns asset paths into file contents: a request is joined to one root folder, checked, read
 * whole, and its outcome queued under an id until the caller collects it. The path is tested three
 * times, as text, after links are resolved, and on the open descriptor. Reading happens inside the
 * requesting call, so the queue holds outcomes in request order. Refusals and read errors travel
 * through that same queue, not through the return value.
 */
#include "ostrel_assets/io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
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

// An unreadable link gives nullopt, which makes choose_root() fall back to the configured root.
std::optional<std::filesystem::path> executable_path() {
  std::error_code error;
  std::filesystem::path path = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || path.empty()) return std::nullopt;
  return path;
}

std::string error_text(int error) {
  return std::system_category().message(error);
}

// The location a path names once every link is followed, or the error.
Result<std::string> resolved(const std::string& path) {
  // With a null buffer realpath allocates the result itself, so it must go back through free once
  // copied.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return ostrel_log::fail("{}: {}", path, error_text(errno));
  std::string out(real);
  std::free(real);
  return out;
}

// Whether `path` is `folder` or lies under it (both resolved).
bool within(std::string_view path, std::string_view folder) {
  // The root folder already ends in its separator: for "/etc/x" the character at index 1 is 'e',
  // so the test below would refuse it.
  if (folder == "/") return true;
  // The character after the prefix must be a slash. With folder "/srv/assets", "/srv/assets2/a"
  // shares the prefix but has '2' at index 11.
  return path.starts_with(folder) && (path.size() == folder.size() || path[folder.size()] == '/');
}

// Opens `path` and names `shown` in every failure. With a resolved `root`,
// the file opened must lie under it: the check made before opening cannot
// see a link swapped in meanwhile, the descriptor can; `asked` is then the
// name in the refusal.
Result<std::vector<std::uint8_t>> read_file_as(const std::string& path, const std::string& shown,
                                               const std::string* root = nullptr,
                                               std::string_view asked = {});

}  // namespace

// Asks the kernel where an open descriptor really points. Nullopt means the location could not be
// learnt, which is different from false.
std::optional<bool> descriptor_within(int fd, std::string_view folder) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string where(4096, '\0');
  ssize_t n = ::readlink(link.c_str(), where.data(), where.size());
  // readlink cuts long names without an error, so a count that fills the buffer may be a partial
  // path and is not compared.
  if (n <= 0 || static_cast<std::size_t>(n) >= where.size()) return std::nullopt;
  where.resize(static_cast<std::size_t>(n));
  return within(where, folder);
}

AssetIo::AssetIo(std::string_view configured_root)
    : root_(choose_root(executable_path(), configured_root)),
      queue_(std::make_shared<std::vector<FinishedRead>>()) {}

// An existing "assets" directory beside the executable wins over the configured root: /opt/app/run
// gives /opt/app/assets.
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

// Tracks folder depth segment by segment, with either slash as separator. "a/../b" goes 1, 0, 1
// and passes; "a/../../b" meets the second ".." at depth 0 and fails. An empty path passes.
bool stays_inside_root(std::string_view path) {
  // c_str() would end at an embedded zero, so the name opened would be shorter than the name
  // tested.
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
  return read_file_as(path, path);
}

namespace {

Result<std::vector<std::uint8_t>> read_file_as(const std::string& open_path, const std::string& path,
                                               const std::string* root, std::string_view asked) {
  // O_NONBLOCK: opening a pipe must not wait for a writer.
  int fd = ::open(open_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return ostrel_log::fail("{}: {}", path, error_text(errno));
  // Closes the descriptor on every way out below, exceptions included.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (root != nullptr && descriptor_within(fd, *root) == false) {
    return ostrel_log::fail("{}: path is outside the asset folder", asked);
  }

  struct stat info {};
  if (::fstat(fd, &info) != 0) return ostrel_log::fail("{}: {}", path, error_text(errno));
  if (S_ISDIR(info.st_mode)) return ostrel_log::fail("{}: is a folder, not a file", path);
  // Devices and pipes have no dependable size and may never end, so only regular files reach the
  // read loop.
  if (!S_ISREG(info.st_mode)) return ostrel_log::fail("{}: is not a regular file", path);

  std::vector<std::uint8_t> bytes;
  try {
    bytes.resize(static_cast<std::size_t>(info.st_size));
    std::size_t filled = 0;
    for (;;) {
      // A read of zero bytes would look like the end of the file, so a full buffer is probed with
      // a single byte first.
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
        // Grows by at least 65536 and doubles beyond that: a full 100-byte buffer becomes 101,
        // then 65637.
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
    // Drops the unused tail, left by growth or by a file that shrank after fstat.
    bytes.resize(filled);
  } catch (const std::bad_alloc&) {
    return ostrel_log::fail("{}: not enough memory to read it", path);
  }
  return bytes;
}

}  // namespace

// Queues exactly one entry for each completed call, refused or read, carrying the returned id.
std::uint32_t AssetIo::read(std::string_view path) {
  std::uint32_t id = ++counter_;
  FinishedRead entry;
  entry.id = id;
  if (!stays_inside_root(path)) {
    entry.result = ostrel_log::fail("{}: path is outside the asset folder", path);
  } else {
    // Trailing slashes go so that the join adds just one. A root of "/" becomes empty here and is
    // restored for resolving.
    std::string_view root = root_;
    while (!root.empty() && root.back() == '/') root.remove_suffix(1);
    std::string full;
    full.reserve(root.size() + 1 + path.size());
    full += root;
    full += '/';
    full += path;
    // The lexical test cannot see links: a link inside the folder may point
    // anywhere, so the location it resolves to must stay inside too.
    Result<std::string> real_root = resolved(root.empty() ? std::string("/") : std::string(root));
    Result<std::string> real_file = resolved(full);
    if (!real_file) {
      entry.result = ostrel_log::Failure(std::move(real_file.error()));
    } else if (!real_root || !within(*real_file, *real_root)) {
      entry.result = ostrel_log::fail("{}: path is outside the asset folder", path);
    } else {
      // Opens the resolved name, but errors show the joined one and a refusal shows what was
      // asked.
      entry.result = read_file_as(*real_file, full, &*real_root, path);
    }
  }
  queue_->push_back(std::move(entry));
  return id;
}

std::vector<FinishedRead> AssetIo::take_finished() {
  std::vector<FinishedRead> taken;
  // The swap empties the queue, so an entry is handed out once.
  taken.swap(*queue_);
  return taken;
}

}  // namespace ostrel_assets

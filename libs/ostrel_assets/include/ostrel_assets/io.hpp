#pragma once
// Reading files under the asset root. A read happens at once; its outcome
// waits in a queue of finished reads until the owner takes it.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_log/result.hpp"

namespace ostrel_assets {

using ostrel_log::Result;

struct FinishedRead {
  std::uint32_t id = 0;
  Result<std::vector<std::uint8_t>> result;
};

class AssetIo {
 public:
  // The root is the "assets" folder beside the running executable when there
  // is one, else the configured root; backslashes become "/".
  explicit AssetIo(std::string_view configured_root);

  // The root rule with the executable's path given (none: not known).
  static std::string choose_root(const std::optional<std::filesystem::path>& executable,
                                 std::string_view configured_root);

  const std::string& root() const { return root_; }

  // Reads root/path now and queues the outcome under the returned id. The path
  // is used as given; one that leaves the asset folder, as written or once its
  // links are followed, is not read.
  std::uint32_t read(std::string_view path);

  // Removes and returns every finished read, oldest first.
  std::vector<FinishedRead> take_finished();

 private:
  std::string root_;
  std::shared_ptr<std::vector<FinishedRead>> queue_;
  std::uint32_t counter_ = 0;
};

// Whether a path given relative to the asset root stays inside it: not
// absolute, no drive prefix, no NUL byte, no ".." that climbs above the root.
bool stays_inside_root(std::string_view path);

// The whole content of a regular file, or "{path}: {reason}".
Result<std::vector<std::uint8_t>> read_whole_file(const std::string& path);

// Whether the open file `fd` lies in `folder` (a resolved path), judged from
// the descriptor itself, so a link swapped in after a check of the path
// cannot fool it; none where the system cannot tell.
std::optional<bool> descriptor_within(int fd, std::string_view folder);

}  // namespace ostrel_assets

/*
 * Chooses an image decoder from the first bytes of the data, not from a file name, and joins paths
 * purely as text, without looking at the file system.
 */
#include "ostrel_assets/lib.hpp"

#include "ostrel_assets/jpeg.hpp"
#include "ostrel_assets/png.hpp"

namespace ostrel_assets {

namespace image {

Result<Image> decode(std::span<const std::uint8_t> bytes) {
  // Four signature bytes are enough to choose the decoder; png::decode then compares all eight.
  if (bytes.size() >= 4 && bytes[0] == 0x89 && bytes[1] == 0x50 && bytes[2] == 0x4E && bytes[3] == 0x47) {
    return ostrel_log::with_context("PNG", png::decode(bytes));
  }
  if (bytes.size() >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8) {
    return ostrel_log::with_context("JPEG", jpeg::decode(bytes));
  }
  return ostrel_log::fail("unsupported image format (PNG and JPEG are supported)");
}

}  // namespace image

std::string parent_dir(std::string_view path) {
  std::size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) return {};
  return std::string(path.substr(0, cut));
}

// Splits the joined text into segments, where ".." removes the segment before it and does nothing
// at the top: "models" with "../tex/a.png" gives "tex/a.png". The result has no leading slash,
// even for an absolute path. The segments are views into `combined`, which must stay unchanged
// until `out` is built.
std::string resolve_path(std::string_view base, std::string_view relative) {
  std::string combined;
  if (base.empty() || (!relative.empty() && relative[0] == '/')) {
    combined = relative;
  } else {
    combined.reserve(base.size() + 1 + relative.size());
    combined += base;
    combined += '/';
    combined += relative;
  }
  std::vector<std::string_view> stack;
  std::string_view rest = combined;
  std::size_t start = 0;
  while (start <= rest.size()) {
    std::size_t end = rest.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view segment = rest.substr(start, end - start);
    if (segment == "..") {
      if (!stack.empty()) stack.pop_back();
    } else if (!segment.empty() && segment != ".") {
      stack.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (std::size_t i = 0; i < stack.size(); ++i) {
    if (i > 0) out += '/';
    out += stack[i];
  }
  return out;
}

}  // namespace ostrel_assets

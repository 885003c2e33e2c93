/*
 * Turns a glTF or GLB file into a Model in two stages with the caller's file loading between them.
 * parse_container splits and checks the file, external_uris lists what to load, and import
 * combines the container with the loaded files. Inside the import, buffer_data yields byte views,
 * buffer_view cuts ranges out of them, and accessor_layout does the bounds checks that
 * read_accessor and read_indices rely on. The views borrow from the container and the loaded
 * files, so both must outlive them; the finished Model owns its data. Broken geometry or
 * out-of-range numbers fail the import, while a broken image costs only a warning.
 */
#include "ostrel_assets/gltf.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <new>
#include <unordered_set>
#include <utility>

#include "ostrel_log/log.hpp"

namespace ostrel_assets {

namespace {

using ostrel_json::Json;
using ostrel_log::fail;
using ostrel_log::Failure;

constexpr std::string_view kTarget = "ostrel_assets::gltf";

// "name: " of the model a warning is about, or nothing for a nameless one.
std::string named(std::string_view model) {
  if (model.empty()) return {};
  return ostrel_log::format("{}: ", model);
}

// None for a null pointer as well as for a value that is not a whole number, so the result of get
// can be passed straight in. Callers that add value_or therefore treat a malformed member like an
// absent one.
std::optional<std::uint64_t> whole(const Json* value) {
  if (!value) return std::nullopt;
  Json::U64 u = value->as_u64();
  if (!u.whole) return std::nullopt;
  return u.value;
}

// A 64-bit number rounded to 32 bits; refused when that overflows, so that
// no transform or factor becomes inf or NaN.
Result<float> to_f32(double value) {
  std::optional<float> f = ostrel_json::finite_f32(value);
  if (!f) {
    std::string text;
    ostrel_log::write_shortest(text, value);
    return fail("expected a number within the 32-bit float range, got {}", text);
  }
  return *f;
}

// A member's number (none when it is not one), and the numbers among an
// array's items, as 32-bit floats; `field` names the value in the refusal.
Result<std::optional<float>> number32(const Json* value, std::string_view field) {
  // Absent or not a number is success with an empty optional, and only a number too large for a
  // float is a failure. Callers test both levels: first the Result, then the optional inside it.
  if (!value) return std::optional<float>();
  std::optional<double> n = value->as_number();
  if (!n) return std::optional<float>();
  auto f = to_f32(*n);
  if (!f) return fail("{}: {}", field, f.error());
  return std::optional<float>(*f);
}

// Items that are not numbers are skipped, not read as 0, so [1, "x", 2] gives two floats. Callers
// compare the size with the exact count they need and otherwise keep their default.
Result<std::vector<float>> numbers32(const Json* value, std::string_view field) {
  std::vector<float> out;
  if (!value || !value->as_array()) return out;
  for (const Json& item : *value->as_array()) {
    if (std::optional<double> n = item.as_number()) {
      auto f = to_f32(*n);
      if (!f) return fail("{}: {}", field, f.error());
      out.push_back(*f);
    }
  }
  return out;
}

// Accepts null and non-objects, so lookups can be nested without a test at each level: a missing
// outer member makes the inner lookup null too.
const Json* object_member(const Json* value, std::string_view key) {
  if (!value || !value->is_object()) return nullptr;
  const Json* member = value->get(key);
  return member;
}

const Json::Array* array_member(const Json& value, std::string_view key) {
  const Json* member = value.get(key);
  return member ? member->as_array() : nullptr;
}

const ostrel_json::String* string_member(const Json* value, std::string_view key) {
  const Json* member = object_member(value, key);
  return member ? member->as_string() : nullptr;
}

// True when the sum fits. On overflow `out` receives the wrapped value, so it may be used only
// after a true result; checked_mul works the same way.
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}

// Assembled byte by byte, so `p` needs no alignment and the host's byte order does not matter. The
// caller guarantees four readable bytes.
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) |
         (std::uint32_t{p[3]} << 24);
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
std::size_t utf8_sequence(std::string_view s, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  std::size_t n = 0;
  // Limits for the second byte only. They are narrowed below for the lead bytes whose full range
  // would admit overlong forms (E0, F0), surrogates (ED) or codes above U+10FFFF (F4).
  std::uint8_t lo = 0x80, hi = 0xBF;
  // Leads C0 and C1 could only begin overlong forms of ASCII, so they fall through to the refusal.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the continuation bytes are read: a sequence cut off by the end of the text
  // counts as malformed.
  if (i + n > s.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < n; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return n;
}

bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Each byte that begins no well-formed sequence becomes U+FFFD and the scan resumes at the very
// next byte. One bad byte turns into three, so the result can outgrow the reserved size.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t n = utf8_sequence(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The character with code `byte`, as UTF-8 (0xE9 shows as "é").
std::string byte_as_character(std::uint8_t byte) {
  std::string out;
  if (byte < 0x80) {
    out += static_cast<char>(byte);
  } else {
    // Two bytes are enough for codes up to 0xFF. For 0xE9 the top bits give 0xC0 | 3 = 0xC3 and
    // the low six give 0x80 | 0x29 = 0xA9.
    out += static_cast<char>(0xC0 | (byte >> 6));
    out += static_cast<char>(0x80 | (byte & 0x3F));
  }
  return out;
}

// Bytes per component for the glTF componentType codes. None covers unknown codes and also the 0
// that accessor_layout substitutes for a missing one.
std::optional<std::uint32_t> component_size(std::uint64_t code) {
  switch (code) {
    case 5120:
    case 5121:
      return 1;
    case 5122:
    case 5123:
      return 2;
    case 5125:
    case 5126:
      return 4;
    default:
      return std::nullopt;
  }
}

// 0 stands for a type that is not handled, such as a matrix; accessor_layout turns it into a
// failure.
std::uint32_t type_components(const std::string& type) {
  if (type == "SCALAR") return 1;
  if (type == "VEC2") return 2;
  if (type == "VEC3") return 3;
  if (type == "VEC4") return 4;
  return 0;
}

// Where an accessor's elements lie, checked against its view.
struct Layout {
  // The whole bufferView, not just this accessor's part; empty while has_view is false.
  std::span<const std::uint8_t> view;
  bool has_view = false;
  std::uint64_t count = 0;
  std::uint32_t components = 0;
  std::uint32_t code = 0;
  // Bytes of one component, whereas `stride` counts the bytes from one element's beginning to the
  // next.
  std::uint32_t size = 0;
  bool normalized = false;
  std::uint64_t stride = 0;
  // Byte offset of element 0 within `view`.
  std::uint64_t start = 0;
};

// The bounds check here is what lets read_accessor and read_indices walk the elements without
// testing each read. `n` is the component count the caller wants, and an accessor of another type
// is refused, not converted.
Result<Layout> accessor_layout(const Json& document, const std::vector<gltf::Bytes>& buffers, std::uint64_t a,
                               std::uint32_t n, std::string_view model) {
  const Json::Array* accessors = array_member(document, "accessors");
  if (!accessors || a >= accessors->size()) return fail("{}[{}] does not exist", "accessors", a);
  const Json& accessor = (*accessors)[a];
  Layout layout;
  std::optional<std::uint64_t> count = whole(accessor.get("count"));
  if (!count) return fail("accessor has no count");
  const ostrel_json::String* type = string_member(&accessor, "type");
  std::uint32_t components = type ? type_components(*type) : 0;
  if (components == 0)
    return fail("accessor type {} is not supported here", type ? type->str() : std::string());
  if (components != n) return fail("accessor {} is {}, expected {} components", a, *type, n);
  std::uint64_t code = whole(accessor.get("componentType")).value_or(0);
  std::optional<std::uint32_t> size = component_size(code);
  if (!size) return fail("component type {} is not supported", code);
  const Json* normalized = accessor.get("normalized");
  layout.normalized = normalized && normalized->as_bool() == std::optional<bool>(true);
  // Only a warning: the accessor is still read from its plain bufferView, or as zeros without one,
  // and the sparse replacements are ignored.
  if (accessor.get("sparse")) {
    ostrel_log::log::warn(kTarget, "{}glTF sparse accessors are not supported; accessor {} may look wrong",
                          named(model), a);
  }
  // Checked here because both callers allocate by `count` right after this returns, and an
  // accessor without a bufferView has no bytes that would limit it.
  if (*count > gltf::kMaxAccessorElements) {
    return fail("accessor {} has {} elements; at most {} are supported", a, *count,
                gltf::kMaxAccessorElements);
  }
  layout.count = *count;
  layout.components = n;
  layout.code = static_cast<std::uint32_t>(code);
  layout.size = *size;
  std::optional<std::uint64_t> view_index = whole(accessor.get("bufferView"));
  // An accessor without a bufferView is valid and means all zeros. Stride and start stay 0, and
  // callers must test has_view before using them.
  if (!view_index) return layout;
  Result<std::span<const std::uint8_t>> view = gltf::buffer_view(document, buffers, *view_index);
  if (!view) return Failure(std::move(view.error()));
  layout.view = *view;
  layout.has_view = true;
  // Indexed without a check because buffer_view has just succeeded for the same index, which
  // proves that the array and the entry exist.
  const Json& view_json = (*array_member(document, "bufferViews"))[*view_index];
  std::uint64_t element = std::uint64_t{n} * *size;
  // A stride of 0 means tightly packed, as when it is absent.
  std::uint64_t stride = whole(view_json.get("byteStride")).value_or(0);
  layout.stride = stride == 0 ? element : stride;
  layout.start = whole(accessor.get("byteOffset")).value_or(0);
  // With no elements nothing is read, and count - 1 would wrap around.
  if (layout.count > 0) {
    // The last element needs only its own bytes, not a full stride. Three VEC3 floats with stride
    // 16 from offset 4 need 4 + 12 + 2 * 16 = 48 bytes, not 52. Each step is checked for overflow,
    // since stride and offset are arbitrary 64-bit numbers from the file.
    std::uint64_t need = 0;
    std::uint64_t steps = 0;
    bool ok = checked_mul(layout.stride, layout.count - 1, steps) &&
              checked_add(layout.start, element, need) && checked_add(need, steps, need);
    if (!ok || need > layout.view.size()) return fail("accessor {} runs past its bufferView", a);
  }
  return layout;
}

// The caller has already checked the code and the room for the component. `normalized` maps 8-bit
// and 16-bit integers to 0..1 or -1..1 and has no effect on the 32-bit kinds.
float read_component(const std::uint8_t* p, std::uint32_t code, bool normalized) {
  switch (code) {
    case 5120: {
      float v = static_cast<float>(static_cast<std::int8_t>(p[0]));
      // The signed range reaches one step further down than up: -128 / 127 is about -1.008, so it
      // is clamped to -1.
      return normalized ? std::max(v / 127.0f, -1.0f) : v;
    }
    case 5121: {
      float v = static_cast<float>(p[0]);
      return normalized ? v / 255.0f : v;
    }
    case 5122: {
      // The bytes are joined as unsigned and only then taken as signed, so FF FF becomes 65535 and
      // then -1.
      float v = static_cast<float>(static_cast<std::int16_t>(static_cast<std::uint16_t>(p[0] | (p[1] << 8))));
      return normalized ? std::max(v / 32767.0f, -1.0f) : v;
    }
    case 5123: {
      float v = static_cast<float>(static_cast<std::uint16_t>(p[0] | (p[1] << 8)));
      return normalized ? v / 65535.0f : v;
    }
    case 5125:
      // A float holds whole numbers exactly only up to 2^24, so larger values may be rounded.
      // read_indices avoids this by staying with integers.
      return static_cast<float>(le32(p));
    // Only 5126, the float code, reaches this branch, because accessor_layout refuses codes
    // without a component size. Copying the bits with memcpy avoids reading an integer through a
    // float pointer.
    default: {
      std::uint32_t bits = le32(p);
      float v;
      std::memcpy(&v, &bits, 4);
      return v;
    }
  }
}

}  // namespace

// ---- base64 ----

namespace base64 {

// Each character adds six bits to `buffer`, and a byte leaves from the top once eight are there.
// For "TW" the values 19 and 22 make 19 * 64 + 22 = 1238 in 12 bits; 1238 >> 4 gives 77 ("M"), and
// the low four bits, 6, wait for the next character.
Result<std::vector<std::uint8_t>> decode(std::string_view text) {
  std::vector<std::uint8_t> out;
  // Three bytes per four characters plus room for an incomplete last group, so the vector never
  // has to grow in the loop.
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char ch : text) {
    std::uint8_t c = static_cast<std::uint8_t>(ch);
    std::uint32_t value;
    if (c >= 'A' && c <= 'Z') {
      value = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      value = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      value = c - '0' + 52;
    } else if (c == '+' || c == '-') {
      value = 62;
    } else if (c == '/' || c == '_') {
      value = 63;
    } else if (c == '\t' || c == '\n' || c == '\r' || c == ' ') {
      continue;
    } else if (c == '=') {
      // Nothing after the first "=" is looked at, so characters there are not refused either.
      break;
    } else {
      return fail("'{}' is not a base64 character", byte_as_character(c));
    }
    buffer = (buffer << 6) | value;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(buffer >> bits));
      // Drops the bits just written, which leaves at most four waiting, so `buffer` cannot
      // overflow however long the text is.
      buffer &= (1u << bits) - 1;
    }
  }
  // Bits left over that do not fill a byte are dropped without an error; a single character
  // decodes to nothing.
  return out;
}

}  // namespace base64

namespace gltf {

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. A "%" too close to the end or not followed by two hex
    // digits is copied as it stands, so "100%" survives unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes += static_cast<char>(hi * 16 + lo);
        // Skips the two digits; the loop's own increment then passes the "%". In "a%20b" the space
        // is made at index 1 and the scan goes on at index 4.
        i += 2;
        continue;
      }
    }
    bytes += text[i];
  }
  // Repaired only after all escapes are decoded, because one character may be spread over several
  // of them: "%C3%A9" is a single "é".
  return lossy_utf8(bytes);
}

namespace {

// The distinct external files in document order, stopping once there are
// more than `limit`.
std::vector<std::string> external_files(const GltfContainer& container, std::size_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (std::string_view key : {"buffers", "images"}) {
    const Json::Array* list = array_member(container.document, key);
    if (!list) continue;
    for (const Json& item : *list) {
      const ostrel_json::String* uri = string_member(&item, "uri");
      // Entries without a uri take their bytes from the binary chunk or a bufferView, and data
      // URIs carry their own, so neither asks for a file.
      if (!uri || uri->starts_with("data:")) continue;
      // uri_bytes and read_images must build the path in exactly this way: the caller keys
      // LoadedFiles by these strings, and any difference would make the lookup miss.
      std::string path = resolve_path(container.base, percent_decode(*uri));
      // Repeats are judged on the resolved path, so "a.png" and "./a.png" count as one file.
      if (!seen.insert(path).second) continue;
      out.push_back(std::move(path));
      // Leaves with limit + 1 entries, which lets parse_container tell too many files from exactly
      // the limit.
      if (out.size() > limit) return out;
    }
  }
  return out;
}

}  // namespace

Result<GltfContainer> parse_container(std::string_view asset_path, std::span<const std::uint8_t> bytes) {
  GltfContainer container;
  container.name = std::string(asset_path);
  std::string_view text;
  // The leading bytes decide between GLB and plain JSON text; the extension in the asset path is
  // not consulted.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), "glTF", 4) == 0) {
    // Also keeps the subtraction in the loop below from wrapping, since the walk begins at offset
    // 12.
    if (bytes.size() < 16) return fail("GLB file has no JSON chunk");
    std::optional<std::span<const std::uint8_t>> json;
    // The chunks follow a 12-byte header. Its version and total length fields are not read; the
    // real size of the data bounds the walk.
    std::size_t offset = 12;
    // `offset` never passes the end, because a chunk longer than the remaining bytes is refused
    // below. Fewer than eight trailing bytes cannot hold a chunk header and are ignored.
    while (bytes.size() - offset >= 8) {
      std::uint32_t length = le32(bytes.data() + offset);
      std::uint32_t type = le32(bytes.data() + offset + 4);
      std::size_t start = offset + 8;
      if (length > bytes.size() - start) return fail("GLB chunk runs past the end of the file");
      auto data = bytes.subspan(start, length);
      // The first JSON chunk and the first BIN chunk are kept, in either order; repeats and
      // unknown types are stepped over.
      if (type == 0x4E4F534A && !json) {
        json = data;
      } else if (type == 0x004E4942 && !container.binary) {
        // Copied, so buffers that use the chunk do not depend on the caller's input bytes staying
        // alive.
        container.binary.emplace(data.begin(), data.end());
      }
      offset = start + length;
    }
    if (!json) return fail("GLB file has no JSON chunk");
    text = std::string_view(reinterpret_cast<const char*>(json->data()), json->size());
  } else {
    text = std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  if (!valid_utf8(text)) return fail("glTF JSON is not UTF-8");
  auto parsed = ostrel_json::parse(text);
  if (!parsed) return fail("glTF JSON, {}", parsed.error());
  container.document = std::move(*parsed);
  const Json* asset = container.document.get("asset");
  const ostrel_json::String* version = string_member(asset, "version");
  // Only the first character decides, so "2.1" passes as well as "2.0". The emptiness test has to
  // precede the access to it.
  if (!version || version->empty() || (*version)[0] != '2') {
    return fail("glTF version '{}' is not supported (2.0 is)", version ? version->str() : std::string());
  }
  container.base = parent_dir(asset_path);
  // Refused before any of them is asked for.
  if (external_files(container, kMaxExternalFiles).size() > kMaxExternalFiles) {
    return fail("glTF names more than {} external files (buffers and images)", kMaxExternalFiles);
  }
  return container;
}

std::vector<std::string> external_uris(const GltfContainer& container) {
  return external_files(container, kMaxExternalFiles);
}

// The result may only borrow: for an external file the view points into `files`, which must then
// outlive the returned Bytes.
Result<Bytes> uri_bytes(const GltfContainer& container, std::string_view uri, const LoadedFiles& files) {
  if (uri.starts_with("data:")) {
    // The search begins after the five characters of "data:". What lies before the comma is the
    // header, such as "image/png;base64"; its media type is not used.
    std::size_t comma = uri.find(',', 5);
    if (comma == std::string_view::npos) return fail("malformed data URI");
    std::string_view header = uri.substr(5, comma - 5);
    if (header.size() < 7 || !header.ends_with(";base64")) return fail("data URI is not base64");
    auto decoded = base64::decode(uri.substr(comma + 1));
    if (!decoded) return Failure(std::move(decoded.error()));
    // The view is taken from the vector at its final place on the heap. Copies of the Bytes share
    // that vector, so their views stay valid after this function returns.
    auto owned = std::make_shared<const std::vector<std::uint8_t>>(std::move(*decoded));
    return Bytes{std::span<const std::uint8_t>(*owned), owned};
  }
  std::string path = resolve_path(container.base, percent_decode(uri));
  auto found = files.find(path);
  if (found == files.end()) return fail("{} was not loaded", path);
  return Bytes{std::span<const std::uint8_t>(found->second), nullptr};
}

// The entries keep the document's order because bufferViews refer to buffers by position. One bad
// buffer fails the whole call, as a gap would shift the later ones.
Result<std::vector<Bytes>> buffer_data(const GltfContainer& container, const LoadedFiles& files) {
  std::vector<Bytes> out;
  const Json::Array* buffers = array_member(container.document, "buffers");
  if (!buffers) return out;
  for (std::size_t i = 0; i < buffers->size(); ++i) {
    const ostrel_json::String* uri = string_member(&(*buffers)[i], "uri");
    if (uri) {
      auto bytes = uri_bytes(container, *uri, files);
      if (!bytes) return Failure(std::move(bytes.error()));
      out.push_back(std::move(*bytes));
    } else if (container.binary) {
      out.push_back(Bytes{std::span<const std::uint8_t>(*container.binary), nullptr});
    } else {
      return fail("buffer {} has no data", i);
    }
  }
  return out;
}

Result<std::span<const std::uint8_t>> buffer_view(const Json& document, const std::vector<Bytes>& buffers,
                                                  std::uint64_t v) {
  const Json::Array* views = array_member(document, "bufferViews");
  if (!views || v >= views->size()) return fail("{}[{}] does not exist", "bufferViews", v);
  const Json& view = (*views)[v];
  std::optional<std::uint64_t> buffer = whole(view.get("buffer"));
  if (!buffer) return fail("bufferView has no buffer");
  if (*buffer >= buffers.size()) return fail("buffer {} does not exist", *buffer);
  std::uint64_t offset = whole(view.get("byteOffset")).value_or(0);
  std::optional<std::uint64_t> length = whole(view.get("byteLength"));
  if (!length) return fail("bufferView has no byteLength");
  std::span<const std::uint8_t> bytes = buffers[*buffer].view;
  std::uint64_t end = 0;
  // The sum is checked for wrapping as well as for size: an offset of 2^64 - 1 with a length of 2
  // would wrap to 1 and seem to fit.
  if (!checked_add(offset, *length, end) || end > bytes.size())
    return fail("bufferView {} runs past its buffer", v);
  return bytes.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(*length));
}

// Gathers the elements into one tightly packed array, whatever the stride in the file, and
// converts each component to float.
Result<std::vector<float>> read_accessor(const Json& document, const std::vector<Bytes>& buffers,
                                         std::uint64_t a, std::uint32_t n, std::string_view model) {
  auto layout = accessor_layout(document, buffers, a, n, model);
  if (!layout) return Failure(std::move(layout.error()));
  // accessor_layout has matched `n` with a type of at most four components and capped the count at
  // 2^24, so this asks for at most 256 MiB.
  std::vector<float> out(static_cast<std::size_t>(layout->count) * n, 0.0f);
  if (!layout->has_view) return out;
  const std::uint8_t* base = layout->view.data() + layout->start;
  for (std::size_t k = 0; k < layout->count; ++k) {
    const std::uint8_t* element = base + k * layout->stride;
    for (std::uint32_t c = 0; c < n; ++c) {
      // The stride separates elements, while the components inside one element lie directly next
      // to each other.
      out[k * n + c] = read_component(element + c * layout->size, layout->code, layout->normalized);
    }
  }
  return out;
}

Result<std::vector<std::uint32_t>> read_indices(const Json& document, const std::vector<Bytes>& buffers,
                                                std::uint64_t a, std::string_view model) {
  // Asking for one component makes anything but a SCALAR accessor fail.
  auto layout = accessor_layout(document, buffers, a, 1, model);
  if (!layout) return Failure(std::move(layout.error()));
  // Signed and float components pass accessor_layout but cannot serve as indices, so they are
  // refused here.
  if (layout->code != 5121 && layout->code != 5123 && layout->code != 5125) {
    return fail("index accessor {} has component type {}", a, layout->code);
  }
  std::vector<std::uint32_t> out(static_cast<std::size_t>(layout->count), 0);
  if (!layout->has_view) return out;
  const std::uint8_t* p = layout->view.data() + layout->start;
  for (std::size_t k = 0; k < layout->count; ++k, p += layout->stride) {
    switch (layout->code) {
      case 5121:
        out[k] = p[0];
        break;
      case 5123:
        out[k] = static_cast<std::uint32_t>(p[0] | (p[1] << 8));
        break;
      default:
        out[k] = le32(p);
        break;
    }
  }
  return out;
}

namespace {

// Goes from a material's texture reference to an image index in two steps: "index" picks an entry
// of "textures", whose "source" is the image. With index 3 and a source of 1 in textures[3] the
// result is 1. None when a step is missing.
std::optional<std::uint64_t> texture_image(const Json& document, const Json* info, std::string_view model) {
  if (!info || !info->is_object()) return std::nullopt;
  std::optional<std::uint64_t> t = whole(info->get("index"));
  if (!t) return std::nullopt;
  std::optional<std::uint64_t> set = whole(info->get("texCoord"));
  // The texture is kept despite the warning and is drawn with the coordinates of TEXCOORD_0, the
  // one set that read_primitive loads.
  if (set && *set != 0) {
    ostrel_log::log::warn(kTarget, "{}glTF texture {} uses a second UV set, which is not supported yet",
                          named(model), *t);
  }
  const Json::Array* textures = array_member(document, "textures");
  if (!textures || *t >= textures->size()) return std::nullopt;
  return whole(object_member(&(*textures)[*t], "source"));
}

// Leaves `name` in the surrounding scope as a Result, so *name is the value, and **name the number
// when it comes from number32. It expands to several statements and must not be the unbraced body
// of an if; the enclosing function has to return a Result.
#define OSTREL_TRY_ASSIGN(name, expression) \
  auto name = (expression);                 \
  if (!name) return Failure(std::move(name.error()))

Result<ModelMaterial> read_material(const Json& document, std::size_t index, const Json& material,
                                    std::string_view model) {
  ModelMaterial out;
  const ostrel_json::String* name = string_member(&material, "name");
  out.name = name ? name->str() : ostrel_log::format("material {}", index);
  // An entry that is not an object still yields a default material, so later materials keep their
  // positions.
  if (!material.is_object()) return out;
  const Json* pbr = material.get("pbrMetallicRoughness");
  if (pbr && pbr->is_object()) {
    out.base_color_texture = texture_image(document, pbr->get("baseColorTexture"), model);
    out.metallic_roughness_texture = texture_image(document, pbr->get("metallicRoughnessTexture"), model);
    OSTREL_TRY_ASSIGN(factor, numbers32(pbr->get("baseColorFactor"), "pbrMetallicRoughness.baseColorFactor"));
    // Applied only with exactly four numbers; any other length keeps the default white.
    if (factor->size() == 4) out.base_color = {(*factor)[0], (*factor)[1], (*factor)[2], (*factor)[3]};
    OSTREL_TRY_ASSIGN(m, number32(pbr->get("metallicFactor"), "pbrMetallicRoughness.metallicFactor"));
    if (*m) out.metallic = **m;
    OSTREL_TRY_ASSIGN(r, number32(pbr->get("roughnessFactor"), "pbrMetallicRoughness.roughnessFactor"));
    if (*r) out.roughness = **r;
  }
  const Json* normal = material.get("normalTexture");
  out.normal_texture = texture_image(document, normal, model);
  // The scale sits inside the texture reference itself, and object_member copes with `normal`
  // being null. The occlusion strength is read the same way.
  OSTREL_TRY_ASSIGN(normal_scale, number32(object_member(normal, "scale"), "normalTexture.scale"));
  if (*normal_scale) out.normal_scale = **normal_scale;
  const Json* occlusion = material.get("occlusionTexture");
  out.occlusion_texture = texture_image(document, occlusion, model);
  OSTREL_TRY_ASSIGN(occlusion_strength,
                    number32(object_member(occlusion, "strength"), "occlusionTexture.strength"));
  if (*occlusion_strength) out.occlusion_strength = **occlusion_strength;
  out.emissive_texture = texture_image(document, material.get("emissiveTexture"), model);
  const Json* extensions = material.get("extensions");
  OSTREL_TRY_ASSIGN(strength,
                    number32(object_member(object_member(extensions, "KHR_materials_emissive_strength"),
                                           "emissiveStrength"),
                             "KHR_materials_emissive_strength.emissiveStrength"));
  OSTREL_TRY_ASSIGN(emissive, numbers32(material.get("emissiveFactor"), "emissiveFactor"));
  if (emissive->size() == 3) {
    // The strength comes from an extension and counts as 1 when absent. It is folded into the
    // stored colour, so Model needs no separate field for it.
    const double scale = strength->value_or(1.0f);
    float scaled[3];
    for (int i = 0; i < 3; ++i) {
      // Both fit 32 bits; their product may not. A product of two floats is
      // exact in 64 bits, so its one rounding gives the float product.
      auto product = to_f32(double{(*emissive)[i]} * scale);
      // A factor and a strength of 1e30 each fit a float, but their product of 1e60 does not, and
      // the material is refused.
      if (!product) return fail("emissiveFactor times emissiveStrength: {}", product.error());
      scaled[i] = *product;
    }
    out.emissive = {scaled[0], scaled[1], scaled[2], 1.0f};
  }
  // OPAQUE, a missing mode and unknown strings all keep the default. The cutoff is read only for
  // MASK, so a bad cutoff under another mode fails nothing.
  const ostrel_json::String* mode = string_member(&material, "alphaMode");
  if (mode && *mode == "BLEND") {
    out.alpha_mode = AlphaMode::Blend;
  } else if (mode && *mode == "MASK") {
    out.alpha_mode = AlphaMode::Mask;
    OSTREL_TRY_ASSIGN(cutoff, number32(material.get("alphaCutoff"), "alphaCutoff"));
    out.alpha_cutoff = cutoff->value_or(0.5f);
  }
  const Json* sided = material.get("doubleSided");
  out.double_sided = sided && sided->as_bool() == std::optional<bool>(true);
  // The presence of the extension is the whole signal; its content is not looked at.
  out.unlit = extensions && extensions->is_object() && extensions->get("KHR_materials_unlit");
  return out;
}

// The defaults change nothing: scale 1, no rotation, no offset. The rotation is in radians, as it
// goes straight to std::cos and std::sin.
struct UvTransform {
  float scale[2] = {1.0f, 1.0f};
  float offset[2] = {0.0f, 0.0f};
  float rotation = 0.0f;
};

Result<UvTransform> read_uv_transform(const Json& transform) {
  UvTransform out;
  OSTREL_TRY_ASSIGN(scale, numbers32(object_member(&transform, "scale"), "KHR_texture_transform.scale"));
  // A pair is taken only when it has exactly two numbers; otherwise the default stays, as for the
  // offset below.
  if (scale->size() == 2) {
    out.scale[0] = (*scale)[0];
    out.scale[1] = (*scale)[1];
  }
  OSTREL_TRY_ASSIGN(offset, numbers32(object_member(&transform, "offset"), "KHR_texture_transform.offset"));
  if (offset->size() == 2) {
    out.offset[0] = (*offset)[0];
    out.offset[1] = (*offset)[1];
  }
  OSTREL_TRY_ASSIGN(rotation,
                    number32(object_member(&transform, "rotation"), "KHR_texture_transform.rotation"));
  out.rotation = rotation->value_or(0.0f);
  return out;
}

// Its numbers are held to the 32-bit range as the material's own are: an
// infinite scale or rotation would make every uv inf or NaN.
Result<std::optional<UvTransform>> texture_transform(const Json& document, const Json& primitive) {
  // Only the base colour texture's transform is looked up. read_primitive works it into the single
  // set of coordinates a vertex has, so it affects the material's other textures too. A material
  // index out of range means no transform, not a failure.
  std::optional<std::uint64_t> m = whole(primitive.get("material"));
  const Json::Array* materials = array_member(document, "materials");
  if (!m || !materials || *m >= materials->size()) return std::optional<UvTransform>();
  const Json* pbr = object_member(&(*materials)[*m], "pbrMetallicRoughness");
  const Json* texture = object_member(pbr, "baseColorTexture");
  const Json* transform = object_member(object_member(texture, "extensions"), "KHR_texture_transform");
  if (!transform) return std::optional<UvTransform>();
  Result<UvTransform> read = read_uv_transform(*transform);
  if (!read) return fail("material {} {}", *m, read.error());
  return std::optional<UvTransform>(*read);
}

// Extra elements are allowed and ignored; too few would make the copy in read_primitive run past
// the array.
Result<void> long_enough(const char* name, std::size_t elements, std::size_t vertices) {
  if (elements < vertices)
    return fail("{} has {} elements, fewer than POSITION's {}", name, elements, vertices);
  return {};
}

// The "count" of an accessor within the ceiling; none otherwise (reading
// the accessor then fails with its own message).
std::optional<std::uint64_t> accessor_count(const Json& document, std::uint64_t a) {
  const Json::Array* accessors = array_member(document, "accessors");
  if (!accessors || a >= accessors->size()) return std::nullopt;
  std::optional<std::uint64_t> count = whole((*accessors)[a].get("count"));
  if (!count || *count > gltf::kMaxAccessorElements) return std::nullopt;
  return count;
}

// Each accessor is bounded, but primitives may name the same one again and
// again: the vertices and indices of the whole model are held to a budget,
// checked before a primitive reads anything.
Result<void> within_budget(const Json& document, const Json& primitive, const Json& attributes,
                           std::uint64_t position, std::uint64_t& used) {
  std::optional<std::uint64_t> vertices = accessor_count(document, position);
  // Success without charging anything: accessor_layout is about to refuse the same accessor for
  // the same reason and words the error better.
  if (!vertices) return {};
  // Without an index accessor read_primitive numbers the vertices itself, one index for each.
  std::optional<std::uint64_t> indices = vertices;
  if (auto i = whole(primitive.get("indices"))) indices = accessor_count(document, *i);
  if (!indices) return {};
  // Must match read_primitive, which builds flat-shaded triangles exactly when NORMAL is absent.
  bool flat = !whole(attributes.get("NORMAL"));
  // Flat shading keeps whole triangles only, so 8 indices count as 6.
  std::uint64_t kept = flat ? *indices / 3 * 3 : *indices;
  // Four vertices with normals and six indices cost 4 + 6 = 10. Without normals each index gets
  // its own vertex, so the cost is 6 + 6 = 12. The sum cannot wrap, because `used` and both counts
  // are at most 2^24.
  std::uint64_t total = used + (flat ? kept : *vertices) + kept;
  if (total > gltf::kMaxModelElements) {
    return fail("the model would have {} vertices and indices; at most {} are supported", total,
                gltf::kMaxModelElements);
  }
  used = total;
  return {};
}

// An empty optional means the primitive was skipped with a warning, while a failure ends the whole
// import. POSITION sets the vertex count, the other attributes must cover it, and the indices are
// checked against it before vertices are built. Without normals the primitive is rebuilt with flat
// shading.
Result<std::optional<ModelPrimitive>> read_primitive(const Json& document, const std::vector<Bytes>& buffers,
                                                     const Json& primitive, std::uint64_t& budget_used,
                                                     std::string_view model) {
  std::optional<std::uint64_t> mode = whole(primitive.get("mode"));
  // An absent mode means triangles, as does 4. The test precedes the budget, so skipped primitives
  // are not charged.
  if (mode && *mode != 4) {
    ostrel_log::log::warn(kTarget, "{}glTF primitive mode {} (not triangles) skipped", named(model), *mode);
    return std::optional<ModelPrimitive>();
  }
  const Json* attributes = primitive.get("attributes");
  if (!attributes || !attributes->as_object() || attributes->as_object()->empty()) {
    return fail("primitive has no attributes");
  }
  std::optional<std::uint64_t> position = whole(attributes->get("POSITION"));
  if (!position) return fail("primitive has no POSITION");
  // Has to come before the first read_accessor, since its purpose is to refuse before anything
  // large is allocated.
  if (auto ok = within_budget(document, primitive, *attributes, *position, budget_used); !ok)
    return Failure(std::move(ok.error()));
  auto positions = read_accessor(document, buffers, *position, 3, model);
  if (!positions) return Failure(std::move(positions.error()));
  const std::size_t count = positions->size() / 3;

  std::optional<std::vector<float>> normals;
  if (auto a = whole(attributes->get("NORMAL"))) {
    auto read = read_accessor(document, buffers, *a, 3, model);
    if (!read) return Failure(std::move(read.error()));
    if (auto ok = long_enough("NORMAL", read->size() / 3, count); !ok) return Failure(std::move(ok.error()));
    normals = std::move(*read);
  }
  std::optional<std::vector<float>> uvs;
  if (auto a = whole(attributes->get("TEXCOORD_0"))) {
    auto read = read_accessor(document, buffers, *a, 2, model);
    if (!read) return Failure(std::move(read.error()));
    if (auto ok = long_enough("TEXCOORD_0", read->size() / 2, count); !ok)
      return Failure(std::move(ok.error()));
    uvs = std::move(*read);
  }
  std::optional<std::vector<float>> colours;
  if (auto a = whole(attributes->get("COLOR_0"))) {
    // Colours may have four components or three. The RGBA read is tried first, and when it fails
    // the accessor is read again as RGB and given an alpha of 1. If both fail, the second error is
    // reported.
    auto read = read_accessor(document, buffers, *a, 4, model);
    if (!read) {
      auto rgb = read_accessor(document, buffers, *a, 3, model);
      if (!rgb) return Failure(std::move(rgb.error()));
      std::vector<float> rgba(rgb->size() / 3 * 4);
      for (std::size_t k = 0; k < rgb->size() / 3; ++k) {
        rgba[k * 4] = (*rgb)[k * 3];
        rgba[k * 4 + 1] = (*rgb)[k * 3 + 1];
        rgba[k * 4 + 2] = (*rgb)[k * 3 + 2];
        rgba[k * 4 + 3] = 1.0f;
      }
      read = std::move(rgba);
    }
    if (auto ok = long_enough("COLOR_0", read->size() / 4, count); !ok) return Failure(std::move(ok.error()));
    colours = std::move(*read);
  }

  if (uvs) {
    OSTREL_TRY_ASSIGN(transform, texture_transform(document, primitive));
    if (const std::optional<UvTransform>& t = *transform) {
      // Scale first, then rotation, then offset. With scale 2, a quarter turn (c = 0, s = 1) and
      // offset (0.5, 0), the pair (0.25, 0.5) becomes (0.5, 1), then (1, -0.5), then (1.5, -0.5).
      float c = std::cos(t->rotation);
      float s = std::sin(t->rotation);
      for (std::size_t k = 0; k < uvs->size(); k += 2) {
        // Both scaled values are held in locals because each result needs both of them; writing
        // the first back early would spoil the second.
        float u = (*uvs)[k] * t->scale[0];
        float v = (*uvs)[k + 1] * t->scale[1];
        (*uvs)[k] = c * u + s * v + t->offset[0];
        (*uvs)[k + 1] = c * v - s * u + t->offset[1];
      }
    }
  }

  std::vector<std::uint32_t> indices;
  if (auto i = whole(primitive.get("indices"))) {
    const Json::Array* accessors = array_member(document, "accessors");
    if (!accessors || *i >= accessors->size()) return fail("{}[{}] does not exist", "accessors", *i);
    // Tested ahead of read_indices so that a wrong component type is reported as such before any
    // other problem of the accessor.
    std::uint64_t code = whole((*accessors)[*i].get("componentType")).value_or(0);
    if (code != 5121 && code != 5123 && code != 5125) {
      return fail("index accessor {} has component type {}", *i, code);
    }
    auto read = read_indices(document, buffers, *i, model);
    if (!read) return Failure(std::move(read.error()));
    indices = std::move(*read);
  } else {
    indices.resize(count);
    // The cast loses nothing, as an accessor has at most 2^24 elements.
    for (std::size_t k = 0; k < count; ++k) indices[k] = static_cast<std::uint32_t>(k);
  }
  // Everything below uses the indices without a check, both to fetch positions for the face
  // normals and to fill vertices. With no vertices any index fails here.
  for (std::uint32_t index : indices) {
    if (index >= count) return fail("an index points past the vertices");
  }

  ModelPrimitive out;
  out.material = whole(primitive.get("material"));
  // Copies what both paths share; the normal is left to them. Without uvs or colours the Vertex
  // defaults remain, which are (0, 0) and opaque white.
  auto fill = [&](Vertex& vertex, std::size_t k) {
    std::memcpy(vertex.position, positions->data() + k * 3, 12);
    if (uvs) std::memcpy(vertex.uv, uvs->data() + k * 2, 8);
    if (colours) std::memcpy(vertex.color, colours->data() + k * 4, 16);
  };
  // With normals given, vertices stay shared between triangles and the index list is passed on
  // unchanged.
  if (normals) {
    out.vertices.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      fill(out.vertices[k], k);
      std::memcpy(out.vertices[k].normal, normals->data() + k * 3, 12);
    }
    out.indices = std::move(indices);
    return std::optional<ModelPrimitive>(std::move(out));
  }
  // Flat shading: three vertices per whole triangle with the face normal.
  std::size_t triangles = indices.size() / 3;
  // Corners are not shared here: a vertex used by two faces needs two normals, so it is stored
  // once per use.
  out.vertices.resize(triangles * 3);
  out.indices.resize(triangles * 3);
  for (std::size_t t = 0; t < triangles; ++t) {
    const float* a = positions->data() + std::size_t{indices[t * 3]} * 3;
    const float* b = positions->data() + std::size_t{indices[t * 3 + 1]} * 3;
    const float* c = positions->data() + std::size_t{indices[t * 3 + 2]} * 3;
    // Two edges from the first corner; their cross product is the face normal and follows the
    // winding. For (0,0,0), (1,0,0), (0,1,0) it is (0,0,1), and swapping the last two corners
    // flips it.
    float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
    float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
    float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                  e1[0] * e2[1] - e1[1] * e2[0]};
    float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    // A triangle without area has no direction, and dividing by a length near 0 would give inf or
    // NaN. The comparison is also false for a NaN length, so that case gets the zero normal too.
    if (length > 1e-12f) {
      n[0] /= length;
      n[1] /= length;
      n[2] /= length;
    } else {
      n[0] = n[1] = n[2] = 0.0f;
    }
    for (std::size_t corner = 0; corner < 3; ++corner) {
      Vertex& vertex = out.vertices[t * 3 + corner];
      fill(vertex, indices[t * 3 + corner]);
      std::memcpy(vertex.normal, n, 12);
      // The new list simply counts up: corner 2 of triangle 1 is index 5. The old indices only
      // chose which source vertex to copy.
      out.indices[t * 3 + corner] = static_cast<std::uint32_t>(t * 3 + corner);
    }
  }
  return std::optional<ModelPrimitive>(std::move(out));
}

// A matrix with exactly 16 numbers takes precedence, and translation, rotation and scale are then
// not read. A matrix of another length is passed over in favour of them.
Result<ostrel_math::transform::Transform> node_transform(const Json& node) {
  ostrel_math::transform::Transform transform;
  const Json* matrix = node.get("matrix");
  if (matrix && matrix->is_array()) {
    OSTREL_TRY_ASSIGN(read, numbers32(matrix, "matrix"));
    const std::vector<float>& m = *read;
    if (m.size() == 16) {
      std::array<float, 16> cols;
      std::copy(m.begin(), m.end(), cols.begin());
      return ostrel_math::transform::Transform::from_matrix(ostrel_math::Mat4::from_cols_array(cols));
    }
  }
  OSTREL_TRY_ASSIGN(translation, numbers32(node.get("translation"), "translation"));
  const std::vector<float>& t = *translation;
  if (t.size() == 3) transform.position = {t[0], t[1], t[2]};
  OSTREL_TRY_ASSIGN(rotation, numbers32(node.get("rotation"), "rotation"));
  const std::vector<float>& r = *rotation;
  if (r.size() == 4) {
    // Scaled to unit length, since the file's numbers may not be: (0, 0, 0, 2) becomes (0, 0, 0,
    // 1).
    float length = std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2] + r[3] * r[3]);
    // A rotation of length 0 (or not finite) stays the identity.
    if (length > 0.0f && std::isfinite(length))
      transform.rotation = {r[0] / length, r[1] / length, r[2] / length, r[3] / length};
  }
  OSTREL_TRY_ASSIGN(scale, numbers32(node.get("scale"), "scale"));
  const std::vector<float>& s = *scale;
  if (s.size() == 3) transform.scale = {s[0], s[1], s[2]};
  return transform;
}

Result<std::vector<ModelNode>> read_nodes(const Json& document, std::size_t mesh_count) {
  std::vector<ModelNode> out;
  const Json::Array* nodes = array_member(document, "nodes");
  if (!nodes) return out;
  // One entry per JSON node, even for one that is not an object, because children and scenes refer
  // to nodes by position.
  out.resize(nodes->size());
  for (std::size_t i = 0; i < nodes->size(); ++i) {
    const Json& node = (*nodes)[i];
    ModelNode& o = out[i];
    if (!node.is_object()) continue;
    const ostrel_json::String* name = node.get("name") ? node.get("name")->as_string() : nullptr;
    if (name) o.name = *name;
    std::optional<std::uint64_t> mesh = whole(node.get("mesh"));
    // A mesh index out of range is dropped, so one that is set can index Model::meshes directly.
    if (mesh && *mesh < mesh_count) o.mesh = mesh;
    const Json* children = node.get("children");
    if (children && children->as_array()) {
      for (const Json& child : *children->as_array()) {
        std::optional<std::uint64_t> c = whole(&child);
        // scene_roots marks children in an array of the same size without a check, so an index out
        // of range must not get through.
        if (c && *c < nodes->size()) o.children.push_back(*c);
      }
    }
    auto transform = node_transform(node);
    if (!transform) return fail("node {} {}", i, transform.error());
    o.transform = *transform;
  }
  return out;
}

std::vector<std::uint64_t> scene_roots(const Json& document, const std::vector<ModelNode>& nodes) {
  std::vector<std::uint64_t> roots;
  // Without a "scene" member the first scene is used.
  std::uint64_t scene = whole(document.get("scene")).value_or(0);
  const Json::Array* scenes = array_member(document, "scenes");
  if (scenes && scene < scenes->size()) {
    const Json* list = object_member(&(*scenes)[scene], "nodes");
    if (list && list->as_array()) {
      for (const Json& item : *list->as_array()) {
        std::optional<std::uint64_t> n = whole(&item);
        if (n && *n < nodes.size()) roots.push_back(*n);
      }
    }
  }
  // Reached with no roots when the scene is missing, empty or names only nodes that do not exist.
  // Then the nodes that are nobody's child serve: if node 0 has child 1 and node 2 stands alone,
  // the roots are 0 and 2.
  if (!roots.empty()) return roots;
  std::vector<bool> child(nodes.size(), false);
  for (const ModelNode& node : nodes) {
    for (std::uint64_t c : node.children) child[c] = true;
  }
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (!child[i]) roots.push_back(i);
  }
  return roots;
}

// Never fails as a whole: an image that cannot be read is logged and its place stays empty, so
// texture indices still match.
std::vector<std::optional<Image>> read_images(const GltfContainer& container,
                                              const std::vector<Bytes>& buffers, const LoadedFiles& files) {
  std::vector<std::optional<Image>> out;
  const Json::Array* images = array_member(container.document, "images");
  if (!images) return out;
  out.resize(images->size());
  // One decode per distinct source, however many entries name it.
  std::map<std::string, Result<Image>> decoded;
  for (std::size_t i = 0; i < images->size(); ++i) {
    const Json& entry = (*images)[i];
    const ostrel_json::String* uri = string_member(&entry, "uri");
    std::optional<std::uint64_t> view = entry.is_object() ? whole(entry.get("bufferView")) : std::nullopt;
    std::string key;
    // The prefixes "data:", "file:" and "view:" keep the three kinds of source apart in one map.
    // File keys use the resolved path, so different spellings share one decode. A uri wins over a
    // bufferView.
    if (uri) {
      key = uri->starts_with("data:") ? uri->str()
                                      : "file:" + resolve_path(container.base, percent_decode(*uri));
    } else if (view) {
      key = ostrel_log::format("view:{}", *view);
    }
    // This text survives only when the entry has neither source, which leaves the key empty.
    Result<Image> image = fail("no uri or bufferView");
    if (!key.empty()) {
      auto found = decoded.find(key);
      if (found == decoded.end()) {
        Result<Image> made;
        if (uri) {
          auto bytes = uri_bytes(container, *uri, files);
          made = bytes ? image::decode(bytes->view) : Result<Image>(Failure(std::move(bytes.error())));
        } else {
          auto bytes = buffer_view(container.document, buffers, *view);
          made = bytes ? image::decode(*bytes) : Result<Image>(Failure(std::move(bytes.error())));
        }
        // Failures are stored too, so a broken source is decoded once, though each entry that
        // names it still gets its warning.
        found = decoded.emplace(key, std::move(made)).first;
      }
      // Copied, not moved, because a later entry with the same key needs the stored picture again.
      image = found->second;
    }
    if (image) {
      out[i] = std::move(*image);
    } else {
      ostrel_log::log::warn(kTarget, "{}glTF image {}: {}; drawn without it", named(container.name), i,
                            image.error());
    }
  }
  return out;
}

// The order matters: images and accessors read through the buffers, nodes are checked against the
// number of meshes, and the roots are found from the finished nodes.
Result<Model> import_model(const GltfContainer& container, const LoadedFiles& files) {
  const Json& document = container.document;
  auto buffers = buffer_data(container, files);
  if (!buffers) return Failure(std::move(buffers.error()));
  Model model;
  model.images = read_images(container, *buffers, files);
  if (const Json::Array* materials = array_member(document, "materials")) {
    for (std::size_t i = 0; i < materials->size(); ++i) {
      auto material = read_material(document, i, (*materials)[i], container.name);
      if (!material) return fail("material {} {}", i, material.error());
      model.materials.push_back(std::move(*material));
    }
  }
  if (const Json::Array* meshes = array_member(document, "meshes")) {
    // Sized up front so that a mesh without usable primitives still holds its place for the nodes
    // that refer to it.
    model.meshes.resize(meshes->size());
    // Shared by all meshes, since the limit is for the whole model and not for one primitive.
    std::uint64_t budget_used = 0;
    for (std::size_t m = 0; m < meshes->size(); ++m) {
      const Json* primitives = object_member(&(*meshes)[m], "primitives");
      if (!primitives || !primitives->as_array()) continue;
      const Json::Array& list = *primitives->as_array();
      for (std::size_t p = 0; p < list.size(); ++p) {
        auto primitive = read_primitive(document, *buffers, list[p], budget_used, container.name);
        if (!primitive) return fail("mesh {} primitive {}: {}", m, p, primitive.error());
        // A skipped primitive leaves no gap, so positions in this list can differ from those in
        // the document.
        if (*primitive) model.meshes[m].push_back(std::move(**primitive));
      }
    }
  }
  auto nodes = read_nodes(document, model.meshes.size());
  if (!nodes) return Failure(std::move(nodes.error()));
  model.nodes = std::move(*nodes);
  model.roots = scene_roots(document, model.nodes);
  return model;
}

}  // namespace

Result<Model> import(const GltfContainer& container, const LoadedFiles& files) {
  // Even within the limits a model can need more memory than there is. The exception becomes an
  // ordinary failure here, and unwinding frees what was already built; other exceptions pass
  // through.
  try {
    return import_model(container, files);
  } catch (const std::bad_alloc&) {
    return fail("not enough memory to import the model");
  }
}

}  // namespace gltf
}  // namespace ostrel_assets

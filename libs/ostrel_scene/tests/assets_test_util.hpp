/*
 * Captures log records, builds model files in memory, and sets up a folder with a store to load
 * them from. `LogLines` sends the log hook into one static list, so only one instance can be in
 * use at a time. `gltf_text` packs vertex and index data into a single byte buffer, describes each
 * piece with a view and an accessor, and embeds the buffer as base64 or leaves it to an external
 * file. `AssetFolder` prepares the folder, renderer and world before each test and makes the store
 * on first use.
 */
#pragma once
// Helpers of the asset store tests: a temporary asset folder, a renderer,
// the log lines of a test, and small glTF models written by the tests.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_json/json.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_test_support/test_window.hpp"

namespace scene_test {

namespace fs = std::filesystem;

// Every record of its lifetime at Info or above, as "LEVEL target: message".
class LogLines {
 public:
  // The list is static and outlives each instance, so lines from an earlier test are dropped
  // before the hook starts adding new ones.
  LogLines() {
    lines().clear();
    ostrel_log::log::set_hook(&hook);
  }
  // Removes the hook altogether; one that was installed before this object is not put back.
  ~LogLines() { ostrel_log::log::set_hook(nullptr); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  // Refers to the live list: later records appear in it, and `clear` or a new `LogLines` empties
  // it.
  const std::vector<std::string>& all() const { return lines(); }
  // The lines of one level ("ERROR", "WARN", "INFO").
  std::vector<std::string> of(std::string_view level) const {
    std::vector<std::string> out;
    for (const std::string& line : lines()) {
      // The space after the level makes it match as a whole word. "ERROR scene: x" comes back as
      // "scene: x" for "ERROR" and is skipped for "ERR".
      if (line.starts_with(level) && line[level.size()] == ' ') out.push_back(line.substr(level.size() + 1));
    }
    return out;
  }
  std::size_t count(std::string_view level) const { return of(level).size(); }
  void clear() { lines().clear(); }

 private:
  static std::vector<std::string>& lines() {
    // Held in a static function because the hook has no object to store lines in.
    static std::vector<std::string> list;
    return list;
  }
  static void hook(const ostrel_log::LogRecord& r) {
    // Any level other than Error and Warn is labelled INFO.
    const char* level = r.level == ostrel_log::LogLevel::Error  ? "ERROR"
                        : r.level == ostrel_log::LogLevel::Warn ? "WARN"
                                                                : "INFO";
    lines().push_back(std::string(level) + " " + std::string(r.target) + ": " + std::string(r.message));
  }
};

// Packs three bytes into 24 bits and writes them as four digits of six bits. A short last group is
// filled with zero bits and marked with "=": the single byte 1 gives "AQ==". Empty input gives an
// empty string.
inline std::string base64(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = std::uint32_t{bytes[i]} << 16;
    if (i + 1 < bytes.size()) v |= std::uint32_t{bytes[i + 1]} << 8;
    if (i + 2 < bytes.size()) v |= bytes[i + 2];
    out += kDigits[(v >> 18) & 63];
    out += kDigits[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[v & 63] : '=';
  }
  return out;
}

// Positions and indices are copied into the buffer byte for byte. The indices count within this
// primitive's own positions, and `material` is left out of the JSON when unset.
struct TestPrimitive {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::uint32_t> indices;
  std::optional<int> material;
};

// `mesh` and `children` are positions in the lists passed to `gltf_text`, which writes them
// without checking their range.
struct TestNode {
  std::string name;
  std::optional<int> mesh;
  std::vector<int> children;
  std::array<float, 3> translation{0, 0, 0};
};

// A triangle in the XY plane, shifted by x.
inline TestPrimitive triangle(float x = 0.0f, std::optional<int> material = std::nullopt) {
  return TestPrimitive{{{x, 0, 0}, {x + 1, 0, 0}, {x, 1, 0}}, {0, 1, 2}, material};
}

// A glTF 2.0 text with its one buffer as a data URI, or, with `buffer_file`
// set, as that external file (whose bytes are returned in `buffer_bytes`).
// `extra_files` adds further external buffers that nothing reads; `normals`
// gives every vertex the normal +Z.
inline std::string gltf_text(const std::vector<TestNode>& nodes,
                             const std::vector<std::vector<TestPrimitive>>& meshes,
                             const std::vector<int>& roots, int materials = 0,
                             const std::vector<std::string>& external_buffers = {},
                             std::vector<std::uint8_t>* buffer_bytes = nullptr, bool normals = false) {
  using ostrel_json::Json;
  std::vector<std::uint8_t> buffer;
  Json::Array views;
  Json::Array accessors;
  Json::Array mesh_list;
  // Adds one block to the shared buffer and returns the index of its view. No padding is needed:
  // everything appended consists of four-byte values, so each offset stays a multiple of four. A
  // first triangle puts 36 bytes of positions at 0 and 12 bytes of indices at 36, and the next
  // block starts at 48.
  auto append = [&](const void* data, std::size_t size) {
    std::size_t offset = buffer.size();
    buffer.resize(offset + size);
    std::memcpy(buffer.data() + offset, data, size);
    views.push_back(Json::object({{"buffer", 0},
                                  {"byteOffset", static_cast<double>(offset)},
                                  {"byteLength", static_cast<double>(size)}}));
    return views.size() - 1;
  };
  for (const auto& mesh : meshes) {
    Json::Array primitives;
    for (const TestPrimitive& p : mesh) {
      std::size_t pv = append(p.positions.data(), p.positions.size() * 12);
      // glTF requires the bounds of a position accessor. These start values give correct bounds
      // for coordinates within plus or minus 1e9, and are written as they are if there are no
      // positions.
      double lo_d[3] = {1e9, 1e9, 1e9};
      double hi_d[3] = {-1e9, -1e9, -1e9};
      for (const auto& q : p.positions) {
        for (int k = 0; k < 3; ++k) {
          lo_d[k] = std::min(lo_d[k], double{q[k]});
          hi_d[k] = std::max(hi_d[k], double{q[k]});
        }
      }
      Json::Array lo{Json(lo_d[0]), Json(lo_d[1]), Json(lo_d[2])};
      Json::Array hi{Json(hi_d[0]), Json(hi_d[1]), Json(hi_d[2])};
      // Component type 5126 is glTF's code for 32-bit floats, and 5125 below is the one for
      // unsigned 32-bit integers, matching the element types of `TestPrimitive`.
      accessors.push_back(Json::object({{"bufferView", static_cast<double>(pv)},
                                        {"componentType", 5126},
                                        {"count", static_cast<double>(p.positions.size())},
                                        {"type", "VEC3"},
                                        {"min", Json(lo)},
                                        {"max", Json(hi)}}));
      std::size_t pa = accessors.size() - 1;
      std::size_t iv = append(p.indices.data(), p.indices.size() * 4);
      accessors.push_back(Json::object({{"bufferView", static_cast<double>(iv)},
                                        {"componentType", 5125},
                                        {"count", static_cast<double>(p.indices.size())},
                                        {"type", "SCALAR"}}));
      Json attributes = Json::object({{"POSITION", static_cast<double>(pa)}});
      // Has to be taken before the normals add another accessor. For the first primitive the
      // positions are 0, the indices 1 and the normals, if wanted, 2.
      std::size_t ia = accessors.size() - 1;
      if (normals) {
        // Without normals the importer flat-shades, one vertex per index.
        std::vector<std::array<float, 3>> up(p.positions.size(), {0, 0, 1});
        std::size_t nv = append(up.data(), up.size() * 12);
        accessors.push_back(Json::object({{"bufferView", static_cast<double>(nv)},
                                          {"componentType", 5126},
                                          {"count", static_cast<double>(up.size())},
                                          {"type", "VEC3"}}));
        attributes.set("NORMAL", static_cast<double>(accessors.size() - 1));
      }
      Json prim = Json::object({{"attributes", std::move(attributes)}, {"indices", static_cast<double>(ia)}});
      if (p.material) prim.set("material", *p.material);
      primitives.push_back(std::move(prim));
    }
    mesh_list.push_back(Json::object({{"primitives", Json(std::move(primitives))}}));
  }
  Json::Array node_list;
  for (const TestNode& n : nodes) {
    Json node = Json::object({{"name", n.name}});
    if (n.mesh) node.set("mesh", *n.mesh);
    // glTF does not allow an empty `children` array, so a leaf node goes without the key.
    if (!n.children.empty()) {
      Json::Array children;
      for (int c : n.children) children.push_back(c);
      node.set("children", Json(std::move(children)));
    }
    node.set("translation", Json::array({n.translation[0], n.translation[1], n.translation[2]}));
    node_list.push_back(std::move(node));
  }
  Json::Array root_list;
  for (int r : roots) root_list.push_back(r);
  Json::Array material_list;
  // All materials are the same red. Their number comes from the parameter alone, so a primitive's
  // `material` has to be below it.
  for (int m = 0; m < materials; ++m) {
    material_list.push_back(Json::object(
        {{"pbrMetallicRoughness", Json::object({{"baseColorFactor", Json::array({1.0, 0.0, 0.0, 1.0})}})}}));
  }
  Json::Array buffers;
  if (external_buffers.empty()) {
    buffers.push_back(Json::object({{"byteLength", static_cast<double>(buffer.size())},
                                    {"uri", "data:application/octet-stream;base64," + base64(buffer)}}));
  } else {
    // The first external name stands for the real buffer, and its bytes go to the caller, who has
    // to write the file. With an embedded buffer `buffer_bytes` is left untouched.
    buffers.push_back(
        Json::object({{"byteLength", static_cast<double>(buffer.size())}, {"uri", external_buffers[0]}}));
    for (std::size_t i = 1; i < external_buffers.size(); ++i) {
      // Every view refers to buffer 0, so these extra buffers are declared but hold nothing the
      // model uses.
      buffers.push_back(Json::object({{"byteLength", 4}, {"uri", external_buffers[i]}}));
    }
    if (buffer_bytes) *buffer_bytes = buffer;
  }
  Json doc = Json::object({{"asset", Json::object({{"version", "2.0"}})},
                           {"scene", 0},
                           {"scenes", Json::array({Json::object({{"nodes", Json(std::move(root_list))}})})},
                           {"nodes", Json(std::move(node_list))},
                           {"meshes", Json(std::move(mesh_list))},
                           {"accessors", Json(std::move(accessors))},
                           {"bufferViews", Json(std::move(views))},
                           {"buffers", Json(std::move(buffers))}});
  if (materials > 0) doc.set("materials", Json(std::move(material_list)));
  return doc.to_string();
}

inline int g_fake_window;

// A temporary asset folder, a renderer and a world with the scene types.
class AssetFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart, and the suite and test
    // names keep the tests of one process apart.
    root = fs::temp_directory_path() /
           ("ostrel_scene_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name() + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    fs::create_directories(root);
    ostrel_platform::win32::Window window(ostrel_test_support::test_window());
    renderer.emplace(std::move(*ostrel_render::Renderer::create(window, 4, false)));
    ostrel_scene::register_components(world);
  }
  void TearDown() override { fs::remove_all(root); }

  // Creates the parent folders first, so names such as "models/a.gltf" work without preparation.
  void write(const std::string& name, std::string_view bytes) {
    fs::path path = root / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary);
    out << bytes;
  }
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    write(name, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }

  // Made on the first call and kept for the rest of the test, so a test can write its files before
  // the store exists.
  ostrel_scene::assets::Assets& store() {
    if (!assets) assets.emplace(ostrel_scene::assets::Assets::create(root.string(), *renderer));
    return *assets;
  }
  // Also creates the store if the test has not asked for it yet.
  void pump() { store().update(world, *renderer); }

  fs::path root;
  std::optional<ostrel_render::Renderer> renderer;
  // Declared after the renderer it was created with, so it is destroyed before it.
  std::optional<ostrel_scene::assets::Assets> assets;
  ostrel_ecs::World world;
};

}  // namespace scene_test

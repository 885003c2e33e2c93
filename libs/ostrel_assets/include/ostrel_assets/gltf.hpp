#pragma once
// glTF 2.0 and GLB models: the container, external files, buffers and
// accessors, and the import into a Model of images, materials, triangle
// meshes and the node tree.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel_assets/lib.hpp"
#include "ostrel_assets/mesh.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_math/transform.hpp"

namespace ostrel_assets {

enum class AlphaMode : std::uint8_t { Opaque = 0, Mask = 1, Blend = 2 };

struct ModelMaterial {
  std::string name;
  // Indices into Model::images (through the document's textures).
  std::optional<std::uint64_t> base_color_texture;
  std::optional<std::uint64_t> metallic_roughness_texture;
  std::optional<std::uint64_t> normal_texture;
  std::optional<std::uint64_t> occlusion_texture;
  std::optional<std::uint64_t> emissive_texture;
  ostrel_math::Color base_color{1.0f, 1.0f, 1.0f, 1.0f};
  float metallic = 1.0f;
  float roughness = 1.0f;
  float normal_scale = 1.0f;
  float occlusion_strength = 1.0f;
  ostrel_math::Color emissive{0.0f, 0.0f, 0.0f, 1.0f};  // times the emissive strength
  AlphaMode alpha_mode = AlphaMode::Opaque;
  float alpha_cutoff = 0.5f;  // used with Mask
  bool double_sided = false;
  bool unlit = false;
};

struct ModelPrimitive {
  std::optional<std::uint64_t> material;  // not checked against Model::materials
  std::vector<Vertex> vertices;
  std::vector<std::uint32_t> indices;  // triangle list
};

struct ModelNode {
  std::string name;
  std::optional<std::uint64_t> mesh;
  std::vector<std::uint64_t> children;
  ostrel_math::transform::Transform transform;
};

struct Model {
  std::vector<std::optional<Image>> images;  // none where an image failed
  std::vector<ModelMaterial> materials;
  std::vector<std::vector<ModelPrimitive>> meshes;
  std::vector<ModelNode> nodes;
  std::vector<std::uint64_t> roots;
};

namespace base64 {

// Standard and URL-safe alphabets together; white space skipped; the first
// "=" ends the text; padding is not required.
Result<std::vector<std::uint8_t>> decode(std::string_view text);

}  // namespace base64

namespace gltf {

// The most elements one accessor may have.
inline constexpr std::uint64_t kMaxAccessorElements = std::uint64_t{1} << 24;
// The most vertices and indices, counted together, of all primitives of one
// model (at most about 800 MB of vertices).
inline constexpr std::uint64_t kMaxModelElements = std::uint64_t{1} << 24;
// The most distinct external files (buffers and images) one model may name;
// a large textured scene names a few hundred.
inline constexpr std::size_t kMaxExternalFiles = 1024;

struct GltfContainer {
  std::string name;  // the model's asset path, named in the importer's warnings
  std::string base;  // folder that relative URIs resolve against
  ostrel_json::Json document;
  std::optional<std::vector<std::uint8_t>> binary;  // GLB's first BIN chunk
};

// Files the model names, keyed by their resolved path.
using LoadedFiles = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// Bytes of a buffer: a view into a loaded file or the binary chunk, or of
// bytes decoded from a data URI that it keeps alive.
struct Bytes {
  std::span<const std::uint8_t> view;
  std::shared_ptr<const std::vector<std::uint8_t>> owned;
};

Result<GltfContainer> parse_container(std::string_view asset_path, std::span<const std::uint8_t> bytes);

// Resolved paths of the buffers' and then the images' external files, in
// document order, without repeats; data URIs are not listed. A container
// that parse_container accepted names at most kMaxExternalFiles.
std::vector<std::string> external_uris(const GltfContainer& container);

std::string percent_decode(std::string_view text);

Result<Bytes> uri_bytes(const GltfContainer& container, std::string_view uri, const LoadedFiles& files);

// One byte sequence per entry of "buffers".
Result<std::vector<Bytes>> buffer_data(const GltfContainer& container, const LoadedFiles& files);

Result<std::span<const std::uint8_t>> buffer_view(const ostrel_json::Json& document,
                                                  const std::vector<Bytes>& buffers, std::uint64_t view);

// count * components floats. Warnings name `model` when it is given.
Result<std::vector<float>> read_accessor(const ostrel_json::Json& document, const std::vector<Bytes>& buffers,
                                         std::uint64_t accessor, std::uint32_t components,
                                         std::string_view model = {});

// An index accessor read as integers: UNSIGNED_BYTE, UNSIGNED_SHORT or
// UNSIGNED_INT scalars. Warnings name `model` when it is given.
Result<std::vector<std::uint32_t>> read_indices(const ostrel_json::Json& document,
                                                const std::vector<Bytes>& buffers, std::uint64_t accessor,
                                                std::string_view model = {});

Result<Model> import(const GltfContainer& container, const LoadedFiles& files);

}  // namespace gltf
}  // namespace ostrel_assets

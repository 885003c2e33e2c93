// Arbitrary glTF and GLB files through the container reader and the import.
// Every external file the model names is given the file's own bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "common.hpp"
#include "ostrel_assets/gltf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> bytes(data, size);
  auto container = ostrel_assets::gltf::parse_container("models/fuzz.gltf", bytes);
  if (!container) {
    assets_fuzz::check_message(container.error());
    return 0;
  }
  ostrel_assets::gltf::LoadedFiles files;
  for (const std::string& path : ostrel_assets::gltf::external_uris(*container)) {
    if (path.empty() || path[0] == '/') std::abort();
    files.emplace(path, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  }
  auto model = ostrel_assets::gltf::import(*container, files);
  if (!model) {
    assets_fuzz::check_message(model.error());
    return 0;
  }
  for (const auto& mesh : model->meshes) {
    for (const auto& primitive : mesh) {
      for (std::uint32_t index : primitive.indices) {
        if (index >= primitive.vertices.size()) std::abort();
      }
    }
  }
  return 0;
}

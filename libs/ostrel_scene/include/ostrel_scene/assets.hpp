#pragma once
// The asset store: the one file gateway of the scene, the interface, audio,
// particles and shader effects. Every asset is named by its path under the
// asset root, exactly as the caller spells it. A request reads its file at
// once, but only the next asset pump files the result, so no request is ever
// answered by the call that made it: callers ask again on a later frame.
// The pump also advances the jobs that wait on files: scene spawns and the
// Mesh components of the world.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel_assets/gltf.hpp"
#include "ostrel_assets/io.hpp"
#include "ostrel_assets/lib.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_math/transform.hpp"
#include "ostrel_render/ids.hpp"
#include "ostrel_render/renderer.hpp"
#include "ostrel_scene/scene_file.hpp"

namespace ostrel_scene::assets {

using Bytes = std::vector<std::uint8_t>;

struct Pending {};
template <class T>
struct Loaded {
  std::shared_ptr<const T> value;
};
struct Failed {
  std::string message;
};

template <class T>
using AssetState = std::variant<Pending, Loaded<T>, Failed>;

// The answer of the file gateway.
struct NotYet {};
template <class T>
struct Ready {
  T value;
};
template <class T>
using AssetPoll = std::variant<NotYet, Ready<T>, Failed>;

enum class RequestKind : std::uint8_t { Model, ModelFile, Document, Image, Bytes };

struct Request {
  RequestKind kind = RequestKind::Bytes;
  std::string name;
  std::string file;  // ModelFile: the external file's name
};

struct SpawnRequest {
  std::uint32_t id = 0;
  std::string scene;
};

// The root entities of a spawned scene, or why it failed.
using SpawnResult = std::variant<std::vector<ostrel_ecs::Entity>, std::string>;

inline constexpr int kPumpPasses = 16;
// Prefabs nest at most this deep.
inline constexpr int kMaxPrefabDepth = 16;
// The most nodes one model's geometry walk visits, and the most entities one
// spawn of a model's node tree makes.
inline constexpr std::uint64_t kMaxModelNodes = 100000;
// The most positions and triangle indices, together, that a model's
// collision geometry keeps: a node shared many times over would otherwise
// copy its mesh past memory and u32 indices.
inline constexpr std::size_t kMaxModelGeometryPositions = std::size_t{1} << 22;
// The most bytes the decoded images of the store may hold together: one
// image of the largest side the decoders take fits, a second does not.
inline constexpr std::uint64_t kMaxDecodedImageBytes = std::uint64_t{1} << 30;

// The name an image is kept and read under: "." segments and repeated "/"
// dropped ("./a//b.png" is "a/b.png"), so that one file spelled many ways
// is decoded once. ".." stays, as do names that begin with "/" (which are
// refused when read).
std::string image_key(std::string_view name);

// The collision geometry of a model: positions in the model's root space and
// triangle indices into them.
struct ModelGeometry {
  std::vector<std::array<float, 3>> positions;
  std::vector<std::uint32_t> indices;
};

struct ModelAssetNode {
  std::string name;
  // One (mesh, material) per primitive of the node's mesh.
  std::vector<std::pair<ostrel_render::MeshId, ostrel_render::MaterialId>> primitives;
  std::vector<std::uint64_t> children;
  ostrel_math::transform::Transform transform;  // local to the parent node
};

// An uploaded model: what a Mesh naming it spawns, and its geometry.
struct ModelAsset {
  std::vector<ModelAssetNode> nodes;
  std::vector<std::uint64_t> roots;
  std::shared_ptr<const ModelGeometry> geometry;
};

// A model whose external files are still being read.
struct WaitingModel {
  ostrel_assets::gltf::GltfContainer container;
  ostrel_assets::gltf::LoadedFiles files;
  std::uint64_t missing = 0;
};

// An entity whose Mesh needs building, with copies of its Mesh's values.
struct ChangedMesh {
  std::string asset;
  ostrel_ecs::Entity entity;
  std::string material;
};

// The answer of scene_ready: the document and its prefabs are loaded, not
// yet, or why the scene cannot be spawned.
struct SceneReady {};
struct SceneNotReady {};
// The scene or one of its prefabs failed to load (its own error was logged
// when it was filed).
struct SceneDocumentFailed {
  std::string document;
};
using SceneReadiness = std::variant<SceneReady, SceneNotReady, std::string, SceneDocumentFailed>;

// What a Mesh's material file gives: wait for its files, no override, or
// the material to use.
struct MaterialOverride {
  enum class Kind : std::uint8_t { Wait, None, Use };
  Kind kind = Kind::None;
  ostrel_render::MaterialId id = 0;
};

struct TextureKey {
  std::string image;
  bool srgb = false;
  bool operator==(const TextureKey&) const = default;
};
struct TextureKeyHash {
  std::size_t operator()(const TextureKey& key) const noexcept {
    return std::hash<std::string>{}(key.image) * 2 + (key.srgb ? 1 : 0);
  }
};

class Assets {
 public:
  // Uploads the built-in meshes to the renderer, settles the asset root and
  // logs it. No failure.
  static Assets create(std::string_view root, ostrel_render::Renderer& renderer);

  Assets(Assets&&) noexcept = default;
  Assets& operator=(Assets&&) noexcept = default;

  ostrel_assets::AssetIo io;
  std::vector<SpawnRequest> spawn_requests;
  // Kept from frame to frame, so that an idle pump allocates nothing.
  std::vector<ostrel_assets::FinishedRead> filing;
  std::vector<ChangedMesh> changed;
  std::unordered_map<std::uint32_t, Request> requests;
  std::unordered_map<std::string, AssetState<ModelAsset>> models;
  std::unordered_map<std::string, WaitingModel> waiting_models;
  std::unordered_map<std::string, AssetState<ostrel_json::Json>> documents;
  // Keyed by image_key; request_image and image take any spelling.
  std::unordered_map<std::string, AssetState<ostrel_assets::Image>> images;
  std::uint64_t decoded_image_bytes = 0;  // of the loaded images
  std::unordered_map<std::string, AssetState<Bytes>> raw_files;
  std::unordered_map<TextureKey, ostrel_render::TextureId, TextureKeyHash> textures;
  std::unordered_map<std::string, AssetState<ostrel_render::MaterialId>> materials;
  std::unordered_map<std::uint32_t, SpawnResult> spawn_results;
  // cube, sphere, plane, capsule
  std::array<ostrel_render::MeshId, 4> builtin_meshes{};
  std::uint32_t spawn_counter = 0;
  // What spawns and model trees may add to the world; its live-entity
  // budget is shared by both.
  scene_file::SpawnBudget budget;

  const std::string& root() const { return io.root(); }

  // The asset pump: files finished reads (at most 16 passes), then advances
  // scene spawns and Mesh components.
  void update(ostrel_ecs::World& world, ostrel_render::Renderer& renderer);

  void request_document(std::string_view name);
  // The document when it is loaded, else none.
  std::shared_ptr<const ostrel_json::Json> document(std::string_view name) const;

  void request_model(std::string_view name);
  // The model's collision geometry.
  AssetPoll<std::shared_ptr<const ModelGeometry>> model(std::string_view name);
  // Logs the message and marks the model failed.
  void fail_model(std::string_view name, std::string_view message);
  // Imports and uploads a model whose files are all read, and stores it.
  void upload_model(const std::string& name, const ostrel_assets::gltf::GltfContainer& container,
                    const ostrel_assets::gltf::LoadedFiles& files, ostrel_render::Renderer& renderer);

  void request_image(std::string_view name);
  AssetPoll<std::shared_ptr<const ostrel_assets::Image>> image(std::string_view name);
  // The state of an image that was requested, by any spelling; none before.
  const AssetState<ostrel_assets::Image>* image_state(std::string_view name) const;

  AssetPoll<std::shared_ptr<const Bytes>> bytes(std::string_view name);
  AssetPoll<std::string> text(std::string_view name);
  AssetPoll<ostrel_json::Json> json(std::string_view name);

  // Queues the scene for spawning; its result appears under the returned id.
  std::uint32_t spawn_scene(std::string_view scene);
  const SpawnResult* spawn_result(std::uint32_t id) const;

  // Whether the scene document and every prefab below it are loaded. A
  // document that is not there (forgotten while a spawn waits) is requested
  // again.
  SceneReadiness scene_ready(std::string_view name, int depth);

  // Drops every loaded or failed document; pending ones stay.
  void forget_documents();

  // The texture of a material document's image member, uploaded once per
  // image and colour space; none when the member names no loaded image.
  std::optional<ostrel_render::TextureId> texture(const ostrel_json::Json& material, std::string_view member,
                                                  bool srgb, ostrel_render::Renderer& renderer);

 private:
  explicit Assets(std::string_view root) : io(root) {}
  void file(ostrel_assets::FinishedRead& read, ostrel_render::Renderer& renderer);
  void file_model(const std::string& name, ostrel_assets::FinishedRead& read,
                  ostrel_render::Renderer& renderer);
  void file_model_file(const Request& request, ostrel_assets::FinishedRead& read,
                       ostrel_render::Renderer& renderer);
  void spawn_step(ostrel_ecs::World& world);
  void file_image(const std::string& name, ostrel_assets::FinishedRead& read);
  void mesh_step(ostrel_ecs::World& world, ostrel_render::Renderer& renderer);
  MaterialOverride resolve_material(const std::string& name, ostrel_render::Renderer& renderer);
  using ReadyMemo = std::map<std::pair<std::string, int>, SceneReadiness>;
  SceneReadiness scene_ready_at(std::string_view name, int depth, ReadyMemo& seen);
};

// The entities with a Mesh that has no MeshState, or whose MeshState is not
// done or names another asset or material, in query order.
void changed_meshes(ostrel_ecs::World& world, std::vector<ChangedMesh>& out);
std::vector<ChangedMesh> changed_meshes(ostrel_ecs::World& world);

// The entities whose ModelPart names the entity, in query order.
std::vector<ostrel_ecs::Entity> model_parts(ostrel_ecs::World& world, ostrel_ecs::Entity model);

// Spawns node `index` of a model under `parent`, and the nodes below it.
// A node already on the path from the root is skipped (one warning per
// call, naming the model file), and at most kMaxModelNodes entities are
// made, fewer when the world reaches `world_entities` live entities. False
// when the world's budget cut the tree short.
bool spawn_model_node(ostrel_ecs::World& world, std::string_view model_name, ostrel_ecs::Entity model,
                      ostrel_ecs::Entity parent, const std::vector<ModelAssetNode>& nodes,
                      std::uint64_t index, std::optional<ostrel_render::MaterialId> override_material,
                      std::uint64_t world_entities = scene_file::kMaxWorldEntities);

// A colour member of a material document, or the default when it is absent.
ostrel_log::Result<ostrel_math::Color> read_material_color(const ostrel_json::Json* value,
                                                           const ostrel_math::Color& fallback,
                                                           std::string_view member);

// A material document as the renderer's description, textures left out.
ostrel_log::Result<ostrel_render::MaterialDesc> read_material(const ostrel_json::Json& document);

}  // namespace ostrel_scene::assets

#pragma once
// The asset store: the one file gateway of the scene, the interface, audio,
// particles and shader effects. Every asset is named by its path under the
// asset root, exactly as the caller spells it. A request reads its file at
// once, but only the next asset pump files the result, so no request is ever
// answered by the call that made it: callers ask again on a later frame.
//
// This version files documents, images and raw files. Models, scene spawning
// and Mesh components wait for their readers: spawn requests are kept and
// stay pending.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel_assets/io.hpp"
#include "ostrel_assets/lib.hpp"
#include "ostrel_ecs/world.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_render/ids.hpp"
#include "ostrel_render/renderer.hpp"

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

class Assets {
 public:
  // Uploads the built-in meshes to the renderer, settles the asset root and
  // logs it. No failure.
  static Assets create(std::string_view root, ostrel_render::Renderer& renderer);

  Assets(Assets&&) noexcept = default;
  Assets& operator=(Assets&&) noexcept = default;

  ostrel_assets::AssetIo io;
  std::vector<SpawnRequest> spawn_requests;
  std::unordered_map<std::uint32_t, Request> requests;
  std::unordered_map<std::string, AssetState<ostrel_json::Json>> documents;
  std::unordered_map<std::string, AssetState<ostrel_assets::Image>> images;
  std::unordered_map<std::string, AssetState<Bytes>> raw_files;
  std::unordered_map<std::uint32_t, SpawnResult> spawn_results;
  // cube, sphere, plane, capsule
  std::array<ostrel_render::MeshId, 4> builtin_meshes{};
  std::uint32_t spawn_counter = 0;

  const std::string& root() const { return io.root(); }

  // The asset pump: files finished reads (at most 16 passes), then advances
  // scene spawns and Mesh components.
  void update(ostrel_ecs::World& world, ostrel_render::Renderer& renderer);

  void request_document(std::string_view name);
  // The document when it is loaded, else none.
  std::shared_ptr<const ostrel_json::Json> document(std::string_view name) const;

  void request_image(std::string_view name);
  AssetPoll<std::shared_ptr<const ostrel_assets::Image>> image(std::string_view name);

  AssetPoll<std::shared_ptr<const Bytes>> bytes(std::string_view name);
  AssetPoll<std::string> text(std::string_view name);
  AssetPoll<ostrel_json::Json> json(std::string_view name);

  // Queues the scene for spawning; its result appears under the returned id.
  std::uint32_t spawn_scene(std::string_view scene);
  const SpawnResult* spawn_result(std::uint32_t id) const;

  // Drops every loaded or failed document; pending ones stay.
  void forget_documents();

 private:
  explicit Assets(std::string_view root) : io(root) {}
  void file(ostrel_assets::FinishedRead& read);
};

}  // namespace ostrel_scene::assets

/*
 * Keeps one state per named asset (pending, loaded or failed) and moves it along once per update.
 * A first request stores Pending and starts a read; update takes the finished reads, and file uses
 * the read's id to find the request it belongs to and passes the bytes to the handler for its
 * kind. Filing can start further reads, for the prefabs of a scene or the outside files of a
 * model. When the reads are filed, update runs the spawns whose whole prefab tree is loaded, then
 * the mesh step. A stored failure is an answer like a loaded value: polling it starts no new read.
 */
#include "ostrel_scene/assets.hpp"

#include <algorithm>
#include <span>

#include "ostrel_log/log.hpp"
#include "ostrel_render/mesh.hpp"
#include "ostrel_scene/components.hpp"
#include "ostrel_scene/scene_file.hpp"

namespace ostrel_scene::assets {

using ostrel_json::Json;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::assets";

// Decodes each sequence to its code point: n is the number of continuation bytes and also the
// index into kMin, the smallest value that length may carry. The bytes C3 A9 give n = 1 and cp =
// 3, then 3 * 64 + 0x29 = 0xE9. Empty input is valid, and a sequence cut off by the end is not.
bool valid_utf8(const Bytes& b) {
  std::size_t i = 0;
  while (i < b.size()) {
    std::uint8_t c = b[i];
    std::size_t n;
    std::uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    for (std::size_t k = 1; k <= n; ++k) {
      if (i + k >= b.size() || (b[i + k] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
    // C0 80 decodes to 0 with n = 1, which is below 0x80 and so refused as overlong.
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n + 1;
  }
  return true;
}

// "{name}: {message}", unless the message already begins with the name
// (the reader's own refusals do), so that a line names its asset once.
std::string named(std::string_view name, std::string_view message) {
  if (message.size() > name.size() && message.starts_with(name) && message.substr(name.size(), 2) == ": ") {
    return std::string(message);
  }
  return ostrel_log::format("{}: {}", name, message);
}

std::string parse_message(const ostrel_json::JsonError& error) {
  return ostrel_log::format("line {}, column {}: {}", error.line, error.column, error.message);
}

// Calls next(name) for each prefab that a scene document's entities name, in
// document order, while it answers true.
template <class Next>
void each_prefab(const Json& document, Next&& next) {
  const Json* entities = document.get("entities");
  if (!entities || !entities->is_array()) return;
  for (const Json& element : *entities->as_array()) {
    const Json* prefab = element.get("prefab");
    if (prefab && prefab->is_string() && !next(*prefab->as_string())) return;
  }
}

// Starts the read of a name the first time it is asked for; false when the
// name was known already.
template <class T>
bool request_once(std::unordered_map<std::string, AssetState<T>>& states,
                  std::unordered_map<std::uint32_t, Request>& requests, ostrel_assets::AssetIo& io,
                  RequestKind kind, std::string_view name) {
  // The Pending entry goes in together with the read, so however often a name is polled it costs
  // one read. The name must already be in the form used as key: images pass theirs through
  // image_key first.
  std::string key(name);
  if (states.contains(key)) return false;
  states.emplace(key, Pending{});
  requests.emplace(io.read(name), Request{kind, std::move(key), {}});
  return true;
}

// The state must be one that exists; callers make sure of that with request_once before they look
// it up.
template <class T>
AssetPoll<std::shared_ptr<const T>> poll(const AssetState<T>& state) {
  if (const auto* loaded = std::get_if<Loaded<T>>(&state))
    return Ready<std::shared_ptr<const T>>{loaded->value};
  if (const auto* failed = std::get_if<Failed>(&state)) return *failed;
  return NotYet{};
}

}  // namespace

Assets Assets::create(std::string_view root, ostrel_render::Renderer& renderer) {
  namespace meshgen = ostrel_render::meshgen;
  Assets a(root);
  a.builtin_meshes[0] = renderer.add_mesh(meshgen::cube(1.0f));
  a.builtin_meshes[1] = renderer.add_mesh(meshgen::sphere(0.5f, 48, 24));
  ostrel_render::MeshData plane;
  // The two side vectors reach 0.5 to each side of the centre, and their cross product, (0.5, 0,
  // 0) x (0, 0, -0.5), points to +Y like the normal passed along.
  ostrel_render::push_quad(plane, {0.0f, 0.0f, 0.0f}, {0.5f, 0.0f, 0.0f}, {0.0f, 0.0f, -0.5f},
                           {0.0f, 1.0f, 0.0f});
  a.builtin_meshes[2] = renderer.add_mesh(plane);
  a.builtin_meshes[3] = renderer.add_mesh(meshgen::capsule(0.25f, 0.25f, 32, 16));
  ostrel_log::log::info(kTarget, "assets from {}", a.io.root());
  return a;
}

void Assets::request_document(std::string_view name) {
  request_once(documents, requests, io, RequestKind::Document, name);
}

// Unknown, pending and failed documents all give null, and asking starts no read. That makes it
// usable as the prefab lookup of a spawn.
std::shared_ptr<const Json> Assets::document(std::string_view name) const {
  auto found = documents.find(std::string(name));
  if (found == documents.end()) return nullptr;
  if (const auto* loaded = std::get_if<Loaded<Json>>(&found->second)) return loaded->value;
  return nullptr;
}

void Assets::request_model(std::string_view name) {
  request_once(models, requests, io, RequestKind::Model, name);
}

// Requesting first guarantees an entry, so at() cannot throw.
AssetPoll<std::shared_ptr<const ModelGeometry>> Assets::model(std::string_view name) {
  request_model(name);
  const auto& state = models.at(std::string(name));
  if (const auto* loaded = std::get_if<Loaded<ModelAsset>>(&state)) {
    return Ready<std::shared_ptr<const ModelGeometry>>{loaded->value->geometry};
  }
  if (const auto* failed = std::get_if<Failed>(&state)) return *failed;
  return NotYet{};
}

// Replaces whatever state the model had. The log line carries the name, while the stored message
// stays as it was given.
void Assets::fail_model(std::string_view name, std::string_view message) {
  ostrel_log::log::error(kTarget, "{}", named(name, message));
  models[std::string(name)] = Failed{std::string(message)};
}

namespace {

// Reads b[at] and b[at + 1] unchecked, so the caller tests the size first. The bytes 02 80 give 2
// * 256 + 128 = 640.
std::uint32_t big_endian_u16(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 8 | b[at + 1];
}

// Width and height from a PNG's header or a JPEG's frame marker, read before
// decoding so that an image past the budget costs nothing; none when the
// bytes do not say (the decoder then decides, and the budget is checked
// after it).
std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // 24 bytes cover the signature (8), the chunk length (4), the type IHDR (4), the width at 16 and
  // the height at 20.
  if (b.size() >= 24 && std::equal(kPng, kPng + 8, b.begin()) &&
      std::equal(b.begin() + 12, b.begin() + 16, "IHDR")) {
    auto u32 = [&](std::size_t at) { return big_endian_u16(b, at) << 16 | big_endian_u16(b, at + 2); };
    return std::pair{u32(16), u32(20)};
  }
  if (b.size() < 4 || b[0] != 0xFF || b[1] != 0xD8) return std::nullopt;
  std::size_t at = 2;
  // Each turn needs four bytes: the two of the marker and the two of the segment length.
  while (at + 4 <= b.size()) {
    if (b[at] != 0xFF) return std::nullopt;
    std::uint8_t marker = b[at + 1];
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
      at += 2;
      continue;
    }
    // The length counts its own two bytes but not the marker, hence the step of 2 + length: a
    // segment at 2 with length 16 puts the next marker at 20.
    std::size_t length = big_endian_u16(b, at + 2);
    // C4, C8 and CC lie in the range of the frame markers but do not start a frame; reading a size
    // out of a Huffman table (C4) would give nonsense.
    bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (frame) {
      // Marker (2), length (2) and precision (1) come before the height at 5 and the width at 7,
      // so nine bytes are needed. The pair is returned width first, the reverse of the order in
      // the file.
      if (at + 9 > b.size()) return std::nullopt;
      return std::pair{big_endian_u16(b, at + 7), big_endian_u16(b, at + 5)};
    }
    // Compressed data follows the start of scan (DA), so no more segments can be walked after it.
    // A length under 2 cannot even cover itself.
    if (marker == 0xDA || length < 2) return std::nullopt;
    at += 2 + length;
  }
  return std::nullopt;
}

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

}  // namespace

// Drops empty and "." segments so that different spellings of one path share one read, one decode
// and one charge to the budget: "./a//b.png" becomes "a/b.png". Segments of ".." are kept, and
// names starting with "/" are returned unchanged.
std::string image_key(std::string_view name) {
  if (name.empty() || name.front() == '/') return std::string(name);
  std::string out;
  out.reserve(name.size());
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view segment = name.substr(start, end - start);
    if (!segment.empty() && segment != ".") {
      if (!out.empty()) out += '/';
      out += segment;
    }
    start = end + 1;
  }
  // "." alone names the root folder, which the read refuses by its own name.
  return out.empty() ? std::string(name) : out;
}

void Assets::request_image(std::string_view name) {
  request_once(images, requests, io, RequestKind::Image, image_key(name));
}

AssetPoll<std::shared_ptr<const ostrel_assets::Image>> Assets::image(std::string_view name) {
  std::string key = image_key(name);
  request_once(images, requests, io, RequestKind::Image, key);
  return poll(images.at(key));
}

// Only looks: unlike image, it starts no read and gives null for a name that was not asked for.
const AssetState<ostrel_assets::Image>* Assets::image_state(std::string_view name) const {
  auto found = images.find(image_key(name));
  return found == images.end() ? nullptr : &found->second;
}

// The order of the tests matters: the size in the header is checked before decoding, and the
// decoded size again afterwards for images whose header gave none. Only an image that is kept adds
// to decoded_image_bytes.
void Assets::file_image(const std::string& name, ostrel_assets::FinishedRead& read) {
  // Sides past the decoders' limit are theirs to refuse.
  auto decoded_fits = [&](std::uint64_t width, std::uint64_t height) {
    // Answering true here sends the image on to the decoder's own refusal. It also keeps huge
    // header values out of the product below, which could overflow 64 bits. A 4096 x 4096 image
    // counts as 4096 * 4096 * 4 bytes, or 64 MiB.
    if (width > ostrel_assets::kMaxImageSide || height > ostrel_assets::kMaxImageSide) return true;
    return decoded_image_bytes + width * height * 4 <= kMaxDecodedImageBytes;
  };
  std::string message;
  if (!read.result) {
    message = std::move(read.result.error());
  } else if (auto size = image_size(*read.result); size && !decoded_fits(size->first, size->second)) {
    message = ostrel_log::format(
        "{} x {} pixels would take the decoded images past their {} MiB ({} MiB in use)", size->first,
        size->second, kMaxDecodedImageBytes / kMiB, decoded_image_bytes / kMiB);
  } else if (auto decoded = ostrel_assets::image::decode(*read.result); !decoded) {
    message = std::move(decoded.error());
  } else if (!decoded_fits(decoded->width, decoded->height)) {
    message = ostrel_log::format(
        "{} x {} pixels would take the decoded images past their {} MiB ({} MiB in use)", decoded->width,
        decoded->height, kMaxDecodedImageBytes / kMiB, decoded_image_bytes / kMiB);
  } else {
    decoded_image_bytes += decoded->pixels.size();
    images[name] =
        Loaded<ostrel_assets::Image>{std::make_shared<const ostrel_assets::Image>(std::move(*decoded))};
    return;
  }
  ostrel_log::log::error(kTarget, "{}", named(name, message));
  images[name] = Failed{std::move(message)};
}

// A name asked for the first time has only just become pending, so there is nothing to look up
// yet.
AssetPoll<std::shared_ptr<const Bytes>> Assets::bytes(std::string_view name) {
  if (request_once(raw_files, requests, io, RequestKind::Bytes, name)) return NotYet{};
  return poll(raw_files.at(std::string(name)));
}

// Checks and copies the bytes on every call; a UTF-8 failure is returned but not stored, so the
// raw file stays loaded for bytes.
AssetPoll<std::string> Assets::text(std::string_view name) {
  auto poll = bytes(name);
  if (std::holds_alternative<NotYet>(poll)) return NotYet{};
  if (auto* failed = std::get_if<Failed>(&poll)) return std::move(*failed);
  const Bytes& b = *std::get<Ready<std::shared_ptr<const Bytes>>>(poll).value;
  if (!valid_utf8(b)) return Failed{ostrel_log::format("{}: not UTF-8 text", name)};
  return Ready<std::string>{std::string(b.begin(), b.end())};
}

// Parses again on every call once the text is there, so a caller that needs the value for longer
// should keep it.
AssetPoll<Json> Assets::json(std::string_view name) {
  auto poll = text(name);
  if (std::holds_alternative<NotYet>(poll)) return NotYet{};
  if (auto* failed = std::get_if<Failed>(&poll)) return std::move(*failed);
  auto parsed = ostrel_json::parse(std::get<Ready<std::string>>(poll).value);
  if (!parsed) return Failed{ostrel_log::format("{}: {}", name, parse_message(parsed.error()))};
  return Ready<Json>{std::move(*parsed)};
}

// Nothing is spawned here: the request waits for a spawn_step that finds the scene ready. Asking
// for the same scene twice gives two ids and two spawns.
std::uint32_t Assets::spawn_scene(std::string_view scene) {
  std::uint32_t id = ++spawn_counter;
  request_document(scene);
  spawn_requests.push_back(SpawnRequest{id, std::string(scene)});
  return id;
}

// Null until spawn_step has settled the request, whether it succeeded or failed.
const SpawnResult* Assets::spawn_result(std::uint32_t id) const {
  auto found = spawn_results.find(id);
  return found == spawn_results.end() ? nullptr : &found->second;
}

// The memo lives for one call only, because documents load and are forgotten between calls.
SceneReadiness Assets::scene_ready(std::string_view name, int depth) {
  ReadyMemo seen;
  return scene_ready_at(name, depth, seen);
}

SceneReadiness Assets::scene_ready_at(std::string_view name, int depth, ReadyMemo& seen) {
  // The scene itself is at depth 0. This limit is also what ends the walk when a prefab includes
  // itself.
  if (depth > kMaxPrefabDepth) {
    return ostrel_log::format("{}: prefabs nest more than 16 deep (does one include itself?)", name);
  }
  // A prefab graph with fan-out names one document many times; its answer
  // at a given depth is always the same.
  std::pair<std::string, int> key(std::string(name), depth);
  // The depth is part of the key because the nesting limit makes the answer depend on it. If every
  // document named the next one twice, level 16 would be reached 2^16 = 65536 times without the
  // memo.
  if (auto found = seen.find(key); found != seen.end()) return found->second;
  auto doc = documents.find(key.first);
  if (doc == documents.end()) {
    // Forgotten while a spawn waited on it: ask for it again.
    request_document(name);
    return SceneNotReady{};
  }
  if (std::holds_alternative<Pending>(doc->second)) return SceneNotReady{};
  if (std::holds_alternative<Failed>(doc->second)) return SceneDocumentFailed{key.first};
  // From here on the document is held by its own pointer: the recursion can add entries to
  // documents, and a rehash would invalidate the iterator doc.
  std::shared_ptr<const Json> value = std::get<Loaded<Json>>(doc->second).value;
  SceneReadiness answer = SceneReady{};
  // The first prefab that is not ready decides the answer, so one still pending hides a failed one
  // after it until its own read is filed.
  each_prefab(*value, [&](const std::string& prefab) {
    SceneReadiness inner = scene_ready_at(prefab, depth + 1, seen);
    if (std::holds_alternative<SceneReady>(inner)) return true;
    answer = std::move(inner);
    return false;
  });
  seen.emplace(std::move(key), answer);
  return answer;
}

void Assets::forget_documents() {
  // Pending entries stay because their reads are still under way; without the entry, the next
  // request would read the file a second time. Failed ones go too, which gives them a new try.
  std::erase_if(documents, [](const auto& entry) { return !std::holds_alternative<Pending>(entry.second); });
}

void Assets::file(ostrel_assets::FinishedRead& read, ostrel_render::Renderer& renderer) {
  auto found = requests.find(read.id);
  if (found == requests.end()) return;
  // Taken out of the map before it is handled, since the handlers below add requests and a rehash
  // would invalidate the iterator.
  Request request = std::move(found->second);
  requests.erase(found);
  const std::string* error = read.result ? nullptr : &read.result.error();
  switch (request.kind) {
    case RequestKind::Document: {
      std::string message;
      if (error) {
        message = *error;
      } else {
        const Bytes& b = *read.result;
        if (!valid_utf8(b)) {
          message = "not UTF-8 text";
        } else {
          auto parsed =
              ostrel_json::parse(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
          if (parsed) {
            auto doc = std::make_shared<const Json>(std::move(*parsed));
            documents[request.name] = Loaded<Json>{doc};
            // Prefabs are fetched before the scene that names them is spawned.
            each_prefab(*doc, [&](const std::string& prefab) {
              request_document(prefab);
              return true;
            });
            return;
          }
          message = parse_message(parsed.error());
        }
      }
      ostrel_log::log::error(kTarget, "{}", named(request.name, message));
      documents[request.name] = Failed{std::move(message)};
      return;
    }
    case RequestKind::Bytes: {
      if (error) {
        ostrel_log::log::error(kTarget, "{}", named(request.name, *error));
        raw_files[request.name] = Failed{*error};
      } else {
        raw_files[request.name] = Loaded<Bytes>{std::make_shared<const Bytes>(std::move(*read.result))};
      }
      return;
    }
    case RequestKind::Image:
      file_image(request.name, read);
      return;
    case RequestKind::Model:
      file_model(request.name, read, renderer);
      return;
    case RequestKind::ModelFile:
      file_model_file(request, read, renderer);
      return;
  }
}

// A model that names no outside files is uploaded at once; otherwise its container waits in
// waiting_models until file_model_file has every file.
void Assets::file_model(const std::string& name, ostrel_assets::FinishedRead& read,
                        ostrel_render::Renderer& renderer) {
  namespace gltf = ostrel_assets::gltf;
  if (!read.result) {
    fail_model(name, read.result.error());
    return;
  }
  auto container = gltf::parse_container(name, *read.result);
  if (!container) {
    fail_model(name, container.error());
    return;
  }
  std::vector<std::string> external = gltf::external_uris(*container);
  if (external.empty()) {
    upload_model(name, *container, {}, renderer);
    return;
  }
  // These reads bypass request_once, so two models naming the same file each read it and keep
  // their own copy.
  for (const std::string& file : external) {
    requests.emplace(io.read(file), Request{RequestKind::ModelFile, name, file});
  }
  // The count is of reads started, one for each listed uri, and each finished read takes one off.
  waiting_models.insert_or_assign(name, WaitingModel{std::move(*container), {}, external.size()});
}

void Assets::file_model_file(const Request& request, ostrel_assets::FinishedRead& read,
                             ostrel_render::Renderer& renderer) {
  // A model that failed on an earlier file waits for nothing more.
  auto waiting = waiting_models.find(request.name);
  if (waiting == waiting_models.end()) return;
  if (!read.result) {
    // With the waiting entry gone, reads for this model that finish later are dropped at the
    // lookup above, so the failure is recorded once.
    waiting_models.erase(waiting);
    fail_model(request.name, read.result.error());
    return;
  }
  WaitingModel& model = waiting->second;
  model.files.insert_or_assign(request.file, std::move(*read.result));
  // With three files the count goes 2, 1, 0, and the third arrival uploads the model. The order of
  // arrival does not matter, as files are kept by name.
  if (--model.missing > 0) return;
  WaitingModel done = std::move(model);
  waiting_models.erase(waiting);
  upload_model(request.name, done.container, done.files, renderer);
}

void Assets::update(ostrel_ecs::World& world, ostrel_render::Renderer& renderer) {
  // Filing a scene or a model can start new reads, and another pass picks up those that have
  // finished by then. The fixed number of passes bounds the work of one update; the rest waits for
  // the next.
  for (int pass = 0; pass < kPumpPasses; ++pass) {
    filing = io.take_finished();
    if (filing.empty()) break;
    for (ostrel_assets::FinishedRead& read : filing) file(read, renderer);
    filing.clear();
  }
  // Spawning comes first, so that the entities made in this update already exist when the mesh
  // step runs.
  spawn_step(world);
  mesh_step(world, renderer);
}

// The index advances only past requests that must wait; erasing one moves the next into its place.
// A scene still loading therefore does not hold up the spawns queued after it.
void Assets::spawn_step(ostrel_ecs::World& world) {
  for (std::size_t i = 0; i < spawn_requests.size();) {
    SceneReadiness ready = scene_ready(spawn_requests[i].scene, 0);
    if (std::holds_alternative<SceneNotReady>(ready)) {
      ++i;
      continue;
    }
    // Moved out before the erase, because the id and the scene name are still needed for the
    // messages and the result.
    SpawnRequest request = std::move(spawn_requests[i]);
    spawn_requests.erase(spawn_requests.begin() + static_cast<std::ptrdiff_t>(i));
    SpawnResult result;
    if (auto* message = std::get_if<std::string>(&ready)) {
      ostrel_log::log::error(kTarget, "{}", *message);
      result = std::move(*message);
    } else if (auto* failed = std::get_if<SceneDocumentFailed>(&ready)) {
      // The document's own error was logged when it was filed: this line
      // says which spawn it stopped.
      std::string text =
          failed->document == request.scene
              ? ostrel_log::format("spawn {} of {}: the file did not load", request.id, request.scene)
              : ostrel_log::format("spawn {} of {}: prefab {} did not load", request.id, request.scene,
                                   failed->document);
      ostrel_log::log::error(kTarget, "{}", text);
      result = std::move(text);
    } else {
      // Not null here: scene_ready has just found this document and every prefab below it loaded,
      // and nothing is forgotten in between. The depth of 0 matches the one the readiness check
      // started from.
      std::shared_ptr<const Json> doc = document(request.scene);
      auto roots = scene_file::instantiate(
          world, *doc, request.scene, [this](std::string_view name) { return document(name); }, 0, true,
          budget);
      if (roots) {
        ostrel_log::log::info(kTarget, "spawned {}: {} root entities", request.scene, roots->size());
        result = std::move(*roots);
      } else {
        ostrel_log::log::error(kTarget, "{}", roots.error());
        result = std::move(roots.error());
      }
    }
    // Each settled request leaves a result under its id, either the root entities or the error
    // text, so a caller polling spawn_result gets an answer in both cases.
    spawn_results.insert_or_assign(request.id, std::move(result));
  }
}

}  // namespace ostrel_scene::assets

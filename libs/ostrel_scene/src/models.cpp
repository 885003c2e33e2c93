// Models and Mesh components: uploading a model once, spawning its node tree
// for every Mesh that names it, and the pump's Mesh step.

#include <map>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ostrel_log/log.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::assets {

using components::MeshState;
using components::ModelPart;
using components::Renderable;
using ostrel_ecs::Entity;
using ostrel_math::Mat4;
using ostrel_math::Vec4;
using ostrel_math::transform::Transform;
using ostrel_render::MaterialId;
using ostrel_render::MeshId;
using ostrel_render::TextureId;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::assets";

// The returned slot indexes `builtin_meshes` in mesh_step, so the order of these names must match
// the order of that array. Anything but an exact match is treated as a model file.
std::optional<std::size_t> builtin_slot(std::string_view asset) {
  static constexpr std::string_view kNames[4] = {"@cube", "@sphere", "@plane", "@capsule"};
  for (std::size_t i = 0; i < 4; ++i) {
    if (asset == kNames[i]) return i;
  }
  return std::nullopt;
}

// Walks a node graph depth first with an explicit stack, calling visit(node,
// parent value) for every node not already on its own ancestor path, and
// stopping after kMaxModelNodes visits. visit returns the value handed to
// the node's children. `on_cycle` is called once for the first node skipped.
template <class V, class Visit, class Cycle>
void walk_nodes(const std::vector<ModelAssetNode>& nodes, std::span<const std::uint64_t> starts, V root,
                bool last_first, Visit&& visit, Cycle&& on_cycle) {
  // `depth` is the number of ancestors, which is also the length `path` must have when the item's
  // node is visited.
  struct Item {
    std::uint64_t node;
    std::uint32_t depth;
    V value;
  };
  std::vector<Item> stack;
  std::vector<std::uint64_t> path;  // node indices from the root to the current node
  std::vector<std::uint8_t> on_path(nodes.size(), 0);
  // The stack hands back what was pushed last. Children {4, 7} are therefore pushed as 7, 4 to be
  // visited as 4, 7; with `last_first` they are pushed as listed and 7 comes first.
  auto push_all = [&](std::span<const std::uint64_t> list, std::uint32_t depth, const V& value) {
    if (last_first) {
      for (std::uint64_t n : list) stack.push_back(Item{n, depth, value});
    } else {
      for (std::size_t k = list.size(); k-- > 0;) stack.push_back(Item{list[k], depth, value});
    }
  };
  push_all(starts, 0, root);
  // Counts each popped item, including bad indices and cycles, so the limit bounds the work done
  // and not just the nodes accepted.
  std::uint64_t visits = 0;
  bool warned = false;
  while (!stack.empty() && visits < kMaxModelNodes) {
    // Moved out before the pop, since push_all below may reallocate the stack and would invalidate
    // a reference into it.
    Item item = std::move(stack.back());
    stack.pop_back();
    ++visits;
    // Drops the branch the walk has just left. With path {0, 2, 5}, an item of depth 1 clears the
    // marks of 5 and 2 and keeps 0, its parent.
    while (path.size() > item.depth) {
      on_path[path.back()] = 0;
      path.pop_back();
    }
    // Children come from the file and may point past the list; this has to come before `on_path`
    // is indexed.
    if (item.node >= nodes.size()) continue;
    // Only ancestors are marked, so a node shared by two parents is visited under both, while one
    // that leads back to itself is cut off.
    if (on_path[item.node]) {
      if (!warned) on_cycle(item.node);
      warned = true;
      continue;
    }
    V value = visit(item.node, item.value);
    // The mark stays until the unwinding loop above leaves this node's subtree, so all its
    // descendants can see it.
    path.push_back(item.node);
    on_path[item.node] = 1;
    push_all(nodes[item.node].children, item.depth + 1, value);
  }
}

Mat4 node_matrix(const Transform& t) {
  return t.to_matrix();
}

}  // namespace

// Collects the Mesh components that still need work: new ones, ones whose asset or material name
// changed, and ones an earlier step left unfinished. Passing the same vector again lets it reuse
// its storage.
void changed_meshes(ostrel_ecs::World& world, std::vector<ChangedMesh>& out) {
  out.clear();
  world.query<const components::Mesh&, const MeshState*>().for_each(
      [&](Entity e, const components::Mesh& mesh, const MeshState* state) {
        if (state && state->done && state->asset == mesh.asset && state->material == mesh.material) return;
        out.push_back(ChangedMesh{mesh.asset, e, mesh.material});
      });
}

std::vector<ChangedMesh> changed_meshes(ostrel_ecs::World& world) {
  std::vector<ChangedMesh> out;
  changed_meshes(world, out);
  return out;
}

// Matches on the model named in ModelPart, not on the Parent chain, so parts at any depth of the
// tree are found. Parts of a second model hanging from one of them belong to that model and are
// not included. The cost is a scan of all parts in the world.
std::vector<Entity> model_parts(ostrel_ecs::World& world, Entity model) {
  std::vector<Entity> out;
  world.query<const ModelPart&>().for_each([&](Entity e, const ModelPart& part) {
    if (part.model == model) out.push_back(e);
  });
  return out;
}

namespace {

// False when the world's entity budget cut the tree short.
bool spawn_tree(ostrel_ecs::World& world, std::string_view model_name, Entity model, Entity parent,
                const std::vector<ModelAssetNode>& nodes, std::span<const std::uint64_t> starts,
                std::optional<MaterialId> override_material, std::uint64_t world_entities) {
  // The walk's visit limit bounds the nodes; the primitive children of
  // nodes shared many times over count against the same cap.
  std::uint64_t made = 0;
  // Set only by the world's budget. Reaching the per-tree cap logs its own warning and still
  // counts as a complete tree for the caller.
  bool world_full = false;
  // Asked before each spawn; the caller increments `made` itself when the answer is true.
  auto room = [&] {
    if (world.live() >= world_entities) {
      world_full = true;
      return false;
    }
    if (made < kMaxModelNodes) return true;
    // The increment moves `made` past the cap, so the warning appears once. With a cap of 3, the
    // call at 3 warns and leaves 4, and later calls refuse silently.
    if (made++ == kMaxModelNodes) {
      ostrel_log::log::warn(kTarget, "{}: the tree on {} reached {} entities; the rest is not spawned",
                            model_name, model, kMaxModelNodes);
    }
    return false;
  };
  // Siblings are spawned in the order the model lists them, each receiving its parent's entity as
  // `up`.
  walk_nodes<Entity>(
      nodes, starts, parent, false,
      [&](std::uint64_t index, Entity up) {
        // The walk cannot be stopped from inside a visit. Returning the parent gives the children
        // a valid entity, and they are refused in turn.
        if (!room()) return up;
        ++made;
        const ModelAssetNode& node = nodes[index];
        Entity n = world.spawn();
        world.insert(n, node.transform);
        world.insert(n, components::Parent{up});
        world.insert(n, ModelPart{model});
        world.insert(n, components::Name{node.name});
        // An entity holds one Renderable, so a single primitive sits on the node itself. With
        // three primitives the node stays undrawn and gets three children with default transforms,
        // each counted against both limits. They carry ModelPart too, so a reset of the model
        // removes them.
        if (node.primitives.size() == 1) {
          const auto& [mesh, material] = node.primitives[0];
          world.insert(n, Renderable{mesh, override_material.value_or(material)});
        } else if (node.primitives.size() > 1) {
          for (const auto& [mesh, material] : node.primitives) {
            // Leaves the node in place with only the primitives spawned so far.
            if (!room()) break;
            ++made;
            Entity child = world.spawn();
            world.insert(child, Transform{});
            world.insert(child, components::Parent{n});
            world.insert(child, ModelPart{model});
            world.insert(child, Renderable{mesh, override_material.value_or(material)});
          }
        }
        return n;
      },
      [&](std::uint64_t index) {
        ostrel_log::log::warn(kTarget, "{}: node {} is among its own ancestors; not spawned again",
                              model_name, index);
      });
  return !world_full;
}

}  // namespace

// Spawns just the subtree that starts at node `index`, hung from `parent` but recorded as part of
// `model`. An index past the node list spawns nothing and still returns true, because only the
// world's budget makes the result false.
bool spawn_model_node(ostrel_ecs::World& world, std::string_view model_name, Entity model, Entity parent,
                      const std::vector<ModelAssetNode>& nodes, std::uint64_t index,
                      std::optional<MaterialId> override_material, std::uint64_t world_entities) {
  std::uint64_t start[1] = {index};
  return spawn_tree(world, model_name, model, parent, nodes, start, override_material, world_entities);
}

// Turns an imported model into renderer resources and a shared ModelAsset, then files it under
// `name`. The order matters: materials come first because primitives refer to them by index, and
// collision geometry is gathered before the vertex data is moved out to the renderer. A failed
// import goes to fail_model and creates nothing in the renderer.
void Assets::upload_model(const std::string& name, const ostrel_assets::gltf::GltfContainer& container,
                          const ostrel_assets::gltf::LoadedFiles& files, ostrel_render::Renderer& renderer) {
  auto imported = ostrel_assets::gltf::import(container, files);
  if (!imported) {
    fail_model(name, imported.error());
    return;
  }
  ostrel_assets::Model& model = *imported;

  // Materials, with a texture cache of this upload only (failures included).
  std::map<std::pair<std::uint64_t, bool>, std::optional<TextureId>> texture_cache;
  // An image that is missing or could not be uploaded is cached as empty, so several materials
  // using it cause one attempt and at most one warning.
  auto model_texture = [&](std::optional<std::uint64_t> image, bool srgb) -> std::optional<TextureId> {
    if (!image) return std::nullopt;
    auto key = std::make_pair(*image, srgb);
    if (auto found = texture_cache.find(key); found != texture_cache.end()) return found->second;
    std::optional<TextureId> id;
    if (*image < model.images.size() && model.images[*image]) {
      const ostrel_assets::Image& img = *model.images[*image];
      auto made = renderer.create_texture(img.width, img.height, img.pixels, srgb);
      if (made) {
        id = *made;
      } else {
        ostrel_log::log::warn(kTarget, "{}: image {}: {}", name, *image, made.error());
      }
    }
    texture_cache.emplace(key, id);
    return id;
  };
  // Kept in step with `model.materials`, so a primitive's material index can be used here
  // directly.
  std::vector<MaterialId> materials_of_model;
  materials_of_model.reserve(model.materials.size());
  for (const ostrel_assets::ModelMaterial& m : model.materials) {
    ostrel_render::MaterialDesc desc;
    desc.base_color_texture = model_texture(m.base_color_texture, true);
    desc.metallic_roughness_texture = model_texture(m.metallic_roughness_texture, false);
    desc.normal_texture = model_texture(m.normal_texture, false);
    desc.occlusion_texture = model_texture(m.occlusion_texture, false);
    desc.emissive_texture = model_texture(m.emissive_texture, true);
    desc.alpha_mode = m.alpha_mode;
    desc.alpha_cutoff = m.alpha_cutoff;
    desc.base_color = m.base_color;
    desc.metallic = m.metallic;
    desc.roughness = m.roughness;
    desc.normal_scale = m.normal_scale;
    desc.occlusion_strength = m.occlusion_strength;
    desc.emissive = m.emissive;
    desc.double_sided = m.double_sided;
    desc.unlit = m.unlit;
    desc.grid_cells = 0.0f;
    materials_of_model.push_back(renderer.create_material(desc));
  }

  auto asset = std::make_shared<ModelAsset>();
  asset->nodes.reserve(model.nodes.size());
  // Nodes keep their indices, which lets the geometry walk below use one index for both lists.
  // Their primitives are left empty until the renderer meshes exist.
  for (const ostrel_assets::ModelNode& node : model.nodes) {
    asset->nodes.push_back(ModelAssetNode{node.name, {}, node.children, node.transform});
  }
  asset->roots = model.roots;

  // Geometry in the model's root space, before the meshes give their data to
  // the renderer.
  auto geometry = std::make_shared<ModelGeometry>();
  // Only silences repeated warnings; it does not end the gathering.
  bool geometry_full = false;
  walk_nodes<Mat4>(
      asset->nodes, asset->roots, Mat4{}, true,
      [&](std::uint64_t index, const Mat4& up) {
        const ostrel_assets::ModelNode& node = model.nodes[index];
        // Parent matrix on the left, so a vertex goes through its own node's transform first and
        // then up to the root.
        Mat4 world = up * node_matrix(node.transform);
        if (node.mesh && *node.mesh < model.meshes.size()) {
          for (const ostrel_assets::ModelPrimitive& p : model.meshes[*node.mesh]) {
            // Indices cost memory like positions: a small mesh with a long
            // index list, shared many times, is held to the same budget.
            std::size_t held = geometry->positions.size() + geometry->indices.size();
            // A primitive is taken whole or not at all, since cutting it would leave indices
            // without positions. Later, smaller ones may still fit: with a limit of 100 and 90
            // held, one of 18 is skipped, but a following one of 7 is taken.
            if (held + p.vertices.size() + p.indices.size() > kMaxModelGeometryPositions) {
              if (!geometry_full) {
                ostrel_log::log::warn(
                    kTarget,
                    "{}: the collision geometry reached {} positions and indices; the rest is left out", name,
                    kMaxModelGeometryPositions);
              }
              geometry_full = true;
              continue;
            }
            // Read before this primitive's positions are added. Its indices count from its own
            // first vertex, so with 24 positions already held, index 2 becomes 26.
            auto base = static_cast<std::uint32_t>(geometry->positions.size());
            for (const ostrel_assets::Vertex& v : p.vertices) {
              Vec4 at = world * Vec4{v.position[0], v.position[1], v.position[2], 1.0f};
              geometry->positions.push_back({at.x, at.y, at.z});
            }
            for (std::uint32_t i : p.indices) geometry->indices.push_back(i + base);
          }
        }
        return world;
      },
      [&](std::uint64_t index) {
        ostrel_log::log::warn(kTarget, "{}: node {} is among its own ancestors; its geometry is taken once",
                              name, index);
      });
  asset->geometry = std::move(geometry);

  // One renderer mesh per primitive, however many nodes use it.
  std::vector<std::vector<std::pair<MeshId, MaterialId>>> mesh_pairs(model.meshes.size());
  // The moves empty the model's vertex and index lists, so nothing after this loop can read
  // geometry from `model`.
  for (std::size_t m = 0; m < model.meshes.size(); ++m) {
    for (ostrel_assets::ModelPrimitive& p : model.meshes[m]) {
      ostrel_render::MeshData data;
      data.vertices = std::move(p.vertices);
      data.indices = std::move(p.indices);
      MeshId mesh = renderer.add_mesh(data);
      // Material 0 stands in when the primitive names none or its index is out of range.
      MaterialId material = 0;
      if (p.material && *p.material < materials_of_model.size()) material = materials_of_model[*p.material];
      mesh_pairs[m].emplace_back(mesh, material);
    }
  }
  // Nodes that use the same mesh get the same ids, so sharing costs no further uploads. A node
  // without a valid mesh keeps an empty list and spawns as a bare transform.
  for (std::size_t n = 0; n < model.nodes.size(); ++n) {
    const auto& mesh = model.nodes[n].mesh;
    if (mesh && *mesh < mesh_pairs.size()) asset->nodes[n].primitives = mesh_pairs[*mesh];
  }

  ostrel_log::log::info(kTarget, "loaded {}: {} nodes, {} materials", name, model.nodes.size(),
                        model.materials.size());
  // Filed last, when the asset is complete; Mesh entities waiting on this name are built by the
  // next mesh_step that sees it.
  models[name] = Loaded<ModelAsset>{std::move(asset)};
}

// Brings spawned trees in line with the Mesh components in three phases: find what must start
// over, despawn and reset it, then build whatever is ready. An entity whose material or model is
// still loading keeps `done` false and comes round again on the next call, without being reset a
// second time.
void Assets::mesh_step(ostrel_ecs::World& world, ostrel_render::Renderer& renderer) {
  // The list is complete before anything is spawned or removed, so the world is not altered from
  // inside this query.
  changed_meshes(world, changed);
  if (changed.empty()) return;
  // The entities that start over, and their model parts, found in one pass
  // over the parts instead of one per entity. A part with a Mesh of its own
  // has a tree of its own, which goes with it: one more pass finds that.
  std::unordered_map<Entity, std::vector<Entity>, ostrel_ecs::EntityHash> parts_of;
  std::vector<Entity> models_to_find;
  for (const ChangedMesh& entry : changed) {
    auto state = world.get<MeshState>(entry.entity);
    // False for an entity that was merely waiting: its state already records the current names, so
    // there is nothing old to remove.
    bool restart = !state || state->asset != entry.asset || state->material != entry.material;
    state.reset();
    if (restart && parts_of.try_emplace(entry.entity).second) models_to_find.push_back(entry.entity);
  }
  // Copied now because the loop below empties `models_to_find`. It holds only entities whose own
  // Mesh changed, not the nested ones found later.
  const std::unordered_set<Entity, ostrel_ecs::EntityHash> restarting(models_to_find.begin(),
                                                                      models_to_find.end());
  std::unordered_set<Entity, ostrel_ecs::EntityHash> wanted;
  // Each pass goes one level deeper into models nested in models. try_emplace admits an entity
  // once, so the loop ends even if models refer to each other in a circle.
  while (!models_to_find.empty()) {
    wanted.clear();
    wanted.insert(models_to_find.begin(), models_to_find.end());
    models_to_find.clear();
    world.query<const ModelPart&>().for_each([&](Entity e, const ModelPart& part) {
      if (!wanted.contains(part.model)) return;
      parts_of[part.model].push_back(e);
      if (world.has<components::Mesh>(e) && parts_of.try_emplace(e).second) models_to_find.push_back(e);
    });
  }
  // Every reset before any build, so that no tree built in this step hangs
  // from a part that a later reset despawns.
  for (const auto& [model, parts] : parts_of) {
    for (Entity part : parts) world.despawn(part);
  }
  for (const ChangedMesh& entry : changed) {
    // A changed entity may itself have been a part of another restarting tree, in which case it is
    // gone by now.
    if (!restarting.contains(entry.entity) || !world.is_alive(entry.entity)) continue;
    // Takes away what a built-in mesh left on the entity, so an entity switched to an empty or
    // still loading asset stops drawing the old shape.
    world.remove<Renderable>(entry.entity);
    // Recording the new names with `done` false is what stops the next step from treating a
    // waiting entity as changed again.
    world.insert(entry.entity, MeshState{entry.asset, entry.material, false});
  }
  // Trees the world's entity budget cut short: one line per step.
  const ChangedMesh* first_cut = nullptr;
  std::size_t cut = 0;
  for (const ChangedMesh& entry : changed) {
    Entity e = entry.entity;
    // Despawned above as a part of another entity's tree.
    if (!world.is_alive(e)) continue;
    // Resolved before the model is requested, so a model does not start loading until its override
    // material has settled. A failed material gives None, and the model then shows its own
    // materials.
    MaterialOverride chosen = resolve_material(entry.material, renderer);
    if (chosen.kind == MaterialOverride::Kind::Wait) continue;
    std::optional<MaterialId> override_material;
    if (chosen.kind == MaterialOverride::Kind::Use) override_material = chosen.id;
    if (entry.asset.empty()) {
      // Nothing to draw.
    } else if (auto slot = builtin_slot(entry.asset)) {
      // Built-in shapes have no material of their own, so material 0 is used without an override.
      world.insert(e, Renderable{builtin_meshes[*slot], override_material.value_or(0)});
    } else {
      request_model(entry.asset);
      const AssetState<ModelAsset>& state = models.at(entry.asset);
      if (std::holds_alternative<Pending>(state)) continue;
      if (const auto* loaded = std::get_if<Loaded<ModelAsset>>(&state)) {
        // This copy keeps the asset alive while spawn_tree reads its nodes.
        std::shared_ptr<const ModelAsset> model = loaded->value;
        if (!spawn_tree(world, entry.asset, e, e, model->nodes, model->roots, override_material,
                        budget.world_entities)) {
          if (!first_cut) first_cut = &entry;
          ++cut;
        }
      }
    }
    // Also reached for an empty asset, a failed model and a tree cut short. None of these is tried
    // again until the Mesh's asset or material name changes.
    if (auto state = world.get_mut<MeshState>(e)) state->done = true;
  }
  if (cut == 1) {
    ostrel_log::log::warn(kTarget, "{}: the world holds {} entities, its budget; the tree on {} is cut short",
                          first_cut->asset, world.live(), first_cut->entity);
  } else if (cut > 1) {
    // The first tree is named and the others only counted: with 3 cut, the line says "and 2 more".
    ostrel_log::log::warn(
        kTarget, "{}: the world holds {} entities, its budget; the tree on {} and {} more are cut short",
        first_cut->asset, world.live(), first_cut->entity, cut - 1);
  }
}

}  // namespace ostrel_scene::assets

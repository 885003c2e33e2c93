// Material files: a small JSON document turned into one renderer material,
// cached by file name for the rest of the run.

#include <optional>
#include <string>

#include "ostrel_ecs/component.hpp"
#include "ostrel_log/format.hpp"
#include "ostrel_log/log.hpp"
#include "ostrel_scene/assets.hpp"

namespace ostrel_scene::assets {

using ostrel_json::Json;
using ostrel_math::Color;
using ostrel_render::MaterialId;
using ostrel_render::TextureId;

namespace {

constexpr std::string_view kTarget = "ostrel_scene::assets";

// The five texture members in the order their images are requested.
constexpr std::string_view kTextureMembers[5] = {"base_color_texture", "metallic_roughness_texture",
                                                 "normal_texture", "emissive_texture", "occlusion_texture"};

// A document that is not an object behaves like one without members, so its readers fall back to
// defaults.
const Json* member(const Json& document, std::string_view name) {
  return document.is_object() ? document.get(name) : nullptr;
}

// A missing member gives the fallback, while one that is present but unusable is an error that
// names it.
ostrel_log::Result<float> read_number(const Json& document, std::string_view name, float fallback) {
  const Json* value = member(document, name);
  if (!value) return fallback;
  if (!value->is_number()) return ostrel_log::fail("{}: expected a number, got {}", name, *value);
  std::optional<float> number = value->as_f32();
  if (!number) {
    // Written as a number: the JSON writer would show an infinity as null.
    std::string text;
    ostrel_log::write_shortest(text, *value->as_number());
    return ostrel_log::fail("{}: expected a number within the 32-bit float range, got {}", name, text);
  }
  return *number;
}

// Unlike the numbers, a flag cannot fail: anything other than a true boolean, such as 1 or "true",
// reads as false.
bool read_flag(const Json& document, std::string_view name) {
  const Json* value = member(document, name);
  return value && value->as_bool() == std::optional<bool>(true);
}

}  // namespace

// The member's name goes along as context, so an error from the shared colour reader can be traced
// to its member.
ostrel_log::Result<Color> read_material_color(const Json* value, const Color& fallback,
                                              std::string_view name) {
  if (!value) return fallback;
  return ostrel_log::with_context(name, ostrel_ecs::component::read_color(*value));
}

// Fills everything but the textures, which need loaded images and a renderer and are added by
// resolve_material. The first bad member ends the reading, so one error is reported per attempt.
ostrel_log::Result<ostrel_render::MaterialDesc> read_material(const Json& document) {
  ostrel_render::MaterialDesc desc;
  auto base =
      read_material_color(member(document, "base_color"), Color{1.0f, 1.0f, 1.0f, 1.0f}, "base_color");
  if (!base) return ostrel_log::fail(std::move(base.error()));
  desc.base_color = *base;
  auto emissive =
      read_material_color(member(document, "emissive"), Color{0.0f, 0.0f, 0.0f, 1.0f}, "emissive");
  if (!emissive) return ostrel_log::fail(std::move(emissive.error()));
  desc.emissive = *emissive;
  // Each row points into `desc`, so the loop below can store a value without knowing which field
  // it is.
  struct NumberMember {
    std::string_view name;
    float fallback;
    float* into;
  };
  const NumberMember numbers[] = {
      {"metallic", 0.0f, &desc.metallic},         {"roughness", 0.5f, &desc.roughness},
      {"normal_scale", 1.0f, &desc.normal_scale}, {"occlusion_strength", 1.0f, &desc.occlusion_strength},
      {"grid", 0.0f, &desc.grid_cells},
  };
  for (const NumberMember& n : numbers) {
    auto value = read_number(document, n.name, n.fallback);
    if (!value) return ostrel_log::fail(std::move(value.error()));
    *n.into = *value;
  }
  desc.double_sided = read_flag(document, "double_sided");
  desc.unlit = read_flag(document, "unlit");
  // Without this member the descriptor keeps the alpha mode it was constructed with.
  if (const Json* alpha = member(document, "alpha")) {
    const ostrel_json::String* word = alpha->as_string();
    if (word && *word == "opaque") {
      desc.alpha_mode = ostrel_render::AlphaMode::Opaque;
    } else if (word && *word == "blend") {
      desc.alpha_mode = ostrel_render::AlphaMode::Blend;
    } else if (alpha->is_number()) {
      // The value is already known to be a number, so the fallback cannot be taken. The call is
      // there for the range check: 1e40 is a number but does not fit a 32-bit float.
      auto cutoff = read_number(document, "alpha", 0.5f);
      if (!cutoff) return ostrel_log::fail(std::move(cutoff.error()));
      desc.alpha_mode = ostrel_render::AlphaMode::Mask;
      desc.alpha_cutoff = *cutoff;
    } else {
      return ostrel_log::fail("alpha: expected \"opaque\", \"blend\" or a number, got {}", *alpha);
    }
  }
  return desc;
}

// Expects the image to have been requested and settled, as resolve_material ensures; a pending or
// failed image gives no texture. Only successes are cached here, so another material naming the
// same image tries the upload again.
std::optional<TextureId> Assets::texture(const Json& material, std::string_view name, bool srgb,
                                         ostrel_render::Renderer& renderer) {
  const Json* value = member(material, name);
  if (!value || !value->is_string()) return std::nullopt;
  const std::string& image_name = *value->as_string();
  // One texture per image however its name is spelled.
  TextureKey key{image_key(image_name), srgb};
  // The srgb flag is part of the key, so one image used both as base colour and as normal map
  // becomes two textures.
  if (auto found = textures.find(key); found != textures.end()) return found->second;
  const AssetState<ostrel_assets::Image>* image = image_state(image_name);
  if (!image) return std::nullopt;
  const auto* loaded = std::get_if<Loaded<ostrel_assets::Image>>(image);
  if (!loaded) return std::nullopt;
  const ostrel_assets::Image& img = *loaded->value;
  auto made = renderer.create_texture(img.width, img.height, img.pixels, srgb);
  if (!made) {
    ostrel_log::log::error(kTarget, "{}: {}", image_name, made.error());
    return std::nullopt;
  }
  textures.emplace(std::move(key), *made);
  return *made;
}

// Moves a named material one step closer to being usable. Wait means that its document or an image
// is still loading and the caller should ask again later; nothing is cached then. Use and None are
// final for a name, because success and failure are both filed in `materials`.
MaterialOverride Assets::resolve_material(const std::string& name, ostrel_render::Renderer& renderer) {
  using Kind = MaterialOverride::Kind;
  const MaterialOverride none{Kind::None, 0};
  const MaterialOverride wait{Kind::Wait, 0};
  if (name.empty()) return none;
  if (auto found = materials.find(name); found != materials.end()) {
    // A name filed as failed ends up at the None below, so it is neither read nor logged again.
    if (const auto* loaded = std::get_if<Loaded<MaterialId>>(&found->second))
      return {Kind::Use, *loaded->value};
    return none;
  }
  request_document(name);
  // `at` relies on request_document having left an entry under this name, whether pending or
  // settled.
  const AssetState<Json>& state = documents.at(name);
  if (std::holds_alternative<Pending>(state)) return wait;
  if (const auto* failed = std::get_if<Failed>(&state)) {
    // The document's failure was logged when it was filed.
    materials.emplace(name, Failed{failed->message});
    return none;
  }
  // This copy of the shared pointer keeps the document alive for the rest of the function,
  // independent of its map entry.
  std::shared_ptr<const Json> document = std::get<Loaded<Json>>(state).value;
  bool waiting = false;
  // The loop does not stop at the first pending image, so all of them are requested on the first
  // pass instead of one after another.
  for (std::string_view texture_member : kTextureMembers) {
    const Json* value = member(*document, texture_member);
    if (!value || !value->is_string()) continue;
    request_image(*value->as_string());
    if (std::holds_alternative<Pending>(*image_state(*value->as_string()))) waiting = true;
  }
  if (waiting) return wait;
  // Read only after the images have settled, so a document is parsed into a descriptor once, not
  // on each waiting step.
  auto desc = read_material(*document);
  if (!desc) {
    ostrel_log::log::error(kTarget, "{}: {}", name, desc.error());
    materials.emplace(name, Failed{std::move(desc.error())});
    return none;
  }
  // Base colour and emissive images hold colours and are made as sRGB; the other three hold plain
  // data and must not be converted. A texture that could not be made leaves its slot empty without
  // failing the material.
  desc->base_color_texture = texture(*document, "base_color_texture", true, renderer);
  desc->metallic_roughness_texture = texture(*document, "metallic_roughness_texture", false, renderer);
  desc->normal_texture = texture(*document, "normal_texture", false, renderer);
  desc->emissive_texture = texture(*document, "emissive_texture", true, renderer);
  desc->occlusion_texture = texture(*document, "occlusion_texture", false, renderer);
  MaterialId id = renderer.create_material(*desc);
  materials.emplace(name, Loaded<MaterialId>{std::make_shared<const MaterialId>(id)});
  return {Kind::Use, id};
}

}  // namespace ostrel_scene::assets

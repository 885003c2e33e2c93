/*
 * Checks material documents at two levels: read_material, which turns JSON into a MaterialDesc or
 * an error, and the asset store, which loads the files named by Mesh components and uploads the
 * results. Loading takes several pumps: a document is requested first, its images follow once it
 * is filed, and the entity gets its Renderable when everything it waits for has loaded or failed.
 * Results are shared by path, and failures are remembered, so the tests count uploads and error
 * lines as well as values.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "assets_test_util.hpp"
#include "ostrel_ecs/transform.hpp"
#include "ostrel_json/json.hpp"
#include "ostrel_scene/assets.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::assets {
namespace {

namespace fs = std::filesystem;

using components::Mesh;
using components::MeshState;
using components::Renderable;
using ostrel_ecs::Entity;
using ostrel_render::AlphaMode;
using ostrel_render::MaterialDesc;

// Bad text is recorded as a failure and replaced by a default value, so the calling test runs on
// instead of dereferencing an empty result.
ostrel_json::Json parse(std::string_view text) {
  auto value = ostrel_json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : ostrel_json::Json();
}

// Binary mode keeps the bytes intact on platforms that translate line ends. A file that cannot be
// opened gives an empty vector.
std::vector<std::uint8_t> png_bytes() {
  std::ifstream in(fs::path(OSTREL_TESTDATA) / "pngsuite" / "basn6a08.png", std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

class MaterialsTest : public scene_test::AssetFolder {
 protected:
  Entity with_mesh(std::string asset, std::string material) {
    Entity e = world.spawn();
    world.insert(e, Mesh{std::move(asset), std::move(material)});
    return e;
  }
  // 0 is also the id that entities with a failed material get, so the expectation is what tells a
  // missing Renderable from a failed material.
  ostrel_render::MaterialId material_of(Entity e) {
    auto r = world.get<Renderable>(e);
    EXPECT_TRUE(r);
    return r ? r->material : 0;
  }
};

// Covers the defaults, each key's effect and the refusals without a store or renderer.
TEST(MaterialDocuments, ValuesAndMessages) {
  auto empty = read_material(parse("{}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->base_color, (ostrel_math::Color{1, 1, 1, 1}));
  EXPECT_EQ(empty->metallic, 0.0f);
  EXPECT_EQ(empty->roughness, 0.5f);
  EXPECT_EQ(empty->alpha_mode, AlphaMode::Opaque);
  EXPECT_FALSE(empty->double_sided);
  EXPECT_FALSE(empty->unlit);
  EXPECT_FALSE(empty->base_color_texture);
  // A document that is no object is not an error: it reads as one without keys.
  auto not_object = read_material(parse("[1]"));
  ASSERT_TRUE(not_object);
  EXPECT_EQ(not_object->roughness, 0.5f);

  // A numeric alpha selects Mask and becomes the cutoff, here 0.3; the words choose the other
  // modes. The emissive colour has three numbers and gets alpha 1.
  auto full = read_material(parse(R"({"base_color":"#ff0000","emissive":[0,1,0],"metallic":1,"roughness":0.25,
      "normal_scale":2,"occlusion_strength":0.5,"grid":8,"double_sided":true,"unlit":true,"alpha":0.3})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(full->base_color, (ostrel_math::Color{1, 0, 0, 1}));
  EXPECT_EQ(full->emissive, (ostrel_math::Color{0, 1, 0, 1}));
  EXPECT_EQ(full->metallic, 1.0f);
  EXPECT_EQ(full->roughness, 0.25f);
  EXPECT_EQ(full->normal_scale, 2.0f);
  EXPECT_EQ(full->occlusion_strength, 0.5f);
  EXPECT_EQ(full->grid_cells, 8.0f);
  EXPECT_TRUE(full->double_sided);
  EXPECT_TRUE(full->unlit);
  EXPECT_EQ(full->alpha_mode, AlphaMode::Mask);
  EXPECT_EQ(full->alpha_cutoff, 0.3f);
  EXPECT_EQ(read_material(parse(R"({"alpha":"blend"})"))->alpha_mode, AlphaMode::Blend);
  // Flags are lenient where numbers are not: a value other than a boolean leaves the default and
  // reports nothing.
  EXPECT_FALSE(read_material(parse(R"({"double_sided":1})"))->double_sided);

  struct Case {
    const char* text;
    const char* message;
  };
  // 1e39 fits a double but no float, while 1e999 overflows the double itself and arrives as inf;
  // both are refused. An explicit null is not the same as an absent key, and the alpha words are
  // case-sensitive. The two colour rows give just the key, as the rest of the message is not
  // checked.
  const Case errors[] = {
      {R"({"metallic":"shiny"})", "metallic: expected a number, got \"shiny\""},
      {R"({"roughness":[1, 2]})", "roughness: expected a number, got [1,2]"},
      {R"({"grid":null})", "grid: expected a number, got null"},
      {R"({"metallic":1e39})",
       "metallic: expected a number within the 32-bit float range, got "
       "1000000000000000000000000000000000000000"},
      {R"({"metallic":1e999})", "metallic: expected a number within the 32-bit float range, got inf"},
      {R"({"roughness":-1e999})", "roughness: expected a number within the 32-bit float range, got -inf"},
      {R"({"grid":1e999})", "grid: expected a number within the 32-bit float range, got inf"},
      {R"({"alpha":1e999})", "alpha: expected a number within the 32-bit float range, got inf"},
      {R"({"alpha":true})", "alpha: expected \"opaque\", \"blend\" or a number, got true"},
      {R"({"alpha":"Blend"})", "alpha: expected \"opaque\", \"blend\" or a number, got \"Blend\""},
      {R"({"base_color":[1, 2]})", "base_color: "},
      {R"({"emissive":"#zz0000"})", "emissive: "},
  };
  for (const Case& c : errors) {
    auto read = read_material(parse(c.text));
    ASSERT_FALSE(read) << c.text;
    // rfind from position 0 returns 0 exactly when the error starts with the expected text.
    EXPECT_EQ(read.error().rfind(c.message, 0), 0u) << read.error();
  }
}

// Two entities share red.json, one document has a bad value and one does not exist. A failed
// material does not hide its mesh: the entity still gets a Renderable, with material 0.
TEST_F(MaterialsTest, OneMaterialPerFileAndFailedOnesStayFailed) {
  write("red.json", R"({"base_color":[1,0,0,1]})");
  write("bad.json", R"({"alpha":true})");
  Entity a = with_mesh("@cube", "red.json");
  Entity b = with_mesh("@sphere", "red.json");
  Entity c = with_mesh("@cube", "bad.json");
  Entity d = with_mesh("@cube", "missing.json");
  scene_test::LogLines log;
  // The comma runs store() before the size is read, so whatever that call adds to the renderer is
  // already in the count.
  std::size_t before = (store(), renderer->materials.size());
  pump();
  pump();
  // One more, not two: a and b share the upload, and the failed documents add none.
  EXPECT_EQ(renderer->materials.size(), before + 1);
  EXPECT_EQ(material_of(a), material_of(b));
  EXPECT_EQ(renderer->materials.at(material_of(a)).base_color, (ostrel_math::Color{1, 0, 0, 1}));
  EXPECT_EQ(material_of(c), 0u);
  EXPECT_EQ(material_of(d), 0u);
  auto errors = log.of("ERROR");
  ASSERT_EQ(errors.size(), 2u);  // the missing document once, the bad alpha once
  EXPECT_EQ(errors[1],
            "ostrel_scene::assets: bad.json: alpha: expected \"opaque\", \"blend\" or a number, got true");
  // Still failed after the file is mended and the documents forgotten.
  write("bad.json", "{}");
  // Forgetting drops the documents but not the Failed entry in materials, which is keyed by path.
  // That entry answers for the new entity, so the mended file has no effect.
  store().forget_documents();
  Entity e = with_mesh("@cube", "bad.json");
  pump();
  pump();
  EXPECT_EQ(material_of(e), 0u);
  EXPECT_TRUE(std::holds_alternative<Failed>(store().materials.at("bad.json")));
}

// One image serves colour and data slots. Base colour and emissive need it as sRGB and the normal
// map as linear, so t.png is uploaded twice, and n.json reuses the sRGB copy.
TEST_F(MaterialsTest, TexturesAreWaitedForAndUploadedOncePerColourSpace) {
  write("t.png", png_bytes());
  // gone.png does not exist and 7 is no path. Both slots end up empty, but just the missing file
  // logs an error, which is why the count at the end is 1.
  write("m.json", R"({"base_color_texture":"t.png","normal_texture":"t.png","emissive_texture":"t.png",
      "occlusion_texture":"gone.png","metallic_roughness_texture":7})");
  write("n.json", R"({"base_color_texture":"t.png"})");
  Entity e = with_mesh("@cube", "m.json");
  scene_test::LogLines log;
  pump();  // the document is requested; its images wait for its filing
  EXPECT_FALSE(world.has<Renderable>(e));
  EXPECT_FALSE(world.get<MeshState>(e)->done);
  // Taken while m.json still waits for its images, so the later difference counts the uploads of
  // both documents.
  std::size_t textures_before = (store(), renderer->textures.size());
  Entity f = with_mesh("@plane", "n.json");
  pump();
  pump();
  ASSERT_TRUE(world.has<Renderable>(e));
  ASSERT_TRUE(world.has<Renderable>(f));
  EXPECT_EQ(renderer->textures.size(), textures_before + 2);  // sRGB once, linear once
  const MaterialDesc& m = renderer->materials.at(material_of(e));
  // Must hold before the ids are dereferenced below.
  ASSERT_TRUE(m.base_color_texture && m.normal_texture && m.emissive_texture);
  EXPECT_EQ(*m.base_color_texture, *m.emissive_texture);
  EXPECT_NE(*m.base_color_texture, *m.normal_texture);
  EXPECT_TRUE(renderer->textures.at(*m.base_color_texture).srgb);
  EXPECT_FALSE(renderer->textures.at(*m.normal_texture).srgb);
  EXPECT_FALSE(m.occlusion_texture);
  EXPECT_FALSE(m.metallic_roughness_texture);
  EXPECT_EQ(renderer->materials.at(material_of(f)).base_color_texture, m.base_color_texture);
  EXPECT_EQ(log.count("ERROR"), 1u);  // the missing image, once
}

}  // namespace
}  // namespace ostrel_scene::assets

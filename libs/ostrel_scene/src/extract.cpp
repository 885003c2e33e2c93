/*
 * Copies what is drawable or shining in the world into a render frame. Three independent passes
 * each run one query: renderables become draw calls, and point and spot lights are appended to the
 * frame's light list. Placement comes from the transform cache passed in, so the cache has to be
 * up to date before these run. Nothing here clears the frame, so repeated calls add to it.
 */
#include "ostrel_scene/extract.hpp"

#include "angles.hpp"
#include "ostrel_scene/components.hpp"

namespace ostrel_scene::extract {

using components::CastShadows;
using components::ModelPart;
using components::PointLight;
using components::Renderable;
using components::SpotLight;
using components::Tint;
using ostrel_ecs::Entity;
using ostrel_math::Color;
using ostrel_math::Mat4;
using ostrel_math::Vec3;
using ostrel_render::Light;

namespace {

// An entity the cache has no matrix for takes a default Mat4 instead of being left out.
Mat4 matrix_of(const transforms::TransformCache& transforms, Entity entity) {
  return transforms.world_matrix(entity).value_or(Mat4{});
}

// Written as comparisons so that NaN takes the lower bound.
float at_least(float value, float low) {
  return value > low ? value : low;
}
// NaN gives the upper bound here, so clamps apply at_least first: NaN becomes 0, then stays 0,
// while the reverse order would yield 1.
float at_most(float value, float high) {
  return value < high ? value : high;
}

// No CastShadows means strength 0; a strength of 1.7 is cut to 1.
float shadow_strength(const CastShadows* shadows) {
  return shadows ? at_most(at_least(shadows->strength, 0.0f), 1.0f) : 0.0f;
}

}  // namespace

void renderables(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                 ostrel_render::RenderFrame& frame) {
  // Only Renderable is required; the pointer arguments are null when the entity lacks that
  // component.
  world.query<const Renderable&, const Tint*, const ModelPart*>().for_each(
      [&](Entity e, const Renderable& renderable, const Tint* tint, const ModelPart* part) {
        Color color{1.0f, 1.0f, 1.0f, 1.0f};
        Color glow{0.0f, 0.0f, 0.0f, 1.0f};
        if (tint) {
          color = tint->color;
          glow = tint->glow;
        } else if (part) {
          // An entity's own Tint wins outright, without mixing. A part without one borrows from
          // its model entity, and stays white without glow if that has none either.
          if (auto model_tint = world.get<Tint>(part->model)) {
            color = model_tint->color;
            glow = model_tint->glow;
          }
        }
        frame.draw(renderable.mesh, renderable.material, matrix_of(transforms, e), color, glow);
      });
}

void point_lights(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                  ostrel_render::RenderFrame& frame) {
  world.query<const PointLight&, const CastShadows*>().for_each(
      [&](Entity e, const PointLight& point, const CastShadows* shadows) {
        Light light;
        light.kind = ostrel_render::kPointLight;
        light.position = matrix_of(transforms, e).cols[3].xyz();
        light.direction = Vec3{0.0f, -1.0f, 0.0f};
        light.color = point.color;
        light.intensity = point.intensity;
        light.range = point.range;
        light.shadow = shadow_strength(shadows);
        frame.lights.push_back(light);
      });
}

void spot_lights(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                 ostrel_render::RenderFrame& frame) {
  world.query<const SpotLight&, const CastShadows*>().for_each(
      [&](Entity e, const SpotLight& spot, const CastShadows* shadows) {
        Mat4 m = matrix_of(transforms, e);
        // The light shines along the entity's local negative Z axis, taken from the matrix's third
        // column.
        Vec3 d = -m.cols[2].xyz();
        float length = ostrel_math::length(d);
        // A vanishing (or NaN) axis, as at scale 0, points the light down.
        d = length > 1e-12f ? d / length : Vec3{0.0f, -1.0f, 0.0f};
        // The half-cone stays between 0.5 and 89 degrees, so 120 becomes 89 and NaN becomes 0.5.
        float outer = at_most(at_least(spot.angle, 0.5f), 89.0f) * kRadiansPerDegree;
        Light light;
        light.kind = ostrel_render::kSpotLight;
        light.outer = outer;
        // Softness 0 puts the inner cone on the outer one, 1 shrinks it to nothing; 0.25 with an
        // outer angle of 40 degrees gives 30.
        light.inner = (1.0f - at_most(at_least(spot.softness, 0.0f), 1.0f)) * outer;
        light.position = m.cols[3].xyz();
        light.direction = ostrel_math::normalize(d);
        light.color = spot.color;
        light.intensity = spot.intensity;
        light.range = spot.range;
        light.shadow = shadow_strength(shadows);
        frame.lights.push_back(light);
      });
}

}  // namespace ostrel_scene::extract

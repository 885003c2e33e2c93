#pragma once
// Copies the scene's drawable entities and lights into the frame's lists,
// once per frame after the transforms are propagated. Each pass walks its
// query in query order, only reads the world and only appends to the frame.

#include "ostrel_ecs/world.hpp"
#include "ostrel_render/frame.hpp"
#include "ostrel_scene/transforms.hpp"

namespace ostrel_scene::extract {

// One draw per Renderable, with its world matrix (the identity without one)
// and the colours of its own Tint, else of its model's Tint, else white
// without glow.
void renderables(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                 ostrel_render::RenderFrame& frame);

// One point light per PointLight, at the entity's world position.
void point_lights(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                  ostrel_render::RenderFrame& frame);

// One spot light per SpotLight, shining along the entity's world -Z axis;
// the outer angle held to 0.5 to 89 degrees.
void spot_lights(ostrel_ecs::World& world, const transforms::TransformCache& transforms,
                 ostrel_render::RenderFrame& frame);

}  // namespace ostrel_scene::extract

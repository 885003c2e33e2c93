#include "ostrel_physics/shape.hpp"

#include <gtest/gtest.h>

namespace ostrel_physics {
namespace {

TEST(Shape, SphereBoxAtPose) {
  ShapeStores stores;
  Shape s{Shape::Sphere{0.5f}};
  Aabb b = s.world_aabb({1.0f, 2.0f, 3.0f}, Quat{}, stores);
  EXPECT_EQ(b.min, (Vec3{0.5f, 1.5f, 2.5f}));
  EXPECT_EQ(b.max, (Vec3{1.5f, 2.5f, 3.5f}));
}

}  // namespace
}  // namespace ostrel_physics

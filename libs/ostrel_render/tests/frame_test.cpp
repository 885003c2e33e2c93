/*
 * Checks the per-frame data that a renderer consumes, without a renderer: the tests fill a
 * RenderFrame through its helper calls and read its public lists back. Each helper appends to
 * plain vectors: debug shapes become line vertices, a draw adds matching entries to the draws and
 * the instances, and overlay calls add quads plus batches that index ranges of them. Order matters
 * in the overlay lists, because a batch can only describe quads that lie next to each other. Every
 * test starts from a fresh frame, so list indices count from 0.
 */
#include "ostrel_render/frame.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ostrel_render {
namespace {

using ostrel_math::Color;
using ostrel_math::Mat4;
using ostrel_math::Quat;
using ostrel_math::Vec3;

TEST(RenderFrame, StartsWithItsDefaultScalars) {
  RenderFrame f;
  EXPECT_EQ(f.shadow_distance, 90.0f);
  EXPECT_TRUE(f.shadows);
  EXPECT_EQ(f.clear_color, (Color{0.02f, 0.025f, 0.04f, 1.0f}));
  EXPECT_EQ(f.sun_direction, (Vec3{-0.4f, -1.0f, -0.3f}));
  EXPECT_EQ(f.sun_intensity, 3.0f);
  EXPECT_EQ(f.sky_color, (Color{0.22f, 0.28f, 0.4f, 1.0f}));
  EXPECT_EQ(f.ground_color, (Color{0.08f, 0.07f, 0.06f, 1.0f}));
  EXPECT_EQ(f.camera.position, (Vec3{0, 5, 10}));
  EXPECT_EQ(f.camera.fov_y, 1.0471976f);
  EXPECT_EQ(f.camera.near, 0.1f);
  EXPECT_EQ(f.bloom_strength, 0.08f);
  EXPECT_EQ(f.bloom_threshold, 1.0f);
  EXPECT_EQ(f.bloom_knee, 0.5f);
  EXPECT_EQ(f.dt, 0.0f);
}

TEST(RenderFrame, ClearingEmptiesListsAndKeepsScalarsAndStorage) {
  RenderFrame f;
  f.exposure = 2.5f;
  f.debug_point({0, 0, 0}, 1.0f, Color{});
  f.lights.push_back(Light{});
  f.draw(1, 2, Mat4{}, Color{}, Color{});
  // Taken after the point has filled the vector, so an equal capacity later shows that clearing
  // kept the allocation for the next frame.
  std::size_t capacity = f.debug_lines.capacity();
  f.clear_lists();
  EXPECT_TRUE(f.debug_lines.empty());
  EXPECT_TRUE(f.lights.empty());
  EXPECT_TRUE(f.instances.empty());
  EXPECT_TRUE(f.draws.empty());
  EXPECT_EQ(f.debug_lines.capacity(), capacity);
  EXPECT_EQ(f.exposure, 2.5f);
}

TEST(RenderFrame, DebugShapesAppendTheirVertexCounts) {
  struct Case {
    const char* name;
    void (*add)(RenderFrame&);
    std::size_t vertices;
  };
  // The counts are line vertices, two for each segment. A circle's 48 are 24 segments, a point's 6
  // are three lines and a box's 24 are its 12 edges.
  const Case cases[] = {
      {"grid", [](RenderFrame& f) { f.debug_grid({}, Quat{}, 8.0f, Color{}); }, 36},
      {"circle",
       [](RenderFrame& f) {
         f.debug_circle({}, {1, 0, 0}, {0, 1, 0}, 1, Color{});
       },
       48},
      {"sphere", [](RenderFrame& f) { f.debug_sphere({}, Quat{}, 1.0f, Color{}); }, 144},
      {"capsule", [](RenderFrame& f) { f.debug_capsule({}, Quat{}, 0.5f, 1.0f, Color{}); }, 200},
      {"point", [](RenderFrame& f) { f.debug_point({}, 1.0f, Color{}); }, 6},
      {"box",
       [](RenderFrame& f) {
         f.debug_box({}, Quat{}, {1, 2, 3}, Color{});
       },
       24},
  };
  for (const Case& c : cases) {
    RenderFrame f;
    c.add(f);
    EXPECT_EQ(f.debug_lines.size(), c.vertices) << c.name;
  }
}

TEST(RenderFrame, GridLinesLieOnWholeMetresForSizeEight) {
  RenderFrame f;
  f.debug_grid({}, Quat{}, 8.0f, Color{});
  // Each step of the grid appends four vertices, two lines, so vertex 4 * i starts the i-th line
  // along z. Size 8 gives 9 steps and 36 vertices, and i = 0 lies at x = -4.
  for (int i = 0; i <= 8; ++i) {
    EXPECT_EQ(f.debug_lines[4 * i].position.x, static_cast<float>(i - 4));
    EXPECT_EQ(f.debug_lines[4 * i].position.z, -4.0f);
  }
}

TEST(RenderFrame, NormalMatrixIsInverseTransposeOrIdentity) {
  Mat4 scaled = Mat4::from_trs({1, 2, 3}, Quat{}, {2, 4, 8});
  float n[3][3];
  normal_matrix(scaled, n);
  EXPECT_FLOAT_EQ(n[0][0], 0.5f);
  EXPECT_FLOAT_EQ(n[1][1], 0.25f);
  EXPECT_FLOAT_EQ(n[2][2], 0.125f);
  EXPECT_EQ(n[0][1], 0.0f);

  // Divided by the determinant: 0.3 is a scale where multiplying by its
  // reciprocal lands on a different float.
  const float s = 0.3f;
  normal_matrix(Mat4::from_trs({}, Quat{}, {s, s, s}), n);
  // Spells out the cofactor over the determinant in the same order of multiplication, because the
  // comparison is exact and another grouping could round differently.
  EXPECT_EQ(n[0][0], (s * s) / (s * (s * s)));
  EXPECT_EQ(n[0][0], 3.33333325f);

  // A zero scale on y makes the determinant 0, so there is no inverse and the identity is written
  // instead of infinities.
  Mat4 flat = Mat4::from_trs({}, Quat{}, {1, 0, 1});
  normal_matrix(flat, n);
  for (int c = 0; c < 3; ++c) {
    for (int r = 0; r < 3; ++r) EXPECT_EQ(n[c][r], c == r ? 1.0f : 0.0f);
  }

  RenderFrame f;
  f.draw(3, 4, scaled, Color{1, 0, 0, 1}, Color{0, 0, 0, 1});
  ASSERT_EQ(f.instances.size(), 1u);
  EXPECT_EQ(f.draws[0].mesh, 3u);
  EXPECT_EQ(f.draws[0].material, 4u);
  // Matrices are indexed column first: column 3 holds the translation, and its row 1 is the 2 of
  // {1, 2, 3}.
  EXPECT_EQ(f.instances[0].model[3][1], 2.0f);
  EXPECT_EQ(f.instances[0].normal[0][3], 0.0f);
  EXPECT_EQ(f.instances[0].tint[0], 1.0f);
}

TEST(RenderFrame, OverlayBatchesMergeOnlyIntoTheLastMatchingBatch) {
  RenderFrame f;
  Rect r{0, 0, 10, 10};
  Box uv{0, 0, 1, 1};
  Box clip{0, 0, 100, 100};
  Color c{};
  f.overlay_quad(5u, r, uv, c, clip, 0);
  f.overlay_quad(5u, r, uv, c, clip, 0);
  f.overlay_quad(std::nullopt, r, uv, c, clip, 0);
  f.overlay_outline(r, c, clip, 0, 2);
  ASSERT_EQ(f.overlay_batches.size(), 2u);
  EXPECT_EQ(f.overlay_batches[0].count, 2u);
  EXPECT_EQ(f.overlay_batches[1].count, 2u);
  EXPECT_EQ(f.overlay_batches[1].first, 2u);
  // Texture 5 matches batch 0, but the untextured batch 1 is now last. Joining batch 0 would draw
  // this quad too early and break its range, so a third batch opens.
  f.overlay_quad(5u, r, uv, c, clip, 0);
  ASSERT_EQ(f.overlay_batches.size(), 3u);
  EXPECT_EQ(f.overlay_batches[2].textured, 1u);
  EXPECT_EQ(f.overlay_batches[2].texture, 5u);
  // Quad 3 is the outline. Its shape carries the radius first and the ring width second, and it
  // gets a full uv box although the call passes none.
  EXPECT_EQ(f.overlay_quads[3].shape[1], 2.0f);
  EXPECT_EQ(f.overlay_quads[3].uv[2], 1.0f);
}

TEST(RenderFrame, OverlayRefusesEmptyOrInvisibleQuads) {
  RenderFrame f;
  Box uv{0, 0, 1, 1};
  Box clip{0, 0, 100, 100};
  // One reason for refusal at a time: zero width, zero alpha, a width that is not a number and a
  // ring of zero width. The accepted quad below also uses Color{}, so the default colour is not
  // what refuses the others.
  f.overlay_quad(std::nullopt, Rect{0, 0, 0, 10}, uv, Color{}, clip, 0);
  f.overlay_quad(std::nullopt, Rect{0, 0, 10, 10}, uv, Color{1, 1, 1, 0}, clip, 0);
  f.overlay_quad(std::nullopt, Rect{0, 0, NAN, 10}, uv, Color{}, clip, 0);
  f.overlay_outline(Rect{0, 0, 10, 10}, Color{}, clip, 0, 0);
  EXPECT_TRUE(f.overlay_quads.empty());
  EXPECT_TRUE(f.overlay_batches.empty());
  f.overlay_quad(std::nullopt, Rect{0, 0, 10, 10}, uv, Color{}, clip, -3.0f);
  ASSERT_EQ(f.overlay_quads.size(), 1u);
  // A negative radius is raised to 0 and the quad is kept.
  EXPECT_EQ(f.overlay_quads[0].shape[0], 0.0f);
}

}  // namespace
}  // namespace ostrel_render

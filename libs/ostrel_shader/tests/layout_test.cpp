/*
 * Checks how shader bindings are given registers. Binding kinds map to the register classes b, t
 * and s, and numbering within a class runs on from one group to the next. The tests check the
 * per-class starting counts first, then the registers built on them, and last the names and
 * letters.
 */
#include "ostrel_shader/layout.hpp"

#include <gtest/gtest.h>

namespace ostrel_shader {
namespace {

using B = BindingKind;

TEST(Layout, GroupBasesCountEachClassOverEarlierGroups) {
  const PipelineLayout layout = {{{B::Uniform, B::Texture, B::Sampler},
                                  {B::Uniform, B::DepthTexture, B::ComparisonSampler, B::Uniform},
                                  {B::Texture, B::Sampler}}};
  // Groups 0 and 1 count, group 2 itself does not: B is 1 + 2 = 3, T is 1 + 1 = 2 and S is 1 + 1 =
  // 2.
  const RegisterCounters bases = group_register_bases(layout, 2);
  EXPECT_EQ(bases[RegisterClass::B], 3u);
  EXPECT_EQ(bases[RegisterClass::T], 2u);
  EXPECT_EQ(bases[RegisterClass::S], 2u);
  const RegisterCounters first = group_register_bases(layout, 0);
  EXPECT_EQ(first[RegisterClass::B] + first[RegisterClass::T] + first[RegisterClass::S], 0u);

  // Past the layout's end every group counts.
  const RegisterCounters past = group_register_bases(layout, 9);
  // Group 2 adds one texture and one sampler to the bases above, so T and S rise from 2 to 3 while
  // B stays at 3.
  EXPECT_EQ(past[RegisterClass::B], 3u);
  EXPECT_EQ(past[RegisterClass::T], 3u);
  EXPECT_EQ(past[RegisterClass::S], 3u);
}

TEST(Layout, BindGroupEntriesTakeTheNextRegisterOfTheirClass) {
  const PipelineLayout lit = {
      {{B::Uniform, B::Uniform, B::DepthTexture, B::DepthTexture, B::DepthTexture, B::ComparisonSampler,
        B::Uniform, B::DepthTexture},
       {B::Uniform, B::Texture, B::Texture, B::Texture, B::Texture, B::Texture, B::Sampler}}};
  const std::vector<Register> group0 = bind_group_registers(lit, 0, lit.groups[0]);
  const std::vector<Register> want0 = {{RegisterClass::B, 0}, {RegisterClass::B, 1}, {RegisterClass::T, 0},
                                       {RegisterClass::T, 1}, {RegisterClass::T, 2}, {RegisterClass::S, 0},
                                       {RegisterClass::B, 2}, {RegisterClass::T, 3}};
  EXPECT_EQ(group0, want0);
  const std::vector<Register> group1 = bind_group_registers(lit, 1, lit.groups[1]);
  // Group 0 used b0 to b2, t0 to t3 and s0, so this group carries on at b3, t4 and s1.
  const std::vector<Register> want1 = {{RegisterClass::B, 3}, {RegisterClass::T, 4}, {RegisterClass::T, 5},
                                       {RegisterClass::T, 6}, {RegisterClass::T, 7}, {RegisterClass::T, 8},
                                       {RegisterClass::S, 1}};
  EXPECT_EQ(group1, want1);
  for (std::uint32_t g = 0; g < 2; ++g) {
    for (std::uint32_t b = 0; b < lit.groups[g].size(); ++b) {
      // Looking up a single binding must agree with numbering the whole group at once.
      EXPECT_EQ(binding_register(lit, g, b), (g == 0 ? want0 : want1)[b]) << g << " " << b;
    }
  }

  // A bind group longer than its layout group binds the rest at the following registers.
  const std::vector<Register> longer =
      bind_group_registers(lit, 1, {B::Uniform, B::Sampler, B::Sampler, B::Uniform, B::Texture});
  // Kinds come from the list passed in, not from the layout's group 1: entry 1 is a sampler here
  // and takes s1, where the layout has a texture.
  const std::vector<Register> want_longer = {{RegisterClass::B, 3},
                                             {RegisterClass::S, 1},
                                             {RegisterClass::S, 2},
                                             {RegisterClass::B, 4},
                                             {RegisterClass::T, 4}};
  EXPECT_EQ(longer, want_longer);
}

TEST(Layout, Names) {
  EXPECT_EQ(binding_kind_name(B::Uniform), "Uniform");
  EXPECT_EQ(binding_kind_name(B::Texture), "Texture");
  EXPECT_EQ(binding_kind_name(B::Sampler), "Sampler");
  EXPECT_EQ(binding_kind_name(B::DepthTexture), "DepthTexture");
  EXPECT_EQ(binding_kind_name(B::ComparisonSampler), "ComparisonSampler");
  // Depth textures share the t registers with ordinary textures, as comparison samplers share s.
  EXPECT_EQ(register_letter(register_class(B::DepthTexture)), 't');
  EXPECT_EQ(register_letter(register_class(B::ComparisonSampler)), 's');
  EXPECT_EQ(register_letter(register_class(B::Uniform)), 'b');
}

}  // namespace
}  // namespace ostrel_shader

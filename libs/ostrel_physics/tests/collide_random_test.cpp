// The fuzzer's cases from a seeded generator, so that every build (the
// sanitizer build too) runs a long stretch of them.

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "geometry_driver.hpp"

namespace ostrel_physics {
namespace {

TEST(GeometryRandom, SeededCasesKeepTheirPromises) {
  std::mt19937 engine(20261226);
  std::vector<std::uint8_t> bytes;
  for (int round = 0; round < 5000; ++round) {
    bytes.resize(200 + engine() % 1800);
    for (std::uint8_t& b : bytes) b = static_cast<std::uint8_t>(engine());
    // Some hull clouds of ordinary numbers as well as raw bit patterns.
    if (round % 2 == 0) {
      for (std::size_t i = 1; i + 4 <= 1 + 48 * 12 && i + 4 <= bytes.size(); i += 4) {
        float f = std::uniform_real_distribution<float>(-5.0f, 5.0f)(engine);
        std::memcpy(&bytes[i], &f, 4);
      }
    }
    driver::run(bytes.data(), bytes.size());
  }
  SUCCEED();
}

}  // namespace
}  // namespace ostrel_physics

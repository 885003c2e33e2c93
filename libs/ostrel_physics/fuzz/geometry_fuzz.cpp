// libFuzzer entry: hull builds from raw floats, then collide, time of impact
// and ray casts on bounded shapes; see the driver for what is checked.

#include <cstddef>
#include <cstdint>

#include "../tests/geometry_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  ostrel_physics::driver::run(data, size);
  return 0;
}

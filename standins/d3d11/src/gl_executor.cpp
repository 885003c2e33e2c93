#include "executor.hpp"

namespace d3d11_standin {

std::unique_ptr<Executor> make_gl_executor(std::string* message) {
  *message = "the OpenGL executor is not built yet";
  return nullptr;
}

}  // namespace d3d11_standin

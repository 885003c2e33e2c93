// Runs the window and its loop with a handler that only counts, until the
// window is closed (or the process gets SIGINT or SIGTERM, which close it the
// same way). Logs each stage of start-up and shutdown.

#include <chrono>
#include <memory>
#include <thread>

#include "ostrel_log/log.hpp"
#include "ostrel_platform/win32.hpp"

namespace {

using namespace ostrel_platform;
constexpr const char* target = "platform_demo";

class Demo final : public win32::WindowHandler {
 public:
  ~Demo() override { ostrel_log::log::info(target, "handler released after {} frames", frames_); }

  void event(win32::Window&, const win32::WindowEvent& event) override {
    if (std::holds_alternative<win32::events::Close>(event)) {
      ostrel_log::log::info(target, "close requested after {} frames", frames_);
    }
  }

  bool frame(win32::Window& window) override {
    if (frames_++ == 0) {
      window.set_title("Ostrel platform demo: running");
      ostrel_log::log::info(target, "running at dpi scale {}", window.dpi_scale());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return true;
  }

 private:
  std::uint64_t frames_ = 0;
};

}  // namespace

int main() {
  ostrel_log::log::info(target, "starting");
  win32::run(win32::WindowConfig{"Ostrel platform demo", 640, 360},
             [](win32::Window&) -> ostrel_log::Result<std::unique_ptr<win32::WindowHandler>> {
               return std::make_unique<Demo>();
             });
  ostrel_log::log::info(target, "run returned");
  return 0;
}

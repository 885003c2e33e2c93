// kernel32: the module handle and sleeping.

#include <chrono>
#include <thread>

#include "state.hpp"

using namespace win32_standin;

// A null name asks for the program itself; a named module gives null.
HMODULE WINAPI GetModuleHandleW(LPCWSTR lpModuleName) {
  // Only the program itself is a module here.
  if (lpModuleName != nullptr) return nullptr;
  return reinterpret_cast<HMODULE>(std::uintptr_t{0x400000});
}

void WINAPI Sleep(DWORD dwMilliseconds) {
  State& s = state();
  bool real = true;
  std::function<void(DWORD)> hook;
  {
    std::lock_guard lock(s.mutex);
    s.sleeps.push_back(dwMilliseconds);
    // The push that makes 100001 entries drops the oldest 50000, so the costly front erase stays
    // rare.
    if (s.sleeps.size() > 100000) s.sleeps.erase(s.sleeps.begin(), s.sleeps.begin() + 50000);
    real = s.real_sleep;
    hook = s.sleep_hook;
  }
  if (hook) hook(dwMilliseconds);
  if (real) std::this_thread::sleep_for(std::chrono::milliseconds(dwMilliseconds));
}

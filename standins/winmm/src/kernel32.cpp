// kernel32: auto-reset and manual-reset events, handles, thread names.

#include <pthread.h>

#include <chrono>
#include <string>

#include "state.hpp"

using namespace winmm_standin;

namespace {

// Returns a shared reference, so an event that CloseHandle erases stays alive for a caller still
// using it; an unknown handle gives null. The state's mutex is released on return, so callers lock
// the event's own mutex without holding both.
std::shared_ptr<Event> find_event(HANDLE handle) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  auto it = s.events.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == s.events.end() ? nullptr : it->second;
}

}  // namespace

namespace winmm_standin {

// Takes the event's mutex while the state's is held, so code holding an event's mutex must not
// lock the state. An unknown or closed handle is ignored, which lets a device go on completing
// buffers after its event is closed.
void signal(State& s, HANDLE event) {
  auto it = s.events.find(reinterpret_cast<std::uintptr_t>(event));
  if (it == s.events.end()) return;
  Event* e = it->second.get();
  {
    std::lock_guard lock(e->mutex);
    e->signalled = true;
  }
  // Every waiter is woken even for an auto-reset event: the first to get the mutex clears the
  // flag, and the others find it false and sleep on.
  e->cv.notify_all();
}

}  // namespace winmm_standin

HANDLE WINAPI CreateEventW(LPSECURITY_ATTRIBUTES, BOOL bManualReset, BOOL bInitialState, LPCWSTR) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "CreateEventW");
  if (s.faults.event_creation_fails) return nullptr;
  auto event = std::make_shared<Event>();
  event->manual_reset = bManualReset != FALSE;
  event->signalled = bInitialState != FALSE;
  // Events and wave devices draw from one counter, so no two handles share a value.
  std::uintptr_t id = s.next_handle++;
  s.events.emplace(id, std::move(event));
  return reinterpret_cast<HANDLE>(id);
}

BOOL WINAPI SetEvent(HANDLE hEvent) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  if (s.events.count(reinterpret_cast<std::uintptr_t>(hEvent)) == 0) return FALSE;
  signal(s, hEvent);
  return TRUE;
}

BOOL WINAPI ResetEvent(HANDLE hEvent) {
  std::shared_ptr<Event> e = find_event(hEvent);
  if (!e) return FALSE;
  std::lock_guard lock(e->mutex);
  e->signalled = false;
  return TRUE;
}

DWORD WINAPI WaitForSingleObject(HANDLE hHandle, DWORD dwMilliseconds) {
  std::shared_ptr<Event> e = find_event(hHandle);
  if (!e) return WAIT_FAILED;
  bool woken = false;
  {
    std::unique_lock lock(e->mutex);
    auto ready = [&] { return e->signalled; };
    if (dwMilliseconds == INFINITE) {
      e->cv.wait(lock, ready);
      woken = true;
    } else {
      woken = e->cv.wait_for(lock, std::chrono::milliseconds(dwMilliseconds), ready);
    }
    // Cleared under the event's mutex, so one signal releases one waiter. Signals that arrive
    // before anyone waits merge into a single wake-up.
    if (woken && !e->manual_reset) e->signalled = false;
  }
  // The event's mutex is already released here; holding it while locking the state would reverse
  // the order signal() uses and could deadlock.
  State& s = state();
  std::lock_guard lock(s.mutex);
  ++s.counters.waits;
  ++(woken ? s.counters.signalled : s.counters.timeouts);
  return woken ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
}

BOOL WINAPI CloseHandle(HANDLE hObject) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "CloseHandle");
  // A thread still waiting keeps its share of the event.
  return s.events.erase(reinterpret_cast<std::uintptr_t>(hObject)) == 1 ? TRUE : FALSE;
}

HANDLE WINAPI GetCurrentThread() {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-2));
}

LONG WINAPI SetThreadDescription(HANDLE hThread, PCWSTR lpThreadDescription) {
  constexpr LONG kInvalidArg = static_cast<LONG>(0x80070057);
  if (hThread != GetCurrentThread() || lpThreadDescription == nullptr) return kInvalidArg;
  // Linux keeps 15 bytes of a thread's name; ASCII is all the engine names.
  std::string name;
  for (PCWSTR c = lpThreadDescription; *c != 0 && name.size() < 15; ++c) {
    name.push_back(*c < 0x80 ? static_cast<char>(*c) : '?');
  }
  return pthread_setname_np(pthread_self(), name.c_str()) == 0 ? 0 : kInvalidArg;
}

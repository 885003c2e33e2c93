#pragma once
// The stand-in's process state. One mutex guards it; a device's own thread
// takes it to complete buffers, and never holds it while it talks to ALSA.

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "winmm_standin/mmsystem.hpp"
#include "winmm_standin/test.hpp"

namespace winmm_standin {

struct Event {
  std::mutex mutex;
  std::condition_variable cv;
  bool signalled = false;
  bool manual_reset = false;
};

// Header flags are shared with the thread that owns the header, which reads
// them without the stand-in's lock, as a Windows program does.
inline DWORD load_flags(WAVEHDR* header) {
  return std::atomic_ref<DWORD>(header->dwFlags).load(std::memory_order_acquire);
}
inline void store_flags(WAVEHDR* header, DWORD flags) {
  std::atomic_ref<DWORD>(header->dwFlags).store(flags, std::memory_order_release);
}

struct WaveOut;

// Plays the queued buffers of one open device on its own thread.
class Player {
 public:
  virtual ~Player() = default;
  // Stops the thread; the queue is already empty.
  virtual void stop() = 0;
  // Returns once the device no longer reads any queued buffer.
  virtual void drop(std::unique_lock<std::mutex>& lock) = 0;
  // A buffer was queued; called with the mutex held.
  virtual void written() = 0;
};

struct WaveOut {
  std::uintptr_t id = 0;
  WAVEFORMATEX format{};
  HANDLE event = nullptr;  // CALLBACK_EVENT only
  std::deque<WAVEHDR*> queue;
  std::uint64_t generation = 0;  // raised by every reset
  std::unique_ptr<Player> player;
  test::DeviceKind kind = test::DeviceKind::Null;
};

struct State {
  std::mutex mutex;
  std::condition_variable changed;  // a write or a completion
  std::map<std::uintptr_t, std::shared_ptr<Event>> events;
  std::map<std::uintptr_t, std::unique_ptr<WaveOut>> devices;
  std::uintptr_t next_handle = 0x7000;

  test::DeviceKind kind = test::DeviceKind::System;
  std::string alsa_name = "default";
  test::Faults faults;
  std::uint64_t writes_since_open = 0;
  test::Counters counters;
  std::deque<const char*> calls;  // the newest kKeptCalls
  std::string opened;
  std::vector<std::int16_t> captured;
};

State& state();

// A program plays for hours at about 94 writes a second: the record of calls
// keeps only the newest.
inline constexpr std::size_t kKeptCalls = 4096;
// Records a call by name; only while the mutex is held.
inline void record(State& s, const char* name) {
  if (s.calls.size() == kKeptCalls) s.calls.pop_front();
  s.calls.push_back(name);
}

// Marks the oldest queued buffer done, signals WOM_DONE and wakes waiters;
// only while the mutex is held.
void complete_front(State& s, WaveOut& device);
// Sets the event; only while the mutex is held.
void signal(State& s, HANDLE event);

// A device's thread is started by whichever thread opens it and would
// otherwise carry that thread's name; it is renamed before the open returns.
inline void name_device_thread(std::thread& thread) {
  pthread_setname_np(thread.native_handle(), "winmm device");
}

std::unique_ptr<Player> start_null_player(WaveOut& device);
// Null with the reason in `error` when the ALSA device does not open.
std::unique_ptr<Player> start_alsa_player(WaveOut& device, const std::string& name, std::string& error);

}  // namespace winmm_standin

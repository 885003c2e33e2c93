#pragma once
// The stand-in's own interface for tests: which device the next waveOutOpen
// of WAVE_MAPPER opens, injected faults, a manually clocked device that
// captures what it plays, and read-back of the calls made.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "winmm_standin/mmsystem.hpp"

namespace winmm_standin::test {

enum class DeviceKind : std::uint8_t {
  System,  // ALSA "default", else the silent real-time device (one line on standard error)
  Alsa,    // the named ALSA device, failing with MMSYSERR_NODRIVER when it does not open
  Null,    // the silent real-time device
  Manual,  // completes buffers only when complete() says so
};

// The device of the next open; the ALSA name counts for DeviceKind::Alsa
// only, e.g. "null" or "file:'/tmp/out.raw',raw".
void use_device(DeviceKind kind, std::string alsa_name = "default");

struct Faults {
  MMRESULT open_error = MMSYSERR_NOERROR;  // waveOutOpen answers this code
  bool event_creation_fails = false;       // CreateEventW answers null
  // After this many successful writes waveOutWrite answers write_error
  // (negative: never).
  std::int64_t writes_before_failure = -1;
  MMRESULT write_error = MMSYSERR_NODRIVER;
};
void set_faults(const Faults& faults);

// The system device, no faults, and empty records and counters.
void reset();

struct Counters {
  std::uint64_t opens = 0;
  std::uint64_t writes = 0;     // accepted by waveOutWrite
  std::uint64_t completed = 0;  // buffers the device finished
  std::uint64_t waits = 0;      // WaitForSingleObject calls that returned
  std::uint64_t signalled = 0;  // of those, woken by the event
  std::uint64_t timeouts = 0;   // of those, timed out
};
Counters counters();

// The wave-out and event calls made, by name, in order
// ("CreateEventW", "waveOutOpen", "waveOutPrepareHeader", "waveOutWrite",
// "waveOutReset", "waveOutUnprepareHeader", "waveOutClose", "CloseHandle");
// waits are counted, not listed. Only the newest 4096 are kept.
std::vector<std::string> calls();

// The device the last successful open chose: "alsa:<name>", "null" or
// "manual".
std::string opened_device();

// Manual device: buffers written and not yet complete.
std::size_t queued();
// Completes the n oldest queued buffers in order, keeping their samples;
// false (and nothing done) when fewer are queued.
bool complete(std::size_t n = 1);
// Waits until the writes accepted so far reach `writes`; false on time-out.
bool wait_for_writes(std::uint64_t writes, std::chrono::milliseconds timeout);
// The 16-bit samples of the buffers completed on the manual device.
std::vector<std::int16_t> captured();

}  // namespace winmm_standin::test

// winmm: the wave-out calls and their rules, the silent real-time device and
// the test interface.

#include <cstdio>
#include <cstring>

#include "state.hpp"

using namespace winmm_standin;

namespace winmm_standin {

State& state() {
  static State s;
  return s;
}

// The queue must not be empty. The flags are stored before the event is signalled, so a thread
// woken by it finds the header already done.
void complete_front(State& s, WaveOut& device) {
  WAVEHDR* header = device.queue.front();
  device.queue.pop_front();
  // A single store changes both bits, so a reader without the lock never sees a header that is
  // neither queued nor done: prepared and queued, 0x12, becomes prepared and done, 0x03.
  store_flags(header, (load_flags(header) & ~DWORD{WHDR_INQUEUE}) | WHDR_DONE);
  ++s.counters.completed;
  if (device.event != nullptr) signal(s, device.event);
  s.changed.notify_all();
}

namespace {

WaveOut* find_device(State& s, HWAVEOUT handle) {
  auto it = s.devices.find(reinterpret_cast<std::uintptr_t>(handle));
  return it == s.devices.end() ? nullptr : it->second.get();
}

bool format_supported(const WAVEFORMATEX& f) {
  if (f.wFormatTag != WAVE_FORMAT_PCM) return false;
  if (f.nChannels < 1 || f.nChannels > 2) return false;
  if (f.wBitsPerSample != 8 && f.wBitsPerSample != 16) return false;
  if (f.nSamplesPerSec < 1000 || f.nSamplesPerSec > 384000) return false;
  // For 16-bit stereo this is 2 * 16 / 8 = 4 bytes a frame, which at 48000 Hz requires 192000
  // bytes a second below. The accepted ranges keep both figures above zero, and the players divide
  // by them.
  if (f.nBlockAlign != f.nChannels * f.wBitsPerSample / 8) return false;
  return f.nAvgBytesPerSec == f.nSamplesPerSec * f.nBlockAlign;
}

// Plays each buffer for its true duration on the steady clock and throws the
// samples away, so a program without a sound card keeps its real cadence.
class NullPlayer final : public Player {
 public:
  explicit NullPlayer(WaveOut& device) : device_(device), thread_([this] { run(); }) {
    name_device_thread(thread_);
  }
  ~NullPlayer() override { stop(); }

  // Call without the state's mutex: it is locked here, and the thread needs it to leave run(). A
  // second call, as from the destructor after waveOutClose, finds nothing to join.
  void stop() override {
    {
      std::lock_guard lock(state().mutex);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void drop(std::unique_lock<std::mutex>&) override {
    // Nothing reads the samples; the next buffer starts its time afresh.
    starved_ = true;
    // The caller has already raised the device's generation, which is what ends the timed wait in
    // run(). The lock stays held, so the thread goes on only after the queue is emptied.
    wake_.notify_all();
  }

  void written() override { wake_.notify_all(); }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    while (!stopping_) {
      if (device_.queue.empty()) {
        starved_ = true;
        // No predicate is needed, since any wake-up goes back to check stopping_ and the queue
        // again.
        wake_.wait(lock);
        continue;
      }
      WAVEHDR* front = device_.queue.front();
      // A program may queue the same header again after a reset, so the pointer alone could not
      // show that this wait is out of date.
      std::uint64_t generation = device_.generation;
      // A device plays on whether or not this thread wakes in time: only
      // a device that ran dry starts its clock afresh.
      auto now = Clock::now();
      // clock_ is where the previous buffer ended. With 10 ms buffers, a thread that wakes 3 ms
      // late still ends the next one at 20 ms, not 23.
      if (starved_ && clock_ < now) clock_ = now;
      starved_ = false;
      double seconds =
          static_cast<double>(front->dwBufferLength) / static_cast<double>(device_.format.nAvgBytesPerSec);
      auto end = clock_ + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
      wake_.wait_until(lock, end, [&] { return stopping_ || device_.generation != generation; });
      // After a reset the header may be back with its owner, so it is neither read nor completed
      // here.
      if (stopping_ || device_.generation != generation) continue;
      // Advances to the planned end rather than the time of waking, so lateness does not add up.
      clock_ = end;
      complete_front(s, device_);
    }
  }

  WaveOut& device_;
  bool stopping_ = false;
  bool starved_ = true;
  Clock::time_point clock_{};
  std::condition_variable wake_;
  // Declared last because members are initialised in this order: the thread starts in the
  // constructor and uses all the others.
  std::thread thread_;
};

// With several manual devices open, the one with the highest handle is chosen, as the map is
// walked in ascending order. Null when there is none.
WaveOut* manual_device(State& s) {
  WaveOut* found = nullptr;
  for (auto& [id, device] : s.devices) {
    if (device->kind == test::DeviceKind::Manual) found = device.get();
  }
  return found;
}

}  // namespace

std::unique_ptr<Player> start_null_player(WaveOut& device) {
  return std::make_unique<NullPlayer>(device);
}

}  // namespace winmm_standin

MMRESULT WINAPI waveOutOpen(LPHWAVEOUT phwo, UINT uDeviceID, LPCWAVEFORMATEX pwfx, DWORD_PTR dwCallback,
                            DWORD_PTR, DWORD fdwOpen) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  record(s, "waveOutOpen");
  if (pwfx == nullptr) return MMSYSERR_INVALPARAM;
  if (uDeviceID != WAVE_MAPPER && uDeviceID != 0) return MMSYSERR_BADDEVICEID;
  DWORD callback = fdwOpen & CALLBACK_TYPEMASK;
  if (callback != CALLBACK_NULL && callback != CALLBACK_EVENT) return MMSYSERR_NOTSUPPORTED;
  if (callback == CALLBACK_EVENT && s.events.count(dwCallback) == 0) return MMSYSERR_INVALPARAM;
  if (s.faults.open_error != MMSYSERR_NOERROR) return s.faults.open_error;
  if (!format_supported(*pwfx)) return WAVERR_BADFORMAT;
  // A query stops before phwo is looked at, so phwo may be null; no handle is used up and no event
  // is signalled.
  if (fdwOpen & WAVE_FORMAT_QUERY) return MMSYSERR_NOERROR;
  if (phwo == nullptr) return MMSYSERR_INVALPARAM;

  auto device = std::make_unique<WaveOut>();
  device->id = s.next_handle++;
  device->format = *pwfx;
  device->event = callback == CALLBACK_EVENT ? reinterpret_cast<HANDLE>(dwCallback) : nullptr;
  // Copied while the lock is held, because a test may change the choice while the device is being
  // opened.
  test::DeviceKind kind = s.kind;
  std::string alsa_name = s.alsa_name;
  if (kind == test::DeviceKind::System) alsa_name = "default";
  // ALSA may take a while to open; the lock is not held meanwhile.
  lock.unlock();
  std::string error;
  std::unique_ptr<Player> player;
  std::string opened;
  if (kind == test::DeviceKind::System || kind == test::DeviceKind::Alsa) {
    player = start_alsa_player(*device, alsa_name, error);
    if (player) {
      opened = "alsa:" + alsa_name;
    } else if (kind == test::DeviceKind::Alsa) {
      return MMSYSERR_NODRIVER;
    } else {
      std::fprintf(stderr, "winmm: no ALSA sound device (%s); sound plays to a silent 48 kHz clock\n",
                   error.c_str());
    }
  }
  // The device is not in the map yet, so no other call could reach it while the lock was free. A
  // silent player's thread started below blocks on this lock until the open is finished.
  lock.lock();
  // A manual device gets no player, which is why write, reset and close check for one.
  if (kind == test::DeviceKind::Manual) {
    device->kind = kind;
    opened = "manual";
  } else if (!player) {
    device->kind = test::DeviceKind::Null;
    player = start_null_player(*device);
    opened = "null";
  } else {
    device->kind = test::DeviceKind::Alsa;
  }
  device->player = std::move(player);
  s.opened = opened;
  s.writes_since_open = 0;
  ++s.counters.opens;
  *phwo = reinterpret_cast<HWAVEOUT>(device->id);
  // Kept aside because the device is moved into the map before the signal.
  HANDLE event = device->event;
  s.devices.emplace(device->id, std::move(device));
  if (event != nullptr) signal(s, event);  // WOM_OPEN
  return MMSYSERR_NOERROR;
}

namespace {

// What every header call checks first: the device, then a whole header.
MMRESULT check_header_call(State& s, HWAVEOUT hwo, const WAVEHDR* pwh, UINT cbwh) {
  if (find_device(s, hwo) == nullptr) return MMSYSERR_INVALHANDLE;
  if (pwh == nullptr || cbwh < sizeof(WAVEHDR)) return MMSYSERR_INVALPARAM;
  return MMSYSERR_NOERROR;
}

}  // namespace

MMRESULT WINAPI waveOutPrepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "waveOutPrepareHeader");
  if (MMRESULT r = check_header_call(s, hwo, pwh, cbwh); r != MMSYSERR_NOERROR) return r;
  if (pwh->lpData == nullptr) return MMSYSERR_INVALPARAM;
  store_flags(pwh, load_flags(pwh) | WHDR_PREPARED);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutUnprepareHeader(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "waveOutUnprepareHeader");
  if (MMRESULT r = check_header_call(s, hwo, pwh, cbwh); r != MMSYSERR_NOERROR) return r;
  DWORD flags = load_flags(pwh);
  // The device may still be reading the samples. A header that is not queued can be unprepared
  // repeatedly with the same success.
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  store_flags(pwh, flags & ~DWORD{WHDR_PREPARED});
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutWrite(HWAVEOUT hwo, LPWAVEHDR pwh, UINT cbwh) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  record(s, "waveOutWrite");
  if (MMRESULT r = check_header_call(s, hwo, pwh, cbwh); r != MMSYSERR_NOERROR) return r;
  WaveOut* device = find_device(s, hwo);
  DWORD flags = load_flags(pwh);
  if (!(flags & WHDR_PREPARED)) return WAVERR_UNPREPARED;
  if (flags & WHDR_INQUEUE) return WAVERR_STILLPLAYING;
  // With a limit of 3, writes one to three succeed and the fourth fails. Failed writes are not
  // counted, so later ones fail too until another open restarts the count.
  if (s.faults.writes_before_failure >= 0 &&
      s.writes_since_open >= static_cast<std::uint64_t>(s.faults.writes_before_failure)) {
    return s.faults.write_error;
  }
  ++s.writes_since_open;
  // The done flag from an earlier round is cleared before the header is queued, so a program
  // polling it cannot take the old completion for the new one.
  store_flags(pwh, (flags & ~DWORD{WHDR_DONE}) | WHDR_INQUEUE);
  // Only the pointer is queued: the header and its samples must stay valid and unchanged until the
  // buffer is marked done.
  device->queue.push_back(pwh);
  ++s.counters.writes;
  if (device->player) device->player->written();
  s.changed.notify_all();
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutReset(HWAVEOUT hwo) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  record(s, "waveOutReset");
  WaveOut* device = find_device(s, hwo);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  // Raised before drop(), which may release the lock while it waits; a device thread that runs
  // meanwhile sees the change and does not complete its buffer.
  ++device->generation;
  if (device->player) device->player->drop(lock);
  // Every pending buffer comes back marked done, in order.
  while (!device->queue.empty()) complete_front(s, *device);
  return MMSYSERR_NOERROR;
}

MMRESULT WINAPI waveOutClose(HWAVEOUT hwo) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  record(s, "waveOutClose");
  WaveOut* device = find_device(s, hwo);
  if (device == nullptr) return MMSYSERR_INVALHANDLE;
  // A program must let its buffers finish or call waveOutReset first; a refused close leaves the
  // device open.
  if (!device->queue.empty()) return WAVERR_STILLPLAYING;
  // Taken out of the map under the lock, so later calls with this handle get MMSYSERR_INVALHANDLE.
  // The lock is then released because the device's thread needs it to finish before it can be
  // joined.
  std::unique_ptr<WaveOut> owned = std::move(s.devices[device->id]);
  s.devices.erase(owned->id);
  lock.unlock();
  if (owned->player) owned->player->stop();
  // The player holds a reference to the device, so it is destroyed first.
  owned->player.reset();
  lock.lock();
  if (owned->event != nullptr) signal(s, owned->event);  // WOM_CLOSE
  return MMSYSERR_NOERROR;
}

namespace winmm_standin::test {

void use_device(DeviceKind kind, std::string alsa_name) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.kind = kind;
  s.alsa_name = std::move(alsa_name);
}

void set_faults(const Faults& faults) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.faults = faults;
}

// Open devices, events and the handle counter are left as they are.
void reset() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  s.kind = DeviceKind::System;
  s.alsa_name = "default";
  s.faults = Faults{};
  s.counters = Counters{};
  s.calls.clear();
  s.opened.clear();
  s.captured.clear();
}

Counters counters() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.counters;
}

std::vector<std::string> calls() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return {s.calls.begin(), s.calls.end()};
}

std::string opened_device() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.opened;
}

std::size_t queued() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WaveOut* device = manual_device(s);
  return device == nullptr ? 0 : device->queue.size();
}

bool complete(std::size_t n) {
  State& s = state();
  std::lock_guard lock(s.mutex);
  WaveOut* device = manual_device(s);
  // All or nothing: asking for three with two queued completes none. Asking for zero succeeds
  // whenever a manual device is open.
  if (device == nullptr || device->queue.size() < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    WAVEHDR* header = device->queue.front();
    // 8-bit buffers are completed too but add nothing to the captured samples.
    if (device->format.wBitsPerSample == 16) {
      std::size_t count = header->dwBufferLength / 2;
      std::size_t at = s.captured.size();
      s.captured.resize(at + count);
      // Copied before completion, since the owner may refill the buffer as soon as it is marked
      // done.
      std::memcpy(s.captured.data() + at, header->lpData, count * 2);
    }
    complete_front(s, *device);
  }
  return true;
}

bool wait_for_writes(std::uint64_t writes, std::chrono::milliseconds timeout) {
  State& s = state();
  std::unique_lock lock(s.mutex);
  // Counts writes on every device since the last reset(), not since the last open. A total already
  // reached returns true at once.
  return s.changed.wait_for(lock, timeout, [&] { return s.counters.writes >= writes; });
}

std::vector<std::int16_t> captured() {
  State& s = state();
  std::lock_guard lock(s.mutex);
  return s.captured;
}

}  // namespace winmm_standin::test

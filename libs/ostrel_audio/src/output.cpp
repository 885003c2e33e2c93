// The output thread: six device buffers of 512 stereo frames, refilled from
// the mixer as the device hands them back.

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <system_error>
#include <vector>

#include "ostrel_audio/audio.hpp"
#include "ostrel_log/log.hpp"
#include "saturate.hpp"
#include "windows_api.hpp"

namespace ostrel_audio {
namespace {

// A buffer lasts 512 / 48000 s, about 10.7 ms, so six hold about 64 ms of sound.
constexpr std::size_t kBuffers = 6;
constexpr std::size_t kFrames = 512;
constexpr std::size_t kSamples = 2 * kFrames;

// Done flags are written by the device while this thread reads them.
DWORD flags_of(WAVEHDR& h) {
  return std::atomic_ref<DWORD>(h.dwFlags).load(std::memory_order_acquire);
}
void set_flags(WAVEHDR& h, DWORD f) {
  std::atomic_ref<DWORD>(h.dwFlags).store(f, std::memory_order_release);
}

}  // namespace

// The first of opened(), failed() and ended() decides the state; later calls find it no longer
// Waiting and change nothing. run() relies on this, as its guard calls ended() after either of the
// others.
void OpenChannel::opened() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Waiting) state_ = State::Opened;
  }
  cv_.notify_all();
}

void OpenChannel::failed(std::string message) {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Waiting) {
      state_ = State::Failed;
      message_ = std::move(message);
    }
  }
  cv_.notify_all();
}

void OpenChannel::ended() {
  {
    std::lock_guard lock(mutex_);
    if (state_ == State::Waiting) state_ = State::Ended;
  }
  cv_.notify_all();
}

// Blocks until run() has reported. nullopt means the device opened; otherwise the string holds the
// reason, or is empty if the thread ended without giving one.
std::optional<std::string> OpenChannel::wait() {
  std::unique_lock lock(mutex_);
  cv_.wait(lock, [&] { return state_ != State::Waiting; });
  if (state_ == State::Opened) return std::nullopt;
  return state_ == State::Failed ? message_ : std::string();
}

std::optional<AudioOutput> AudioOutput::open(SharedMixer mixer) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto channel = std::make_shared<OpenChannel>();
  std::thread thread;
  try {
    // The thread gets its own shares of the mixer, the flag and the channel, so none of them
    // depends on the locals of this call.
    thread = std::thread(&AudioOutput::run, std::move(mixer), stop, channel);
  } catch (const std::system_error&) {
    ostrel_log::log::warn("ostrel_audio::win", "no sound: could not start the audio thread");
    return std::nullopt;
  }
  std::optional<std::string> outcome = channel->wait();
  if (!outcome) return AudioOutput(std::move(stop), std::move(thread));
  if (!outcome->empty()) ostrel_log::log::warn("ostrel_audio::win", "no sound: {}", *outcome);
  // run() returns right after reporting a failure, so this is short; destroying a joinable
  // std::thread would terminate the program.
  thread.join();
  return std::nullopt;
}

AudioOutput& AudioOutput::operator=(AudioOutput&& other) noexcept {
  if (this != &other) {
    // Assigning over a joinable std::thread would terminate the program, so the running output is
    // ended first.
    close();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void AudioOutput::close() {
  // The flag goes before the join, or the join would wait on a loop with no reason to end. The
  // loop's wait of at most 20 ms bounds the delay. A moved-from output has neither flag nor
  // thread.
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

void AudioOutput::run(SharedMixer mixer, std::shared_ptr<std::atomic<bool>> stop,
                      std::shared_ptr<OpenChannel> channel) {
  struct EndGuard {
    OpenChannel& channel;
    ~EndGuard() { channel.ended(); }
  } end_guard{*channel};
  // UTF-16 as the API's wide type: wchar_t on Windows, char16_t with the stand-in.
  static constexpr char16_t kName[] = u"ostrel audio";
  SetThreadDescription(GetCurrentThread(), reinterpret_cast<PCWSTR>(kName));

  // Auto-reset: one wait takes the signal. Several buffers may finish under one signal, so each
  // pass looks at all six headers.
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (event == nullptr) {
    channel->failed("could not make an event");
    return;
  }
  WAVEFORMATEX format{};
  format.wFormatTag = WAVE_FORMAT_PCM;
  format.nChannels = 2;
  format.nSamplesPerSec = 48000;
  format.nAvgBytesPerSec = 48000 * 4;
  format.nBlockAlign = 4;
  format.wBitsPerSample = 16;
  format.cbSize = 0;
  HWAVEOUT device = nullptr;
  MMRESULT opened =
      waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(event), 0, CALLBACK_EVENT);
  if (opened != MMSYSERR_NOERROR) {
    CloseHandle(event);
    channel->failed(ostrel_log::format("no sound device (waveOutOpen error {})", opened));
    return;
  }
  channel->opened();

  auto buffers = std::make_unique<std::array<std::array<std::int16_t, kSamples>, kBuffers>>();
  std::array<WAVEHDR, kBuffers> headers{};
  for (std::size_t i = 0; i < kBuffers; ++i) {
    (*buffers)[i].fill(0);
    headers[i].lpData = reinterpret_cast<LPSTR>((*buffers)[i].data());
    headers[i].dwBufferLength = static_cast<DWORD>(kSamples * sizeof(std::int16_t));
    waveOutPrepareHeader(device, &headers[i], sizeof(WAVEHDR));
    // Marked done so that the first pass fills all six.
    set_flags(headers[i], flags_of(headers[i]) | WHDR_DONE);
  }
  std::vector<float> mixed(kSamples);
  bool lost = false;

  while (!stop->load()) {
    for (std::size_t i = 0; i < kBuffers; ++i) {
      WAVEHDR& header = headers[i];
      if (!(flags_of(header) & WHDR_DONE)) continue;
      {
        // Held for the mix alone, so that conversion and writing do not keep other threads from
        // the mixer.
        auto lock = mixer->lock();
        // With the failed mark set the mixer's contents are left alone, and silence keeps the
        // device fed.
        if (lock.failed()) {
          std::fill(mixed.begin(), mixed.end(), 0.0f);
        } else {
          lock->mix(mixed);
        }
      }
      std::array<std::int16_t, kSamples>& out = (*buffers)[i];
      for (std::size_t k = 0; k < kSamples; ++k) {
        out[k] = saturate<std::int16_t>(static_cast<double>(std::clamp(mixed[k], -1.0f, 1.0f) * 32767.0f));
      }
      // Cleared before the write, because the device may set it again once it has the buffer and a
      // later clear would wipe that out.
      set_flags(header, flags_of(header) & ~DWORD{WHDR_DONE});
      MMRESULT written = waveOutWrite(device, &header, sizeof(WAVEHDR));
      // The buffer stays out of the rotation; once all six are out the
      // thread only waits, at 20 ms a pass, until it is stopped.
      if (written != MMSYSERR_NOERROR && !lost) {
        lost = true;
        ostrel_log::log::warn("ostrel_audio::win",
                              "no sound: the device stopped taking sound (waveOutWrite error {})", written);
      }
    }
    WaitForSingleObject(event, 20);
  }

  // Hands back the buffers still queued; headers in the queue can be neither unprepared nor closed
  // over.
  waveOutReset(device);
  for (WAVEHDR& header : headers) waveOutUnprepareHeader(device, &header, sizeof(WAVEHDR));
  waveOutClose(device);
  CloseHandle(event);
}

}  // namespace ostrel_audio

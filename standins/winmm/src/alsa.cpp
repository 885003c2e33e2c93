// The ALSA device behind WAVE_MAPPER: a thread that writes each queued
// buffer to the PCM with blocking writes, so buffers complete as they play.
// Some PCMs (ALSA's null device, its file plugin) take every write at once
// and report nothing queued; those are played by the steady clock at the
// format's rate instead, as the silent device is.

#include <alsa/asoundlib.h>

#include <algorithm>
#include <chrono>

#include "state.hpp"

namespace winmm_standin {
namespace {

// ALSA prints its own complaints to standard error; the caller reports.
void quiet(const char*, int, const char*, int, const char*, ...) {}

class AlsaPlayer final : public Player {
 public:
  AlsaPlayer(WaveOut& device, snd_pcm_t* pcm) : device_(device), pcm_(pcm), thread_([this] { run(); }) {
    name_device_thread(thread_);
  }
  ~AlsaPlayer() override {
    stop();
    snd_pcm_close(pcm_);
  }

  void stop() override {
    {
      std::lock_guard lock(state().mutex);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  void drop(std::unique_lock<std::mutex>& lock) override {
    drop_requested_ = true;
    wake_.notify_all();
    // The writer checks between pieces of at most 256 frames.
    wake_.wait(lock, [&] { return !drop_requested_ || stopping_; });
  }

  void written() override { wake_.notify_all(); }

 private:
  using Clock = std::chrono::steady_clock;

  void run() {
    State& s = state();
    std::unique_lock lock(s.mutex);
    const std::size_t frame_bytes = device_.format.nBlockAlign;
    const double rate = static_cast<double>(device_.format.nSamplesPerSec);
    while (!stopping_) {
      if (drop_requested_) {
        lock.unlock();
        snd_pcm_drop(pcm_);
        snd_pcm_prepare(pcm_);
        lock.lock();
        // What was queued is thrown away, and with it its playing time.
        clock_ = std::min(clock_, Clock::now());
        drop_requested_ = false;
        wake_.notify_all();
        continue;
      }
      if (device_.queue.empty()) {
        starved_ = true;
        wake_.wait(lock);
        continue;
      }
      WAVEHDR* header = device_.queue.front();
      std::uint64_t generation = device_.generation;
      const char* data = header->lpData;
      std::size_t frames = header->dwBufferLength / frame_bytes;
      std::size_t done = 0;
      // Only a device that ran dry starts its clock afresh; one woken late
      // still owes the time it lost.
      if (auto now = Clock::now(); starved_ && clock_ < now) clock_ = now;
      starved_ = false;
      while (done < frames && !drop_requested_ && !stopping_) {
        snd_pcm_uframes_t piece = std::min<std::size_t>(frames - done, 256);
        lock.unlock();
        snd_pcm_sframes_t n = snd_pcm_writei(pcm_, data + done * frame_bytes, piece);
        if (n < 0) n = snd_pcm_recover(pcm_, static_cast<int>(n), 1);
        snd_pcm_sframes_t queued = 0;
        if (n >= 0 && snd_pcm_delay(pcm_, &queued) < 0) queued = 0;
        lock.lock();
        if (n >= 0) {
          // A clocked device has the frames just taken still to play; the
          // end of what it holds is the clock. One reporting none plays at
          // the format's rate from where the previous piece ended.
          if (queued > 0) {
            clock_ = Clock::now() + seconds(static_cast<double>(queued) / rate);
          } else {
            clock_ += seconds(static_cast<double>(n) / rate);
            wake_.wait_until(lock, clock_, [&] { return drop_requested_ || stopping_; });
          }
        }
        if (n < 0) {
          // A device that keeps failing has gone: its buffers complete at
          // their playing time, so the program carries on at its cadence.
          auto rest = std::chrono::microseconds((frames - done) * 1000000 / device_.format.nSamplesPerSec);
          wake_.wait_for(lock, rest, [&] { return drop_requested_ || stopping_; });
          done = frames;
        } else {
          done += static_cast<std::size_t>(n);
        }
      }
      if (!drop_requested_ && !stopping_ && device_.generation == generation && !device_.queue.empty() &&
          device_.queue.front() == header) {
        complete_front(s, device_);
      }
    }
  }

  static Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
  }

  WaveOut& device_;
  snd_pcm_t* pcm_;
  bool stopping_ = false;
  bool drop_requested_ = false;
  bool starved_ = true;
  Clock::time_point clock_{};
  std::condition_variable wake_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Player> start_alsa_player(WaveOut& device, const std::string& name, std::string& error) {
  snd_lib_error_set_handler(&quiet);
  snd_pcm_t* pcm = nullptr;
  int r = snd_pcm_open(&pcm, name.c_str(), SND_PCM_STREAM_PLAYBACK, 0);
  if (r < 0) {
    error = snd_strerror(r);
    return nullptr;
  }
  const WAVEFORMATEX& f = device.format;
  snd_pcm_format_t format = f.wBitsPerSample == 8 ? SND_PCM_FORMAT_U8 : SND_PCM_FORMAT_S16_LE;
  // 60 ms of device buffer: a little less than the six buffers a program
  // keeps queued, so completions still come one buffer at a time.
  r = snd_pcm_set_params(pcm, format, SND_PCM_ACCESS_RW_INTERLEAVED, f.nChannels, f.nSamplesPerSec, 1, 60000);
  if (r < 0) {
    error = snd_strerror(r);
    snd_pcm_close(pcm);
    return nullptr;
  }
  return std::make_unique<AlsaPlayer>(device, pcm);
}

}  // namespace winmm_standin

#pragma once
// The sound system of the running program: the table of sounds, the queue of
// play requests, the shared mixer and the output thread that feeds the
// default wave-out device. Without a device the run is silent (logged once).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel_audio/mixer.hpp"
#include "ostrel_audio/wav.hpp"
#include "ostrel_log/result.hpp"
#include "ostrel_math/math.hpp"
#include "ostrel_scene/assets.hpp"

namespace ostrel_audio {

struct SoundPending {
  std::string path;  // under the asset root
};
struct SoundLoaded {
  std::shared_ptr<const Sound> sound;
};
struct SoundFailed {};
using SoundSlot = std::variant<SoundPending, SoundLoaded, SoundFailed>;

// How a sound is to be played; the fields mean what the voice's do.
struct PlayParams {
  VoiceKind kind = VoiceKind::Plain;
  ostrel_math::Vec3 position{};
  float volume = 1.0f;
  float pitch = 1.0f;
  float pan = 0.0f;
  float ref_distance = 1.0f;
  float max_distance = 100.0f;
  float fade_in = 0.0f;  // seconds
  bool looping = false;
  std::uint8_t bus = 0;  // 0 to 3
};

struct PlayRequest {
  std::uint64_t id = 0;
  PlayParams params{};
  std::uint32_t sound = 0;  // index into the sound table
  float waited = 0.0f;      // seconds spent waiting for the sound
};

// Carries the outcome of opening the device, once, from the output thread
// to the thread waiting in AudioOutput::open.
class OpenChannel {
 public:
  void opened();
  void failed(std::string message);
  // The thread ends: a waiter with no outcome yet learns that there is none.
  void ended();
  // Blocks until an outcome: none for success, else the message ("" when
  // the thread ended without one).
  std::optional<std::string> wait();

 private:
  enum class State : std::uint8_t { Waiting, Opened, Failed, Ended };
  std::mutex mutex_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
  std::string message_;
};

// The output thread: it owns the device from its start to close().
class AudioOutput {
 public:
  // The thread's body: opens the device, reports on `channel`, then refills
  // the device's six buffers from the mixer until `stop` is set.
  static void run(SharedMixer mixer, std::shared_ptr<std::atomic<bool>> stop,
                  std::shared_ptr<OpenChannel> channel);

  // Starts the thread "ostrel audio" and waits for the device to open; none
  // (with a warning) when it does not.
  static std::optional<AudioOutput> open(SharedMixer mixer);

  AudioOutput(AudioOutput&&) noexcept = default;
  AudioOutput& operator=(AudioOutput&& other) noexcept;
  ~AudioOutput() { close(); }

  // Stops the thread and waits for it to release the device.
  void close();

 private:
  AudioOutput(std::shared_ptr<std::atomic<bool>> stop, std::thread thread)
      : stop_(std::move(stop)), thread_(std::move(thread)) {}
  std::shared_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

class Audio {
 public:
  // Makes the mixer and opens the default device, waiting for the outcome.
  // No failure reaches the caller: without a device the run is silent.
  static Audio create();

  Audio(Audio&&) noexcept = default;
  Audio& operator=(Audio&&) noexcept = default;

  std::vector<SoundSlot> slots;       // the index is the sound's id
  std::vector<PlayRequest> requests;  // oldest first
  std::unordered_map<std::string, std::uint32_t> slot_ids;
  std::optional<AudioOutput> output;
  // Set by code that places the listener itself; the frame then leaves it.
  bool manual_listener = false;

  const SharedMixer& mixer() const { return mixer_; }
  bool has_output() const { return output.has_value(); }

  // The sound's id; the first call for a path adds a pending slot that the
  // next updates load.
  std::uint32_t load(std::string_view path);
  // Queues the sound to start; the answer is the voice's id. A number that
  // is not finite, a bus above 3 or an unknown sound is refused.
  ostrel_log::Result<std::uint64_t> play(std::uint32_t sound, const PlayParams& params);
  // Ends the voice (or drops its queued request) now; false when none has
  // the id.
  bool stop(std::uint64_t id);
  // Fades the voice to silence over `seconds`, then ends it.
  bool fade_out(std::uint64_t id, float seconds);
  // Volumes of at least 0; a number that is not finite is ignored.
  void set_bus_volume(std::uint8_t bus, float volume);
  void set_master_volume(float volume);

  // Loads pending sounds and starts queued play requests; dt is the real
  // frame time, also while paused.
  void update(ostrel_scene::assets::Assets& assets, float dt);

  // Places the listener at `position` looking at `target`. A degenerate
  // camera (target at the position, or looking along `up`) keeps the previous
  // right vector and answers false; a position that is not finite is not
  // taken.
  static bool set_listener(const SharedMixer& mixer, ostrel_math::Vec3 position, ostrel_math::Vec3 target,
                           ostrel_math::Vec3 up);

 private:
  Audio() = default;
  SharedMixer mixer_;
  std::uint64_t next_id_ = 0;
};

}  // namespace ostrel_audio

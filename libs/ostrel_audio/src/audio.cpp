/*
 * Keeps a table of sounds and turns play requests into voices of the mixer that the output thread
 * shares. load() hands out a slot index, play() queues a request against it, and update() first
 * decodes the slots whose bytes have arrived and then moves requests with a loaded sound into the
 * mixer. Slots and requests are used here without a lock, while voices, volumes and the listener
 * are changed under the mixer's lock, because the output thread mixes from them.
 */
#include "ostrel_audio/audio.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel_log/log.hpp"

namespace ostrel_audio {
namespace {

bool finite(ostrel_math::Vec3 v) {
  return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z);
}

// The request's numbers, checked before anything is queued: one NaN in a
// voice would turn the whole mix into NaN and silence every other voice.
ostrel_log::Result<void> check(const PlayParams& p) {
  struct Field {
    const char* name;
    float value;
  };
  const Field fields[] = {{"volume", p.volume},
                          {"pitch", p.pitch},
                          {"pan", p.pan},
                          {"ref_distance", p.ref_distance},
                          {"max_distance", p.max_distance},
                          {"fade_in", p.fade_in}};
  for (const Field& f : fields) {
    if (!std::isfinite(f.value)) return ostrel_log::fail("{} is not a finite number", f.name);
  }
  if (!finite(p.position)) return ostrel_log::fail("position is not a finite point");
  if (p.bus > 3) return ostrel_log::fail("bus {} does not exist (0 to 3)", p.bus);
  return {};
}

// The caller holds the mixer's lock, as the gains come from its current volumes and listener.
// Storing them as the starting gains lets the first buffer begin at its level, since mix() ramps
// from the stored gains.
Voice make_voice(const PlayRequest& r, std::shared_ptr<const Sound> sound, const Mixer& mixer) {
  Voice v;
  v.sound = std::move(sound);
  v.id = r.id;
  v.kind = r.params.kind;
  v.position = r.params.position;
  v.volume = r.params.volume;
  v.pitch = r.params.pitch;
  v.pan = r.params.pan;
  v.ref_distance = r.params.ref_distance;
  v.max_distance = r.params.max_distance;
  v.fade_in = r.params.fade_in;
  v.looping = r.params.looping;
  v.bus = r.params.bus;
  // A fade_in of 0.5 starts silent and climbs at 2 per second. With 0 or less the fade already
  // stands at its target, so the speed of 0 does not matter.
  v.fade = v.fade_in > 0.0f ? 0.0f : 1.0f;
  v.fade_target = 1.0f;
  v.fade_speed = v.fade_in > 0.0f ? 1.0f / v.fade_in : 0.0f;
  StereoGains g = mixer.voice_gains(v);
  v.gain_left = g.left;
  v.gain_right = g.right;
  return v;
}

}  // namespace

Audio Audio::create() {
  Audio audio;
  // Made before the output, so that stop() and the volume setters have a mixer to lock even when
  // no device opens.
  audio.mixer_ = std::make_shared<Guarded<Mixer>>();
  audio.output = AudioOutput::open(audio.mixer_);
  return audio;
}

std::uint32_t Audio::load(std::string_view path) {
  auto it = slot_ids.find(std::string(path));
  if (it != slot_ids.end()) return it->second;
  auto id = static_cast<std::uint32_t>(slots.size());
  slots.emplace_back(SoundPending{std::string(path)});
  slot_ids.emplace(std::string(path), id);
  return id;
}

ostrel_log::Result<std::uint64_t> Audio::play(std::uint32_t sound, const PlayParams& params) {
  if (sound >= slots.size()) return ostrel_log::fail("play: sound {} was never loaded", sound);
  if (auto ok = check(params); !ok) return ostrel_log::fail("play: {}", ok.error());
  PlayRequest r;
  // Counted up after the checks, so a refused request uses no id.
  r.id = ++next_id_;
  r.params = params;
  r.sound = sound;
  r.waited = 0.0f;
  requests.push_back(r);
  return r.id;
}

bool Audio::stop(std::uint64_t id) {
  // The id may still be queued or already be a voice, so both are searched. A voice is just marked
  // here; the next mix() erases it.
  bool found = std::erase_if(requests, [&](const PlayRequest& r) { return r.id == id; }) > 0;
  auto lock = mixer_->lock();
  for (Voice& v : lock->voices) {
    if (v.id != id) continue;
    v.finished = true;
    found = true;
  }
  return found;
}

bool Audio::fade_out(std::uint64_t id, float seconds) {
  // Negated so that NaN lands here too, along with zero and negative times.
  if (!(seconds > 0.0f) || !std::isfinite(seconds)) return stop(id);
  bool found = false;
  auto lock = mixer_->lock();
  for (Voice& v : lock->voices) {
    if (v.id != id || v.finished) continue;
    v.fade_target = 0.0f;
    // The speed covers the full range: a voice at fade 0.5 told to fade over 2 s is silent after 1
    // s.
    v.fade_speed = 1.0f / seconds;
    v.stop_when_faded = true;
    found = true;
  }
  return found;
}

void Audio::set_bus_volume(std::uint8_t bus, float volume) {
  if (bus > 3 || !std::isfinite(volume)) return;
  auto lock = mixer_->lock();
  lock->bus_volumes[bus] = std::max(volume, 0.0f);
}

void Audio::set_master_volume(float volume) {
  if (!std::isfinite(volume)) return;
  auto lock = mixer_->lock();
  lock->master_volume = std::max(volume, 0.0f);
}

void Audio::update(ostrel_scene::assets::Assets& assets, float dt) {
  namespace as = ostrel_scene::assets;
  for (SoundSlot& slot : slots) {
    auto* pending = std::get_if<SoundPending>(&slot);
    if (pending == nullptr) continue;
    auto poll = assets.bytes(pending->path);
    if (std::holds_alternative<as::NotYet>(poll)) continue;
    if (std::holds_alternative<as::Failed>(poll)) {
      slot = SoundFailed{};
      continue;
    }
    const auto& bytes = std::get<as::Ready<std::shared_ptr<const as::Bytes>>>(poll).value;
    auto sound = wav::decode(*bytes);
    if (!sound) {
      // Logged before the slot is overwritten: pending points into the slot, and the assignment
      // destroys the path.
      ostrel_log::log::error("ostrel_audio", "{}: {}", pending->path, sound.error());
      slot = SoundFailed{};
      continue;
    }
    slot = SoundLoaded{std::make_shared<const Sound>(std::move(*sound))};
  }

  if (requests.empty()) return;
  // Moved out so that requests can take back those that go on waiting while the loop walks the old
  // list.
  std::vector<PlayRequest> queue = std::move(requests);
  requests.clear();
  for (PlayRequest& r : queue) {
    if (r.sound >= slots.size()) continue;
    const SoundSlot& slot = slots[r.sound];
    if (std::holds_alternative<SoundPending>(slot)) {
      float w = r.waited + dt;
      if (w < 0.3f || r.params.looping) {
        r.waited = w;
        requests.push_back(r);
      }
      continue;
    }
    if (std::holds_alternative<SoundFailed>(slot)) continue;
    // Nothing mixes without a device: a voice would never end.
    if (!output) continue;
    auto lock = mixer_->lock();
    lock->voices.push_back(make_voice(r, std::get<SoundLoaded>(slot).sound, *lock));
  }
}

bool Audio::set_listener(const SharedMixer& mixer, ostrel_math::Vec3 position, ostrel_math::Vec3 target,
                         ostrel_math::Vec3 up) {
  if (!mixer) return false;
  ostrel_math::Vec3 forward = target - position;
  float forward_len = ostrel_math::length(forward);
  // Too short or NaN a distance gives a zero forward, hence a zero right, which the check below
  // rejects.
  forward = forward_len > 1e-12f ? forward / forward_len : ostrel_math::Vec3{};
  ostrel_math::Vec3 right = ostrel_math::cross(forward, up);
  float right_len = ostrel_math::length(right);
  bool has_right = right_len > 1e-12f && std::isfinite(right_len);
  auto lock = mixer->lock();
  // A camera that is not a number would carry NaN into every positional voice.
  if (finite(position)) lock->listener_position = position;
  // Looking straight along up also leaves no right; the old one is kept so that panning stays
  // defined.
  if (has_right) lock->listener_right = right / right_len;
  return has_right;
}

}  // namespace ostrel_audio

/*
 * Plays stereo sound through an SDL library opened at run time, mixing a 16-bit stream callback
 * with WAV sounds decoded to float when they are loaded. SDL's audio thread enters through
 * deviceCallback and renderAudio, which writes the stream or silence, adds the playing sounds
 * under the list's lock and applies the master volume last. openAudioDevice must succeed before
 * startAudioStream can. Sounds need only the library: they can be loaded and started with no
 * device open, but they advance only while renderAudio runs.
 */
#include "platform/audio_device.h"

#include <SDL.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/shared_library.h"

namespace zant::platform {

namespace {

// The audio library, opened when the first device or sound is: the roads
// without sound never load it.
#define ZANT_SDL_FUNCTIONS(F)                                                                                  \
  F(SDL_InitSubSystem) F(SDL_QuitSubSystem) F(SDL_WasInit) F(SDL_Quit) F(SDL_OpenAudioDevice)                 \
  F(SDL_PauseAudioDevice) F(SDL_CloseAudioDevice) F(SDL_LockAudioDevice) F(SDL_UnlockAudioDevice)            \
  F(SDL_RWFromConstMem) F(SDL_LoadWAV_RW) F(SDL_BuildAudioCVT) F(SDL_ConvertAudio) F(SDL_FreeWAV)

// Each slot takes its type from the SDL header's declaration, so a name added to the list is both
// declared here and looked up below.
struct SdlLibrary {
#define ZANT_SDL_SLOT(name) decltype(&::name) name = nullptr;
  ZANT_SDL_FUNCTIONS(ZANT_SDL_SLOT)
#undef ZANT_SDL_SLOT
};

// Null when the library or one of its functions is missing.
const SdlLibrary* sdlLibrary() {
  // The lookup runs once and its result is kept, so a failed load is not tried again.
  static const SdlLibrary* const loaded = []() -> const SdlLibrary* {
    // Static because the function pointers in the table are used long after this lambda returns.
    static SharedLibraries library;
    static SdlLibrary f;
    std::string error;
    if (!library.open({"libSDL2-2.0.so.0"}, error)) return nullptr;
    bool all = true;
#define ZANT_SDL_FIND(name)                                                   \
  f.name = reinterpret_cast<decltype(&::name)>(library.find(#name, error)); \
  all = all && f.name != nullptr;
    // One missing function rejects the whole table: callers test only the table pointer, not
    // single entries.
    ZANT_SDL_FUNCTIONS(ZANT_SDL_FIND)
#undef ZANT_SDL_FIND
    return all ? &f : nullptr;
  }();
  return loaded;
}

// Only after sdlLibrary() gave the functions.
const SdlLibrary& sdl() { return *sdlLibrary(); }

struct Device {
  // 0 means no open device; SDL returns it only for a failed open.
  SDL_AudioDeviceID id = 0;
  SDL_AudioSpec spec{};
};

Device& device() {
  static Device d;
  return d;
}

std::atomic<AudioStreamCallback>& streamCallback() {
  // Atomic because the audio thread reads it while other threads set it; null renders as silence.
  static std::atomic<AudioStreamCallback> callback{nullptr};
  return callback;
}

std::atomic<float>& masterVolume() {
  static std::atomic<float> volume{1.0f};
  return volume;
}

// One host sound: its frames as float (one or two channels) and where the
// mixer stands in them. Position and step are in the sound's own frames.
struct Sound {
  HostSound id = 0;
  std::vector<float> samples;
  uint32_t channels = 1;
  // Frames per channel: samples holds frames * channels interleaved values.
  uint64_t frames = 0;
  double rate = kAudioDeviceRate;
  float pitch = 1.0f;
  float volume = 1.0f;
  double position = 0.0;
  bool playing = false;
};

// The sound list: guarded by its own lock, which the mixer takes for its
// pass over the playing sounds.
struct Sounds {
  std::mutex mutex;
  std::vector<std::unique_ptr<Sound>> list;
  // The id given out last; loadSound advances it before use.
  HostSound next = 0;
};

Sounds& sounds() {
  static Sounds s;
  return s;
}

// Caller holds the list's lock.
Sound* findSound(Sounds& s, HostSound id) {
  // 0 is loadSound's failure value and belongs to no sound.
  if (id == 0) return nullptr;
  for (const std::unique_ptr<Sound>& sound : s.list)
    if (sound->id == id) return sound.get();
  return nullptr;
}

// Adds the sound's frames from its position on, advancing by its rate over
// the device's and its pitch, with linear interpolation between neighbours.
void mixSound(Sound& sound, float* out, uint32_t frames) {
  // A sound at half the device rate with pitch 1 steps 0.5, so each of its frames spans two output
  // frames; pitch 2 makes the step 1.
  const double step = sound.rate / double(kAudioDeviceRate) * double(sound.pitch);
  const uint32_t ch = sound.channels;
  const float* s = sound.samples.data();
  for (uint32_t f = 0; f < frames; ++f) {
    // Tested before the position becomes an index; the negated form also stops on a NaN.
    if (!(sound.position < double(sound.frames))) {
      sound.playing = false;
      return;
    }
    const uint64_t i = uint64_t(sound.position);
    const float t = float(sound.position - double(i));
    // The last frame has no successor and is blended with itself: with 100 frames, position 99.5
    // gives i = j = 99.
    const uint64_t j = i + 1 < sound.frames ? i + 1 : i;
    for (uint32_t c = 0; c < 2; ++c) {
      const uint32_t from = ch == 1 ? 0 : c;
      const float a = s[i * ch + from];
      const float b = s[j * ch + from];
      out[2 * f + c] += (a + (b - a) * t) * sound.volume;
    }
    sound.position += step;
  }
  // Ends a sound that ran out exactly with this buffer now, so soundPlaying does not report it
  // until the next one.
  if (!(sound.position < double(sound.frames))) sound.playing = false;
}

void deviceCallback(void*, Uint8* stream, int bytes) {
  renderAudio(reinterpret_cast<float*>(stream), uint32_t(bytes) / (2 * sizeof(float)));
}

// Ends the audio subsystem, and the library itself once nothing else of it is
// in use: only that releases the system-bus connection its threads may have
// opened.
void shutDownAudio() {
  sdl().SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (sdl().SDL_WasInit(SDL_INIT_EVERYTHING) == 0) sdl().SDL_Quit();
}

}  // namespace

bool openAudioDevice() {
  Device& d = device();
  if (d.id != 0) return true;
  if (sdlLibrary() == nullptr) return false;
  if (sdl().SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec want{};
  want.freq = int(kAudioDeviceRate);
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = &deviceCallback;
  SDL_AudioSpec have{};
  // No changes allowed: the audio library converts to what the device takes.
  SDL_AudioDeviceID id = sdl().SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) {
    // Undoes the SDL_InitSubSystem above, so a failed open leaves no reference behind.
    shutDownAudio();
    return false;
  }
  d.id = id;
  d.spec = have;
  // SDL opens devices paused; the callback runs only from here on.
  sdl().SDL_PauseAudioDevice(id, 0);
  return true;
}

bool audioDeviceReady() { return device().id != 0; }

void closeAudioDevice() {
  Device& d = device();
  if (d.id == 0) return;
  sdl().SDL_CloseAudioDevice(d.id);  // waits for a running callback
  // A device opened later starts without the old stream. The sound list is left alone, so a sound
  // still marked as playing goes on from its position then.
  streamCallback().store(nullptr, std::memory_order_release);
  shutDownAudio();
  d = Device{};
}

int audioSampleRate() { return device().id ? device().spec.freq : 0; }

int audioChannels() { return device().id ? device().spec.channels : 0; }

bool startAudioStream(AudioStreamCallback callback) {
  Device& d = device();
  if (d.id == 0 || !callback) return false;
  // The lock keeps the device callback out, so once this returns a replaced callback is no longer
  // running.
  sdl().SDL_LockAudioDevice(d.id);
  streamCallback().store(callback, std::memory_order_release);
  sdl().SDL_UnlockAudioDevice(d.id);
  return true;
}

void stopAudioStream() {
  Device& d = device();
  // Holding the device's lock waits for a callback in progress to end.
  if (d.id != 0) sdl().SDL_LockAudioDevice(d.id);
  streamCallback().store(nullptr, std::memory_order_release);
  if (d.id != 0) sdl().SDL_UnlockAudioDevice(d.id);
}

bool audioStreamPlaying() { return streamCallback().load(std::memory_order_acquire) != nullptr; }

void setAudioMasterVolume(float volume) { masterVolume().store(volume, std::memory_order_relaxed); }

float audioMasterVolume() { return masterVolume().load(std::memory_order_relaxed); }

HostSound loadSound(const uint8_t* wav, size_t bytes) {
  // SDL takes the size as an int, hence the upper bound.
  if (!wav || bytes == 0 || bytes > size_t(INT32_MAX) || sdlLibrary() == nullptr) return 0;
  SDL_RWops* rw = sdl().SDL_RWFromConstMem(wav, int(bytes));
  if (!rw) return 0;
  SDL_AudioSpec spec{};
  Uint8* data = nullptr;
  Uint32 length = 0;
  // The 1 makes SDL close rw, on failure too.
  if (!sdl().SDL_LoadWAV_RW(rw, 1, &spec, &data, &length)) return 0;
  auto sound = std::make_unique<Sound>();
  bool usable = (spec.channels == 1 || spec.channels == 2) && spec.freq > 0;
  if (usable) {
    // Same rate and channels: only the sample format changes.
    SDL_AudioCVT cvt;
    if (sdl().SDL_BuildAudioCVT(&cvt, spec.format, spec.channels, spec.freq, AUDIO_F32SYS, spec.channels, spec.freq) < 0) {
      usable = false;
    } else {
      // The conversion works in place, so the buffer needs room for the larger format: 1000 bytes
      // of 16-bit mono are 500 frames and become 2000 bytes of float.
      std::vector<Uint8> buffer(size_t(length) * size_t(std::max(cvt.len_mult, 1)));
      if (length > 0) std::memcpy(buffer.data(), data, length);
      cvt.buf = buffer.data();
      cvt.len = int(length);
      if (cvt.needed && sdl().SDL_ConvertAudio(&cvt) != 0) {
        usable = false;
      } else {
        const size_t converted = cvt.needed ? size_t(cvt.len_cvt) : size_t(length);
        sound->channels = spec.channels;
        // Rounds down, dropping an incomplete last frame.
        sound->frames = converted / (sizeof(float) * spec.channels);
        sound->samples.resize(size_t(sound->frames) * spec.channels);
        std::memcpy(sound->samples.data(), buffer.data(), sound->samples.size() * sizeof(float));
        sound->rate = double(spec.freq);
      }
    }
  }
  sdl().SDL_FreeWAV(data);
  if (!usable || sound->frames == 0) return 0;
  Sounds& s = sounds();
  // Taken only after decoding, so the mixer never waits for a conversion.
  std::lock_guard<std::mutex> lock(s.mutex);
  // Skips 0 and ids still in use should the counter wrap.
  do ++s.next;
  while (s.next == 0 || findSound(s, s.next));
  sound->id = s.next;
  s.list.push_back(std::move(sound));
  return s.next;
}

void setSoundPitch(HostSound id, float pitch) {
  // Rejects zero, negative and NaN pitches, so the mixer's position never runs backwards to a
  // negative index.
  if (!(pitch > 0.0f)) return;
  Sounds& s = sounds();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Sound* sound = findSound(s, id)) sound->pitch = pitch;
}

void setSoundVolume(HostSound id, float volume) {
  Sounds& s = sounds();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Sound* sound = findSound(s, id)) sound->volume = volume;
}

void playSound(HostSound id) {
  Sounds& s = sounds();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Sound* sound = findSound(s, id)) {
    // Starts over even if the sound is already playing; one id never overlaps itself.
    sound->position = 0.0;
    sound->playing = true;
  }
}

void stopSound(HostSound id) {
  Sounds& s = sounds();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (Sound* sound = findSound(s, id)) sound->playing = false;
}

bool soundPlaying(HostSound id) {
  Sounds& s = sounds();
  std::lock_guard<std::mutex> lock(s.mutex);
  const Sound* sound = findSound(s, id);
  return sound && sound->playing;
}

void unloadSound(HostSound id) {
  // Declared outside the locked block so the samples are freed after the lock is released.
  std::unique_ptr<Sound> gone;
  {
    Sounds& s = sounds();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = std::find_if(s.list.begin(), s.list.end(), [id](const std::unique_ptr<Sound>& p) { return p->id == id; });
    if (it == s.list.end()) return;
    gone = std::move(*it);
    s.list.erase(it);
  }
}

size_t loadedSoundCount() {
  Sounds& s = sounds();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.list.size();
}

void renderAudio(float* out, uint32_t frames) {
  // Bounds the stack buffer: 2500 frames are rendered as 1024, 1024 and 452.
  constexpr uint32_t kPiece = 1024;
  int16_t pcm[2 * kPiece];
  const AudioStreamCallback callback = streamCallback().load(std::memory_order_acquire);
  for (uint32_t done = 0; done < frames;) {
    const uint32_t n = std::min(kPiece, frames - done);
    float* piece = out + 2 * size_t(done);
    if (callback) {
      callback(pcm, n);
      // Maps -32768 to -1.0 and 16384 to 0.5.
      for (uint32_t i = 0; i < 2 * n; ++i) piece[i] = float(pcm[i]) * (1.0f / 32768.0f);
    } else {
      // Silence must be written because mixSound adds to what is there.
      std::fill(piece, piece + 2 * size_t(n), 0.0f);
    }
    done += n;
  }
  {
    Sounds& s = sounds();
    std::lock_guard<std::mutex> lock(s.mutex);
    for (const std::unique_ptr<Sound>& sound : s.list)
      if (sound->playing) mixSound(*sound, out, frames);
  }
  const float master = masterVolume().load(std::memory_order_relaxed);
  if (master != 1.0f)
    for (uint32_t i = 0; i < 2 * frames; ++i) out[i] *= master;
}

}  // namespace zant::platform

#include "platform/audio_device.h"

#include <SDL.h>

#include <cstring>

namespace zant::platform {

namespace {

struct Device {
  SDL_AudioDeviceID id = 0;
  SDL_AudioSpec spec{};
};

Device& device() {
  static Device d;
  return d;
}

void silence(void*, Uint8* stream, int bytes) { std::memset(stream, 0, size_t(bytes)); }

// Ends the audio subsystem, and the library itself once nothing else of it is
// in use: only that releases the system-bus connection its threads may have
// opened.
void shutDownAudio() {
  SDL_QuitSubSystem(SDL_INIT_AUDIO);
  if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
}

}  // namespace

bool openAudioDevice() {
  Device& d = device();
  if (d.id != 0) return true;
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) return false;
  SDL_AudioSpec want{};
  want.freq = 48000;
  want.format = AUDIO_F32SYS;
  want.channels = 2;
  want.samples = 1024;
  want.callback = &silence;
  SDL_AudioSpec have{};
  // No changes allowed: the audio library converts to what the device takes.
  SDL_AudioDeviceID id = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (id == 0) {
    shutDownAudio();
    return false;
  }
  d.id = id;
  d.spec = have;
  SDL_PauseAudioDevice(id, 0);
  return true;
}

bool audioDeviceReady() { return device().id != 0; }

void closeAudioDevice() {
  Device& d = device();
  if (d.id == 0) return;
  SDL_CloseAudioDevice(d.id);
  shutDownAudio();
  d = Device{};
}

int audioSampleRate() { return device().id ? device().spec.freq : 0; }

int audioChannels() { return device().id ? device().spec.channels : 0; }

}  // namespace zant::platform

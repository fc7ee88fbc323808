#include "iop/host_audio.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include "platform/audio_device.h"

namespace {

struct OutputState {
  std::mutex mutex;
  bool started = false;
  float volume = 1.0f;
  bool muted = false;
  float master = 1.0f;
};

OutputState& output() {
  static OutputState state;
  return state;
}

bool turboOn() {
  const char* value = std::getenv("ZANT_TURBO");
  return value && value[0] != '\0' && value[0] != '0';
}

}  // namespace

void HostAudio::start() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started || !zant::platform::audioDeviceReady() || turboOn()) return;
  s.started = true;
}

void HostAudio::stop() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.started = false;
}

bool HostAudio::started() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.started;
}

void HostAudio::setVolume(float volume) {
  if (std::isnan(volume) || volume < 0.0f) volume = 0.0f;
  if (volume > 1.0f) volume = 1.0f;
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.volume = volume;
  s.master = s.muted ? 0.0f : volume;
}

float HostAudio::volume() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.volume;
}

void HostAudio::setMuted(bool muted) {
  float volume;
  {
    OutputState& s = output();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.muted == muted) return;
    s.muted = muted;
    volume = s.volume;
  }
  setVolume(volume);
}

bool HostAudio::muted() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.muted;
}

float HostAudio::masterVolume() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.master;
}

void HostAudio::resetForTesting() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.started = false;
  s.volume = 1.0f;
  s.muted = false;
  s.master = 1.0f;
}

#pragma once

// The default audio output device: 48,000 frames per second, stereo, 32-bit
// float, played from the device's own callback thread. The callback pulls one
// 16-bit stereo stream, mixes the host sounds into it and applies the master
// volume. With no usable device it stays not ready and nothing else changes.
// Opening and closing happen on the main thread; the stream, the sounds and
// the master volume may be changed from any one thread while it plays.

#include <cstddef>
#include <cstdint>

namespace zant::platform {

// True when the device is ready afterwards (also when it already was).
bool openAudioDevice();
bool audioDeviceReady();
void closeAudioDevice();
// The device's rate and channel count; 0 when not ready.
int audioSampleRate();
int audioChannels();

// The frames per second every stream and sound is resampled to.
inline constexpr uint32_t kAudioDeviceRate = 48000;

// The pulled stream: the callback fills `count` interleaved 16-bit stereo
// frames. Installing fails while the device is not ready; after stopping
// returns, no call of the old callback is running or will start. Closing the
// device stops the stream.
using AudioStreamCallback = void (*)(int16_t* frames, uint32_t count);
bool startAudioStream(AudioStreamCallback callback);
void stopAudioStream();
bool audioStreamPlaying();

// Multiplies everything the device plays (1 at start).
void setAudioMasterVolume(float volume);
float audioMasterVolume();

// Host sounds: made from a WAV image in memory (mono or stereo, any rate the
// format allows), played once from the start, resampled by their rate and
// pitch, scaled by their volume. 0 is never a sound; loading gives 0 when the
// image does not load or holds no frames. Every call on an unknown sound
// does nothing (is-playing answers false).
using HostSound = uint32_t;
HostSound loadSound(const uint8_t* wav, size_t bytes);
// Any positive pitch (1 plays at the sound's own rate); others are ignored.
void setSoundPitch(HostSound sound, float pitch);
void setSoundVolume(HostSound sound, float volume);
// From the start, also when it was playing.
void playSound(HostSound sound);
void stopSound(HostSound sound);
bool soundPlaying(HostSound sound);
void unloadSound(HostSound sound);
size_t loadedSoundCount();

// The device callback's work for `frames` interleaved float stereo frames:
// the stream (silence without one), the playing sounds added, the master
// volume applied. Tests call it directly.
void renderAudio(float* out, uint32_t frames);

}  // namespace zant::platform

#pragma once

// The default audio output device: 48,000 frames per second, stereo, 32-bit
// float, played from the device's own callback thread (silence until
// something mixes into it). With no usable device it stays not ready and
// nothing else changes. Main thread only.
namespace zant::platform {

// True when the device is ready afterwards (also when it already was).
bool openAudioDevice();
bool audioDeviceReady();
void closeAudioDevice();
// The device's rate and channel count; 0 when not ready.
int audioSampleRate();
int audioChannels();

}  // namespace zant::platform

#pragma once

// The host audio output's controls as the runtime object uses them: start
// after the audio device opened, the volume from the settings, the mute of
// the unfocused policy, and the stop when the runtime goes.
//
// In this build the output holds its volume and mute state and knows whether
// it would play; the 48 kHz stream that drains the game's sound ring arrives
// with the sound output itself, so nothing is heard yet.
class HostAudio {
 public:
  // Unless already started, with the audio device not ready, or with
  // ZANT_TURBO set to a value that is not empty and does not begin with "0":
  // starts the output.
  static void start();
  static void stop();
  static bool started();

  // Held to [0, 1] (NaN gives 0) and remembered; the master volume is that,
  // or 0 while muted. The remembered volume starts at 1.
  static void setVolume(float volume);
  static float volume();
  // When it differs from the current state: recorded, and the remembered
  // volume applied again.
  static void setMuted(bool muted);
  static bool muted();
  static float masterVolume();

  // Back to the start state (tests).
  static void resetForTesting();
};

// Decoded sound samples of the game and the host sounds made from them
// (filled by the sound-library service); here the flag that the audio device
// was ready at start-up.
struct SoundSampleCache {
  bool audioDeviceReady = false;
};

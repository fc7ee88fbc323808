#pragma once

// The host audio output: the ring of 48 kHz 16-bit stereo frames that the
// game thread fills and the audio device's callback drains, resampling very
// slightly so the amount buffered stays near its target; the optional WAV
// dump and statistics; the volume and mute settings. One process-wide
// instance: the game thread is the ring's only writer, the callback its only
// reader, and the controls belong to the main thread.
//
// Beside it, the decoded sound samples of the game and the host sounds
// played from them on the game thread.

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "platform/audio_device.h"

// One stereo frame as the sound processor makes it.
struct AudioFrame {
  int16_t left = 0;
  int16_t right = 0;
};

class HostAudio {
 public:
  static constexpr uint32_t kRingFrames = 32768;
  static constexpr uint32_t kTargetFrames = 2400;  // buffered before playing, and the level aimed at
  static constexpr uint32_t kMostWaiting = 9600;   // beyond this the reader skips to the newest kTargetFrames
  static constexpr uint64_t kStatsPeriod = 480000;  // frames between statistics lines (ten seconds)
  // The dump's header carries this data size while it is written.
  static constexpr uint32_t kDumpPlaceholderBytes = 0x7FFFF000;
  // The dump's data never grows past this, so its 32-bit sizes stay right.
  static constexpr uint64_t kDumpMostBytes = 0xFFFFFFFFull - 36;

  // Reads ZANT_AUDIO_STATS; opens the dump named by ZANT_AUDIO_DUMP (when set,
  // not empty and none is open). Then, unless already started, with the audio
  // device not ready, or with ZANT_TURBO set to a value that is not empty and
  // does not begin with "0": starts the stream the device pulls.
  static void start();
  // Stops the stream; closes the dump with its real sizes in the header.
  static void stop();
  static bool started();
  static bool dumping();

  // Game thread: appends the frames to the dump and the ring, then publishes
  // them; prints the statistics line when due. The IOP host's audio hand-off
  // (64 frames at a time from the sound processor) comes here.
  static void submit(const AudioFrame* frames, uint64_t count);

  // Audio device thread: fills `count` interleaved stereo frames from the
  // ring. Never blocks, allocates or fails.
  static void streamCallback(int16_t* out, uint32_t count);
  // The reader's step through the ring at a smoothed level: up to 0.5 %
  // faster above the target, up to 0.5 % slower below it.
  static double stepForLevel(double level);

  // Held to [0, 1] (NaN gives 0) and remembered; the device's master volume
  // is that, or 0 while muted. The remembered volume starts at 1.
  static void setVolume(float volume);
  static float volume();
  // When it differs from the current state: recorded, and the remembered
  // volume applied again.
  static void setMuted(bool muted);
  static bool muted();
  static float masterVolume();

  // What the reader stands at (tests and statistics).
  struct ReaderState {
    uint64_t written = 0;
    uint64_t consumed = 0;
    double phase = 0.0;
    double level = 0.0;
    bool primed = false;
    uint32_t skips = 0;
    uint32_t dryRuns = 0;
  };
  static ReaderState readerState();

  // Back to the start state (tests); an open dump is closed as stop does.
  static void resetForTesting();
  // Pretends the dump already holds this many bytes (tests of its limit).
  static void setDumpBytesForTesting(uint64_t bytes);
};

// Writes the 44-byte header of a 16-bit PCM WAV file.
void writeWavHeader(uint8_t* header, uint16_t channels, uint32_t rate, uint32_t dataBytes);

// One decoded sample: 16-bit mono PCM at its rate.
struct SoundSample {
  std::vector<int16_t> pcm;
  uint32_t rate = 0;
};

// Decoded sound samples of the game and the host sounds made from them. The
// file layer fills the samples; the sound-library requests play them on the
// game thread. Everything here is guarded by `mutex`.
struct SoundSampleCache {
  struct Playing {
    zant::platform::HostSound sound = 0;
    uint32_t key = 0;
  };
  struct Entry {
    uint32_t key = 0;
    SoundSample sample;
  };

  SoundSampleCache() = default;
  SoundSampleCache(const SoundSampleCache&) = delete;
  SoundSampleCache& operator=(const SoundSampleCache&) = delete;
  // Stops and unloads every playing sound.
  ~SoundSampleCache();

  // Under the lock: stops and unloads every playing sound and empties the list.
  void stopAll();

  std::mutex mutex;
  std::vector<Playing> playing;  // oldest first, at most kMostPlaying
  bool audioDeviceReady = false;
  uint32_t lastCachedAddress = 0;  // guest address of the sample cached last
  std::vector<SoundSample> samplesByVoice;
  std::vector<uint32_t> keysByVoice;
  std::unordered_map<uint32_t, Entry> byAddress;  // guest address AND 0x1FFFFFF

  static constexpr size_t kMostPlaying = 4;
};

namespace zant::iop {

// The host bytes of a guest range, or null unless the whole range lies in
// one block of guest memory.
using GuestRange = std::function<const uint8_t*(uint32_t address, uint32_t size)>;

// A sound-library request to SID 0x80000701: plays the sample it names as a
// host sound (game thread). Requests that name no known sample play nothing.
// The IOP host's sound-request hook comes here with its guest-memory ranges;
// the request is answered by the service, not here.
void playSoundRequest(SoundSampleCache& cache, const GuestRange& guestRange, uint32_t sid, uint32_t rpcNumber,
                      uint32_t sendAddress, uint32_t sendSize);

}  // namespace zant::iop

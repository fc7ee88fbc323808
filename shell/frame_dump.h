#pragma once

// Frame dumps: PNG files of the displayed picture at given times, and the
// conversion of times in seconds (diagnostic variables) into vertical-blank
// numbers at 59.94 per second. The run loop advances the schedule on the main
// thread; the EE scheduler reads the settings and lastDumpedFrame.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct FrameDumpConfig {
  std::string directory;        // ZANT_FRAME_DUMP_DIR; empty = dumps off
  uint64_t everyFrames = 0;     // ZANT_FRAME_DUMP_EVERY in vertical blanks; 0 = none
  std::vector<uint64_t> frames;  // ZANT_FRAME_DUMP_AT and ZANT_EXIT_AT, sorted

  // Built by load() at the first call (safe against concurrent first calls).
  static const FrameDumpConfig& instance();
  // The settings as the environment gives them now.
  static FrameDumpConfig load();

  // A dump belongs to the frame: a multiple of everyFrames or a listed frame
  // (never frame 0, never with dumps off).
  bool isDumpFrame(uint64_t frame) const;
};

namespace zant::debug {

inline constexpr double kFramesPerSecond = 59.94;

// The variable's value in seconds as a vertical-blank number (truncated); 0
// when unset or not a positive number.
uint64_t envSecondsToFrame(const char* variable);
// The same for a text (null gives 0).
uint64_t secondsToFrame(const char* text);

// "<directory>/<prefix>_%07.2f.png" with frame / 59.94.
std::string dumpFileName(const std::string& directory, char prefix, uint64_t frame);

// Called once per presented frame with its vertical blank: true when a dump
// is due now. Advances the schedule (several periods or listed frames passed
// without a frame give one dump).
bool frameDumpDue(uint64_t frame);

// When a dump is due: writes `height` rows of width x 4 bytes (`stride` bytes
// apart) as "/f_%07.2f.png" in the dump folder (nothing is written without
// pixels or with an empty size, or when the file cannot be written), and
// records the frame as the last dumped one in every case.
void dumpFramePng(const uint8_t* rgba, size_t stride, int width, int height, uint64_t frame);

// The vertical blank of the last dump handled (0 at start; only grows).
std::atomic<uint64_t>& lastDumpedFrame();

namespace testing {
// Replaces the settings instance() gives and restarts the schedule.
void setFrameDumpConfig(const FrameDumpConfig& config);
}  // namespace testing

}  // namespace zant::debug

#pragma once

// The frame-dump settings and the conversion of times in seconds (diagnostic
// variables) into vertical-blank numbers at 59.94 per second. Plain code that
// only reads the environment, so that the GS side can share the rule without
// the window library the dumps themselves need.

#include <cstdint>
#include <string>
#include <vector>

struct FrameDumpConfig {
  std::string directory;        // ZANT_FRAME_DUMP_DIR; empty = dumps off
  uint64_t everyFrames = 0;     // ZANT_FRAME_DUMP_EVERY in vertical blanks; 0 = none
  std::vector<uint64_t> frames;  // ZANT_FRAME_DUMP_AT and ZANT_EXIT_AT, sorted

  // Built by load() at the first call (safe against concurrent first calls;
  // kept with the dump schedule in shell/frame_dump.cpp).
  static const FrameDumpConfig& instance();
  // The settings as the environment gives them now.
  static FrameDumpConfig load();

  // A dump belongs to the frame: a multiple of everyFrames or a listed frame
  // (never frame 0, never with dumps off).
  bool isDumpFrame(uint64_t frame) const;
};

namespace zant::debug {

inline constexpr double kFramesPerSecond = 59.94;

// Seconds as a vertical-blank number: truncate(seconds x 59.94); 0 for a
// negative time or NaN, the largest count from 2^64 frames up (infinity too).
uint64_t secondsToFrame(double seconds);
// The same for a text read in the "C" locale whatever the process's locale;
// null or a text that does not start with a number gives 0.
uint64_t secondsToFrame(const char* text);
// The variable's value by the same rule; 0 when unset.
uint64_t envSecondsToFrame(const char* variable);

}  // namespace zant::debug

/*
 * Reads the dump settings from the environment and converts seconds into frame numbers. A missing
 * or unreadable time becomes 0, which the callers take as "none" for the period and the exit time.
 */
#include "shell/frame_dump_settings.h"

#include <algorithm>
#include <cstdlib>

#include "platform/c_number.h"

FrameDumpConfig FrameDumpConfig::load() {
  FrameDumpConfig c;
  if (const char* dir = std::getenv("ZANT_FRAME_DUMP_DIR")) c.directory = dir;
  c.everyFrames = zant::debug::envSecondsToFrame("ZANT_FRAME_DUMP_EVERY");
  if (const char* at = std::getenv("ZANT_FRAME_DUMP_AT")) {
    std::string text = at;
    size_t start = 0;
    // For "1,,2" the items are "1", an empty one that is skipped, and "2". The last item moves
    // start past the end of the text, which ends the loop.
    while (start <= text.size()) {
      size_t comma = text.find(',', start);
      if (comma == std::string::npos) comma = text.size();
      const std::string item = text.substr(start, comma - start);
      if (!item.empty()) c.frames.push_back(zant::debug::secondsToFrame(item.c_str()));
      start = comma + 1;
    }
  }
  if (uint64_t exitFrame = zant::debug::envSecondsToFrame("ZANT_EXIT_AT")) c.frames.push_back(exitFrame);
  std::sort(c.frames.begin(), c.frames.end());
  return c;
}

bool FrameDumpConfig::isDumpFrame(uint64_t frame) const {
  if (directory.empty() || frame == 0) return false;
  if (everyFrames != 0 && frame % everyFrames == 0) return true;
  return std::binary_search(frames.begin(), frames.end(), frame);
}

namespace zant::debug {

uint64_t secondsToFrame(double seconds) {
  if (!(seconds > 0.0)) return 0;
  const double frames = seconds * kFramesPerSecond;
  // Converting a double this large to uint64_t would be undefined, so it is capped first. One
  // second gives 59.94, cut to frame 59.
  if (frames >= 0x1p64) return UINT64_MAX;
  return static_cast<uint64_t>(frames);
}

uint64_t secondsToFrame(const char* text) {
  double seconds = 0.0;
  if (!zant::readCNumber(text, seconds)) return 0;
  return secondsToFrame(seconds);
}

uint64_t envSecondsToFrame(const char* variable) { return secondsToFrame(variable ? std::getenv(variable) : nullptr); }

}  // namespace zant::debug

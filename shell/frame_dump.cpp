#include "shell/frame_dump.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "platform/png.h"

namespace {

struct DumpState {
  std::mutex mutex;
  bool loaded = false;
  FrameDumpConfig config;
  uint64_t nextPeriodicFrame = 0;
  size_t nextListIndex = 0;
};

DumpState& state() {
  static DumpState s;
  return s;
}

void restart(DumpState& s) {
  s.nextPeriodicFrame = s.config.everyFrames;
  s.nextListIndex = 0;
}

DumpState& loadedState() {
  DumpState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.loaded) {
    s.config = FrameDumpConfig::load();
    restart(s);
    s.loaded = true;
  }
  return s;
}

}  // namespace

FrameDumpConfig FrameDumpConfig::load() {
  FrameDumpConfig c;
  if (const char* dir = std::getenv("ZANT_FRAME_DUMP_DIR")) c.directory = dir;
  c.everyFrames = zant::debug::envSecondsToFrame("ZANT_FRAME_DUMP_EVERY");
  if (const char* at = std::getenv("ZANT_FRAME_DUMP_AT")) {
    std::string text = at;
    size_t start = 0;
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

const FrameDumpConfig& FrameDumpConfig::instance() { return loadedState().config; }

bool FrameDumpConfig::isDumpFrame(uint64_t frame) const {
  if (directory.empty() || frame == 0) return false;
  if (everyFrames != 0 && frame % everyFrames == 0) return true;
  return std::binary_search(frames.begin(), frames.end(), frame);
}

namespace zant::debug {

uint64_t secondsToFrame(const char* text) {
  if (!text) return 0;
  const double frames = std::atof(text) * kFramesPerSecond;
  // A negative or unparsable time gives 0; a huge one the largest count.
  if (!(frames > 0.0)) return 0;
  if (frames >= 18446744073709551615.0) return UINT64_MAX;
  return static_cast<uint64_t>(frames);
}

uint64_t envSecondsToFrame(const char* variable) { return secondsToFrame(variable ? std::getenv(variable) : nullptr); }

std::string dumpFileName(const std::string& directory, char prefix, uint64_t frame) {
  char name[64];
  std::snprintf(name, sizeof name, "/%c_%07.2f.png", prefix, double(frame) / kFramesPerSecond);
  return directory + name;
}

std::atomic<uint64_t>& lastDumpedFrame() {
  static std::atomic<uint64_t> frame{0};
  return frame;
}

bool frameDumpDue(uint64_t frame) {
  DumpState& s = loadedState();
  std::lock_guard<std::mutex> lock(s.mutex);
  const FrameDumpConfig& c = s.config;
  if (c.directory.empty()) return false;
  bool due = false;
  if (c.everyFrames != 0 && frame >= s.nextPeriodicFrame) {
    while (s.nextPeriodicFrame <= frame) s.nextPeriodicFrame += c.everyFrames;
    due = true;
  }
  bool passed = false;
  while (s.nextListIndex < c.frames.size() && frame >= c.frames[s.nextListIndex]) {
    ++s.nextListIndex;
    passed = true;
  }
  return due || passed;
}

void dumpFramePng(const uint8_t* rgba, size_t stride, int width, int height, uint64_t frame) {
  if (!frameDumpDue(frame)) return;
  if (rgba && width > 0 && height > 0) {
    const std::string path = dumpFileName(FrameDumpConfig::instance().directory, 'f', frame);
    zant::platform::writePng(path, rgba, stride, width, height);
  }
  std::atomic<uint64_t>& last = lastDumpedFrame();
  uint64_t before = last.load(std::memory_order_relaxed);
  while (before < frame && !last.compare_exchange_weak(before, frame, std::memory_order_release)) {
  }
}

namespace testing {

void setFrameDumpConfig(const FrameDumpConfig& config) {
  DumpState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config = config;
  std::sort(s.config.frames.begin(), s.config.frames.end());
  restart(s);
  s.loaded = true;
  lastDumpedFrame().store(0);
}

}  // namespace testing

}  // namespace zant::debug

/*
 * Decides when a picture is due and writes it as a PNG file. One process-wide state under a mutex
 * holds the settings and two schedule positions, and is filled from the environment at first use.
 * Asking whether a dump is due moves both positions, so a second question for the same frame gets
 * false.
 */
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

// With a period of 60 the first periodic dump falls on frame 60, not on 0.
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

const FrameDumpConfig& FrameDumpConfig::instance() { return loadedState().config; }

namespace zant::debug {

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
  // With a period of 60, a next frame of 60 and a call at frame 200, the loop stops at 240: one
  // dump, and the next frame is still a multiple of the period.
  if (c.everyFrames != 0 && frame >= s.nextPeriodicFrame) {
    while (s.nextPeriodicFrame <= frame) s.nextPeriodicFrame += c.everyFrames;
    due = true;
  }
  bool passed = false;
  // Relies on ascending order; duplicates are passed together.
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
  // A failed exchange reloads `before`, so the loop ends once the stored frame is this one or a
  // later one.
  while (before < frame && !last.compare_exchange_weak(before, frame, std::memory_order_release)) {
  }
}

namespace testing {

void setFrameDumpConfig(const FrameDumpConfig& config) {
  DumpState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.config = config;
  // The list position in frameDumpDue needs the ascending order that load() also provides.
  std::sort(s.config.frames.begin(), s.config.frames.end());
  restart(s);
  s.loaded = true;
  lastDumpedFrame().store(0);
}

}  // namespace testing

}  // namespace zant::debug

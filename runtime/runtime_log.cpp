/*
 * Prints runtime text and keeps a bounded copy of it in memory. One non-recursive mutex covers the
 * lines, the sequence counter and changes of the pause switch, so a thread holding
 * runtimeLogMutex() must not append or log.
 */
#include "runtime/runtime_log.h"

#include <atomic>
#include <iostream>

namespace {
constinit std::mutex gLogMutex;
constinit uint64_t gNextSequence = 1;  // changed only under gLogMutex
constinit std::atomic<bool> gPaused{false};
}  // namespace

std::deque<LogLine>& runtimeLog() {
  static std::deque<LogLine> lines;
  return lines;
}

std::mutex& runtimeLogMutex() { return gLogMutex; }

void appendRuntimeLog(std::string_view text) {
  if (text.empty()) return;
  std::deque<LogLine>& lines = runtimeLog();
  std::lock_guard<std::mutex> guard(gLogMutex);
  // Tested under the lock: once setRuntimeLogPaused(true) has returned, no line is kept until the
  // log is resumed.
  if (gPaused.load(std::memory_order_relaxed)) return;
  lines.push_back(LogLine{gNextSequence++, std::string(text)});
  while (lines.size() > kRuntimeLogCapacity) lines.pop_front();
}

void setRuntimeLogPaused(bool paused) {
  std::lock_guard<std::mutex> guard(gLogMutex);
  gPaused.store(paused, std::memory_order_relaxed);
}

bool runtimeLogPaused() { return gPaused.load(std::memory_order_relaxed); }

void emitRuntimeLog(const std::string& text) {
  if (text.empty()) {
    std::cout.flush();
    return;
  }
  std::cout << text;
  appendRuntimeLog(text);
}

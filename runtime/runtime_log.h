#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>

// One kept log line: its sequence number and the text exactly as printed
// (with the line end when the writer streamed one).
struct LogLine {
  uint64_t sequence = 0;
  std::string text;
};

// The most lines the runtime log keeps; older ones are dropped.
inline constexpr size_t kRuntimeLogCapacity = 4096;

// The kept lines, oldest first. Read (or cleared) only under runtimeLogMutex().
std::deque<LogLine>& runtimeLog();
std::mutex& runtimeLogMutex();

// Keeps one line with the next sequence number (a counter that starts at 1
// and is never reset), dropping the oldest beyond the capacity. An empty text,
// or any text while the log is paused, is not kept and uses no number.
// Does not print.
void appendRuntimeLog(std::string_view text);

// While paused nothing is kept; lines are still printed by RUNTIME_LOG.
void setRuntimeLogPaused(bool paused);
bool runtimeLogPaused();

// The body of RUNTIME_LOG: a non-empty text goes to standard output unchanged
// and is then kept; an empty one only flushes standard output.
void emitRuntimeLog(const std::string& text);

// Formats its argument with the stream operators and logs it:
//   RUNTIME_LOG("loaded " << count << " segments\n");
#define RUNTIME_LOG(expression)                \
  do {                                         \
    std::ostringstream zantRuntimeLogText_;    \
    zantRuntimeLogText_ << expression;         \
    ::emitRuntimeLog(zantRuntimeLogText_.str()); \
  } while (0)

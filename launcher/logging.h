#pragma once

#include <filesystem>

// Where the program's standard output and error end up.
namespace zant::launcher {

// Called once, right after the install base is known and before anything is
// printed. Both standard streams usable (a terminal, a pipe or a disk file):
// they stay as they are. One usable: both write into it. Neither (as when the
// program is started from a desktop entry): both go into "<id>.log" in the
// install base, created anew, the previous run's log kept as "<id>.prev.log";
// standard output is then fully buffered and flushed every 200 ms. Never fails
// visibly: whatever cannot be done leaves the streams where they were.
void setUpLogging(const std::filesystem::path& base);

// Makes the descriptor the target of both standard streams (closing it when it
// is above 2) and leaves both streams unbuffered.
void redirectStdStreams(int fd);

// Starts the thread that flushes standard output every 200 ms for the rest of
// the process; later calls do nothing.
void startLogFlusher();

}  // namespace zant::launcher

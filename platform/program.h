#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zant::platform {

// The running program's own file, as the kernel names it; empty when it
// cannot be read.
std::filesystem::path programPath();

// Starts `program` directly (never through a shell) with `args` as its argument
// vector (args[0] first), the same environment and current folder, standard
// input from /dev/null and this process's standard output and error, and
// waits for it without a time limit. False when it could not be started;
// otherwise *exitCode receives its exit status, or 128 plus the signal number
// when a signal ended it.
bool runAndWait(const std::filesystem::path& program, const std::vector<std::string>& args, int* exitCode);

// Hands the heap's unused memory back to the system.
void releaseUnusedMemory();

// What a file descriptor is connected to.
enum class StreamKind { Closed, Terminal, Pipe, DiskFile, Other };
StreamKind streamKind(int fd);

}  // namespace zant::platform

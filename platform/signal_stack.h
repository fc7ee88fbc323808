#pragma once

// Each thread the program starts gets its own stack for signal handlers, so
// that a fault caused by running out of stack can still be reported, and
// notes where its stack lies so that such a fault can be told apart from
// other bad accesses.

#include <cstddef>
#include <cstdint>

namespace platform {

// Bytes of the alternate signal stack: the unwinder and the symbol lookup of
// the crash report need more than SIGSTKSZ.
inline constexpr size_t kSignalStackBytes = 64 * 1024;

// Gives the calling thread an alternate signal stack of kSignalStackBytes
// (keeping one that is at least as large, such as a sanitizer's) and notes
// its stack bounds. Calling it again on the same thread does nothing. The
// stack is released when the thread ends.
void prepareThreadForSignals();

// The calling thread's stack as noted by prepareThreadForSignals: [low, high)
// is the usable stack and [guardLow, low) the region below it whose touch
// means the stack ran out. All zero on a thread that was not prepared. Safe in
// a signal handler.
struct ThreadStackBounds {
  uintptr_t guardLow = 0;
  uintptr_t low = 0;
  uintptr_t high = 0;
};
ThreadStackBounds currentThreadStack();

// True when `address` lies in the calling thread's guard region.
bool inCurrentThreadGuard(uintptr_t address);

}  // namespace platform

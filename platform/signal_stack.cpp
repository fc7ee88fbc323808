#include "platform/signal_stack.h"

#include <csignal>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

namespace platform {

namespace {

// Below the lowest stack address: a thread's own guard pages, and for the
// main thread the gap the kernel keeps below a growing stack. A frame larger
// than the guard can jump further, so the region is taken generously.
constexpr uintptr_t kGuardReach = 1024 * 1024;

// Plain data, so that reading it in a signal handler never runs a thread's
// first-use set-up.
struct ThreadSignalState {
  void* stack = nullptr;  // our own alternate stack, mapped here
  ThreadStackBounds bounds;
  bool prepared = false;
};

constinit thread_local ThreadSignalState threadState;

// Touched only by prepareThreadForSignals: releases the stack at thread end.
struct SignalStackRelease {
  bool armed = false;
  ~SignalStackRelease() {
    void* stack = threadState.stack;
    if (!armed || !stack) return;
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 && current.ss_sp == stack) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      sigaltstack(&off, nullptr);
    }
    munmap(stack, kSignalStackBytes);
    threadState.stack = nullptr;
  }
};

thread_local SignalStackRelease threadRelease;

void noteBounds(ThreadStackBounds& out) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* address = nullptr;
  size_t size = 0;
  size_t guard = 0;
  if (pthread_attr_getstack(&attr, &address, &size) == 0) {
    pthread_attr_getguardsize(&attr, &guard);
    out.low = reinterpret_cast<uintptr_t>(address);
    out.high = out.low + size;
    const uintptr_t reach = guard > kGuardReach ? guard : kGuardReach;
    out.guardLow = out.low > reach ? out.low - reach : 0;
  }
  pthread_attr_destroy(&attr);
}

}  // namespace

void prepareThreadForSignals() {
  ThreadSignalState& s = threadState;
  if (s.prepared) return;
  s.prepared = true;
  noteBounds(s.bounds);
  stack_t current{};
  if (sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE) && current.ss_size >= kSignalStackBytes)
    return;
  void* memory = mmap(nullptr, kSignalStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (memory == MAP_FAILED) return;
  stack_t alt{};
  alt.ss_sp = memory;
  alt.ss_size = kSignalStackBytes;
  alt.ss_flags = 0;
  if (sigaltstack(&alt, nullptr) != 0) {
    munmap(memory, kSignalStackBytes);
    return;
  }
  s.stack = memory;
  threadRelease.armed = true;  // its first use registers the release at thread end
}

ThreadStackBounds currentThreadStack() { return threadState.bounds; }

bool inCurrentThreadGuard(uintptr_t address) {
  const ThreadStackBounds& b = threadState.bounds;
  return b.low != 0 && address >= b.guardLow && address < b.low;
}

}  // namespace platform

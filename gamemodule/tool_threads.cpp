/*
 * Queues start functions until a runtime's first frame and runs tool bodies on detached, counted
 * threads. startAtFirstFrame puts an entry on a list under a mutex, and startWaitingToolThreads
 * takes the whole list and calls the entries made for its runtime. Detached threads cannot be
 * joined, so stopToolThreads raises a flag and waits for the running count to reach zero; a
 * long-running body has to poll toolThreadsStopping and return.
 */
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "gamemodule/test_tools.h"
#include "runtime/ps2_runtime.h"

namespace skorvanhel2 {
namespace {

struct WaitingStart {
  PS2Runtime* runtime;
  std::function<void(PS2Runtime&)> start;
};

std::mutex& waitingMutex() {
  static std::mutex m;
  return m;
}
std::vector<WaitingStart>& waiting() {
  static std::vector<WaitingStart> list;
  return list;
}
// Written only under waitingMutex, but read without it, so a call with nothing queued costs one
// atomic load.
constinit std::atomic<bool> anyWaiting{false};
constinit std::atomic<int> running{0};
constinit std::atomic<bool> stopping{false};

}  // namespace

void startAtFirstFrame(PS2Runtime& runtime, std::function<void(PS2Runtime&)> start) {
  std::lock_guard<std::mutex> lock(waitingMutex());
  waiting().push_back({&runtime, std::move(start)});
  anyWaiting.store(true, std::memory_order_release);
}

void discardWaitingToolThreads() {
  std::lock_guard<std::mutex> lock(waitingMutex());
  waiting().clear();
  anyWaiting.store(false, std::memory_order_release);
}

void startWaitingToolThreads(PS2Runtime& runtime) {
  if (!anyWaiting.load(std::memory_order_acquire)) [[likely]]
    return;
  // The list is swapped out so the start functions run unlocked: one of them may call
  // startAtFirstFrame without a deadlock.
  std::vector<WaitingStart> list;
  {
    std::lock_guard<std::mutex> lock(waitingMutex());
    list.swap(waiting());
    anyWaiting.store(false, std::memory_order_release);
  }
  for (WaitingStart& w : list)
    if (w.runtime == &runtime) w.start(runtime);
}

void startToolThread(const char* tag, std::function<void()> body) {
  // Counted before the thread exists, so stopToolThreads cannot see zero while one is starting. A
  // failed start takes the count back.
  running.fetch_add(1, std::memory_order_acq_rel);
  try {
    std::thread([body = std::move(body)] {
      body();
      running.fetch_sub(1, std::memory_order_acq_rel);
    }).detach();
  } catch (const std::system_error& e) {
    running.fetch_sub(1, std::memory_order_acq_rel);
    std::fprintf(stderr, "[%s] cannot start its thread (%s); left out\n", tag, e.what());
  }
}

bool toolThreadsStopping() { return stopping.load(std::memory_order_relaxed); }

uint64_t toolFrameCount(const PS2Runtime& runtime) {
  const GuestScheduler* s = runtime.scheduler();
  return s != nullptr ? s->frameCount() : 0;
}

}  // namespace skorvanhel2

namespace skorvanhel2::detail {
void resetScriptLogger();
void resetStripLogger();
void resetSdkTracer();
void resetBot();
}  // namespace skorvanhel2::detail

namespace skorvanhel2::testing {
void resetTestTools() {
  detail::resetScriptLogger();
  detail::resetStripLogger();
  detail::resetSdkTracer();
  detail::resetBot();
}
int toolThreadsRunning() { return running.load(std::memory_order_acquire); }
void stopToolThreads() {
  stopping.store(true, std::memory_order_relaxed);
  while (running.load(std::memory_order_acquire) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Lowered again so that threads started later do not stop at once.
  stopping.store(false, std::memory_order_relaxed);
}
}  // namespace skorvanhel2::testing

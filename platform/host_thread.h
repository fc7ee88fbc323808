#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

// A thread with a 256 MiB stack: the address space is reserved when the
// thread starts and the pages are committed only as the stack grows into
// them. Recompiled guest code nests deeply on the host stack.
class LargeStackThread {
 public:
  static constexpr size_t kStackSize = 0x10000000;

  // Starts the thread at once; it runs `body` and ends. Throws
  // std::runtime_error("LargeStackThread: the thread could not be created")
  // when the system refuses. An exception that leaves `body` (an empty
  // callable raises std::bad_function_call) ends the process through
  // std::terminate.
  explicit LargeStackThread(std::function<void()> body);
  // Joins.
  ~LargeStackThread();

  LargeStackThread(const LargeStackThread&) = delete;
  LargeStackThread& operator=(const LargeStackThread&) = delete;

  // Waits without a time limit for the thread to end and releases it;
  // nothing when not joinable. Called by the owner's thread only.
  void join();
  bool joinable() const { return joinable_; }

 private:
  pthread_t handle_{};
  bool joinable_ = false;
};

// Names the calling thread for debuggers, crash reports and
// /proc/self/task/*/comm. The system keeps at most 15 bytes of a name: a
// longer one is cut to its first 15 bytes. Bytes are kept as they are.
void setCurrentThreadName(const std::string& name);

/*
 * Exercises threads with a large stack, thread names as the kernel reports them, and the alternate
 * signal stack with its guard check. The stack test measures real depth by recursion, and the name
 * test reads /proc while the named thread is held alive. The signal tests run their probes on the
 * thread under test and hand the result back through captured variables, which are read only after
 * that thread has been joined.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/host_thread.h"
#include "platform/signal_stack.h"

namespace {

// Recurses with 64 KiB frames, touching every page, until the stack pointer
// is `depth` bytes below where it started. The distance is measured by frame
// addresses, so the sanitizers' own stack use does not change what is proven.
constexpr size_t kFrameBytes = 64 * 1024;

// Adds up no sizes: the depth is the distance between frame addresses, which relies on the stack
// growing downwards. Reaching 200 MiB takes at most about 3,200 calls, since 200 MiB / 64 KiB =
// 3,200. `start` must come from a frame further up the same thread's stack, or the unsigned
// subtraction means nothing.
__attribute__((noinline)) size_t descend(uintptr_t start, size_t depth) {
  volatile char frame[kFrameBytes];
  for (size_t i = 0; i < kFrameBytes; i += 4096) frame[i] = char(i >> 12);
  uintptr_t here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
  size_t used = start - here;
  size_t deepest = used >= depth ? used : descend(start, depth);
  // frame[0] was set to char(0 >> 12) = 0, so adding it leaves the depth unchanged. Reading it
  // after the call stops the recursion from becoming a tail call that reuses one frame.
  return deepest + size_t(frame[0]);  // keeps the frame alive across the call
}

// Gives an empty string when the thread is already gone, so callers keep the thread running while
// they read.
std::string readComm(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

std::vector<std::string> allThreadNames() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(entry.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

TEST(LargeStackThread, BodyCanUse200MiBOfStack) {
  constexpr size_t kDepth = size_t(200) << 20;
  std::atomic<size_t> reached{0};
  LargeStackThread thread([&] {
    // Taken inside the body, so the distance is measured on the new thread's stack and not on the
    // one that started it.
    uintptr_t start = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    reached = descend(start, kDepth);
  });
  thread.join();
  EXPECT_GE(reached.load(), kDepth);
  EXPECT_FALSE(thread.joinable());
  thread.join();  // nothing to do the second time
}

TEST(LargeStackThread, DestructorWaitsForTheBody) {
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  {
    LargeStackThread thread([&] {
      while (!release.load()) std::this_thread::yield();
      ran = 1;
    });
    EXPECT_TRUE(thread.joinable());
    // The body can finish only after this, and the scope ends right away. If the destructor did
    // not wait, `ran` could still be 0 at the check below.
    release = true;
  }
  EXPECT_EQ(ran.load(), 1);
}

TEST(LargeStackThreadDeathTest, ThrowsWhenTheThreadCannotBeCreated) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address-space limit this needs would also stop the sanitizer";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The limit is set in the death test's child process, because a lowered hard limit would stay
  // with the whole test run. The exit code tells the outcomes apart: 0 for the expected message, 2
  // for another message, 1 when nothing was thrown.
  EXPECT_EXIT(
      {
        // Leave far less free address space than the 256 MiB stack needs.
        rlimit limit{};
        std::ifstream status("/proc/self/status");
        std::string line;
        size_t vmKiB = 0;
        while (std::getline(status, line))
          if (line.rfind("VmSize:", 0) == 0) vmKiB = std::stoul(line.substr(7));
        limit.rlim_cur = limit.rlim_max = (vmKiB + 64 * 1024) * 1024;
        setrlimit(RLIMIT_AS, &limit);
        try {
          LargeStackThread thread([] {});
        } catch (const std::runtime_error& e) {
          _exit(std::string(e.what()) == "LargeStackThread: the thread could not be created" ? 0 : 2);
        }
        _exit(1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

TEST(ThreadNames, AreVisibleToTheSystem) {
  // Linux keeps 15 bytes of a thread name plus a terminating zero, so the longer name is expected
  // cut to "a name longer t".
  struct Case {
    std::string name;
    std::string shown;
  };
  const Case cases[] = {
      {"GameThread", "GameThread"},
      {"GS", "GS"},
      {"exactly15bytes!", "exactly15bytes!"},
      {"a name longer than fifteen bytes", "a name longer t"},
      {"caf\xE9-\xC3\xA9t\xFF", "caf\xE9-\xC3\xA9t\xFF"},  // bytes kept, not decoded
  };
  for (const Case& c : cases) {
    // Two flags hold the thread in place: `named` says the name is set and may be read, `release`
    // keeps the thread, and so its /proc entry, alive until the reads are over.
    std::atomic<bool> named{false}, release{false};
    std::atomic<pid_t> tid{0};
    LargeStackThread thread([&] {
      tid = pid_t(syscall(SYS_gettid));
      setCurrentThreadName(c.name);
      named = true;
      while (!release.load()) std::this_thread::yield();
    });
    while (!named.load()) std::this_thread::yield();
    EXPECT_EQ(readComm(tid.load()), c.shown) << c.name;
    std::vector<std::string> names = allThreadNames();
    EXPECT_NE(std::find(names.begin(), names.end(), c.shown), names.end()) << c.name;
    release = true;
    thread.join();
  }
}

}  // namespace

// What a thread knows of its signal stack and its own stack once prepared:
// an alternate stack of at least 64 KiB, and a guard region just below the
// stack that holds the address one byte under it (but not the stack itself).
struct PreparedView {
  // The defaults are the failing answers, `stackIsGuard` included, so a probe that never ran
  // cannot pass.
  bool altStack = false;
  size_t altBytes = 0;
  bool localInStack = false;
  bool belowIsGuard = false;
  bool stackIsGuard = true;
  bool secondCallKeepsIt = false;
};

PreparedView prepareAndLook() {
  PreparedView v;
  platform::prepareThreadForSignals();
  stack_t alt{};
  // A null first argument only queries the current alternate stack and changes nothing.
  sigaltstack(nullptr, &alt);
  v.altStack = !(alt.ss_flags & SS_DISABLE);
  v.altBytes = alt.ss_size;
  const platform::ThreadStackBounds b = platform::currentThreadStack();
  int local = 0;
  const uintptr_t here = reinterpret_cast<uintptr_t>(&local);
  v.localInStack = here >= b.low && here < b.high;
  v.belowIsGuard = platform::inCurrentThreadGuard(b.low - 1);
  v.stackIsGuard = platform::inCurrentThreadGuard(here);
  platform::prepareThreadForSignals();
  stack_t again{};
  sigaltstack(nullptr, &again);
  v.secondCallKeepsIt = again.ss_sp == alt.ss_sp;
  return v;
}

TEST(SignalStack, LargeStackAndPlainThreadsGetTheirOwn) {
  PreparedView large, plain;
  {
    // The closing brace joins the thread, so `large` is complete before the loop below reads it.
    LargeStackThread t([&] { large = prepareAndLook(); });
  }
  std::thread([&] { plain = prepareAndLook(); }).join();
  for (const PreparedView* v : {&large, &plain}) {
    EXPECT_TRUE(v->altStack);
    EXPECT_GE(v->altBytes, platform::kSignalStackBytes);
    EXPECT_TRUE(v->localInStack);
    EXPECT_TRUE(v->belowIsGuard);
    EXPECT_FALSE(v->stackIsGuard);
    EXPECT_TRUE(v->secondCallKeepsIt);
  }
}

TEST(SignalStack, AThreadNeverPreparedKnowsNoGuard) {
  bool guard = true;
  std::thread([&] {
    int local = 0;
    // The address 2 MiB below a local is only compared, never read. `guard` starts as true, so the
    // test needs a real answer from the thread.
    guard = platform::inCurrentThreadGuard(reinterpret_cast<uintptr_t>(&local) - 2 * 1024 * 1024);
  }).join();
  EXPECT_FALSE(guard);
}

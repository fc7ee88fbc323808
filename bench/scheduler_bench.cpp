// The EE scheduler: thread switches (semaphore ping-pong, unwinding host
// frames of several depths), the cost of a charge and of a timed event,
// vertical blanks under turbo, the vertical blank's lateness on the host clock
// beside the host's own absolute-deadline sleep, and the processor time of the
// idle wait.

#include <benchmark/benchmark.h>

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/scheduler_kernel.h"
#include "tests/support/dma_peers.h"

namespace {

using namespace zant::test;

constexpr uint32_t kPinger = kProgramBase;
constexpr uint32_t kPonger = kProgramBase + 0x100;
constexpr uint32_t kWaiter = kProgramBase + 0x200;

struct Bench {
  explicit Bench(ee::HostClock* clock = nullptr) {
    dmaPeers().reset();
    dmaPeers().countOnly = true;
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    auto owned = std::make_unique<EeScheduler>(runtime.get(), clock);
    sched = owned.get();
    runtime->setScheduler(std::move(owned));
  }
  ~Bench() {
    for (uint32_t pc : registered) PS2Runtime::setFunction(pc, nullptr);
  }
  void define(uint32_t pc, GuestFunction fn, std::initializer_list<uint32_t> resume = {}) {
    PS2Runtime::setFunction(pc, fn);
    registered.push_back(pc);
    for (uint32_t r : resume) {
      PS2Runtime::setFunction(r, fn);
      registered.push_back(r);
    }
  }
  void startAt(uint32_t pc) {
    R5900Context main;
    main.pc = pc;
    sched->start(runtime->memory.rdram, main);
  }
  std::unique_ptr<PS2Runtime> runtime;
  EeScheduler* sched = nullptr;
  std::vector<uint32_t> registered;
};

// --- Thread switches ---------------------------------------------------------

int32_t gSemA, gSemB;
int64_t gRounds, gRoundsWanted;
int gDepth;

// Calls `op` below `depth` host frames, as generated code calls the kernel
// from deep inside nested guest calls.
template <typename Op>
__attribute__((noinline)) void nested(int depth, Op&& op) {
  if (depth <= 1) {
    op();
    return;
  }
  nested(depth - 1, op);
  benchmark::ClobberMemory();
}

void pinger(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kPinger + 4) goto afterSignal;
  if (c->pc == kPinger + 8) goto afterWait;
top:
  c->pc = kPinger + 4;
  nested(gDepth, [&] { kernelSignalSemaphore(rt, rdram, c, gSemA); });
afterSignal:
  c->pc = kPinger + 8;
  nested(gDepth, [&] { kernelWaitSemaphore(rt, rdram, c, gSemB); });
afterWait:
  if (++gRounds == gRoundsWanted) {
    rt->requestStop();
    return;
  }
  goto top;
}

void ponger(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kPonger + 4) goto afterWait;
top:
  c->pc = kPonger + 4;
  nested(gDepth, [&] { kernelWaitSemaphore(rt, rdram, c, gSemA); });
afterWait:
  c->pc = kPonger + 8;
  nested(gDepth, [&] { kernelSignalSemaphore(rt, rdram, c, gSemB); });
  goto top;
}

// Each round trip is two thread switches, each leaving `depth` host frames
// by an exception.
void BM_SemaphorePingPong(benchmark::State& state) {
  gDepth = static_cast<int>(state.range(0));
  gRoundsWanted = 20000;
  int64_t switches = 0;
  for (auto _ : state) {
    Bench b;
    b.sched->options().turbo = true;
    b.define(kPinger, pinger, {kPinger + 4, kPinger + 8});
    b.define(kPonger, ponger, {kPonger + 4, kPonger + 8});
    b.define(kWaiter, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    b.startAt(kWaiter);
    gSemA = createSemaphore(*b.sched, 0, 1);
    gSemB = createSemaphore(*b.sched, 0, 1);
    startThread(*b.sched, createThread(*b.sched, kPinger, 5));
    startThread(*b.sched, createThread(*b.sched, kPonger, 5));
    gRounds = 0;
    b.sched->run();
    switches += 2 * gRounds;
  }
  state.counters["switches_per_s"] = benchmark::Counter(static_cast<double>(switches), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(switches);
}
BENCHMARK(BM_SemaphorePingPong)->Arg(1)->Arg(8)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

// --- Charges and timed events --------------------------------------------------

void BM_ChargeWithNothingDue(benchmark::State& state) {
  Bench b;
  b.sched->options().turbo = true;
  b.startAt(kWaiter);
  R5900Context& c = b.sched->findThread(1)->context;
  b.sched->bindGuestContext(&c, b.runtime->memory.rdram);
  uint64_t yields = 0;
  for (auto _ : state) {
    // A charge that yields is answered as the run loop answers it (once a
    // field, when the vertical blank falls due), so the next charges again
    // have nothing due instead of finding attention waiting.
    if (b.sched->shouldYield(32)) {
      ++yields;
      b.sched->processEvents();
    }
  }
  state.counters["yields"] = static_cast<double>(yields);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChargeWithNothingDue);

void BM_TimedEventRoundTrip(benchmark::State& state) {
  Bench b;
  b.sched->options().turbo = true;
  b.startAt(kWaiter);
  uint64_t ran = 0;
  b.sched->wakeFunctions.reserve(4);
  for (auto _ : state) {
    b.sched->wakeFunctions[1] = [&ran] { ++ran; };
    b.sched->scheduleEvent(b.sched->cycles() + 100, 0, {SchedulerEventKind::WakeFunction, {}, 1, 0});
    b.sched->advanceTime(100);
    b.sched->processEvents();
  }
  if (ran != static_cast<uint64_t>(state.iterations())) state.SkipWithError("events were lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TimedEventRoundTrip);

void BM_ExternalEventRoundTrip(benchmark::State& state) {
  Bench b;
  b.startAt(kWaiter);
  EeScheduler::setProcessScheduler(b.sched);
  uint64_t ran = 0;
  for (auto _ : state) {
    b.sched->wakeFunctions[2] = [&ran] { ++ran; };
    EeScheduler::postExternalEvent({SchedulerEventKind::WakeFunction, {}, 2, 0});
    b.sched->processEvents();
  }
  EeScheduler::setProcessScheduler(nullptr);
  if (ran != static_cast<uint64_t>(state.iterations())) state.SkipWithError("events were lost");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ExternalEventRoundTrip);

// --- Vertical blanks -------------------------------------------------------------

int64_t gFramesWanted;
std::vector<int64_t>* gWakeTimes;

int64_t steadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Waits for vertical blanks and notes the host time of each wake.
void frameWaiter(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (gWakeTimes) gWakeTimes->push_back(steadyNs());
  if (static_cast<int64_t>(schedulerOf(rt).frameCount()) >= gFramesWanted) {
    rt->requestStop();
    return;
  }
  c->pc = kWaiter;
  kernelWaitFrame(rt, rdram, c, 1);
}

void BM_TurboVerticalBlanks(benchmark::State& state) {
  gFramesWanted = 20000;
  gWakeTimes = nullptr;
  int64_t frames = 0;
  for (auto _ : state) {
    Bench b;
    b.sched->options().turbo = true;
    b.define(kWaiter, frameWaiter);
    b.startAt(kWaiter);
    b.sched->run();
    frames += static_cast<int64_t>(b.sched->frameCount());
  }
  state.counters["vblanks_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_TurboVerticalBlanks)->Unit(benchmark::kMillisecond);

double threadCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The steady clock, noting the first time read: the scheduler's start reads
// it once for the first vertical blank's deadline, so that deadline and
// every later one (start + n periods) are known exactly.
class NotingClock final : public ee::HostClock {
 public:
  int64_t now() override {
    const int64_t t = ee::steadyHostClock().now();
    if (first == 0) first = t;
    return t;
  }
  void sleepUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, int64_t deadline) override {
    ee::steadyHostClock().sleepUntil(lock, cv, deadline);
  }
  void sleep(std::unique_lock<std::mutex>& lock, std::condition_variable& cv) override {
    ee::steadyHostClock().sleep(lock, cv);
  }
  void pause(int64_t ns) override { ee::steadyHostClock().pause(ns); }
  int64_t first = 0;
};

struct Lateness {
  double p50 = 0, p99 = 0, max = 0;
};

Lateness summarise(std::vector<double> late) {
  Lateness l;
  if (late.empty()) return l;
  std::sort(late.begin(), late.end());
  l.p50 = late[late.size() / 2];
  l.p99 = late[std::min(late.size() - 1, late.size() * 99 / 100)];
  l.max = late.back();
  return l;
}

// The host's floor: a plain loop of absolute-deadline sleeps with the same
// period, each wake's lateness behind its deadline in microseconds.
std::vector<double> hostSleepLoop(int64_t base, int64_t frames) {
  std::vector<double> late;
  late.reserve(static_cast<size_t>(frames));
  for (int64_t n = 1; n <= frames; ++n) {
    const int64_t deadline = base + n * ee::kVblankPeriodNs;
    const timespec ts{static_cast<time_t>(deadline / 1000000000), static_cast<long>(deadline % 1000000000)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
    late.push_back(static_cast<double>(steadyNs() - deadline) / 1000.0);
  }
  return late;
}

// Ten seconds of vertical blanks on the host clock with the only thread
// waiting for them: how late each wake of the guest thread comes after its
// vertical blank's deadline (p50, p99, maximum), beside the host's floor
// measured over the same ten seconds by a plain absolute-deadline sleep loop
// on a thread of its own (half a period out of phase, so the two never wake
// together and contend), and the processor time the game thread spent (the
// idle wait sleeps). On a busy machine both grow; the scheduler's p99 should
// stay within a tenth of the floor's.
void BM_VerticalBlankPeriodOnTheHostClock(benchmark::State& state) {
  gFramesWanted = static_cast<int64_t>(state.range(0));
  for (auto _ : state) {
    std::vector<int64_t> wakes;
    wakes.reserve(static_cast<size_t>(gFramesWanted) + 2);
    gWakeTimes = &wakes;
    NotingClock clock;
    Bench b(&clock);
    b.define(kWaiter, frameWaiter);
    std::vector<double> floorLate;
    std::thread floorThread(
        [&] { floorLate = hostSleepLoop(steadyNs() + ee::kVblankPeriodNs / 2, gFramesWanted); });
    b.startAt(kWaiter);
    const int64_t base = clock.first;
    const double cpuBefore = threadCpuSeconds();
    const int64_t wallBefore = steadyNs();
    b.sched->run();
    const double cpu = threadCpuSeconds() - cpuBefore;
    const double wall = static_cast<double>(steadyNs() - wallBefore) * 1e-9;
    floorThread.join();
    gWakeTimes = nullptr;
    // wakes[0] is the first entry (frame 0); wakes[n] follows vertical blank n.
    std::vector<double> late;
    for (size_t n = 1; n < wakes.size(); ++n)
      late.push_back(static_cast<double>(wakes[n] - (base + static_cast<int64_t>(n) * ee::kVblankPeriodNs)) / 1000.0);
    const Lateness ours = summarise(late), host = summarise(floorLate);
    state.counters["p50_us"] = ours.p50;
    state.counters["p99_us"] = ours.p99;
    state.counters["max_us"] = ours.max;
    state.counters["floor_p50_us"] = host.p50;
    state.counters["floor_p99_us"] = host.p99;
    state.counters["floor_max_us"] = host.max;
    state.counters["p99_over_floor"] = host.p99 > 0 ? ours.p99 / host.p99 : 0;
    state.counters["cpu_percent"] = 100.0 * cpu / wall;
    state.counters["frames"] = static_cast<double>(late.size());
  }
}
BENCHMARK(BM_VerticalBlankPeriodOnTheHostClock)->Arg(600)->Iterations(1)->Unit(benchmark::kSecond);

// While every thread waits and nothing is timed, the game thread sleeps until
// an external event: its processor time over the wait, and how soon a posted
// event wakes it.
void BM_IdleWaitWakesOnAnExternalEvent(benchmark::State& state) {
  Bench b;
  EeScheduler::setProcessScheduler(b.sched);
  double cpu = 0, latencyUs = 0;
  int64_t n = 0;
  for (auto _ : state) {
    int64_t posted = 0;
    std::thread poster([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      posted = steadyNs();
      EeScheduler::postExternalEvent({SchedulerEventKind::WakeFunction, {}, 3, 0});
    });
    const double before = threadCpuSeconds();
    b.sched->idleWait();
    const int64_t woke = steadyNs();
    cpu += threadCpuSeconds() - before;
    poster.join();
    latencyUs += static_cast<double>(woke - posted) / 1000.0;
    b.sched->processEvents();
    ++n;
  }
  EeScheduler::setProcessScheduler(nullptr);
  state.counters["cpu_ms_per_50ms_wait"] = 1000.0 * cpu / static_cast<double>(n);
  state.counters["wake_latency_us"] = latencyUs / static_cast<double>(n);
}
BENCHMARK(BM_IdleWaitWakesOnAnExternalEvent)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

// SIF remote procedure calls over the scripted IOP: round trips answered by a
// built-in service, calls nobody answers, and calls answered by an EE-side
// server through the scheduler's run loop.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_sif_rpc.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/scheduler_kernel.h"
#include "tests/support/dma_peers.h"
#include "tests/support/iop_double.h"

namespace {

using namespace zant::test;

constexpr uint32_t kClient = 0x200000;
constexpr uint32_t kSend = 0x210000;
constexpr uint32_t kReceive = 0x211000;
constexpr uint32_t kDescriptor = 0x220000;
constexpr uint32_t kServerBuffer = 0x221000;
constexpr uint32_t kIopSid = 0x80000001;
constexpr uint32_t kNobodySid = 0x80000002;
constexpr uint32_t kEeSid = 0x80000003;
constexpr uint32_t kSp = 0x1FFF000;
constexpr uint32_t kCaller = kProgramBase;
constexpr uint32_t kServer = kProgramBase + 0x40;

struct Bench {
  Bench() {
    dmaPeers().reset();
    dmaPeers().countOnly = true;
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    auto owned = std::make_unique<EeScheduler>(runtime.get(), &clock);
    sched = owned.get();
    runtime->setScheduler(std::move(owned));
    EeScheduler::setProcessScheduler(sched);
    rdram = runtime->memory.rdram;
    iop = ScriptedIopFactory::latest();
    iop->answerSid(kIopSid, [](const IopRpcRequest& r) {
      IopRpcResult result;
      result.handled = 1;
      result.replyAddress = r.receiveAddress;
      return result;
    });
    iop->knowSid(kNobodySid);
    ps2_syscalls::resetSifRpcState();
    R5900Context main;
    main.pc = kCaller;
    ee_context::setGpr32(main, 29, kSp);
    sched->start(rdram, main);
    ctx = &sched->findThread(1)->context;
    sched->bindGuestContext(ctx, rdram);
    ps2_syscalls::SifInitRpc(rdram, ctx, runtime.get());
  }
  ~Bench() {
    PS2Runtime::setFunction(kCaller, nullptr);
    PS2Runtime::setFunction(kServer, nullptr);
    EeScheduler::setProcessScheduler(nullptr);
    runtime.reset();
    ps2_syscalls::resetSifRpcState();
  }
  void bind(uint32_t sid) {
    ee_context::setGpr32(*ctx, 4, kClient);
    ee_context::setGpr32(*ctx, 5, sid);
    ee_context::setGpr32(*ctx, 6, 0);
    ps2_syscalls::SifBindRpc(rdram, ctx, runtime.get());
  }
  // Register form: 64 bytes out, 64 bytes back, synchronous, no end function.
  static void setCall(R5900Context& c) {
    ee_context::setGpr32(c, 4, kClient);
    ee_context::setGpr32(c, 5, 1);
    ee_context::setGpr32(c, 6, 0);
    ee_context::setGpr32(c, 7, kSend);
    ee_context::setGpr32(c, 8, 64);
    ee_context::setGpr32(c, 9, kReceive);
    ee_context::setGpr32(c, 10, 64);
    ee_context::setGpr32(c, 11, 0);
  }

  ScriptedIopFactory factory;  // before the runtime, which makes the IOP side
  FakeClock clock;
  std::unique_ptr<PS2Runtime> runtime;
  EeScheduler* sched = nullptr;
  ScriptedIop* iop = nullptr;
  uint8_t* rdram = nullptr;
  R5900Context* ctx = nullptr;
};

void callFromHost(benchmark::State& state, uint32_t sid) {
  Bench b;
  b.bind(sid);
  Bench::setCall(*b.ctx);
  uint64_t calls = 0;
  for (auto _ : state) {
    ps2_syscalls::SifCallRpc(b.rdram, b.ctx, b.runtime.get());
    benchmark::DoNotOptimize(b.rdram[kReceive]);
    // The double keeps every request; keep it from growing without end.
    if (++calls % 4096 == 0) {
      b.iop->requests.clear();
      b.iop->dispositionQueries.clear();
    }
  }
  state.SetItemsProcessed(state.iterations());
}

// A built-in service answers in place.
void BM_SifCallRpcIopService(benchmark::State& state) { callFromHost(state, kIopSid); }
BENCHMARK(BM_SifCallRpcIopService);

// Nobody answers: the receive buffer is filled from the send buffer (the
// trace prints once, for the first call).
void BM_SifCallRpcUnanswered(benchmark::State& state) { callFromHost(state, kNobodySid); }
BENCHMARK(BM_SifCallRpcUnanswered);

// An EE-side server answers each call as a guest invocation on the calling
// thread, through the scheduler's run loop; the guest caller drives the
// benchmark's iterations.
benchmark::State* gState = nullptr;
ScriptedIop* gIop = nullptr;

void BM_SifCallRpcEeServer(benchmark::State& state) {
  Bench b;
  PS2Runtime::setFunction(kCaller, [](uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
    if (!gState->KeepRunning()) {
      schedulerOf(rt).requestShutdown();
      c->pc = 0;
      return;
    }
    Bench::setCall(*c);
    c->pc = kCaller;
    ps2_syscalls::SifCallRpc(rdram, c, rt);
  });
  PS2Runtime::setFunction(kServer, [](uint8_t*, R5900Context* c, PS2Runtime*) {
    // The double keeps every request; keep it from growing without end.
    if (gIop->requests.size() >= 4096) {
      gIop->requests.clear();
      gIop->dispositionQueries.clear();
    }
    ee_context::setResult(*c, 0);
    c->pc = c->r[31].u32[0];
  });
  ee_context::setGpr32(*b.ctx, 4, kDescriptor);
  ee_context::setGpr32(*b.ctx, 5, kEeSid);
  ee_context::setGpr32(*b.ctx, 6, kServer);
  ee_context::setGpr32(*b.ctx, 7, kServerBuffer);
  std::memset(b.rdram + kSp + 16, 0, 12);
  ps2_syscalls::SifRegisterRpc(b.rdram, b.ctx, b.runtime.get());
  b.bind(kEeSid);
  gState = &state;
  gIop = b.iop;
  b.ctx->pc = kCaller;
  b.sched->run();
  gState = nullptr;
  gIop = nullptr;
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SifCallRpcEeServer);

}  // namespace

BENCHMARK_MAIN();

/*
 * Exercises the runtime object from construction through wiring and initialisation to destruction,
 * with doubles in place of the IOP, the worker threads and the VU1 microprogram. The doubles
 * record into static or process-wide state, which the fixture clears before each test. The usual
 * order is to set the environment and seams, construct a runtime, call memory.initialize and then
 * syncCoreSubsystems, which installs the callbacks that the tests invoke directly. Several
 * runtimes live in an inner block so that what their destructor did can be checked after it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/display_settings.h"
#include "gpu/gs_gpu_context.h"
#include "gpu/video.h"
#include "gs/gs_cpu_backend.h"
#include "gs/gs_settings.h"
#include "iop/host_audio.h"
#include "platform/audio_device.h"
#include "platform/window.h"
#include "runtime/ps2_runtime.h"
#include "runtime/settings.h"
#include "runtime/startup_rules.h"
#include "tests/platform/x_server.h"
#include "tests/gs/gif_harness.h"
#include "tests/support/dma_peers.h"
#include "tests/support/quiet_gs_backend.h"
#include "tests/support/iop_double.h"
#include "tests/support/guest_doubles.h"
#include "tests/support/temp_dir.h"
#include "ee/ee_scheduler.h"
#include "tests/support/worker_control_double.h"

using zant::test::workerControl;

namespace {

// The IOP side: counts resets and answers statistics.
struct IopDouble final : zant::test::ScriptedIop {
  // The counters are static because the runtime makes and owns the object through the factory;
  // tests read them without holding it.
  static inline int created = 0;
  static inline int resets = 0;
  static inline zant::iop::IopHost* host = nullptr;
  uint64_t pending = 0, threshold = 0;
  void reset() override { ++resets; }
  // Hands out pointers to the object's own fields, so they hold only while the object lives.
  CycleCounters cycleCounters() override { return {&pending, &threshold}; }
  Stats stats() override {
    Stats s;
    // A distinct value: reading 1234 through iopStats shows that the runtime asked this object.
    s.cycles = 1234;
    s.modules = 3;
    s.services.push_back({"sound", 7, {}, false, {}});
    return s;
  }
};

std::unique_ptr<IopSubsystem> makeIopDouble(zant::iop::IopHost& host) {
  ++IopDouble::created;
  IopDouble::host = &host;
  return std::make_unique<IopDouble>();
}

// A scheduler whose running guest thread has its own context.
struct ContextScheduler : zant::test::SchedulerDouble {
  // Not owned. Null means that no guest thread runs, and the VU1 callbacks then fall back to
  // mainContext.
  R5900Context* running = nullptr;
  R5900Context* currentContext() override { return running; }
};

// What the VU1 start and run-on seams were given.
struct Vu1Calls {
  // One record serves both seams. The run-on seam receives no start address, top or itop, so those
  // are stored as 0 there, and coreTop and coreItop hold what the core itself carried.
  struct Call {
    bool start;
    const uint8_t* micro;
    uint32_t microSize;
    uint8_t* data;
    uint32_t dataSize;
    GsFrontEnd* gs;
    PS2Memory* owner;
    uint32_t startPc, top, itop, budget;
    bool dEnabled, tEnabled;
    uint32_t coreTop, coreItop;
  };
  std::vector<Call> calls;
  // Copied into the core by the recorders after each call, whatever the enables say, so a test
  // decides on its own how the run ended.
  bool stopByD = false, stopByT = false;
};
// The seams are plain function pointers and cannot carry test state, so the record sits in a
// function-local static that SetUp replaces with an empty one.
Vu1Calls& vu1Calls() {
  static Vu1Calls c;
  return c;
}

void recordStart(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                 GsFrontEnd* gs, PS2Memory* owner, uint32_t startPc, uint32_t top, uint32_t itop, uint32_t budget) {
  // The enables, top and itop are read from the core at the time of the call, so the record shows
  // what the callback had set up before the run.
  vu1Calls().calls.push_back({true, micro, microSize, data, dataSize, gs, owner, startPc, top, itop, budget,
                              core.dBitEnabled, core.tBitEnabled, core.top, core.itop});
  // Imitates a run that ended on a D or T stop; the callback turns these flags into status bits
  // afterwards.
  core.stoppedByD = vu1Calls().stopByD;
  core.stoppedByT = vu1Calls().stopByT;
}

void recordExecute(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                   GsFrontEnd* gs, PS2Memory* owner, uint32_t budget) {
  vu1Calls().calls.push_back({false, micro, microSize, data, dataSize, gs, owner, 0, 0, 0, budget, core.dBitEnabled,
                              core.tBitEnabled, core.top, core.itop});
  core.stoppedByD = vu1Calls().stopByD;
  core.stoppedByT = vu1Calls().stopByT;
}

// The hooks: a record of the calls with the user pointer they were given.
struct HookLog {
  std::vector<std::string> calls;
  PS2Runtime* runtime = nullptr;
};
// The user pointer is the test's HookLog, which must outlive the runtime, because the runtime's
// destructor can still call the shutdown hook.
void hookInitialised(PS2Runtime* r, void* user) {
  static_cast<HookLog*>(user)->calls.push_back("initialised");
  static_cast<HookLog*>(user)->runtime = r;
}
void hookFrame(PS2Runtime*, void* user) { static_cast<HookLog*>(user)->calls.push_back("frame"); }
void hookShutdown(PS2Runtime*, void* user) { static_cast<HookLog*>(user)->calls.push_back("shutdown"); }
// A second name lets a test tell which of two hook sets was shut down.
void hookShutdownOther(PS2Runtime*, void* user) { static_cast<HookLog*>(user)->calls.push_back("shutdown 2"); }
// Leaves the log alone; its message is what the destructor is expected to report.
void hookShutdownThrows(PS2Runtime*, void*) { throw std::runtime_error("hook failed"); }

class RuntimeObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables left over from the shell or an earlier test could change which workers, renderer
    // or window the runtime picks.
    for (const char* name : {"ZANT_GS_THREAD", "ZANT_VU_THREAD", "ZANT_GRAPHICS_API", "ZANT_GS_RENDERER",
                             "ZANT_VOLUME", "ZANT_VSYNC", "ZANT_WINDOW", "ZANT_FULLSCREEN", "ZANT_TURBO",
                             "PS2_VU_CAPTURE_DIR", "ZANT_FF_KEEP_VU1", "ZANT_VU1_TRACE"})
      unsetenv(name);
    // Points the settings at a file in the fixture's temporary directory, away from the user's
    // own.
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    setenv("ZANT_WINDOW_HIDDEN", "1", 1);
    // SDL's dummy driver opens without sound hardware, so the audio checks also hold on a machine
    // that has none.
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // These modules keep process-wide state, which would otherwise carry over from one test, or
    // from one pass of a loop that calls SetUp, to the next.
    zant::settings::testing::reset();
    zant::video::testing::reset();
    GSGpu::testing::reset();
    gs_settings::testing::reset();
    HostAudio::resetForTesting();
    zant::test::dmaPeers().reset();
    workerControl().reset();
    vu1Calls() = Vu1Calls{};
    IopDouble::created = IopDouble::resets = 0;
    IopDouble::host = nullptr;
    // Must be in place before a runtime is constructed, since the constructor is what has the IOP
    // side made.
    IopSubsystem::setFactory(&makeIopDouble);
  }
  void TearDown() override {
    IopSubsystem::setFactory(nullptr);
    // The seams are global, so they are emptied here; otherwise a later test could run into a
    // recorder that it did not install.
    ps2_runtime::vu1MicroprogramStart.store(nullptr);
    ps2_runtime::vu1MicroprogramExecute.store(nullptr);
    // Catches a window left open by a test that stopped early, or by one that expects it to stay
    // open, as the cleanup exception test does.
    if (zant::platform::windowReady()) zant::platform::closeWindow();
    zant::platform::closeAudioDevice();
  }

  zant::test::TempDir dir;
};

// ---------------------------------------------------------------------------
// Construction

// The GS history starts frozen: tags, register writes, draws and transfers
// leave nothing until a tool unfreezes it.
TEST_F(RuntimeObjectTest, AFreshRuntimeRecordsNoGsHistoryUntilUnfrozen) {
  PS2Runtime runtime;
  zant::test::QuietGsBackend quiet;
  runtime.gs.backend = &quiet;
  gstest::Packet p;
  // Together these writes must give a record of each of the four kinds looked for below: Gif, Reg,
  // Draw and Xfer.
  p.adWrites({{0x00, gstest::prim(0)}, {0x05, gstest::xyz(16, 16, 0)}, {0x50, 0}, {0x52, (1ull << 32) | 1}, {0x53, 0}});
  std::vector<GsDrawRecord> history;
  EXPECT_TRUE(runtime.gs.historyFrozen());
  runtime.gs.processGifPacket(p.data(), p.size());
  runtime.gs.copyDrawHistory(history);
  EXPECT_TRUE(history.empty());

  runtime.gs.setHistoryFrozen(false);
  // The same packet is sent again, so the difference in the history comes from the frozen flag and
  // not from the data.
  runtime.gs.processGifPacket(p.data(), p.size());
  runtime.gs.copyDrawHistory(history);
  std::vector<uint8_t> kinds;
  for (const GsDrawRecord& r : history) kinds.push_back(r.kind);
  // Checks that each kind is present, not the order or the number of the records.
  for (uint8_t k : {GsDrawRecord::Gif, GsDrawRecord::Reg, GsDrawRecord::Draw, GsDrawRecord::Xfer})
    EXPECT_NE(std::find(kinds.begin(), kinds.end(), k), kinds.end()) << int(k);
  // quiet is declared after the runtime and destroyed first, so the runtime's own backend goes
  // back in before the runtime's destructor runs.
  runtime.gs.backend = runtime.gsBackend.get();
}

TEST_F(RuntimeObjectTest, ConstructionOpensNothingAndSetsTheStartValues) {
  PS2Runtime runtime;
  EXPECT_FALSE(zant::platform::windowReady());
  EXPECT_FALSE(zant::platform::audioDeviceReady());
  EXPECT_EQ(runtime.memory.rdram, nullptr);
  EXPECT_EQ(runtime.memory.gsMemory, nullptr);
  EXPECT_TRUE(workerControl().calls.empty());
  EXPECT_EQ(IopDouble::resets, 0);

  // The IOP side is made over the runtime's own host adapter.
  ASSERT_EQ(IopDouble::created, 1);
  ASSERT_NE(runtime.iopHost, nullptr);
  EXPECT_EQ(IopDouble::host, runtime.iopHost.get());
  EXPECT_EQ(runtime.iopHost->runtime(), &runtime);
  EXPECT_NE(runtime.iop, nullptr);

  EXPECT_NE(dynamic_cast<GSCpuBackend*>(runtime.gs.backend), nullptr);
  EXPECT_FALSE(static_cast<bool>(runtime.gifBatcher.sink));
  EXPECT_EQ(runtime.rom0Files.size(), 1u);
  EXPECT_NE(runtime.rom0Files.find("romver"), nullptr);
  EXPECT_TRUE(runtime.openFiles.rows.empty());
  EXPECT_EQ(runtime.openFiles.nextDescriptor, 3);
  EXPECT_EQ(runtime.vu0.unitIndex, 0);
  EXPECT_EQ(runtime.vu1.unitIndex, 1);
  for (float lane : runtime.mainContext.vu0_r.f) EXPECT_EQ(lane, 1.0f);
  EXPECT_EQ(runtime.mainContext.pc, 0u);
  ASSERT_NE(runtime.eeScheduler(), nullptr);
  // Both accessors lead to one object, seen here through the base type, hence the cast before the
  // comparison.
  EXPECT_EQ(runtime.scheduler(), static_cast<GuestScheduler*>(runtime.eeScheduler()));
  EXPECT_TRUE(runtime.syscallHandlers.empty());
  EXPECT_TRUE(runtime.threadExitHandlers.empty());
  EXPECT_TRUE(runtime.lowMemoryWords.empty());
  EXPECT_TRUE(runtime.heapBlocks.empty());
  EXPECT_EQ(runtime.heapStart, 0x100000u);
  EXPECT_EQ(runtime.heapEnd, 0x100000u);
  EXPECT_EQ(runtime.heapLimit, 0x1F00000u);
  EXPECT_EQ(runtime.heapSuggestedStart, 0x100000u);
  EXPECT_FALSE(runtime.heapConfigured);
  // The heap limit and the stack floor are the same address: the heap may grow from 0x100000 to
  // 0x1F00000, and the stack range is the 1 MiB from there to 0x2000000.
  EXPECT_EQ(runtime.stackFloor, 0x1F00000u);
  EXPECT_EQ(runtime.stackTop, 0x2000000u);
  EXPECT_EQ(runtime.missingTargetPolicy, MissingTargetPolicy::Continue);
  EXPECT_FALSE(runtime.missingTargetReported.load());
  EXPECT_FALSE(runtime.stopRequested.load());
  EXPECT_EQ(runtime.onInitialized, nullptr);
  EXPECT_EQ(runtime.onFrame, nullptr);
  EXPECT_EQ(runtime.onShutdown, nullptr);
  EXPECT_EQ(runtime.hookUser, nullptr);
  EXPECT_FALSE(runtime.hooksActive);
  // The OR is 0 only when all four values are 0.
  EXPECT_EQ(runtime.guestPc.load() | runtime.guestRa.load() | runtime.guestSp.load() | runtime.guestGp.load(), 0u);
  EXPECT_EQ(runtime.boundRdram, nullptr);
  EXPECT_EQ(runtime.boundGsMemory, nullptr);
  EXPECT_EQ(runtime.iopStats().cycles, 1234u);
}

TEST_F(RuntimeObjectTest, WithoutAnIopTheRuntimeHasNoneAndEmptyStatistics) {
  // Undoes the fixture's choice before the constructor runs, so there is nothing to make an IOP
  // side with.
  IopSubsystem::setFactory(nullptr);
  PS2Runtime runtime;
  EXPECT_EQ(runtime.iop, nullptr);
  ASSERT_TRUE(runtime.memory.initialize());
  EXPECT_TRUE(runtime.syncCoreSubsystems());
  const IopSubsystem::Stats stats = runtime.iopStats();
  EXPECT_EQ(stats.cycles, 0u);
  EXPECT_TRUE(stats.services.empty());
}

// ---------------------------------------------------------------------------
// Core wiring

TEST_F(RuntimeObjectTest, CoreWiringNeedsGuestMemory) {
  PS2Runtime runtime;
  // memory.initialize has not been called, so rdram is null; the sync must refuse before it
  // touches the workers or the IOP.
  EXPECT_FALSE(runtime.syncCoreSubsystems());
  EXPECT_TRUE(workerControl().calls.empty());
  EXPECT_EQ(IopDouble::resets, 0);
}

TEST_F(RuntimeObjectTest, CoreWiringBindsTheGsSideAndInstallsTheCallbacks) {
  // Asks for the VU1 thread explicitly, because vu1.start is expected in the call list below.
  setenv("ZANT_VU_THREAD", "1", 1);
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  // Marker values: a core reset brings them back to 0, as checked after the first sync, while a
  // second sync over unchanged memory has to leave them alone.
  runtime.vu0.pc = 0x40;
  runtime.vu1.pc = 0x80;
  ASSERT_TRUE(runtime.syncCoreSubsystems());

  EXPECT_EQ(runtime.gs.localMemory, runtime.memory.gsMemory);
  EXPECT_EQ(runtime.gs.gsPrivileged, runtime.memory.gsPrivileged);
  EXPECT_EQ(gsPublishedLocalMemory(), runtime.memory.gsMemory);
  // The GS worker is prepared before it is started, so the order of the calls is checked as well
  // as their number.
  EXPECT_EQ(workerControl().calls, (std::vector<std::string>{"gs.prepare", "gs.start", "vu1.start"}));
  EXPECT_EQ(workerControl().frontEnd, &runtime.gs);
  EXPECT_EQ(workerControl().privileged, runtime.memory.gsPrivileged);
  EXPECT_EQ(workerControl().vu1Memory, &runtime.memory);
  EXPECT_EQ(runtime.memory.gifBatcher, &runtime.gifBatcher);
  EXPECT_TRUE(static_cast<bool>(runtime.gifBatcher.sink));
  EXPECT_TRUE(static_cast<bool>(runtime.memory.vu1StartCallback));
  EXPECT_TRUE(static_cast<bool>(runtime.memory.vu1ContinueCallback));
  EXPECT_TRUE(static_cast<bool>(runtime.memory.vu1FinishCallback));
  // The VU1 worker carries the stop enables with VIF1 data and brings the
  // stops back after the EE's waits.
  EXPECT_NE(workerControl().vu1Hooks.vif1RecordTag, nullptr);
  EXPECT_NE(workerControl().vu1Hooks.beginVif1Record, nullptr);
  EXPECT_NE(workerControl().vu1Hooks.afterWait, nullptr);
  EXPECT_EQ(IopDouble::resets, 1);
  EXPECT_EQ(runtime.vu0.pc, 0u);
  EXPECT_EQ(runtime.vu1.pc, 0u);
  EXPECT_EQ(runtime.boundRdram, runtime.memory.rdram);
  EXPECT_EQ(runtime.boundGsMemory, runtime.memory.gsMemory);

  // Unchanged memory: nothing is started, bound or reset again.
  const size_t idleWaits = workerControl().vu1IdleWaits;
  EXPECT_GE(idleWaits, 1u);  // binding the road waited for an idle worker
  runtime.vu0.pc = 0x40;
  runtime.vu1.pc = 0x80;
  // Marks the GS state too, so that a repeated reset of it would show.
  runtime.gs.contexts[0].frame.fbw = 3;
  EXPECT_TRUE(runtime.syncCoreSubsystems());
  EXPECT_EQ(workerControl().calls.size(), 3u);
  EXPECT_EQ(workerControl().vu1IdleWaits, idleWaits);  // the road is not bound again
  EXPECT_EQ(IopDouble::resets, 1);
  EXPECT_EQ(runtime.vu0.pc, 0x40u);
  EXPECT_EQ(runtime.vu1.pc, 0x80u);
  EXPECT_EQ(runtime.gs.contexts[0].frame.fbw, 3u);

  // New GS memory: bound again; the running workers are not started twice.
  uint8_t* fresh = static_cast<uint8_t*>(std::calloc(PS2Memory::kGsMemorySize, 1));
  ASSERT_NE(fresh, nullptr);
  std::free(runtime.memory.gsMemory);
  runtime.memory.gsMemory = fresh;
  EXPECT_TRUE(runtime.syncCoreSubsystems());
  EXPECT_EQ(runtime.gs.localMemory, fresh);
  EXPECT_EQ(gsPublishedLocalMemory(), fresh);
  EXPECT_EQ(runtime.boundGsMemory, fresh);
  EXPECT_EQ(workerControl().calls.size(), 3u);
  // New GS memory alone is enough to repeat the reset of the IOP and the cores, although rdram has
  // stayed the same.
  EXPECT_EQ(IopDouble::resets, 2);
  EXPECT_EQ(runtime.vu0.pc, 0u);
}

TEST_F(RuntimeObjectTest, WorkerThreadsFollowTheirVariables) {
  struct Case {
    const char* gsThread;  // null: unset
    const char* vuThread;
    bool gsStarts, vuStarts;
  };
  // In these cases 0 and 00 turn a worker off, while no, yes, 1 and 2 turn it on. An unset
  // ZANT_GS_THREAD also leaves the GS worker on.
  const Case cases[] = {
      {nullptr, "1", true, true},  {"0", "0", false, false}, {"00", "no", false, true},
      {"1", "00", true, false},    {"yes", "2", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.gsThread ? c.gsThread : "(unset)") + " / " + c.vuThread);
    if (c.gsThread) setenv("ZANT_GS_THREAD", c.gsThread, 1);
    else unsetenv("ZANT_GS_THREAD");
    setenv("ZANT_VU_THREAD", c.vuThread, 1);
    // Drops the calls of the previous case, since the counts below are for one runtime.
    workerControl().reset();
    {
      PS2Runtime runtime;
      ASSERT_TRUE(runtime.memory.initialize());
      ASSERT_TRUE(runtime.syncCoreSubsystems());
      // With its thread off, the GS worker still gets the front end.
      EXPECT_EQ(workerControl().count("gs.prepare"), 1u);
      EXPECT_EQ(workerControl().frontEnd, &runtime.gs);
      EXPECT_EQ(workerControl().count("gs.start"), c.gsStarts ? 1u : 0u);
      EXPECT_EQ(workerControl().count("vu1.start"), c.vuStarts ? 1u : 0u);
    }
    // The destructor stops both and leaves the GS worker bound to nothing and
    // the VU1 worker without the road's hooks.
    EXPECT_EQ(workerControl().vu1Hooks.vif1RecordTag, nullptr);
    EXPECT_EQ(workerControl().vu1Hooks.beginVif1Record, nullptr);
    EXPECT_EQ(workerControl().vu1Hooks.afterWait, nullptr);
    EXPECT_FALSE(workerControl().gsRunning);
    EXPECT_FALSE(workerControl().vu1Running);
    EXPECT_EQ(workerControl().frontEnd, nullptr);
    EXPECT_EQ(workerControl().privileged, nullptr);
  }
}

TEST_F(RuntimeObjectTest, FlushedGifPacketsGoToTheGsWorker) {
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  ASSERT_TRUE(runtime.syncCoreSubsystems());
  std::vector<uint8_t> packet(32);
  // Bytes 0 to 31 all differ, so a packet that was cut short, shifted or reordered would not
  // compare equal.
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = uint8_t(i);
  runtime.gifBatcher.sink(packet.data(), uint32_t(packet.size()));
  ASSERT_EQ(workerControl().submitted.size(), 1u);
  EXPECT_EQ(workerControl().submitted[0], packet);
}

// ---------------------------------------------------------------------------
// VU1 callbacks

TEST_F(RuntimeObjectTest, Vu1StartRunsTheMicroprogramWithTheGuestsStopEnables) {
  ps2_runtime::vu1MicroprogramStart.store(&recordStart);
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  ASSERT_TRUE(runtime.syncCoreSubsystems());

  struct Case {
    uint32_t fbrst;
    bool stopD, stopT;
    bool wantD, wantT;
    uint32_t statBefore, statAfter;
  };
  // Bit 0x400 of fbrst enables the D stop and 0x800 the T stop; the extra 0x00C in the last row
  // changes neither. The status reports the stops as 0x200 and 0x400. In the third row 0x0203
  // loses 0x200, keeps 0x3 and gains 0x400, which gives 0x0403.
  const Case cases[] = {
      {0x000, false, false, false, false, 0x0000, 0x0000},
      {0x400, true, false, true, false, 0x0400, 0x0200},  // T bit cleared, D bit set
      {0x800, false, true, false, true, 0x0203, 0x0403},  // other bits kept
      {0xC0C, true, true, true, true, 0x0000, 0x0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fbrst);
    // Each case begins with an empty record, so calls[0] is the call made by this case.
    vu1Calls() = Vu1Calls{};
    vu1Calls().stopByD = c.stopD;
    vu1Calls().stopByT = c.stopT;
    runtime.mainContext.vu0_fbrst = c.fbrst;
    runtime.mainContext.vu0_vpu_stat = c.statBefore;
    // The arguments are the start address, top and itop, three different values, so a swap between
    // them would be noticed.
    runtime.memory.vu1StartCallback(0x120, 7, 9);
    ASSERT_EQ(vu1Calls().calls.size(), 1u);
    const Vu1Calls::Call& call = vu1Calls().calls[0];
    EXPECT_TRUE(call.start);
    EXPECT_EQ(call.micro, runtime.memory.vu1Code);
    EXPECT_EQ(call.microSize, 0x4000u);
    EXPECT_EQ(call.data, runtime.memory.vu1Data);
    EXPECT_EQ(call.dataSize, 0x4000u);
    EXPECT_EQ(call.gs, &runtime.gs);
    EXPECT_EQ(call.owner, &runtime.memory);
    EXPECT_EQ(call.startPc, 0x120u);
    EXPECT_EQ(call.top, 7u);
    EXPECT_EQ(call.itop, 9u);
    EXPECT_EQ(call.budget, 0x10000u);
    EXPECT_EQ(call.dEnabled, c.wantD);
    EXPECT_EQ(call.tEnabled, c.wantT);
    EXPECT_EQ(runtime.mainContext.vu0_vpu_stat, c.statAfter);
  }
}

TEST_F(RuntimeObjectTest, Vu1ContinueStoresTopAndItopAndRunsOn) {
  ps2_runtime::vu1MicroprogramExecute.store(&recordExecute);
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  ASSERT_TRUE(runtime.syncCoreSubsystems());
  runtime.vu1.stoppedByD = true;
  runtime.vu1.stoppedByT = true;
  runtime.mainContext.vu0_fbrst = 0x800;
  // Both stop bits are set beforehand; the run stops on neither, so both have to be gone
  // afterwards.
  runtime.mainContext.vu0_vpu_stat = 0x600;
  runtime.memory.vu1ContinueCallback(0x33, 0x44);
  ASSERT_EQ(vu1Calls().calls.size(), 1u);
  const Vu1Calls::Call& call = vu1Calls().calls[0];
  EXPECT_FALSE(call.start);
  // The run-on seam takes no top or itop argument, so the callback has to put them in the core
  // before it makes the call.
  EXPECT_EQ(call.coreTop, 0x33u);
  EXPECT_EQ(call.coreItop, 0x44u);
  EXPECT_EQ(call.budget, 0x10000u);
  EXPECT_EQ(call.micro, runtime.memory.vu1Code);
  EXPECT_EQ(call.gs, &runtime.gs);
  EXPECT_FALSE(call.dEnabled);
  EXPECT_TRUE(call.tEnabled);
  // The stop flags were cleared before the run, which stopped on nothing.
  EXPECT_EQ(runtime.mainContext.vu0_vpu_stat, 0u);
}

TEST_F(RuntimeObjectTest, Vu1CallbacksUseTheRunningThreadsContextOrNoneOnTheWorker) {
  ps2_runtime::vu1MicroprogramStart.store(&recordStart);
  PS2Runtime runtime;
  ASSERT_TRUE(runtime.memory.initialize());
  ASSERT_TRUE(runtime.syncCoreSubsystems());
  auto owned = std::make_unique<ContextScheduler>();
  // Ownership moves to the runtime below; the reference lets the test go on changing the running
  // thread while the runtime holds the scheduler.
  ContextScheduler& scheduler = *owned;
  runtime.setScheduler(std::move(owned));
  R5900Context thread{};
  thread.vu0_fbrst = 0x400;
  scheduler.running = &thread;
  // The thread enables D and the main context enables T, so the recorded enables tell which
  // context the callback read.
  runtime.mainContext.vu0_fbrst = 0x800;
  vu1Calls().stopByD = true;

  runtime.memory.vu1StartCallback(0, 0, 0);
  ASSERT_EQ(vu1Calls().calls.size(), 1u);
  EXPECT_TRUE(vu1Calls().calls[0].dEnabled);
  EXPECT_FALSE(vu1Calls().calls[0].tEnabled);
  EXPECT_EQ(thread.vu0_vpu_stat, 0x200u);
  EXPECT_EQ(runtime.mainContext.vu0_vpu_stat, 0u);

  // No running thread: the main context.
  scheduler.running = nullptr;
  runtime.memory.vu1StartCallback(0, 0, 0);
  EXPECT_TRUE(vu1Calls().calls[1].tEnabled);
  // The recorder still reports a D stop although the main context enables only T, so 0x200 is the
  // bit that appears.
  EXPECT_EQ(runtime.mainContext.vu0_vpu_stat, 0x200u);

  // On the VU1 worker with no VIF1 record carrying enables: both enables
  // off, no context written.
  zant::test::dmaPeers().onWorkerThread = true;
  // Both status words are cleared so that a write made by the worker's run would show.
  runtime.mainContext.vu0_vpu_stat = 0;
  thread.vu0_vpu_stat = 0;
  scheduler.running = &thread;
  runtime.memory.vu1StartCallback(0, 0, 0);
  EXPECT_FALSE(vu1Calls().calls[2].dEnabled);
  EXPECT_FALSE(vu1Calls().calls[2].tEnabled);
  EXPECT_EQ(thread.vu0_vpu_stat, 0u);
  EXPECT_EQ(runtime.mainContext.vu0_vpu_stat, 0u);

  // A VIF1 record queued on the game thread takes the running thread's
  // enables along; the worker's run uses them, and its stop reaches the
  // context in use at the EE's next wait for the worker, once.
  const Vu1WorkerHooks hooks = workerControl().vu1Hooks;
  ASSERT_NE(hooks.vif1RecordTag, nullptr);
  zant::test::dmaPeers().onWorkerThread = false;
  thread.vu0_fbrst = 0x800;
  const uint64_t tag = hooks.vif1RecordTag();
  thread.vu0_fbrst = 0x400;  // too late for the queued record
  zant::test::dmaPeers().onWorkerThread = true;
  // Plays the worker's part on taking up the record: the tag supplies the enables for the run that
  // follows.
  hooks.beginVif1Record(tag);
  vu1Calls().stopByD = false;
  vu1Calls().stopByT = true;
  runtime.memory.vu1StartCallback(0, 0, 0);
  ASSERT_EQ(vu1Calls().calls.size(), 4u);
  EXPECT_FALSE(vu1Calls().calls[3].dEnabled);
  EXPECT_TRUE(vu1Calls().calls[3].tEnabled);
  // The worker's run leaves the context alone; its T stop is held until afterWait.
  EXPECT_EQ(thread.vu0_vpu_stat, 0u);
  zant::test::dmaPeers().onWorkerThread = false;
  thread.vu0_vpu_stat = 0x203;
  hooks.afterWait();
  // The delayed stop changes the status just as a direct one does: 0x203 loses 0x200, keeps 0x3
  // and gains 0x400.
  EXPECT_EQ(thread.vu0_vpu_stat, 0x403u);
  EXPECT_EQ(runtime.mainContext.vu0_vpu_stat, 0u);
  // The second wait has no stop left to deliver, so the status keeps this value, with no stop bit
  // set again.
  thread.vu0_vpu_stat = 0x5;
  hooks.afterWait();
  EXPECT_EQ(thread.vu0_vpu_stat, 0x5u);
}

// ---------------------------------------------------------------------------
// Initialisation

TEST_F(RuntimeObjectTest, AWorkerThatCannotStartFailsInitialisationBeforeAnyWindow) {
  for (bool gs : {true, false}) {
    SCOPED_TRACE(gs ? "GS" : "VU1");
    setenv("ZANT_VU_THREAD", "1", 1);
    workerControl().reset();
    (gs ? workerControl().failGsStart : workerControl().failVu1Start) = true;
    // Declared outside the block, because the hooks could be called up to the end of the
    // destructor and the check comes after that.
    HookLog log;
    {
      PS2Runtime runtime;
      runtime.setHostHooks(&hookInitialised, &hookFrame, &hookShutdown, &log);
      ::testing::internal::CaptureStderr();
      EXPECT_FALSE(runtime.initialize("title"));
      // The tail is the system's text for EAGAIN, the error that std::thread reports when a thread
      // cannot be created.
      EXPECT_EQ(::testing::internal::GetCapturedStderr(),
                "Failed to initialize PS2 runtime: Resource temporarily unavailable\n");
      EXPECT_FALSE(zant::platform::windowReady());
      EXPECT_FALSE(runtime.hooksActive);
    }
    // Nothing was initialised, so nothing is shut down.
    EXPECT_TRUE(log.calls.empty());
  }
}

TEST_F(RuntimeObjectTest, InitialisationOpensTheWindowAndRunsTheHookOnce) {
  ZANT_REQUIRE_DISPLAY();
  setenv("ZANT_VOLUME", "50", 1);
  HookLog log;
  size_t soundsBefore = 0;
  {
    PS2Runtime runtime;
    runtime.setHostHooks(&hookInitialised, &hookFrame, &hookShutdown, &log);
    ::testing::internal::CaptureStderr();
    const bool ok = runtime.initialize("Zant-Forge | test");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(ok) << err;
    EXPECT_EQ(err, "");
    EXPECT_TRUE(zant::platform::windowReady());
    EXPECT_EQ(zant::platform::screenWidth(), DisplaySettings::instance().width);
    EXPECT_EQ(zant::platform::screenHeight(), DisplaySettings::instance().height);
    EXPECT_NE(runtime.memory.rdram, nullptr);
    EXPECT_EQ(runtime.boundRdram, runtime.memory.rdram);
    // Exactly one entry: the initialised hook ran once, and initialisation by itself calls no
    // frame hook.
    EXPECT_EQ(log.calls, std::vector<std::string>{"initialised"});
    EXPECT_EQ(log.runtime, &runtime);
    EXPECT_TRUE(runtime.hooksActive);
    // The dummy audio driver gives a ready device.
    EXPECT_TRUE(runtime.soundSamples.audioDeviceReady);
    EXPECT_TRUE(HostAudio::started());
    // ZANT_VOLUME is a percentage, so 50 becomes 0.5.
    EXPECT_FLOAT_EQ(HostAudio::volume(), 0.5f);
    // A host sound still playing when the runtime goes: long enough to last.
    std::vector<uint8_t> wav(44 + 2 * 48000 * 30);
    writeWavHeader(wav.data(), 1, 48000, uint32_t(wav.size() - 44));
    // Counted before the load, so finding the same number after the destructor shows that the
    // sound was unloaded.
    soundsBefore = zant::platform::loadedSoundCount();
    const zant::platform::HostSound sound = zant::platform::loadSound(wav.data(), wav.size());
    ASSERT_NE(sound, 0u);
    zant::platform::playSound(sound);
    // Puts the sound in the runtime's own list, for the destructor to stop and unload.
    runtime.soundSamples.playing.push_back({sound, 7});

    // New hooks end the old set first, once.
    runtime.setHostHooks(&hookInitialised, &hookFrame, &hookShutdownOther, &log);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"initialised", "shutdown"}));
    EXPECT_FALSE(runtime.hooksActive);
    // hooksActive is already false, so replacing the hooks again calls no shutdown hook and the
    // log stays at two entries.
    runtime.setHostHooks(&hookInitialised, &hookFrame, &hookShutdownOther, &log);
    EXPECT_EQ(log.calls.size(), 2u);
  }
  // The new set was never initialised: its shutdown hook does not run.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"initialised", "shutdown"}));
  EXPECT_FALSE(zant::platform::windowReady());
  EXPECT_FALSE(zant::platform::audioDeviceReady());
  EXPECT_FALSE(HostAudio::started());
  EXPECT_EQ(zant::platform::loadedSoundCount(), soundsBefore);  // stopped and unloaded
  EXPECT_FALSE(workerControl().gsRunning);
}

TEST_F(RuntimeObjectTest, DestructionRunsTheShutdownHookOfAnInitialisedRuntime) {
  ZANT_REQUIRE_DISPLAY();
  HookLog log;
  {
    PS2Runtime runtime;
    runtime.setHostHooks(&hookInitialised, &hookFrame, &hookShutdown, &log);
    ASSERT_TRUE(runtime.initialize("t"));
  }
  // Nothing in the block asks for a shutdown; the second entry comes from the destructor at its
  // end.
  EXPECT_EQ(log.calls, (std::vector<std::string>{"initialised", "shutdown"}));
  EXPECT_FALSE(zant::platform::windowReady());
}

// A runtime that failed to initialise closes no window that it did not open.
TEST_F(RuntimeObjectTest, AFailedRuntimeLeavesAWindowItDidNotOpen) {
  ZANT_REQUIRE_DISPLAY();
  // Opened by the test and not by the runtime, so it has to survive the runtime's destructor;
  // TearDown closes it.
  ASSERT_TRUE(zant::platform::openWindow(320, 240, "other", ps2_runtime::mainWindowFlags()));
  // Makes initialize fail at the GS worker, before it comes to a window of its own.
  workerControl().failGsStart = true;
  {
    PS2Runtime runtime;
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(runtime.initialize("t"));
    ::testing::internal::GetCapturedStderr();
  }
  EXPECT_TRUE(zant::platform::windowReady());
}

TEST_F(RuntimeObjectTest, GraphicsInterfaceNamesAndTheRenderersSecondContext) {
  ZANT_REQUIRE_DISPLAY();
  struct Case {
    const char* api;       // null: unset
    const char* renderer;  // null: unset
    std::string err;
    bool secondContext;
    uint8_t presents = 0;         // the interface that presents afterwards
    const char* deviceLine = "";  // the start of a device line before err
  };
  // An interface missing from the build, an unknown name and plain gl all end in OpenGL, with
  // presents at 0; only vk moves it to 2. The second context comes with the renderers gpu and
  // hybrid, and the hybrid row shows that the interface need not be set for it.
  const Case cases[] = {
      {nullptr, nullptr, "", false},
      {"DX12", nullptr, "[video] Direct3D 12 could not start (not in this build): drawing with OpenGL\n", false},
      // The window is open: Vulkan starts on lavapipe.
      {"vk", nullptr, "[video] Vulkan\n", false, 2, "[vulkan] llvmpipe ("},
      {"d3d11", nullptr, "[video] display.api = d3d11 is not one this build has: OpenGL\n", false},
      {"gl", "gpu", "", true},
      {nullptr, "hybrid", "", true},
      {nullptr, "GPU", "", false},  // renderer names are compared exactly
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.api ? c.api : "-") + " " + (c.renderer ? c.renderer : "-"));
    // The fixture is set up once per test, so it is run again here to clear the variables and
    // process-wide state of the previous case, whose runtime has already been destroyed.
    SetUp();
    if (c.api) setenv("ZANT_GRAPHICS_API", c.api, 1);
    if (c.renderer) setenv("ZANT_GS_RENDERER", c.renderer, 1);
    PS2Runtime runtime;
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(runtime.initialize("t"));
    std::string err = ::testing::internal::GetCapturedStderr();
    // The device line goes on with text that depends on the machine, so only its start is
    // compared. The line is then cut off up to its line end, which leaves the fixed text to
    // compare with c.err.
    if (*c.deviceLine) {
      EXPECT_EQ(err.rfind(c.deviceLine, 0), 0u) << err;
      err.erase(0, err.find('\n') + 1);
    }
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(GSGpu::secondGlContext() != nullptr, c.secondContext);
    EXPECT_EQ(zant::video::graphicsApi(), c.presents);
  }
}

TEST_F(RuntimeObjectTest, ACleanupExceptionIsReportedAndTheDestructorCompletes) {
  ZANT_REQUIRE_DISPLAY();
  HookLog log;
  ::testing::internal::CaptureStderr();
  {
    PS2Runtime runtime;
    // The frame hook is left null, which initialisation accepts.
    runtime.setHostHooks(&hookInitialised, nullptr, &hookShutdownThrows, &log);
    ASSERT_TRUE(runtime.initialize("t"));
  }
  // The exception has to be caught and printed inside the destructor: destructors are noexcept by
  // default, so one that escaped would end the process.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[~PS2Runtime] cleanup exception: hook failed\n");
  // What came before the hook was done; the window's close came after it.
  EXPECT_FALSE(workerControl().gsRunning);
  EXPECT_FALSE(zant::platform::audioDeviceReady());
  // The throw skipped the window's close, so the window is still open here and TearDown closes it.
  EXPECT_TRUE(zant::platform::windowReady());
}

}  // namespace

// The graphics library stubs: the output reset (parameters, SMODE2, the
// scratchpad word and the display packet as the GIF sink receives it), the
// path status and wait, and, on the EE scheduler, the vertical-blank wait
// and callback.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/ps2_runtime.h"
#include "stubs/dma_stubs.h"
#include "stubs/graphics_stubs.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/support/dma_peers.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

using namespace ps2_stubs;
using Write = DmaRegisterWrite;

class GraphicsStubTest : public StubRuntimeTest {
 protected:
  void SetUp() override {
    StubRuntimeTest::SetUp();
    // Bring the core up once, then let the GIF sink record what reaches it.
    ASSERT_TRUE(runtime->syncCoreSubsystems());
    recordSink(runtime->gifBatcher);
  }

  uint32_t scratchpadWord(uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, runtime->memory.scratchpad + offset, 4);
    return v;
  }

  DmaPeers& peers = dmaPeers();
};

TEST_F(GraphicsStubTest, ResetSendsTheDisplayPacketAndSetsTheMode) {
  // The packet, doubleword by doubleword: GIF tag, A+D descriptor, then
  // seven (data, register) pairs.
  const uint64_t packet[16] = {0x1000000000008007ull, 0xE, 0x8005, 0x7F, 1, 0x7F, 0x1400, 0x59,
                               0x001BF27F00000000ull, 0x5A, 0x1400, 0x5B, 0x001BF27F00000000ull, 0x5C, 0, 0x5F};
  std::vector<uint8_t> expected(128);
  std::memcpy(expected.data(), packet, 128);

  R5900Context c = call(sceGsResetGraph, {0, 1, 2, 0});
  EXPECT_TRUE(v0IsWhole(c, 0));
  EXPECT_EQ(runtime->memory.gsPrivileged[PS2Memory::kSmode2], 1u);
  EXPECT_EQ(scratchpadWord(0x100), 0x03000201u);
  EXPECT_EQ(graphicsParameters(), 0x03000201u);

  const auto sunk = peers.only(PeerEvent::GifSink);
  ASSERT_EQ(sunk.size(), 1u);
  EXPECT_EQ(sunk[0].bytes, expected);
  ASSERT_EQ(dmaRegisterWrites().size(), 3u);
  const uint32_t block = dmaRegisterWrites()[0].second;
  EXPECT_EQ(block % 16, 0u);
  EXPECT_EQ(dmaRegisterWrites(), (std::vector<Write>{{0x1000A010, block}, {0x1000A020, 8}, {0x1000A000, 0x101}}));
  // The block went back to the heap.
  EXPECT_EQ(runtime->guestMalloc(128, 16), block);
}

TEST_F(GraphicsStubTest, ResetParameters) {
  struct Row {
    const char* name;
    std::vector<uint32_t> args;
    uint32_t parameters;
    uint64_t smode2;
  };
  const Row rows[] = {
      {"interlaced field mode", {0, 3, 0x102, 1}, 0x03010201, 3},
      {"output mode from the low byte", {0, 0, 0x103, 0}, 0x03000300, 0},
      {"frame mode, not interlaced", {0, 2, 4, 3}, 0x03010400, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    R5900Context c = stubContext({});
    for (size_t i = 0; i < r.args.size(); ++i) c.r[4 + i].u64[0] = r.args[i];
    sceGsResetGraph(rdram, &c, runtime.get());
    EXPECT_EQ(v0(c), 0);
    EXPECT_EQ(graphicsParameters(), r.parameters);
    EXPECT_EQ(scratchpadWord(0x100), r.parameters);
    EXPECT_EQ(runtime->memory.gsPrivileged[PS2Memory::kSmode2], r.smode2);
  }
  // A mode other than 0 changes nothing at all.
  peers.events.clear();
  dmaRegisterWrites().clear();
  EXPECT_TRUE(v0IsWhole(call(sceGsResetGraph, {1, 1, 2, 1}, runtime.get()), 0));
  EXPECT_EQ(graphicsParameters(), 0x03010400u);
  EXPECT_EQ(runtime->memory.gsPrivileged[PS2Memory::kSmode2], 2u);
  EXPECT_TRUE(dmaRegisterWrites().empty());
  EXPECT_TRUE(peers.events.empty());
  // Without a runtime only the parameters change.
  EXPECT_EQ(v0(call(sceGsResetGraph, {0, 1, 7, 0}, nullptr)), 0);
  EXPECT_EQ(graphicsParameters(), 0x03000701u);
  EXPECT_EQ(scratchpadWord(0x100), 0x03010400u);
  // Core subsystems that cannot come up: -1 and nothing stored.
  PS2Runtime bare;
  EXPECT_EQ(v0(call(sceGsResetGraph, {0, 0, 2, 1}, &bare)), -1);
  EXPECT_EQ(graphicsParameters(), 0x03000701u);
}

TEST_F(GraphicsStubTest, PathStatusBitsAndTheWait) {
  PS2Memory& m = runtime->memory;
  EXPECT_TRUE(v0IsWhole(call(sceGsSyncPath, {1, 0}, runtime.get()), 0));
  EXPECT_EQ(peers.only(PeerEvent::WaitIdle).size(), 1u);
  EXPECT_EQ(peers.only(PeerEvent::WaitIdle)[0].arg, static_cast<int32_t>(EeWaitSite::SyncPath));

  struct Row {
    uint32_t vif1Stat;
    uint32_t gifStat;
    int32_t bits;
  };
  const Row rows[] = {{0x1, 0, 4}, {0x01000000, 0, 4}, {0x4, 0, 0}, {0, 0x400, 16}, {0, 0x800, 16},
                      {0x10000000, 0xC00, 20}, {0, 0x100, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << r.vif1Stat << " " << r.gifStat);
    m.storeIORegister(0x10003C00, r.vif1Stat);
    m.storeIORegister(0x10003020, r.gifStat);
    EXPECT_EQ(v0(call(sceGsSyncPath, {2, 0}, runtime.get())), r.bits);
  }

  // The wait: idle at once, or -1 once the busy reads pass the limit.
  m.storeIORegister(0x10003C00, 0);
  m.storeIORegister(0x10003020, 0);
  EXPECT_TRUE(v0IsWhole(call(sceGsSyncPath, {0, 0}, runtime.get()), 0));
  m.storeIORegister(0x10003020, 0x400);
  EXPECT_TRUE(v0IsWhole(call(sceGsSyncPath, {0, 0}, runtime.get()), -1));

  // With a GS lag set there is no wait for the workers.
  peers.events.clear();
  peers.lagFrames = 2;
  call(sceGsSyncPath, {1, 0}, runtime.get());
  EXPECT_TRUE(peers.only(PeerEvent::WaitIdle).empty());
}

// --- On the EE scheduler -----------------------------------------------------

constexpr uint32_t kMain = kProgramBase + 0x400;
constexpr uint32_t kCallback = kProgramBase + 0x500;

struct Seen {
  std::vector<std::pair<int32_t, uint64_t>> wakes;  // v0 and the frame it woke in
  std::vector<std::pair<uint32_t, uint32_t>> callbacks;  // a0 and gp
  int32_t installedOver = -1;
  uint32_t waits = 4;
};
Seen gSeen;

// Waits for four vertical blanks and notes each wake.
void syncLoop(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc != kMain) gSeen.wakes.emplace_back(static_cast<int32_t>(c->r[2].u32[0]), rt->eeScheduler()->frameCount());
  if (gSeen.wakes.size() == gSeen.waits) {
    rt->requestStop();
    c->pc = 0;
    return;
  }
  c->pc = kMain + 4;
  sceGsSyncV(rdram, c, rt);
}

// Installs the callback with gp 0x7000, then waits like syncLoop.
void installThenSync(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kMain) {
    ee_context::setGpr32(*c, 28, 0x7000);
    ee_context::setGpr32(*c, 4, kCallback);
    gsSetVSyncCallback(rdram, c, rt);
    gSeen.installedOver = static_cast<int32_t>(c->r[2].u32[0]);
    if (gSeen.waits == 0) {
      rt->requestStop();
      c->pc = 0;
      return;
    }
  }
  syncLoop(rdram, c, rt);
}

void callback(uint8_t*, R5900Context* c, PS2Runtime*) {
  gSeen.callbacks.emplace_back(c->r[4].u32[0], c->r[28].u32[0]);
  c->pc = c->r[31].u32[0];
}

class GraphicsOnScheduler : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    resetStubCounters();
    gSeen = Seen{};
    define(kCallback, callback);
  }
};

TEST_F(GraphicsOnScheduler, SyncVFollowsTheFieldParityWhileInterlaced) {
  define(kMain, syncLoop, {kMain + 4});
  startAt(kMain);
  runLoop();
  EXPECT_EQ(gSeen.wakes, (std::vector<std::pair<int32_t, uint64_t>>{{0, 1}, {1, 2}, {0, 3}, {1, 4}}));
}

TEST_F(GraphicsOnScheduler, SyncVGivesOneWhenNotInterlaced) {
  R5900Context c = stubContext({0, 0, 2, 1});
  sceGsResetGraph(nullptr, &c, nullptr);
  define(kMain, syncLoop, {kMain + 4});
  startAt(kMain);
  runLoop();
  EXPECT_EQ(gSeen.wakes, (std::vector<std::pair<int32_t, uint64_t>>{{1, 1}, {1, 2}, {1, 3}, {1, 4}}));
}

TEST_F(GraphicsOnScheduler, TheCallbackRunsAtEachVerticalBlank) {
  gSeen.waits = 3;
  define(kMain, installThenSync, {kMain + 4});
  startAt(kMain);
  runLoop();
  EXPECT_EQ(gSeen.installedOver, 0);  // none before
  EXPECT_EQ(gSeen.callbacks, (std::vector<std::pair<uint32_t, uint32_t>>{{1, 0x7000}, {2, 0x7000}, {3, 0x7000}}));
  EXPECT_EQ(sched->vblankCallbackSp, 0u);

  // Removing it gives the old function back and stops the calls.
  R5900Context& t = bindThread1();
  ee_context::setGpr32(t, 4, 0);
  gsSetVSyncCallback(rdram, &t, runtime.get());
  EXPECT_TRUE(v0IsWhole(t, static_cast<int32_t>(kCallback)));
  EXPECT_EQ(sched->vblankCallbackPc, 0u);
}

}  // namespace
}  // namespace zant::test

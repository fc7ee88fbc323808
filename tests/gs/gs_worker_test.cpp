// The worker queues, the SIGNAL/FINISH scanners, and the "VU1" and "GS"
// threads with the memory map, the VIF1 processor and the GS front end they
// serve.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_settings.h"
#include "gs/gs_worker.h"
#include "runtime/ps2_memory.h"
#include <pthread.h>

#include "tests/gs/gif_harness.h"
#include "tests/support/quiet_gs_backend.h"
#include "tests/support/subprocess.h"
#include "tests/vu/vif_stream.h"
#include "vu/vif.h"

namespace {

using gstest::Packet;
using namespace viftest;

// The statistics switch is read once per process: this suite counts waits.
const bool kStatsOn = setenv("ZANT_GS_STATS", "1", 1) == 0;

// The injected statistics clock: each reading advances it by `step`.
std::atomic<int64_t> gNow{0};
std::atomic<int64_t> gStep{0};
int64_t fakeClock() { return gNow.fetch_add(gStep.load()); }

constexpr int64_t kMs = 1000000;

// ---------------------------------------------------------------------------
// Queue

TEST(WorkerQueue, RecordsAreHeadersWithPaddedPayloads) {
  WorkerQueue q;
  const uint8_t five[5] = {1, 2, 3, 4, 5};
  q.append(1, 7, five, 5);
  std::vector<uint8_t> owned(40, 9);
  q.appendBuffer(0, owned);
  q.append(3, 0x123456789ull, nullptr, 0);
  EXPECT_TRUE(owned.empty());
  EXPECT_EQ(q.recordCount, 3u);
  ASSERT_EQ(q.bytes.size(), 32u + 16 + 16);

  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, q.bytes.data() + at, 4);
    return v;
  };
  auto u64 = [&](size_t at) {
    uint64_t v;
    std::memcpy(&v, q.bytes.data() + at, 8);
    return v;
  };
  EXPECT_EQ(u32(0), 5u);
  EXPECT_EQ(u32(4), 1u);
  EXPECT_EQ(u64(8), 7u);
  EXPECT_EQ(std::vector<uint8_t>(q.bytes.begin() + 16, q.bytes.begin() + 32),
            (std::vector<uint8_t>{1, 2, 3, 4, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(u32(32), 40u);
  EXPECT_EQ(u32(36), 0x80000000u);
  EXPECT_EQ(u64(40), 0u);  // index of the buffer
  EXPECT_EQ(u32(48), 0u);
  EXPECT_EQ(u32(52), 3u);
  EXPECT_EQ(u64(56), 0x123456789ull);

  std::vector<std::string> seen;
  q.forEach([&](int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size) {
    seen.push_back(std::to_string(kind) + ":" + std::to_string(tag) + ":" + std::to_string(size) + ":" +
                   std::to_string(size ? payload[size - 1] : 0));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"1:7:5:5", "0:0:40:9", "3:4886718345:0:0"}));

  const size_t capacity = q.bytes.capacity();
  q.clear();
  EXPECT_TRUE(q.empty());
  EXPECT_TRUE(q.buffers.empty());
  EXPECT_EQ(q.bytes.capacity(), capacity);
}

TEST(WorkerQueue, OutOfLineRecordsKeepTheirOwnTags) {
  WorkerQueue q;
  std::vector<uint8_t> first(20, 1), second(36, 2);
  q.appendBuffer(0, first, 0x5);
  q.append(1, 9, nullptr, 0);
  q.appendBuffer(0, second, 0x6);
  // The headers hold the buffer indexes; the records hand out their tags.
  uint64_t index;
  std::memcpy(&index, q.bytes.data() + 32 + 8, 8);
  EXPECT_EQ(index, 1u);
  std::vector<std::string> seen;
  q.forEach([&](int32_t kind, uint64_t tag, const uint8_t* payload, uint32_t size) {
    seen.push_back(std::to_string(kind) + ":" + std::to_string(tag) + ":" + std::to_string(size) + ":" +
                   std::to_string(size ? payload[0] : 0));
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"0:5:20:1", "1:9:0:0", "0:6:36:2"}));
  q.clear();
  EXPECT_TRUE(q.bufferTags.empty());
}

// ---------------------------------------------------------------------------
// Scanners

struct ScanCase {
  const char* name;
  Packet packet;
  bool found;
  uint32_t position;  // where the walk stopped (quadwords)
};

TEST(GifScan, FindsSignalAndFinishWritesOnly) {
  const ScanCase cases[] = {
      {"signal", Packet().adWrites({{0x01, 0}, {0x60, 5}}), true, 2},
      {"finish", Packet().adWrites({{0x61, 0}}), true, 1},
      {"other registers", Packet().adWrites({{0x62, 0}, {0x4C, 0x60}}), false, 3},
      {"reglist data is stepped over", Packet().tag(3, gstest::REGLIST, {0xE}).qword(0, 0x60).qword(0, 0x60), false,
       3},
      {"image data is stepped over", Packet().tag(2, gstest::IMAGE, {}).qword(0, 0x60).qword(0, 0x61), false, 3},
      {"packed without a+d", Packet().tag(1, gstest::PACKED, {0x1}).qword(0, 0x60), false, 2},
      {"only a+d slots count", Packet().tag(1, gstest::PACKED, {0x1, 0xE}).qword(0, 0x60).qword(0, 0x61), true, 2},
      {"nreg 0 is 16", Packet().tag(1, gstest::PACKED, {0xE}, 0), false, 17},
      {"second packet", Packet().tag(1, gstest::IMAGE, {}).qword(0, 0x60).adWrites({{0x60, 1}}), true, 3},
  };
  for (const ScanCase& c : cases) {
    SCOPED_TRACE(c.name);
    GifSignalScan scan;
    scanGifForSignal(scan, c.packet.data(), c.packet.size(), true);
    EXPECT_EQ(scan.found, c.found);
    EXPECT_EQ(scan.position, c.position);
  }
}

TEST(GifScan, StopsBeforeAnIncompleteAdTagAndResumes) {
  Packet p;
  p.tag(1, gstest::IMAGE, {}).qword(0, 0).adWrites({{0x01, 0}, {0x61, 0}});
  GifSignalScan scan;
  scanGifForSignal(scan, p.data(), 48, false);
  EXPECT_FALSE(scan.found);
  EXPECT_EQ(scan.position, 2u);
  scanGifForSignal(scan, p.data(), p.size(), false);
  EXPECT_TRUE(scan.found);
  EXPECT_EQ(scan.position, 4u);

  // Allowed to be partial, the walk looks into what is there.
  GifSignalScan partial;
  scanGifForSignal(partial, p.data(), 64, true);
  EXPECT_FALSE(partial.found);
}

TEST(GifScan, QuickTestLooksAtEveryWordButTheFirst) {
  auto words = [](std::initializer_list<uint64_t> w) {
    std::vector<uint8_t> out(w.size() * 8);
    std::memcpy(out.data(), w.begin(), out.size());
    return out;
  };
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t size;
    bool found;
  } cases[] = {
      {words({0x60, 0}), 16, false},
      {words({0, 0x60}), 16, true},
      {words({0, 0, 0x61}), 24, true},
      {words({0, 0x62, 0x5F}), 24, false},
      {words({0, 0, 0x60}), 23, false},  // a cut word is not read
  };
  for (const Case& c : cases) EXPECT_EQ(gifHasSignalOrFinish(c.bytes.data(), c.size), c.found);
}

// ---------------------------------------------------------------------------
// Settings

TEST(WorkerSettings, ThreadSwitches) {
  struct Case {
    const char* value;
    bool vu1, gs;
  } cases[] = {
      {"1", true, true}, {"yes", true, true}, {"0", false, false}, {"0x", false, false},
  };
  for (const Case& c : cases) {
    setenv("ZANT_VU_THREAD", c.value, 1);
    setenv("ZANT_GS_THREAD", c.value, 1);
    EXPECT_EQ(vu1ThreadWanted(), c.vu1) << c.value;
    EXPECT_EQ(gsThreadWanted(), c.gs) << c.value;
  }
  // Unset and empty: the VU1 thread by the machine, the GS thread always.
  for (bool set : {false, true}) {
    for (const char* name : {"ZANT_VU_THREAD", "ZANT_GS_THREAD"}) {
      if (set)
        setenv(name, "", 1);
      else
        unsetenv(name);
    }
    EXPECT_EQ(vu1ThreadWanted(), std::thread::hardware_concurrency() > 5);
    EXPECT_TRUE(gsThreadWanted());
  }
  unsetenv("ZANT_VU_THREAD");
  unsetenv("ZANT_GS_THREAD");
}

// ---------------------------------------------------------------------------
// Threads

// A memory map, a batcher whose sink is the GS hand-off, a GS front end
// with a recording back end, and both workers stopped again at the end.
class Workers : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_TRUE(mem.initialize());
    fe->backend = &backend;
    fe->gsPrivileged = mem.gsPrivileged;
    GsWorker::instance().prepare(fe.get(), mem.gsPrivileged);
    batcher.sink = [](const uint8_t* data, uint32_t size) { GsWorker::instance().submitPacket(data, size); };
    mem.gifBatcher = &batcher;
    mem.vu1StartCallback = [this](uint32_t address, uint32_t, uint32_t) {
      std::lock_guard<std::mutex> lock(seenMutex);
      starts.push_back({address, std::this_thread::get_id()});
    };
  }
  void TearDown() override {
    Vu1Worker::instance().stop();
    GsWorker::instance().stop();
    GsWorker::instance().setFinishHook(nullptr);
    GsWorker::instance().prepare(nullptr, nullptr);
  }

  // A packet of points at height y, optionally followed by a SIGNAL write.
  static Packet points(uint32_t count, uint32_t y, bool signal = false) {
    Packet p;
    p.tag(count + 1 + (signal ? 1 : 0), gstest::PACKED, {0xE});
    p.ad(0x00, gstest::prim(0));
    for (uint32_t i = 0; i < count; ++i) p.ad(0x05, gstest::xyz(16 * i, 16 * y, 0));
    if (signal) p.ad(0x60, 1);
    return p;
  }
  // The heights of the points drawn so far, in order.
  std::vector<int> heights() const {
    std::vector<int> out;
    for (const GsPrimitive& p : backend.draws()) out.push_back(static_cast<int>(p.vertices[0].y));
    return out;
  }
  void vif1Of(const Stream& s) { Vif1::process(mem, s.data(), s.size()); }
  // VIF1 codes: a DIRECT carrying the packet.
  static Stream directOf(Packet p) {
    Stream s;
    s.direct(p.bytes());
    return s;
  }

  PS2Memory mem;
  GifBatcher batcher;
  gstest::RecordingBackend backend;
  std::unique_ptr<GsFrontEnd> fe = std::make_unique<GsFrontEnd>();
  std::mutex seenMutex;
  std::vector<std::pair<uint32_t, std::thread::id>> starts;
};

TEST_F(Workers, WithoutThreadsEverythingRunsAtOnce) {
  const Packet p = points(3, 1);
  mem.submitGif(3, p.data(), p.size(), true, false);
  EXPECT_EQ(heights(), (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(GsWorker::instance().waitIdle(EeWaitSite::Idle));
  EXPECT_FALSE(Vu1Worker::instance().waitIdle());
  EXPECT_FALSE(Vu1Worker::instance().isOtherThread());
}

TEST_F(Workers, Vu1ThreadKeepsTheOrderOfFifoPath3AndDmaWork) {
  Vu1Worker::instance().start(mem);
  ASSERT_TRUE(Vu1Worker::instance().isOtherThread());
  ASSERT_FALSE(Vu1Worker::instance().onWorkerThread());

  // An UNPACK cut between two FIFO writes, then MSCAL.
  Stream fifo;
  fifo.op(UNPACK | V4_32, 1, 1).word(0x1111).word(0x2222).word(0x3333).word(0x4444).op(MSCAL, 0x10);
  std::vector<uint8_t> bytes = fifo.bytes();
  bytes.resize(32, 0);
  mem.write128(PS2Memory::kVif1Fifo, bytes.data());
  mem.write128(PS2Memory::kVif1Fifo, bytes.data() + 16);
  // A PATH3 packet, then a DIRECT by DMA.
  const Packet path3 = points(2, 1);
  mem.submitGif(3, path3.data(), path3.size(), false, false);
  const Stream direct = directOf(points(1, 2));
  std::memcpy(mem.rdram + 0x1000, direct.data(), direct.size());
  mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kMadr, 0x1000);
  mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kQwc, direct.size() / 16);
  mem.writeIORegister(PS2Memory::kDmaVif1 + PS2Memory::kChcr, 0x100);

  // A VIF1 register write waits until the worker has run it all.
  mem.writeIORegister(PS2Memory::kVif1Regs + 0x30, 0);
  EXPECT_EQ(heights(), (std::vector<int>{1, 1, 2}));
  EXPECT_EQ(qwordAt(mem.vu1Data, 1), (std::array<uint32_t, 4>{0x1111, 0x2222, 0x3333, 0x4444}));
  std::lock_guard<std::mutex> lock(seenMutex);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].first, 0x80u);
  EXPECT_NE(starts[0].second, std::this_thread::get_id());
}

TEST_F(Workers, GsThreadParsesQueuedPacketsAndSignalWaits) {
  GsWorker::instance().start();
  ASSERT_TRUE(GsWorker::instance().running());
  const Packet first = points(3, 1);
  mem.submitGif(3, first.data(), first.size(), true, false);
  // Whether the wait had anything left to wait for depends on the threads'
  // timing; what counts is that the packet has been parsed once it returns.
  GsWorker::instance().waitIdle(EeWaitSite::SyncPath);
  EXPECT_EQ(heights(), (std::vector<int>{1, 1, 1}));
  EXPECT_FALSE(GsWorker::instance().waitIdle(EeWaitSite::SyncPath));

  // A packet that writes SIGNAL returns only once the GS has parsed it.
  const Packet signal = points(2, 2, true);
  mem.submitGif(3, signal.data(), signal.size(), true, false);
  EXPECT_EQ(heights(), (std::vector<int>{1, 1, 1, 2, 2}));
  EXPECT_EQ(mem.gsPrivileged[PS2Memory::kCsr] & 1, 1u);
}

TEST_F(Workers, FinishHookTakesThePlaceOfTheWait) {
  static int hookCalls;
  hookCalls = 0;
  GsWorker::instance().setFinishHook([] { ++hookCalls; });
  GsWorker::instance().start();
  const Packet signal = points(1, 3, true);
  mem.submitGif(3, signal.data(), signal.size(), true, false);
  EXPECT_EQ(hookCalls, 1);
  GsWorker::instance().waitIdle(EeWaitSite::Idle);
  EXPECT_EQ(heights(), (std::vector<int>{3}));
}

TEST_F(Workers, BothThreadsCarryVif1DirectToTheGs) {
  Vu1Worker::instance().start(mem);
  GsWorker::instance().start();
  // Without SIGNAL the caller goes on; the waits catch up.
  vif1Of(directOf(points(2, 1)));
  GsWorker::instance().waitIdle(EeWaitSite::Vblank);
  EXPECT_EQ(heights(), (std::vector<int>{1, 1}));
  // With SIGNAL in the VIF1 data the caller waits for both workers.
  Stream s = directOf(points(1, 2, true));
  s.op(MSCAL, 2);
  vif1Of(s);
  EXPECT_EQ(heights(), (std::vector<int>{1, 1, 2}));
  std::lock_guard<std::mutex> lock(seenMutex);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_NE(starts[0].second, std::this_thread::get_id());
}

TEST_F(Workers, SyncMarksAndSnapshotsTravelThroughTheQueues) {
  Vu1Worker::instance().start(mem);
  GsWorker::instance().start();
  GsWorker::instance().postSyncMark(5);
  DisplaySnapshot snapshot;
  snapshot.frame = 9;
  GsWorker::instance().postDisplaySnapshot(snapshot);
  GsWorker::instance().waitIdle(EeWaitSite::Elsewhere);
  EXPECT_EQ(GsWorker::instance().lastSyncMark(), 5u);
  // Without a GS lag nobody reads the snapshot back.
  DisplaySnapshot out;
  EXPECT_FALSE(GsWorker::instance().displaySnapshot(out));
  EXPECT_FALSE(GsWorker::instance().signalFinishMasked());
}

// The vertical blank's lag wait returns once the GS side has applied a
// snapshot of the frame: at once without threads, after the queues with them.
TEST_F(Workers, TheLagWaitEndsWhenTheSnapshotIsApplied) {
  DisplaySnapshot snapshot;
  snapshot.frame = 2;
  GsWorker::instance().postDisplaySnapshot(snapshot);
  GsWorker::instance().waitForAppliedSnapshot(2);
  Vu1Worker::instance().start(mem);
  GsWorker::instance().start();
  for (uint32_t y = 1; y <= 8; ++y) vif1Of(directOf(points(1, y)));
  snapshot.frame = 7;
  GsWorker::instance().postDisplaySnapshot(snapshot);
  GsWorker::instance().waitForAppliedSnapshot(6);
  // The packets queued before the snapshot were drawn before it was applied.
  EXPECT_EQ(heights().size(), 8u);
}

TEST_F(Workers, StopDrainsTheQueues) {
  Vu1Worker::instance().start(mem);
  GsWorker::instance().start();
  for (uint32_t y = 1; y <= 20; ++y) vif1Of(directOf(points(1, y)));
  Vu1Worker::instance().stop();
  GsWorker::instance().stop();
  EXPECT_FALSE(Vu1Worker::instance().running());
  EXPECT_EQ(heights().size(), 20u);
  EXPECT_EQ(heights().back(), 20);
}

// What the hooks saw, and on which thread.
struct HookLog {
  std::mutex mutex;
  uint64_t sampled = 0;
  std::vector<uint64_t> begun;
  std::vector<std::thread::id> beganOn;
  std::vector<std::thread::id> waitedOn;
};
HookLog& hookLog() {
  static HookLog log;
  return log;
}

TEST_F(Workers, HooksCarryAWordWithEachVif1RecordAndRunAfterEveryWait) {
  Vu1WorkerHooks hooks;
  hooks.vif1RecordTag = [] {
    std::lock_guard<std::mutex> lock(hookLog().mutex);
    return 0x100 + ++hookLog().sampled;
  };
  hooks.beginVif1Record = [](uint64_t tag) {
    std::lock_guard<std::mutex> lock(hookLog().mutex);
    hookLog().begun.push_back(tag);
    hookLog().beganOn.push_back(std::this_thread::get_id());
  };
  hooks.afterWait = [] {
    std::lock_guard<std::mutex> lock(hookLog().mutex);
    hookLog().waitedOn.push_back(std::this_thread::get_id());
  };
  setVu1WorkerHooks(hooks);
  struct Reset {
    ~Reset() {
      setVu1WorkerHooks(Vu1WorkerHooks{});
      std::lock_guard<std::mutex> lock(hookLog().mutex);
      hookLog().sampled = 0;
      hookLog().begun.clear();
      hookLog().beganOn.clear();
      hookLog().waitedOn.clear();
    }
  } reset;

  // Without the thread nothing is queued and no wait happens.
  Stream nops;
  nops.nop().nop().nop().nop();
  vif1Of(nops);
  EXPECT_FALSE(Vu1Worker::instance().waitIdle());

  Vu1Worker::instance().start(mem);
  vif1Of(nops);
  const Packet path3 = points(1, 1);
  mem.submitGif(3, path3.data(), path3.size(), false, false);  // not a VIF1 record: no word
  std::vector<uint8_t> big(0x9000, 0);
  Vu1Worker::instance().pushBuffer(Vu1Worker::Vif1Data, big);
  // Whether the workers still had work when the wait began depends on timing;
  // what the wait leaves behind does not.
  GsWorker::instance().waitIdle(EeWaitSite::Idle);
  EXPECT_FALSE(Vu1Worker::instance().waitIdle());  // nothing pending: the hook runs all the same

  std::lock_guard<std::mutex> lock(hookLog().mutex);
  EXPECT_EQ(hookLog().sampled, 2u);
  EXPECT_EQ(hookLog().begun, (std::vector<uint64_t>{0x101, 0x102}));
  for (std::thread::id id : hookLog().beganOn) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(hookLog().waitedOn,
            (std::vector<std::thread::id>{std::this_thread::get_id(), std::this_thread::get_id()}));
  EXPECT_EQ(heights(), (std::vector<int>{1}));
}

// ---------------------------------------------------------------------------
// Wait statistics

class WaitStatistics : public ::testing::Test {
 public:
  void SetUp() override {
    gNow = 0;
    gStep = 0;
    gs_worker_testing::setStatsClock(fakeClock);
  }
  void TearDown() override { gs_worker_testing::setStatsClock(nullptr); }
  // Counts a wait at the site that lasted `ms`.
  static void wait(unsigned site, double ms) {
    const int64_t start = gNow;
    gNow += static_cast<int64_t>(ms * kMs);
    countEeWait(static_cast<EeWaitSite>(site), start);
  }
};

TEST_F(WaitStatistics, ReportLinesByteForByte) {
  ASSERT_TRUE(gsStatsEnabled() && kStatsOn);
  wait(0, 30);
  wait(9, 10);  // out of range: "elsewhere"
  wait(42, 0);
  wait(3, 150);
  wait(3, 250);
  for (int i = 0; i < 4; ++i) wait(5, 0.5);
  const EeWaitTotals t = eeWaitTotals();
  EXPECT_EQ(t.siteCount[0], 3u);
  EXPECT_EQ(t.siteNs[0], uint64_t(40 * kMs));
  EXPECT_EQ(t.siteCount[3], 2u);
  EXPECT_EQ(t.siteCount[5], 4u);
  gs_worker_testing::addEeWaitTimes(500 * kMs, 200 * kMs, 8);

  GsWorkerStats stats;
  EXPECT_EQ(stats.afterBatch(0, 1000 * kMs, 10), "");
  EXPECT_EQ(stats.afterBatch(1500 * kMs, 2000 * kMs, 30),
            "[gs-worker] busy 75% of the time, 20 packets/s; the EE waited 25% of the time for VU1 and 10% for the "
            "GS, 4 waits/s\n"
            "[gs-waits] the EE waited at: elsewhere 2% (2/s, 13.3 ms each), vblank 20% (1/s, 200.0 ms each), CSR "
            "read 0% (2/s, 0.5 ms each)\n");
  // Everything was taken: the next interval lists no site.
  EXPECT_EQ(eeWaitTotals().siteCount[3], 0u);
  EXPECT_EQ(stats.afterBatch(3000 * kMs, 4500 * kMs, 5),
            "[gs-worker] busy 60% of the time, 2 packets/s; the EE waited 0% of the time for VU1 and 0% for the GS, "
            "0 waits/s\n");
}

TEST_F(WaitStatistics, TheSitesLineStopsAt512Bytes) {
  for (unsigned site = 0; site < kEeWaitSites; ++site)
    for (int i = 0; i < 3; ++i) wait(site, 1e11);
  GsWorkerStats stats;
  const std::string text = stats.afterBatch(0, 2000 * kMs, 1);
  const size_t at = text.find("[gs-waits] the EE waited at: elsewhere ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.size() - at, 512u) << text;
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(eeWaitTotals().siteCount[8], 0u);  // taken even when it did not fit
}

// The vertical blank's lag wait and the GS wait at their sites, with real
// threads: every clock reading is 1 ms later than the one before.
TEST_F(WaitStatistics, RealWaitsAreCountedAtTheirSites) {
  PS2Memory mem;
  ASSERT_TRUE(mem.initialize());
  gstest::RecordingBackend backend;
  auto fe = std::make_unique<GsFrontEnd>();
  fe->backend = &backend;
  GsWorker::instance().prepare(fe.get(), mem.gsPrivileged);
  gStep = kMs;
  std::thread waiter([] { GsWorker::instance().waitForAppliedSnapshot(3); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  DisplaySnapshot snapshot;
  snapshot.frame = 3;
  GsWorker::instance().postDisplaySnapshot(snapshot);
  waiter.join();
  EXPECT_EQ(eeWaitTotals().siteCount[3], 1u);
  EXPECT_EQ(eeWaitTotals().siteNs[3], uint64_t(kMs));
  GsWorker::instance().waitForAppliedSnapshot(3);  // nothing to wait for: not counted
  EXPECT_EQ(eeWaitTotals().siteCount[3], 1u);

  // Once a wait for the GS thread had work left it is counted at its site.
  GsWorker::instance().start();
  bool waited = false;
  for (int attempt = 0; attempt < 50 && !waited; ++attempt) {
    for (uint32_t i = 0; i < 64; ++i) {
      Packet p;
      p.tag(65, gstest::PACKED, {0xE});
      p.ad(0x00, gstest::prim(0));
      for (uint32_t v = 0; v < 64; ++v) p.ad(0x05, gstest::xyz(16 * v, 16, 0));
      GsWorker::instance().submitPacket(p.data(), p.size());
    }
    waited = GsWorker::instance().waitIdle(EeWaitSite::SyncPath);
  }
  GsWorker::instance().stop();
  GsWorker::instance().prepare(nullptr, nullptr);
  ASSERT_TRUE(waited);
  const EeWaitTotals t = eeWaitTotals();
  EXPECT_EQ(t.siteCount[6], 1u);
  EXPECT_EQ(t.gsWaits, 1u);
  EXPECT_GE(t.siteNs[6], t.gsWaitNs);
  EXPECT_GT(t.gsWaitNs, 0u);
  EXPECT_FALSE(GsWorker::instance().waitIdle(EeWaitSite::SyncPath));
  EXPECT_EQ(eeWaitTotals().siteCount[6], 1u);
}

// What the worker threads see of themselves: the name the OS reports, and
// the GS waits (on the VU1 thread its own waits too) answering false at once.
struct SelfView {
  std::mutex mutex;
  std::string name;
  bool anyWaitTrue = false;
  int seen = 0;
  void look() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    bool waited =
        GsWorker::instance().waitIdle(EeWaitSite::Idle) || GsWorker::instance().waitForLag(EeWaitSite::CsrRead);
    if (Vu1Worker::instance().onWorkerThread())
      waited |= Vu1Worker::instance().waitIdle() || Vu1Worker::instance().waitIdleCounted(EeWaitSite::Vu1Memory);
    std::lock_guard<std::mutex> lock(mutex);
    this->name = name;
    anyWaitTrue |= waited;
    ++seen;
  }
};
SelfView& gsView() {
  static SelfView v;
  return v;
}
SelfView& vu1View() {
  static SelfView v;
  return v;
}

class LookingBackend : public zant::test::QuietGsBackend {
 public:
  void drawPrimitive(const GsPrimitive&) override { gsView().look(); }
};

TEST_F(Workers, ThreadsAreNamedAndTheirOwnWaitsReturnAtOnce) {
  for (SelfView* v : {&gsView(), &vu1View()}) {
    std::lock_guard<std::mutex> lock(v->mutex);
    v->name.clear();
    v->anyWaitTrue = false;
    v->seen = 0;
  }
  LookingBackend looking;
  fe->backend = &looking;
  setVu1WorkerHooks({nullptr, [](uint64_t) { vu1View().look(); }, nullptr});
  Vu1Worker::instance().start(mem);
  GsWorker::instance().start();
  vif1Of(directOf(points(1, 1)));
  GsWorker::instance().waitIdle(EeWaitSite::Elsewhere);
  setVu1WorkerHooks({});
  fe->backend = &backend;
  for (SelfView* v : {&gsView(), &vu1View()}) {
    std::lock_guard<std::mutex> lock(v->mutex);
    EXPECT_EQ(v->seen, 1);
    EXPECT_FALSE(v->anyWaitTrue);
  }
  EXPECT_EQ(gsView().name, "GS");
  EXPECT_EQ(vu1View().name, "VU1");
}

// A producer 32 MiB ahead of the VU1 thread blocks until the thread has
// consumed, then goes on; out-of-line buffers go back to the packet pool.
TEST_F(Workers, AProducerBlocksAt32MiBAndResumes) {
  static std::atomic<bool> gate{false};
  static std::atomic<int> begun{0};
  gate = false;
  begun = 0;
  setVu1WorkerHooks({nullptr,
                     [](uint64_t) {
                       ++begun;
                       while (!gate.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                     },
                     nullptr});
  while (PacketPool::instance().spareCount() > 0) PacketPool::instance().acquire();
  Vu1Worker::instance().start(mem);
  std::vector<uint8_t> first(16, 0);
  Vu1Worker::instance().pushBuffer(Vu1Worker::Vif1Data, first);  // the thread holds at this one
  while (begun.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::atomic<int> pushed{0};
  std::thread producer([&] {
    for (int i = 0; i < 3; ++i) {
      std::vector<uint8_t> big(16 << 20, 0);  // VIF1 NOPs
      Vu1Worker::instance().pushBuffer(Vu1Worker::Vif1Data, big);
      ++pushed;
    }
  });
  // The first two go in (slowly under a sanitizer); with 32 MiB queued the
  // third stays out while the worker is held.
  for (int i = 0; i < 20000 && pushed.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pushed.load(), 2);
  gate = true;
  producer.join();
  EXPECT_EQ(pushed.load(), 3);
  Vu1Worker::instance().waitIdle();
  setVu1WorkerHooks({});
  EXPECT_GE(PacketPool::instance().spareCapacity(), uint64_t(3) * (16 << 20));
}

// The same GIF stream parsed inline and through the GS thread, each into its
// own software back end: the same local memory and the same CSR bits.
TEST(WorkerParsing, TheGsThreadLeavesWhatInlineParsingLeaves) {
  std::vector<Packet> stream;
  stream.emplace_back().adWrites({{0x4C, 1ull << 16},
                                  {0x40, (63ull << 16) | (63ull << 48)},
                                  {0x47, (1ull << 16) | (1ull << 17)},
                                  {0x4E, 1ull << 32},
                                  {0x00, gstest::prim(6)},
                                  {0x01, 0xff8040ffull},
                                  {0x05, gstest::xyz(16, 32, 0)},
                                  {0x05, gstest::xyz(16 * 40, 16 * 36, 0)}});
  std::vector<uint8_t> pixels(8 * 8 * 4);
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 3);
  stream.emplace_back()
      .adWrites({{0x50, (0x40ull << 32) | (1ull << 48)}, {0x51, 0}, {0x52, (8ull << 32) | 8}, {0x53, 0}})
      .image(pixels);
  stream.emplace_back().adWrites({{0x60, 0xFFFFFFFF00001234ull}, {0x61, 0}});
  stream.emplace_back().adWrites({{0x05, gstest::xyz(16 * 50, 16 * 2, 0)}, {0x05, gstest::xyz(16 * 60, 16 * 9, 0)}});

  struct Gs {
    std::vector<uint8_t> vram = std::vector<uint8_t>(kGsLocalMemorySize);
    uint64_t privileged[GsPriv::WORDS] = {};
    GSCpuBackend backend;
    GsFrontEnd fe;
    Gs() {
      fe.backend = &backend;
      fe.bindMemory(vram.data(), kGsLocalMemorySize, privileged);
      backend.attachMemory(vram.data(), kGsLocalMemorySize);
    }
  };
  auto run = [&](Gs& gs, bool thread) {
    GsWorker::instance().prepare(&gs.fe, gs.privileged);
    if (thread) GsWorker::instance().start();
    for (const Packet& p : stream) GsWorker::instance().submitPacket(p.data(), p.size());
    GsWorker::instance().waitIdle(EeWaitSite::Elsewhere);
    GsWorker::instance().stop();
    GsWorker::instance().prepare(nullptr, nullptr);
  };
  auto inlineGs = std::make_unique<Gs>();
  auto threadGs = std::make_unique<Gs>();
  run(*inlineGs, false);
  run(*threadGs, true);
  EXPECT_NE(std::count(inlineGs->vram.begin(), inlineGs->vram.end(), 0), std::ptrdiff_t(kGsLocalMemorySize));
  EXPECT_TRUE(inlineGs->vram == threadGs->vram);
  EXPECT_EQ(inlineGs->privileged[GsPriv::CSR] & 3, 3u);
  EXPECT_EQ(threadGs->privileged[GsPriv::CSR], inlineGs->privileged[GsPriv::CSR]);
  EXPECT_EQ(threadGs->privileged[GsPriv::SIGLBLID], inlineGs->privileged[GsPriv::SIGLBLID]);
}

// Lag mode is read once per process: a child runs it.
TEST(WorkerLag, SyncMarksAndSnapshotsUnderALag) {
  const zant::test::ProcessResult r =
      zant::test::runProcess(ZANT_LAG_CHILD, {ZANT_LAG_CHILD}, {{"ZANT_GS_LAG", "3"}});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "lag 3\nmasked mark 1 seen 1\nunmasked mark 2 seen 2\nsnapshot 7 0x55\nthrough vu1 mark 3\n");
  // A value that is not a number reads 0: lag mode stays off.
  const zant::test::ProcessResult off =
      zant::test::runProcess(ZANT_LAG_CHILD, {ZANT_LAG_CHILD}, {{"ZANT_GS_LAG", "x"}});
  EXPECT_EQ(off.out.substr(0, 6), "lag 0\n") << off.out;
}

}  // namespace

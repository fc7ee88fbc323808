// The disc layer's state as the debugger copies it, and the one lock around
// it: every field of the copy, copies taken on another thread while the game
// thread searches, the layer's functions waiting for the lock, and the stubs
// letting go of it before the guest thread waits for the IOP.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ee/ee_scheduler.h"
#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/cd_loose_index.h"
#include "stubs/cd_paths.h"
#include "stubs/cd_stubs.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;
namespace fs = std::filesystem;

constexpr uint32_t kRecord = 0x10000;
constexpr uint32_t kName = 0x20000;

void resetDiscLayer() {
  resetCdFiles();
  resetCdIsoIndex();
  resetCdLooseIndexes();
  resetCdStubCounters();
}

class CdState : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = HostPaths::instance();
    HostPaths::instance().cdImage.clear();
    HostPaths::instance().cdRoot = dir.path() / "disc";
    fs::create_directories(dir.path() / "disc");
    resetDiscLayer();
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetDiscLayer();
  }
  R5900Context call(void (*stub)(uint8_t*, R5900Context*, PS2Runtime*), std::initializer_list<uint32_t> args) {
    R5900Context c = stubContext(args);
    stub(mem.rdram(), &c, nullptr);
    return c;
  }
  int32_t search(const std::string& name) {
    mem.putString(kName, name);
    return v0(call(ps2_stubs::sceCdSearchFile, {kRecord, kName}));
  }

  HostPaths saved;
  TempDir dir;
  StubMemory mem;
};

TEST_F(CdState, TheSnapshotCopiesEveryField) {
  // At process start: nothing measured, indexed or registered.
  const fs::path image = dir.path() / "disc.iso";
  HostPaths::instance().cdImage = image;
  CdvdSnapshot s = snapshotCdvdState();
  EXPECT_FALSE(s.initialised);
  EXPECT_EQ(s.lastError, 0);
  EXPECT_EQ(s.mediaMode, 0u);
  EXPECT_EQ(s.position, 0u);
  EXPECT_EQ(s.streamEnd, kNoStreamEnd);
  EXPECT_EQ(s.nextPseudoLbn, kFirstPseudoLbn);
  EXPECT_EQ(s.imageBytes, -1);
  EXPECT_FALSE(s.imageValid);
  EXPECT_TRUE(s.sizedImage.empty());
  EXPECT_EQ(s.cdImage, image);
  EXPECT_EQ(s.cdRoot, resolveCdRoot());
  EXPECT_TRUE(s.looseRoot.empty());
  EXPECT_FALSE(s.looseBuilt);
  EXPECT_EQ(s.leafFiles, 0u);
  EXPECT_EQ(s.looseFiles, 0u);
  EXPECT_TRUE(s.registered.empty());

  // A configured image that is not there: measured, and failed.
  uint64_t sectors = 0;
  EXPECT_FALSE(cdImageSectors(sectors));
  s = snapshotCdvdState();
  EXPECT_EQ(s.sizedImage, image);
  EXPECT_EQ(s.imageBytes, -1);
  EXPECT_FALSE(s.imageValid);

  // A sparse image of 3,000,000 sectors; three files in the disc folder, two of
  // them found by the search (the second through the loose indexes).
  putFile(image, "");
  fs::resize_file(image, uint64_t{3000000} * kCdSectorBytes);
  putFile(dir.path() / "disc/b.bin", std::string(5000, 'b'));
  putFile(dir.path() / "disc/data/a.bin", "a");
  putFile(dir.path() / "disc/data/c.bin", "c");
  ASSERT_EQ(search("B.BIN;1"), 1);
  ASSERT_EQ(search("cdrom0:\\ELSEWHERE\\A.BIN;1"), 1);
  EXPECT_EQ(search("MISSING.BIN;1"), 0);
  call(ps2_stubs::discMediaMode, {2});
  {
    CdvdLock lock(cdvdMutex());
    cdvdState().initialised = true;
  }

  s = snapshotCdvdState();
  EXPECT_TRUE(s.initialised);
  EXPECT_EQ(s.lastError, -1);
  EXPECT_EQ(s.mediaMode, 2u);
  EXPECT_EQ(s.imageBytes, int64_t{3000000} * kCdSectorBytes);
  EXPECT_TRUE(s.imageValid);
  EXPECT_EQ(s.sizedImage, image);
  EXPECT_EQ(s.looseRoot, dir.path() / "disc");
  EXPECT_TRUE(s.looseBuilt);
  EXPECT_EQ(s.leafFiles, 3u);
  EXPECT_EQ(s.looseFiles, 3u);
  // b.bin from 3,000,016 (3 sectors, one free), then a.bin.
  ASSERT_EQ(s.registered.size(), 2u);
  const CdvdSnapshot::File& b = s.registered[0];
  const CdvdSnapshot::File& a = s.registered[1];
  EXPECT_EQ(b.key, "b.bin");
  EXPECT_EQ(b.hostPath, dir.path() / "disc/b.bin");
  EXPECT_EQ(b.size, 5000u);
  EXPECT_EQ(b.firstLbn, 3000016u);
  EXPECT_EQ(b.sectors, 3u);
  EXPECT_EQ(a.key, "elsewhere/a.bin");
  EXPECT_EQ(fs::weakly_canonical(a.hostPath), fs::weakly_canonical(dir.path() / "disc/data/a.bin"));
  EXPECT_EQ(a.size, 1u);
  EXPECT_EQ(a.firstLbn, 3000020u);
  EXPECT_EQ(a.sectors, 1u);
  EXPECT_EQ(s.position, 3000020u);
  EXPECT_EQ(s.streamEnd, 3000021u);
  EXPECT_EQ(s.nextPseudoLbn, 3000022u);

  // A read moves the position; the copy is a value, not a view.
  ASSERT_EQ(v0(call(ps2_stubs::sceCdRead, {3000016, 2, 0x30000})), 1);
  EXPECT_EQ(s.position, 3000020u);
  EXPECT_EQ(snapshotCdvdState().position, 3000018u);
  EXPECT_EQ(snapshotCdvdState().lastError, 0);
}

// Copies taken on another thread while the game thread searches always show
// one moment: n one-sector files registered, the position and the stream
// end at the last of them, the next pseudo LBN two beyond it.
TEST_F(CdState, SnapshotsOnAnotherThreadSeeOneMoment) {
  constexpr int kFiles = 200;
  for (int i = 0; i < kFiles; ++i) putFile(dir.path() / "disc" / std::string("f").append(std::to_string(i)), "x");
  std::atomic<bool> done{false};
  std::atomic<int> copies{0};
  std::string fault;
  std::thread debugger([&] {
    while (!done.load()) {
      const CdvdSnapshot s = snapshotCdvdState();
      const size_t n = s.registered.size();
      if (s.nextPseudoLbn != kFirstPseudoLbn + 2 * n ||
          (n != 0 && (s.position != s.registered.back().firstLbn || s.streamEnd != s.position + 1))) {
        fault = "torn copy at " + std::to_string(n) + " files";
        break;
      }
      copies.fetch_add(1);
    }
  });
  for (int i = 0; i < kFiles; ++i) ASSERT_EQ(search("F" + std::to_string(i) + ";1"), 1);
  done.store(true);
  debugger.join();
  EXPECT_EQ(fault, "");
  EXPECT_GT(copies.load(), 0);
  EXPECT_EQ(snapshotCdvdState().registered.size(), size_t{kFiles});
}

// Each of the layer's functions that streaming and the debugger call waits
// while another thread holds the lock.
TEST_F(CdState, TheLayersFunctionsWaitForItsLock) {
  putFile(dir.path() / "disc/f.bin", std::string(4096, 'f'));
  HostPaths::instance().cdImage = dir.path() / "disc/f.bin";
  std::vector<uint8_t> buffer(2 * kCdSectorBytes);
  struct Case {
    const char* name;
    std::function<void()> run;
  };
  const Case cases[] = {
      {"readCdSectors", [&] { readCdSectors(0, 1, buffer.data(), kCdSectorBytes); }},
      {"isCdLbnReadable", [] { isCdLbnReadable(0); }},
      {"cdImageSectors", [] {
         uint64_t n;
         cdImageSectors(n);
       }},
      {"registerCdFile", [&] {
         CdFileRecord r;
         registerCdFile("f.bin", dir.path() / "disc/f.bin", r);
       }},
      {"findRegisteredCdFile", [] { findRegisteredCdFile("f.bin"); }},
      {"registeredCdFiles", [] { registeredCdFiles(); }},
      {"buildCdIsoIndex", [] { buildCdIsoIndex(); }},
      {"findCdIsoEntry", [] { findCdIsoEntry("f.bin"); }},
      {"buildCdLooseIndexes", [&] { buildCdLooseIndexes(dir.path() / "disc"); }},
      {"cdImageSizeCache", [] { cdImageSizeCache(); }},
      {"snapshotCdvdState", [] { snapshotCdvdState(); }},
      {"sceCdRead", [&] { call(ps2_stubs::sceCdRead, {0, 1, 0x30000}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> finished{false};
    std::unique_lock<std::recursive_mutex> held(cdvdMutex());
    std::thread other([&] {
      c.run();
      finished.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(finished.load());
    held.unlock();
    other.join();
    EXPECT_TRUE(finished.load());
  }
}

// With an IOP round-trip delay the search and the waiting readiness query
// park the guest thread; the lock is free by then and v0 is set.
class CdRoundTrip : public SchedulerTest {
 protected:
  void SetUp() override {
    SchedulerTest::SetUp();
    saved = HostPaths::instance();
    HostPaths::instance().cdImage.clear();
    HostPaths::instance().cdRoot = dir.path();
    resetDiscLayer();
    sched->options().sifRpcDelaySet = true;
    sched->options().sifRpcDelayText = "100";
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetDiscLayer();
    SchedulerTest::TearDown();
  }
  // The stub parks thread 1 with v0 set; meanwhile another thread takes the
  // lock at once; the thread wakes at the end of the delay.
  void expectLockFreeDuringTheWait(void (*stub)(uint8_t*, R5900Context*, PS2Runtime*), uint32_t a0, uint32_t a1,
                                   int32_t result) {
    startAt(kProgramBase);
    R5900Context& ctx = bindThread1();
    ctx.r[4].u64[0] = a0;
    ctx.r[5].u64[0] = a1;
    OutputCapture out;
    EXPECT_THROW(stub(rdram, &ctx, runtime.get()), EeDispatcherTransfer);
    EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Wait);
    EXPECT_TRUE(v0IsWhole(ctx, result));
    bool free = false;
    std::thread debugger([&] {
      std::unique_lock<std::recursive_mutex> lock(cdvdMutex(), std::try_to_lock);
      free = lock.owns_lock();
    });
    debugger.join();
    EXPECT_TRUE(free);
    sched->advanceTime(29491);
    sched->processEvents();
    EXPECT_EQ(sched->findThread(1)->status, EeThreadStatus::Ready);
  }

  HostPaths saved;
  TempDir dir;
};

TEST_F(CdRoundTrip, TheSearchLetsGoOfTheLockBeforeItsWait) {
  putFile(dir.path() / "movie.pss", "m");
  std::memcpy(rdram + kName, "MOVIE.PSS;1", 12);
  expectLockFreeDuringTheWait(ps2_stubs::sceCdSearchFile, kRecord, kName, 1);
}

TEST_F(CdRoundTrip, TheWaitingReadinessQueryLeavesTheLockFree) {
  expectLockFreeDuringTheWait(ps2_stubs::discReady, 0, 0, 2);
}

}  // namespace
}  // namespace zant::test

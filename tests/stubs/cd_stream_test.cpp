// Disc streaming: the production clock over the scheduler's vertical blanks,
// the buffer and bank rounding, the spindle rates, blocking and non-blocking
// reads, the end of a file, pause and resume, and the read lines.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_stream.h"
#include "stubs/mpeg_state.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/ee/scripted_thread.h"
#include "tests/support/stub_kit.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

using namespace zant::disc;
using namespace ps2_stubs;

constexpr uint32_t kImageSectors = 400;
// Guest address where the scripted thread starts; SetUp registers script here and run() starts the
// thread on it.
constexpr uint32_t kMain = kScriptEntry;
constexpr uint32_t kBuffer = 0x200000;   // a stream buffer address (never written)
constexpr uint32_t kDest = 0x300000;     // where reads land
// Reads report through this word: 0 after a good read, -1 when the destination runs out of memory.
constexpr uint32_t kErrorWord = 0x1000;
constexpr uint32_t kModeRecord = 0x1100;

// Runs a list of steps as a guest thread, so that reads can park and vertical blanks can pass
// between steps. A test fills gSteps, calls run(), then checks what the steps recorded. Tests that
// need no clock call the stubs directly with a null runtime instead.
class CdStream : public SchedulerTest {
 public:
  // The base class must go first, because discInit and the tests use the rdram it prepares. The
  // host paths are process-wide, so they are saved before the image path is replaced.
  void SetUp() override {
    SchedulerTest::SetUp();
    saved = HostPaths::instance();
    resetCdFiles();
    resetCdStream();
    resetStubCounters();
    // Sector n of the image is filled with the byte n + 1 (mod 256); it holds no file system.
    std::string bytes(kImageSectors * kCdSectorBytes, '\0');
    // memset keeps only the low byte, so sector 50 holds 51 and sector 255 holds 0. A misplaced
    // sector therefore shows up as a wrong byte value.
    for (uint32_t s = 0; s < kImageSectors; ++s) std::memset(&bytes[s * kCdSectorBytes], int(s + 1), kCdSectorBytes);
    writeFile(dir.file("disc.iso"), bytes);
    HostPaths::instance().cdImage = dir.file("disc.iso");
    // The step list and its index are globals shared by the tests; a leftover step would run in
    // the next script.
    gSteps.clear();
    gNext = 0;
    define(kMain, script, {kMain + 4});
    R5900Context c;
    discInit(rdram, &c, nullptr);
  }
  void TearDown() override {
    HostPaths::instance() = saved;
    resetCdFiles();
    resetCdStream();
    SchedulerTest::TearDown();
  }
  // Checking gNext catches a script that stopped early, for example on a read that never woke.
  // Without it, expectations inside the later steps would be skipped unnoticed.
  void run() {
    startAt(kMain);
    runLoop();
    EXPECT_EQ(gNext, gSteps.size());
  }
  // The spindle byte is written when the step runs, not when it is built, so it is in guest memory
  // just before the stub reads the record. It sits at offset 1 of the mode record.
  static Step start(uint32_t lbn, uint8_t spindle = 0) {
    return [lbn, spindle](uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
      rdram[kModeRecord + 1] = spindle;
      callOn(sceCdStStart, c, rdram, rt, {lbn, kModeRecord});
    };
  }
  // The bank size follows from the two numbers: 8192 sectors in 512 banks gives banks of 16.
  static Step streamInit(uint32_t sectors, uint32_t banks) {
    return [sectors, banks](uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
      callOn(sceCdStInit, c, rdram, rt, {sectors, banks, kBuffer});
      EXPECT_EQ(v0(*c), 1);
    };
  }
  uint64_t frame() const { return sched->frameCount(); }

  HostPaths saved;
  TempDir dir;
};

TEST_F(CdStream, TheClockProducesAtTheDriveRate) {
  // A buffer that never fills: 8192 sectors in banks of 16.
  struct Row {
    uint64_t frame;
    uint32_t produced;
  };
  // The counts fit 2700 x 1001 / 60000 = 45.045 sectors a blank, rounded down on the running
  // total. At blank 23 that is 1036.035, one more than 23 x 45 = 1035, so this row fails if the
  // fraction is dropped at each blank.
  const std::vector<Row> rows = {{1, 45}, {10, 450}, {23, 1036}, {100, 4504}};
  std::vector<std::pair<uint64_t, uint32_t>> seen;
  uint64_t remainderAfterOne = 0;
  gSteps = {streamInit(8192, 512), start(50)};
  for (const Row& r : rows) {
    gSteps.push_back(waitUntil(r.frame));
    // The step captures locals by reference, which holds because run() finishes inside this test
    // body.
    gSteps.push_back([&](uint8_t*, R5900Context*, PS2Runtime* rt) {
      seen.emplace_back(rt->scheduler()->frameCount(), cdStreamBuffered(rt));
      if (seen.size() == 1) remainderAfterOne = cdStreamState().remainder;
    });
  }
  run();
  std::vector<std::pair<uint64_t, uint32_t>> expected;
  for (const Row& r : rows) expected.emplace_back(r.frame, r.produced);
  EXPECT_EQ(seen, expected);
  // One blank adds 2700 x 1001 = 2702700 units of 1/60000 sector: 45 whole sectors, with 2700
  // units carried to the next blank.
  EXPECT_EQ(remainderAfterOne, 2700u);
}

TEST_F(CdStream, TheDefaultBufferFillsAndDropsTheSurplus) {
  std::vector<int32_t> stats;
  // The status call counts whole banks of 16. At blank 1 the 45 sectors round down to 32; at blank
  // 2 the total would be 90, but the buffer stops it at 64.
  gSteps = {start(50), waitUntil(1), [&](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
              callOn(sceCdStStat, c, r, rt, {});
              stats.push_back(v0(*c));
            },
            waitUntil(2), [&](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
              callOn(sceCdStStat, c, r, rt, {});
              stats.push_back(v0(*c));
            }};
  run();
  EXPECT_EQ(stats, (std::vector<int32_t>{32, 64}));
  EXPECT_EQ(cdStreamState().produced, 64u);
  EXPECT_EQ(cdStreamState().remainder, 0u);  // the fraction went with the surplus
}

TEST_F(CdStream, ABlockingReadParksBankByBankUntilAllArrive) {
  OutputCapture out;
  std::vector<uint64_t> lineFrames;
  int32_t result = -99;
  uint64_t finishedAt = 0;
  gSteps = {start(50), [](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
              callOn(sceCdStRead, c, r, rt, {100, kDest, 1, kErrorWord});
            },
            [&](uint8_t*, R5900Context* c, PS2Runtime* rt) {
              // The result is picked up in the step after the read, since the thread parks inside
              // the read and v0 is final only once it resumes.
              result = v0(*c);
              finishedAt = rt->scheduler()->frameCount();
            }};
  // A nonzero fill makes the later check for 0 prove that the read wrote the word.
  std::memset(rdram + kErrorWord, 0xAA, 4);
  run();
  EXPECT_EQ(result, 100);
  // 45 sectors a blank in a 64-sector buffer: 32 at blank 1, 48 at 2, the last 20 at 3.
  EXPECT_EQ(finishedAt, 3u);
  // The buffered figure is in whole banks: 45 - 32 leaves 13 sectors, printed as 0. The lbn is
  // where each chunk starts, here 50 = 0x32.
  const std::string& err = out.err();
  EXPECT_NE(err.find("[sceCdStRead] requested=100 accumulated=32 chunk=32 buffered=0 lbn=0x32 end=0xffffffff\n"),
            std::string::npos) << err;
  // 13 left over plus 45 new makes 58, of which 48 are whole banks. The chunk starts at 50 + 32 =
  // 82 = 0x52.
  EXPECT_NE(err.find("accumulated=80 chunk=48 buffered=0 lbn=0x52 "), std::string::npos) << err;
  // 10 left over plus 45 makes 55; the read needs only 20, and the 35 that stay are printed as 32.
  // The chunk starts at 50 + 80 = 130 = 0x82.
  EXPECT_NE(err.find("accumulated=100 chunk=20 buffered=32 lbn=0x82 "), std::string::npos) << err;
  EXPECT_EQ(peek32(kErrorWord), 0u);
  // Every sector came from its place in the image, in order.
  for (uint32_t s = 0; s < 100; ++s) ASSERT_EQ(rdram[kDest + s * kCdSectorBytes + 7], uint8_t(50 + s + 1)) << s;
  std::lock_guard<std::mutex> lock(zant::mpeg::mpegLock());
  EXPECT_EQ(zant::mpeg::mpegStream().deliveredBytes, 100u * kCdSectorBytes);
  EXPECT_FALSE(zant::mpeg::mpegStream().ended);  // a stream with no end
}

TEST_F(CdStream, ANonBlockingReadTakesWholeBanks) {
  int32_t result = -1;
  gSteps = {start(50), waitUntil(1), [&](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
              callOn(sceCdStRead, c, r, rt, {100, kDest, 0, kErrorWord});
              result = v0(*c);
            }};
  run();
  EXPECT_EQ(result, 32);
  // Unlike the status call, cdStreamBuffered counts single sectors: 45 produced less 32 taken.
  EXPECT_EQ(cdStreamBuffered(runtime.get()), 13u);
}

TEST_F(CdStream, AStreamStopsAtTheEndOfItsFile) {
  writeFile(dir.file("ten.pss"), std::string(10 * kCdSectorBytes, 'M'));
  CdFileRecord file;
  ASSERT_TRUE(registerCdFile("ten", dir.file("ten.pss"), file));
  std::vector<int32_t> results;
  uint32_t available = 0;
  // Each flag starts at the opposite of its expected value, so a step that never ran cannot pass.
  bool endedAfterFirst = false, stoppedAfterFirst = true, stoppedAfterSecond = false;
  gSteps = {start(file.firstLbn), waitUntil(5), [&](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
              available = cdStreamAvailable(rt);
              callOn(sceCdStRead, c, r, rt, {16, kDest, 0, kErrorWord});
              results.push_back(v0(*c));
              {
                // The inner braces release the mutex before the second read, which itself changes
                // the stream state this lock guards.
                std::lock_guard<std::mutex> lock(zant::mpeg::mpegLock());
                endedAfterFirst = zant::mpeg::mpegStream().ended;
                stoppedAfterFirst = zant::mpeg::mpegStream().stopped;
              }
              callOn(sceCdStRead, c, r, rt, {16, kDest, 0, kErrorWord});
              results.push_back(v0(*c));
              std::lock_guard<std::mutex> lock(zant::mpeg::mpegLock());
              stoppedAfterSecond = zant::mpeg::mpegStream().stopped;
            }};
  run();
  EXPECT_EQ(available, 10u);  // not rounded down to a bank: the rest of the file waits
  EXPECT_EQ(cdStreamState().produced, 10u);
  // Taking the last 10 sectors marks the stream ended, but it counts as stopped only after a
  // further read finds nothing. A decoder can thus still use the last data.
  EXPECT_EQ(results, (std::vector<int32_t>{10, 0}));
  EXPECT_TRUE(endedAfterFirst);
  EXPECT_FALSE(stoppedAfterFirst);
  EXPECT_TRUE(stoppedAfterSecond);
  EXPECT_EQ(rdram[kDest + 10 * kCdSectorBytes - 1], 'M');
}

TEST_F(CdStream, PausedBlanksProduceNothing) {
  std::vector<uint32_t> buffered;
  const auto note = [&](uint8_t*, R5900Context*, PS2Runtime* rt) { buffered.push_back(cdStreamBuffered(rt)); };
  gSteps = {streamInit(8192, 512), start(50),
            [](uint8_t* r, R5900Context* c, PS2Runtime* rt) { callOn(discStreamPause, c, r, rt, {}); },
            waitUntil(100), note,
            [](uint8_t* r, R5900Context* c, PS2Runtime* rt) { callOn(discStreamResume, c, r, rt, {}); },
            note, waitUntil(101), note};
  run();
  // The values are taken at blank 100 while paused, just after the resume, and at blank 101. The
  // middle 0 shows that the paused blanks are not credited afterwards; production restarts with
  // one ordinary blank of 45.
  EXPECT_EQ(buffered, (std::vector<uint32_t>{0, 0, 45}));
}

TEST_F(CdStream, SpindleValuesChooseTheRate) {
  // Only 2, 3 and 11 leave the full rate here: a quarter, a half and two fifths of 2700. The other
  // values tried, up to 255, give 2700.
  const std::vector<std::pair<uint8_t, uint32_t>> rows = {{0, 2700},  {1, 2700},  {2, 675},   {3, 1350}, {4, 2700},
                                                          {10, 2700}, {11, 1080}, {12, 2700}, {255, 2700}};
  for (const auto& [spindle, rate] : rows) {
    R5900Context c;
    rdram[kModeRecord + 1] = spindle;
    callOn(sceCdStStart, &c, rdram, nullptr, {50, kModeRecord});
    EXPECT_EQ(v0(c), 1);
    EXPECT_EQ(cdStreamState().rate, rate) << int(spindle);
  }
  // Each start is a new MPEG stream generation.
  std::lock_guard<std::mutex> lock(zant::mpeg::mpegLock());
  EXPECT_EQ(zant::mpeg::mpegStream().generation, rows.size());
}

TEST_F(CdStream, InitRefusesSizesWithoutABank) {
  // In order: 10 / 20 rounds down to a bank of 0 sectors, an empty buffer, no banks to divide by,
  // and a null buffer address.
  const std::vector<std::vector<uint32_t>> refused = {{10, 20, kBuffer}, {0, 1, kBuffer}, {64, 0, kBuffer}, {64, 4, 0}};
  R5900Context c;
  for (const auto& a : refused) {
    callOn(sceCdStInit, &c, rdram, nullptr, {a[0], a[1], a[2]});
    EXPECT_EQ(v0(c), 0) << a[0] << " " << a[1];
    // A refused call must leave the earlier settings alone, here the defaults from the reset.
    EXPECT_EQ(cdStreamState().bufferSectors, kStreamDefaultBufferSectors);
  }
  callOn(sceCdStInit, &c, rdram, nullptr, {96, 4, kBuffer});
  EXPECT_EQ(v0(c), 1);
  EXPECT_EQ(cdStreamState().bankSize, 24u);
}

TEST_F(CdStream, IdleReadsAndTheReadLinesPerStart) {
  R5900Context c;
  std::memset(rdram + kErrorWord, 0xAA, 4);
  // No stream has been started: the read gives 0 sectors and still clears the error word, so an
  // idle read is no error.
  callOn(sceCdStRead, &c, rdram, nullptr, {16, kDest, 0, kErrorWord});
  EXPECT_EQ(v0(c), 0);
  EXPECT_EQ(peek32(kErrorWord), 0u);

  const auto lines = [](const std::string& err) {
    size_t n = 0;
    for (size_t at = err.find("[sceCdStRead]"); at != std::string::npos; at = err.find("[sceCdStRead]", at + 1)) ++n;
    return n;
  };
  OutputCapture out;
  for (int round = 0; round < 2; ++round) {
    callOn(sceCdStStart, &c, rdram, nullptr, {50, kModeRecord});
    // With no runtime there are no blanks to wait for, and each blocking read returns its sector
    // at once. Forty reads must reach the line limit for the total below to hold.
    for (int i = 0; i < 40; ++i) {
      callOn(sceCdStRead, &c, rdram, nullptr, {1, kDest, 1, kErrorWord});
      ASSERT_EQ(v0(c), 1);
    }
  }
  const std::string& err = out.err();
  // Twice the limit means that each start gives the read lines a fresh allowance.
  EXPECT_EQ(lines(err), 2 * kStreamReadLines);
  EXPECT_NE(err.find("[sceCdStStart] lbn=0x32 endLbn=0xffffffff rate=2700 sectors/s buffer=64 sectors bank=16 sectors\n"),
            std::string::npos) << err;
}

TEST_F(CdStream, AReadStopsAtTheEndOfGuestMemory) {
  R5900Context c;
  callOn(sceCdStStart, &c, rdram, nullptr, {50, kModeRecord});
  // Room for one sector and 1000 bytes below the end of RDRAM: one sector is
  // delivered, the next would not fit.
  callOn(sceCdStRead, &c, rdram, nullptr, {4, 0x2000000 - kCdSectorBytes - 1000, 1, kErrorWord});
  EXPECT_EQ(v0(c), 1);
  // A read that is cut short still returns the sectors it delivered; only the error word tells of
  // the failure.
  EXPECT_EQ(static_cast<int32_t>(peek32(kErrorWord)), -1);
  EXPECT_EQ(rdram[0x2000000 - 1001], 51);
  EXPECT_EQ(rdram[0x2000000 - 1000], 0);
  // A destination that meets the end on a sector boundary goes on at the start of RDRAM.
  callOn(sceCdStStart, &c, rdram, nullptr, {50, kModeRecord});
  callOn(sceCdStRead, &c, rdram, nullptr, {2, 0x2000000 - kCdSectorBytes, 1, kErrorWord});
  EXPECT_EQ(v0(c), 2);
  // The wrapped sector fills bytes 0 to 2047, so it does not reach the error word at 0x1000.
  EXPECT_EQ(peek32(kErrorWord), 0u);
  EXPECT_EQ(rdram[kCdSectorBytes - 1], 52);
}

}  // namespace
}  // namespace zant::test

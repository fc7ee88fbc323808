// The movie library's set-up entries: the IPU reset sequence, record
// creation with its guest fields and fixed words, callback registration,
// deletion with its waiters, the decoder reset and the reference-word clear.

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "runtime/function_table.h"
#include "stubs/library_entries.h"
#include "stubs/mpeg_arena.h"
#include "stubs/mpeg_state.h"
#include "stubs/mpeg_stubs.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/ee/scripted_thread.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

using namespace ps2_stubs;
using namespace zant::mpeg;

// One entry of the write log. The defaulted equality lets a whole recorded sequence be compared
// with an expected one, order included. With quad set, value holds just the first four of the
// sixteen bytes.
struct IpuWrite {
  uint32_t address;
  uint32_t value;  // a FIFO write: its first word
  bool quad;
  bool operator==(const IpuWrite&) const = default;
};
std::vector<IpuWrite> gIpuWrites;
// Stands in for the library's IPU writer: it logs the write, then still carries it out on the
// memory, so a test can check both the order of the writes and the register contents they leave.
// When quad is given, the value argument is ignored and the log takes the quad's first word.
void recordIpuWrite(PS2Memory& memory, uint32_t address, uint32_t value, const uint8_t* quad) {
  uint32_t first = value;
  if (quad) std::memcpy(&first, quad, 4);
  gIpuWrites.push_back({address, first, quad != nullptr});
  if (quad)
    memory.write128(address, quad);
  else
    memory.write32(address, value);
}

// Puts the recording writer in place around each test. The base fixture is set up first and torn
// down last, so the writer is removed while the base fixture's objects still exist.
class MpegStubs : public StubRuntimeTest {
 protected:
  void SetUp() override {
    StubRuntimeTest::SetUp();
    // The log is a global and outlives the fixture, so entries from an earlier test have to go.
    gIpuWrites.clear();
    setIpuWriter(recordIpuWrite);
  }
  void TearDown() override {
    setIpuWriter(nullptr);
    StubRuntimeTest::TearDown();
  }
  // Reads guest memory at a plain offset from rdram, without masking segment bits, so the address
  // must be a RAM offset. memcpy avoids any alignment demand on the host pointer.
  uint32_t word(uint32_t a) const {
    uint32_t v;
    std::memcpy(&v, rdram + a, 4);
    return v;
  }
  uint64_t dword(uint32_t a) const {
    uint64_t v;
    std::memcpy(&v, rdram + a, 8);
    return v;
  }
};

// Compares the full list of writes, so a missing, extra or swapped one fails. The seven set-up
// words produce ten FIFO writes, because word 4 is sent four times.
TEST_F(MpegStubs, IpuInitRunsTheResetSequenceInOrder) {
  // Set-up word i starts with 0xA0 + i.
  for (uint32_t i = 0; i < 7; ++i) {
    // Sixteen equal bytes make each set-up word recognisable from its first four: for i = 2 the
    // log shows 0xA2A2A2A2, which is what fifo(2) computes as 0x01010101 * 0xA2.
    uint8_t q[16];
    std::memset(q, int(0xA0 + i), 16);
    std::memcpy(rdram + kIpuSetupData + 16 * i, q, 16);
  }
  const R5900Context c = call(sceIpuInit, {});
  EXPECT_TRUE(v0IsWhole(c, 0));
  const auto fifo = [](uint32_t i) { return IpuWrite{kIpuInFifo, 0x01010101u * (0xA0 + i), true}; };
  const std::vector<IpuWrite> expected = {
      {kIpuCtrl, 0x40000000, false}, {kIpuCmd, 0, false}, fifo(0), fifo(1), fifo(2), fifo(3), fifo(4), fifo(4),
      fifo(4), fifo(4), {kIpuCmd, 0x50000000, false}, {kIpuCmd, 0x58000000, false}, fifo(5), fifo(6),
      {kIpuCmd, 0x60000000, false}, {kIpuCmd, 0x90000000, false}, {kIpuCtrl, 0x40000000, false}, {kIpuCmd, 0, false}};
  EXPECT_EQ(gIpuWrites, expected);
  // Starts at 1 so that the zero checked below must have come from the register, whose last write
  // in the sequence is 0.
  uint32_t cmd = 1;
  ASSERT_TRUE(runtime->memory.storedIORegister(kIpuCmd, cmd));
  EXPECT_EQ(cmd, 0u);

  // Without a runtime nothing happens and v0 stays.
  gIpuWrites.clear();
  // The stub is called directly here because the runtime pointer must be null; 77 is a marker that
  // shows whether v0 was touched.
  R5900Context none = stubContext({});
  none.r[2].u64[0] = 77;
  sceIpuInit(rdram, &none, nullptr);
  EXPECT_EQ(none.r[2].u64[0], 77u);
  EXPECT_TRUE(gIpuWrites.empty());
}

constexpr uint32_t kHandle = 0x400000;
// The two bytes lost to the rounding also come off the usable size, which the size checks below
// depend on.
constexpr uint32_t kArea = 0x401002;  // not 4-aligned: the record starts at 0x401004

// Guest memory is filled with 0x5A beforehand, so a word the library leaves alone stays
// recognisable as 0x5A5A5A5A and a stray write shows up as clearly as a missing one.
TEST_F(MpegStubs, CreateWritesTheRecordsAndTheFixedWords) {
  std::memset(rdram + kHandle, 0x5A, 0x48);
  std::memset(rdram + 0x401000, 0x5A, 0x200);
  // The explicit null runtime takes the arena out of play, so the word at +0x44 has a predictable
  // value computed from the record's own address.
  const R5900Context c = call(sceMpegCreate, {kHandle, kArea, 0x1000}, nullptr);
  const uint32_t w = 0x401004;
  // The result is the first address after the 0x118-byte work record: 0x401004 + 0x118 = 0x40111C.
  EXPECT_TRUE(v0IsWhole(c, int32_t(w + 0x118)));

  // The decoder record.
  EXPECT_EQ(word(kHandle + 0), 0u);
  EXPECT_EQ(word(kHandle + 4), 0u);
  EXPECT_EQ(word(kHandle + 8), 0u);
  EXPECT_EQ(word(kHandle + 0xC), 0x5A5A5A5Au);  // not the library's to write
  // The 64-bit fields from +0x10 to +0x38, by offset from the handle: all ones or zero.
  const std::vector<std::pair<uint32_t, uint64_t>> record = {
      {0x10, ~0ull}, {0x18, ~0ull}, {0x20, 0}, {0x28, ~0ull}, {0x30, ~0ull}, {0x38, 0}};
  for (const auto& [off, v] : record) EXPECT_EQ(dword(kHandle + off), v) << std::hex << off;
  EXPECT_EQ(word(kHandle + 0x40), w);

  // The work record, word by word from +0x0C to +0x114.
  std::vector<uint32_t> expected((0x118 - 0x0C) / 4, 0x5A5A5A5Au);
  // Turns a record offset into an index: +0x0C is element 0 and +0x114 is element 66, the last.
  // Offsets that are not set keep the fill value and so are checked as untouched.
  const auto set = [&](uint32_t off, uint32_t v) { expected[(off - 0x0C) / 4] = v; };
  for (uint32_t off : {0x0Cu, 0x14u, 0x2Cu, 0x34u, 0x3Cu, 0x48u, 0x70u, 0x90u, 0x78u, 0x7Cu, 0x88u, 0x8Cu, 0xACu})
    set(off, 0);
  set(0x1C, 0x1209F8);
  set(0x24, 0x120A08);
  set(0x44, w + 0x200);  // no runtime: no arena
  for (uint32_t off : {0x80u, 0x94u, 0x98u, 0x9Cu, 0xF0u, 0xF4u}) set(off, 0xFFFFFFFF);
  // The upper bound is inclusive: fourteen words, +0xB4 to +0xE8, are zero.
  for (uint32_t off = 0xB4; off <= 0xE8; off += 4) set(off, 0);
  set(0xB0, 1);
  // After these four zeros the record describes the space behind it: +0x108, +0x110 and +0x114
  // hold its first address, w + 0x118, and +0x10C its size. For an area of 0x1000 bytes that is
  // 0x1000 - 2 - 0x118 = 0xEE6.
  for (uint32_t off : {0xF8u, 0xFCu, 0x100u, 0x104u}) set(off, 0);
  set(0x108, w + 0x118);
  set(0x10C, 0x1000 - 2 - 0x118);
  set(0x110, w + 0x118);
  set(0x114, w + 0x118);
  // Gathering the words first gives one comparison over the whole record, and a mismatch prints
  // both lists.
  std::vector<uint32_t> seen;
  for (uint32_t off = 0x0C; off < 0x118; off += 4) seen.push_back(word(w + off));
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(word(w + 0), 0x5A5A5A5Au);  // the counters are the reset's

  EXPECT_EQ(word(0x1717BC), kHandle);
  // Nine record addresses stored at 0x171800 in this order, which is not ascending. The
  // reference-word test further down relies on these positions.
  const std::vector<uint32_t> table = {0x171A50, 0x171C58, 0x171CC0, 0x171D28, 0x171D90,
                                       0x171AB8, 0x171B20, 0x171B88, 0x171BF0};
  for (uint32_t i = 0; i < table.size(); ++i) EXPECT_EQ(word(0x171800 + 4 * i), table[i]) << i;
}

// Checks the exact size limit: 0x11A bytes leave 0x118 after the rounding, just enough for the
// record, while two bytes less make the call answer 0.
TEST_F(MpegStubs, CreateRefusesASmallAreaAndKeepsTheWorkBlock) {
  std::memset(rdram + kHandle, 0x5A, 0x48);
  // 0x118 bytes from an unaligned address leave 0x116 after the rounding.
  EXPECT_TRUE(v0IsWhole(call(sceMpegCreate, {kHandle, kArea, 0x118}), 0));
  // A refused call must leave the handle's pointer to the work record as it was.
  EXPECT_EQ(word(kHandle + 0x40), 0x5A5A5A5Au);
  EXPECT_TRUE(v0IsWhole(call(sceMpegCreate, {kHandle, kArea, 0x11A}), int32_t(0x401004 + 0x118)));

  // With a runtime the block comes from the arena, once per handle.
  const uint32_t block = word(0x401004 + 0x44);
  EXPECT_NE(block, 0u);
  EXPECT_EQ(block, mpegWorkBlock(kHandle));
  EXPECT_EQ(block % kArenaBlockAlignment, 0u);
  // A second creation with the same handle but a larger area must get the same block back, not
  // another one from the arena.
  call(sceMpegCreate, {kHandle, kArea, 0x2000});
  EXPECT_EQ(word(0x401004 + 0x44), block);
}

// Both kinds of callback share one list and one id counter. The plain entry answers with the id,
// the stream entry with 0, so the plain callback added after two stream ones gets 4.
TEST_F(MpegStubs, CallbacksAreRegisteredInOrderWithTheirIds) {
  R5900Context c = call(sceMpegAddCallback, {kHandle, 1, 0x120000, 0x55});
  EXPECT_TRUE(v0IsWhole(c, 1));
  // t0 given, then t0 0 with the data on the stack at sp + 16.
  c = call(sceMpegAddStrCallback, {kHandle, 0xE0, 3, 0x120100, 0x66});
  EXPECT_TRUE(v0IsWhole(c, 0));
  // Must equal the stack pointer the call helper hands to the stub, since the stub looks for the
  // fifth argument at sp + 16 when t0 is 0.
  const uint32_t sp = 0x1FF0000;
  const uint32_t stacked = 0x77;
  std::memcpy(rdram + sp + 16, &stacked, 4);
  c = call(sceMpegAddStrCallback, {kHandle, 0xC0, 0, 0x120200, 0});
  c = call(sceMpegAddCallback, {kHandle, 2, 0x120300, 0});
  EXPECT_TRUE(v0IsWhole(c, 4));

  // Taken after the last stub call. The mutex is not recursive, so a stub that locks it would
  // deadlock if the test still held it; the tests here release it before calling an entry.
  std::lock_guard<std::mutex> lock(mpegLock());
  ASSERT_NE(findMpegHandleState(kHandle), nullptr);
  const auto& list = mpegStream().callbacks.at(kHandle);
  ASSERT_EQ(list.size(), 4u);
  // Flattens a registration into one vector in the order type, channel, function, data, id, stream
  // flag, so one comparison covers the fields. Plain callbacks are expected with channel 0.
  const auto row = [](const MpegRegisteredCallback& r) {
    return std::vector<uint32_t>{r.type, r.channel, r.function, r.data, r.id, r.stream ? 1u : 0u};
  };
  EXPECT_EQ(row(list[0]), (std::vector<uint32_t>{1, 0, 0x120000, 0x55, 1, 0}));
  EXPECT_EQ(row(list[1]), (std::vector<uint32_t>{0xE0, 3, 0x120100, 0x66, 2, 1}));
  EXPECT_EQ(row(list[2]), (std::vector<uint32_t>{0xC0, 0, 0x120200, 0x77, 3, 1}));
  EXPECT_EQ(row(list[3]), (std::vector<uint32_t>{2, 0, 0x120300, 0, 4, 0}));
}

// The same registration before and after the init gets id 1 both times and leaves a list of one,
// so the init drops the old callbacks and restarts the ids, while the stream's counters and end
// flag survive.
TEST_F(MpegStubs, InitForgetsHandlesButKeepsTheStream) {
  call(sceMpegAddCallback, {kHandle, 1, 0x120000, 0});
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegStream().generation = 5;
    mpegStream().deliveredBytes = 4096;
    mpegStream().ended = true;
  }
  EXPECT_TRUE(v0IsWhole(call(sceMpegInit, {}), 0));
  EXPECT_TRUE(v0IsWhole(call(sceMpegAddCallback, {kHandle, 1, 0x120000, 0}), 1));
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(mpegStream().generation, 5u);
  EXPECT_EQ(mpegStream().deliveredBytes, 4096u);
  EXPECT_TRUE(mpegStream().ended);
  EXPECT_EQ(mpegStream().callbacks.at(kHandle).size(), 1u);
}

// The words a reset must clear are first given non-zero patterns, because creation leaves some of
// them at zero already and a reset that did nothing could otherwise pass.
TEST_F(MpegStubs, ResetClearsTheCountersAndClearRefWordsTheReferences) {
  call(sceMpegCreate, {kHandle, kArea, 0x1000});
  const uint32_t w = 0x401004;
  for (uint32_t off : {0u, 4u, 8u}) {
    std::memcpy(rdram + kHandle + off, "\x11\x11\x11\x11", 4);
    std::memcpy(rdram + w + off, "\x22\x22\x22\x22", 4);
  }
  std::memcpy(rdram + w + 0xAC, "\x33\x33\x33\x33", 4);
  std::memcpy(rdram + 0x171904, "\x44\x44\x44\x44", 4);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    s.width = 640;
    s.height = 448;
    s.streamEnded = true;
  }
  // The context is built by hand so that v0 can carry a marker: the reset has no result and must
  // leave the register alone.
  R5900Context c = stubContext({kHandle});
  c.r[2].u64[0] = 9;
  mpegReset(rdram, &c, runtime.get());
  EXPECT_EQ(c.r[2].u64[0], 9u);
  for (uint32_t off : {0u, 4u, 8u}) {
    EXPECT_EQ(word(kHandle + off), 0u);
    EXPECT_EQ(word(w + off), 0u);
  }
  EXPECT_EQ(word(w + 0x80), 0xFFFFFFFFu);
  EXPECT_EQ(word(w + 0xAC), 0u);
  EXPECT_EQ(word(0x171904), 0u);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    const MpegHandleState& s = *findMpegHandleState(kHandle);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 448);
    EXPECT_TRUE(s.streamEnded);  // an ended stream stays ended
    EXPECT_TRUE(s.started);
  }

  // Six of the nine records have their reference word cleared; a zero entry is passed over.
  std::memcpy(rdram + 0x171820, "\0\0\0\0", 4);
  // Marks the reference word at +0x28 of the records still in the table. Entry 8, at 0x171820, was
  // zeroed just before; without the check the pattern would land at address 0x28.
  for (uint32_t i = 0; i < 9; ++i) {
    const uint32_t p = word(0x171800 + 4 * i);
    if (p != 0) std::memcpy(rdram + p + 0x28, "\x55\x55\x55\x55", 4);
  }
  // Entry 7 is zeroed after the marking. It is among the six positions that get cleared (0, 1, 3,
  // 4, 6 and 7), so this exercises the null check; the remaining five are listed in cleared, and
  // positions 2 and 5 in kept.
  std::memcpy(rdram + 0x17181C, "\0\0\0\0", 4);
  EXPECT_TRUE(v0IsWhole(call(mpegClearRefWords, {}), 1));
  const std::vector<uint32_t> cleared = {0x171A50, 0x171D28, 0x171B20, 0x171C58, 0x171D90};
  const std::vector<uint32_t> kept = {0x171CC0, 0x171AB8};
  for (uint32_t p : cleared) EXPECT_EQ(word(p + 0x28), 0u) << std::hex << p;
  for (uint32_t p : kept) EXPECT_EQ(word(p + 0x28), 0x55555555u) << std::hex << p;
}

// --- Ring bytes and the end ------------------------------------------------

constexpr uint32_t kRing = 0x500000;

TEST_F(MpegStubs, RingDataWrapsAtTheRingsEnd) {
  // Distinct bytes at the ring's last 0x100, its first 0x100 and just past its end.
  std::memset(rdram + kRing + 0xFF00, 0x11, 0x100);
  // The read starts 0x100 bytes before the ring's end and asks for 0x200, so its second half must
  // be these 0x22 bytes. Reading straight on would bring in 0x33 instead.
  std::memset(rdram + kRing, 0x22, 0x100);
  std::memset(rdram + kRing + 0x10000, 0x33, 0x100);
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    // Called for its effect: it creates the handle's state, which the checks below look up.
    mpegHandleState(kHandle);
  }
  R5900Context c = call(sceMpegDemuxPssRing, {kHandle, kRing + 0xFF00, 0x200, kRing, 0x10000});
  EXPECT_TRUE(v0IsWhole(c, 0x200));
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(mpegStream().takenBytes, 0x200u);
  // Bytes without a start code are dropped but for the last three, which came
  // from the ring's start, not from past its end.
  const MpegPendingBytes& p = findMpegHandleState(kHandle)->pending;
  ASSERT_EQ(p.size(), 3u);
  // The kept bytes report guest addresses inside the ring: the second half covers offsets 0 to
  // 0xFF, so its last three begin at 0xFD. Three is as much of a four-byte start code as can be
  // left waiting for the next call.
  EXPECT_EQ(p.addressAt(0), kRing + 0xFD);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(p[i], 0x22);
}

// With eight or more pictures queued the call takes nothing and answers 0, so the caller still has
// the data to offer again. A stopped stream lifts that limit, as the last row shows.
TEST_F(MpegStubs, EightQueuedPicturesHoldTheData) {
  struct Row {
    size_t queued;
    bool stopped;
    int32_t took;
  };
  const std::vector<Row> rows = {{8, false, 0}, {9, false, 0}, {7, false, 0x40}, {8, true, 0x40}};
  for (const Row& row : rows) {
    {
      std::lock_guard<std::mutex> lock(mpegLock());
      MpegHandleState& s = mpegHandleState(kHandle);
      // Each row starts from a clean handle state; pictures or pending bytes from the previous row
      // would change the outcome.
      freshMpegState(s);
      s.pictures.resize(row.queued);
      mpegStream().stopped = row.stopped;
      mpegStream().takenBytes = 0;
    }
    const R5900Context c = call(sceMpegDemuxPssRing, {kHandle, kRing, 0x40, kRing, 0x10000});
    EXPECT_TRUE(v0IsWhole(c, row.took)) << row.queued << " " << row.stopped;
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_EQ(mpegStream().takenBytes, uint64_t(row.took));
  }
}

// Follows the queue limit through its release: eight pictures refuse the data, handing one out
// leaves seven, and the same 0x40 bytes are then accepted. The refused attempt must not count
// towards takenBytes.
TEST_F(MpegStubs, DataIsTakenAgainOnceAPictureHasBeenHandedOut) {
  call(sceMpegCreate, {kHandle, kArea, 0x1000});
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    for (int i = 0; i < 8; ++i) mpegHandleState(kHandle).pictures.push_back(MpegPicture{});
  }
  EXPECT_TRUE(v0IsWhole(call(sceMpegDemuxPssRing, {kHandle, kRing, 0x40, kRing, 0x10000}), 0));
  // The first picture is due at once: handed out, seven left.
  EXPECT_TRUE(v0IsWhole(call(sceMpegGetPicture, {kHandle, 0, 0}), 0));
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_EQ(findMpegHandleState(kHandle)->pictures.size(), 7u);
    EXPECT_EQ(findMpegHandleState(kHandle)->pictureCount, 1u);
  }
  EXPECT_TRUE(v0IsWhole(call(sceMpegDemuxPssRing, {kHandle, kRing, 0x40, kRing, 0x10000}), 0x40));
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(mpegStream().takenBytes, 0x40u);
}

// The end comes from comparing counts: after the first call 0x40 of the 0x80 delivered bytes are
// taken and the stream goes on; the second brings the total to 0x80, which stops it and marks the
// handle's stream as ended.
TEST_F(MpegStubs, TakingAllDeliveredBytesOfAnEndedStreamEndsIt) {
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    s.started = true;
    mpegStream().ended = true;
    mpegStream().deliveredBytes = 0x80;
  }
  call(sceMpegDemuxPssRing, {kHandle, kRing, 0x40, kRing, 0x10000});
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_FALSE(mpegStream().stopped);
  }
  call(sceMpegDemuxPssRing, {kHandle, kRing + 0x40, 0x40, kRing, 0x10000});
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_TRUE(mpegStream().stopped);
  EXPECT_TRUE(findMpegHandleState(kHandle)->streamEnded);
}

// The answer is 1 when the video has ended in the current generation, nothing is queued and the
// last picture's end is unset or reached. Times are in vertical blanks with 32 fraction bits, so 1
// << 31 is half a blank and still ahead at blank 0.
TEST_F(MpegStubs, IsEndWaitsForTheLastPicturesTime) {
  struct Row {
    bool ended;
    bool sameGeneration;
    size_t queued;
    uint64_t lastEnd;
    int32_t expected;
  };
  // The runtime's scheduler is at vertical blank 0.
  const std::vector<Row> rows = {{true, true, 0, kUnsetTime, 1},      {true, true, 0, 0, 1},
                                 {true, true, 0, 1ull << 31, 0},       {true, true, 1, kUnsetTime, 0},
                                 {true, false, 0, kUnsetTime, 0},      {false, true, 0, kUnsetTime, 0}};
  for (const Row& row : rows) {
    {
      std::lock_guard<std::mutex> lock(mpegLock());
      MpegHandleState& s = mpegHandleState(kHandle);
      freshMpegState(s);
      s.videoEnded = row.ended;
      s.pictures.resize(row.queued);
      s.lastEnd = row.lastEnd;
      // Done after the state is made fresh, so that just this row's state belongs to another
      // generation than the stream.
      if (!row.sameGeneration) s.generation = mpegStream().generation + 1;
    }
    EXPECT_TRUE(v0IsWhole(call(sceMpegIsEnd, {kHandle}), row.expected)) << row.queued << " " << row.lastEnd;
  }
  // Without a runtime every time is over.
  R5900Context c = stubContext({kHandle});
  sceMpegIsEnd(rdram, &c, nullptr);
  EXPECT_EQ(v0(c), 0);  // the last row's stream has not ended
}

TEST_F(MpegStubs, TheRawPictureEntriesAreReported) {
  const std::vector<std::pair<Stub, std::string>> entries = {{sceMpegGetPictureRAW8, "sceMpegGetPictureRAW8"},
                                                             {sceMpegGetPictureRAW8xy, "sceMpegGetPictureRAW8xy"}};
  for (const auto& [stub, name] : entries) {
    // Must be in place before the stub runs, since the report goes to the error output ahead of
    // the exception.
    OutputCapture out;
    R5900Context c = stubContext({kHandle});
    try {
      stub(rdram, &c, runtime.get());
      // A non-fatal failure, so the second entry is still tried if the first one returns.
      ADD_FAILURE() << name << " returned";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "Unimplemented PS2 stub called: " + name);
    }
    EXPECT_NE(out.err().find("name=" + name), std::string::npos) << name;
  }
}

// --- The entries at the game's addresses ---------------------------------------

TEST_F(MpegStubs, TheLibrarysEntriesAreBoundAtTheGamesAddresses) {
  // Pairs a guest address with the function expected behind it. Several addresses share
  // returnZero, so the lookup below goes by address, not by function.
  struct Row {
    uint32_t address;
    GuestFunction operation;
  };
  const std::vector<Row> rows = {
      {0x38B770, sceIpuInit},           {0x3841C8, sceMpegInit},          {0x384278, sceMpegCreate},
      {0x384488, mpegDelete},           {0x3846D0, sceMpegAddCallback},   {0x383960, sceMpegAddStrCallback},
      {0x383630, sceMpegDemuxPssRing},  {0x3844D0, sceMpegGetPicture},    {0x3845F8, sceMpegIsEnd},
      {0x384618, mpegReset},            {0x384678, mpegClearRefWords},    {0x384DA8, mpegFlushDecoder},
      {0x384518, sceMpegGetPictureRAW8}, {0x384560, sceMpegGetPictureRAW8xy},
      {0x383328, ps2_syscalls::returnZero}, {0x38B458, ps2_syscalls::returnZero},
      {0x38B540, ps2_syscalls::returnZero}, {0x38B690, ps2_syscalls::returnZero},
      {0x38B9A8, ps2_syscalls::returnZero}};
  ASSERT_TRUE(ps2_stubs::bindConsoleLibraryEntries());
  for (const Row& row : rows) {
    const GuestEntry* found = nullptr;
    for (const GuestEntry& e : ps2_stubs::consoleLibraryEntries())
      if (e.address == row.address) found = &e;
    ASSERT_NE(found, nullptr) << std::hex << row.address;
    EXPECT_EQ(found->operation, row.operation) << std::hex << row.address;
    // The runtime's table holds the wrapper, not the bare operation: the wrapper is what sends the
    // guest back to its caller, as the calls at the end of this test show.
    EXPECT_EQ(ps2_runtime::guestTableEntry(row.address), found->wrapper) << std::hex << row.address;
  }
  // sceMpegDemuxPss stays the game's own code.
  for (const GuestEntry& e : ps2_stubs::consoleLibraryEntries()) EXPECT_NE(e.address, 0x383940u);

  // A call through the table returns to the caller and answers: sceMpegIsEnd
  // on an ended stream whose pictures are all shown.
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    freshMpegState(s);
    s.videoEnded = true;
  }
  R5900Context c = stubContext({kHandle});
  // Register 31 is the MIPS return address; after the call the program counter must equal it.
  c.r[31].u32[0] = 0x123450;
  c.pc = 0x3845F8;
  runtime->lookupFunction(0x3845F8)(rdram, &c, runtime.get());
  EXPECT_EQ(c.pc, 0x123450u);
  EXPECT_TRUE(v0IsWhole(c, 1));
  c = stubContext({kHandle});
  c.r[31].u32[0] = 0x123460;
  // A marker again: the zero expected in v0 must be written by the entry and not be left over.
  c.r[2].u64[0] = 9;
  runtime->lookupFunction(0x38B540)(rdram, &c, runtime.get());
  EXPECT_EQ(c.pc, 0x123460u);
  EXPECT_TRUE(v0IsWhole(c, 0));
}

// --- Pictures ------------------------------------------------------------------

constexpr uint32_t kPictures = 0x600000;

// Builds an RGBA picture whose pixels name their own position: red is x, green is y, blue is 7.
// Coordinates are cut to a byte, so positions are unique up to 256 in each direction. A pts of -1
// means no time stamp.
MpegPicture patternPicture(int32_t w, int32_t h, int64_t pts = -1) {
  MpegPicture p;
  p.width = w;
  p.height = h;
  p.pts = pts;
  p.rgba.resize(size_t(w) * size_t(h) * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      uint8_t* px = &p.rgba[(size_t(y) * w + x) * 4];
      px[0] = uint8_t(x);
      px[1] = uint8_t(y);
      px[2] = 7;
      px[3] = 0xFF;
    }
  return p;
}

// 100 x 50 is a multiple of 16 in neither direction, so the output is rounded up to 7 columns of
// 16 pixels and 64 rows, and the padding must be black.
TEST_F(MpegStubs, APictureIsWrittenAsStrips) {
  call(sceMpegCreate, {kHandle, kArea, 0x1000});
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegHandleState(kHandle).pictures.push_back(patternPicture(100, 50));
  }
  // The extra 64 bytes behind the expected output keep their fill and expose a write that runs too
  // far.
  std::memset(rdram + kPictures, 0xEE, 7 * 64 * 64 + 64);
  EXPECT_TRUE(v0IsWhole(call(sceMpegGetPicture, {kHandle, kPictures, 0x4A}), 0));
  // A strip is 16 pixels wide, 64 bytes a row, and its 64 rows lie one after another before the
  // next strip begins. Pixel (99, 49) is strip 6, row 49, index 3, as 6 * 16 + 3 = 99; its bytes
  // are 0x63, 0x31, 7 and alpha, where 0xFF has become 0x80.
  const auto pixel = [&](uint32_t c, uint32_t r, uint32_t i) { return word(kPictures + (c * 64 + r) * 64 + 4 * i); };
  EXPECT_EQ(pixel(6, 49, 3), 0x80073163u);  // (99, 49)
  EXPECT_EQ(pixel(0, 0, 0), 0x80070000u);
  EXPECT_EQ(pixel(2, 10, 5), 0x80070A25u);  // (37, 10)
  for (uint32_t i = 4; i < 16; ++i) EXPECT_EQ(pixel(6, 49, i), 0x80000000u) << i;  // x = 100 to 111
  for (uint32_t r = 50; r < 64; ++r) EXPECT_EQ(pixel(3, r, 0), 0x80000000u) << r;
  EXPECT_EQ(word(kPictures + 7 * 64 * 64), 0xEEEEEEEEu);  // C x R blocks and no more
  EXPECT_EQ(word(kHandle + 0), 100u);
  EXPECT_EQ(word(kHandle + 4), 50u);
  EXPECT_EQ(word(kHandle + 8), 0u);
  const uint32_t w = 0x401004;
  EXPECT_EQ(word(w + 0xB0), 1u);
  // The destination is recorded with its top four bits replaced: 0x600000 becomes 0x20600000.
  EXPECT_EQ(word(w + 0xD8), (kPictures & 0x0FFFFFFF) | 0x20000000);
  EXPECT_EQ(dword(w + 0xDC), 0u);
  EXPECT_EQ(word(w + 0xE4), 0x4Au);
}

TEST_F(MpegStubs, TheBlackPictureComesBeforeTheFirst) {
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegHandleState(kHandle).streamEnded = true;  // nothing to wait for
  }
  // 320 x 240 as strips: 20 columns of 240 rows at 64 bytes, 307200 bytes in all.
  const uint32_t bytes = 20 * 240 * 64;
  std::memset(rdram + kPictures, 0xEE, bytes + 4);
  call(sceMpegGetPicture, {kHandle, kPictures, 0});
  // The fatal form stops at the first wrong word instead of reporting up to 76800 of them.
  for (uint32_t at = 0; at < bytes; at += 4) ASSERT_EQ(word(kPictures + at), 0x80000000u) << at;
  EXPECT_EQ(word(kPictures + bytes), 0xEEEEEEEEu);
  EXPECT_EQ(word(kHandle + 0), 320u);
  EXPECT_EQ(word(kHandle + 4), 240u);
}

// 3003 ticks are two blanks, so one blank is 1501.5 ticks. The result has 32 fraction bits and is
// rounded to nearest: 1001 ticks are two thirds of a blank, 2863311530.67, which becomes
// 2863311531.
TEST_F(MpegStubs, TimeStampsBecomeVerticalBlanks) {
  const std::vector<std::pair<uint64_t, uint64_t>> rows = {
      {0, 0}, {1001, 2863311531ull}, {3003, 2ull << 32}, {4004, (2ull << 32) + 2863311531ull}, {1, 2860451}};
  for (const auto& [ticks, blanks] : rows) EXPECT_EQ(ticksToVblanks(ticks), blanks) << ticks;

  // Without a runtime each picture is handed at once; its due time shows in the last end.
  struct Row {
    int64_t pts;
    uint64_t lastEnd;
  };
  // Time stamps are 33 bits wide and wrap, so a base 1001 ticks below the limit makes the stamp
  // 2002 lie 1001 + 2002 = 3003 ticks later. That picture is due at blank 2 and, lasting two
  // blanks, ends at 4.
  const int64_t base = (1ll << 33) - 1001;
  const std::vector<Row> pictures = {{base, 2ull << 32},                       // the base, due at 0
                                     {2002, (2ull << 32) + (2ull << 32)},      // wrapped: 3003 ticks on
                                     {base - 3003, 0 + (2ull << 32)}};         // before the base: clamped at 0
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    for (const Row& r : pictures) mpegHandleState(kHandle).pictures.push_back(patternPicture(16, 16, r.pts));
  }
  for (const Row& r : pictures) {
    R5900Context c = stubContext({kHandle, 0, 0});
    sceMpegGetPicture(rdram, &c, nullptr);
    std::lock_guard<std::mutex> lock(mpegLock());
    EXPECT_EQ(findMpegHandleState(kHandle)->lastEnd, r.lastEnd) << r.pts;
  }
}

// --- Deletion on the scheduler ----------------------------------------------

constexpr uint32_t kMain = kProgramBase + 0x400;
// Receives v0 as the waiting thread sees it on waking; the starting 1 differs from the expected
// error.
int32_t gWoken = 1;

// Guest code that is entered twice. The first entry parks the thread under the handle as key; the
// second, at kMain + 4 after the wake-up, stops the run.
void waitForPicture(uint8_t*, R5900Context* c, PS2Runtime* rt) {
  if (c->pc == kMain + 4) {
    rt->requestStop();
    c->pc = 0;
    return;
  }
  // Set before blocking, because the thread continues from this address once it is woken.
  c->pc = kMain + 4;
  rt->eeScheduler()->blockWithCompletion(SchedulerRequestKind::KeyedLibrary, 1, kHandle,
                                         [](R5900Context& t) { gWoken = static_cast<int32_t>(t.r[2].u32[0]); });
}

class MpegDeleteOnScheduler : public SchedulerTest {};

TEST_F(MpegDeleteOnScheduler, WaitersOfADeletedHandleGetTheError) {
  resetStubCounters();
  gWoken = 1;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    mpegHandleState(kHandle);
  }
  define(kMain, waitForPicture, {kMain + 4});
  startAt(kMain);
  // The key 0x1234 ties this function to the event scheduled below. The deletion thus runs from
  // the scheduler, three blanks in, when the thread is already waiting.
  sched->wakeFunctions[0x1234] = [this] {
    R5900Context c = stubContext({kHandle});
    mpegDelete(rdram, &c, runtime.get());
  };
  sched->scheduleEvent(3 * ee::kVblankPeriodCycles, 0, SchedulerEvent{SchedulerEventKind::WakeFunction, {}, 0x1234, 0});
  runLoop();
  EXPECT_EQ(gWoken, kDeletedHandle);
  std::lock_guard<std::mutex> lock(mpegLock());
  EXPECT_EQ(findMpegHandleState(kHandle), nullptr);
}

// --- Pacing on the scheduler -------------------------------------------------

std::vector<std::pair<uint32_t, uint64_t>> gHanded;  // picture number, vertical blank

// Asks for a picture, notes it, and stops after three.
void pictureLoop(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  // Skipped on the first entry, when no picture has been asked for yet. Later entries arrive here
  // with a picture handed out and its number at the handle's +8.
  if (c->pc == kMain + 4) {
    uint32_t number;
    std::memcpy(&number, rdram + kHandle + 8, 4);
    gHanded.emplace_back(number, rt->eeScheduler()->frameCount());
    if (gHanded.size() == 3) {
      rt->requestStop();
      c->pc = 0;
      return;
    }
  }
  // Moved on before the request, so that the thread comes back to the noting branch whether the
  // picture was handed at once or after a wait.
  c->pc = kMain + 4;
  ee_context::setGpr32(*c, 4, kHandle);
  ee_context::setGpr32(*c, 5, 0);
  ee_context::setGpr32(*c, 6, 0);
  sceMpegGetPicture(rdram, c, rt);
}

class MpegPacingOnScheduler : public SchedulerTest {};

// Due times add up without rounding: the second picture is due at 2.5 and handed at 3, yet the
// third remains due at 5 and does not slip by the half blank.
TEST_F(MpegPacingOnScheduler, PicturesWithoutStampsFollowTheirRate) {
  resetStubCounters();
  gHanded.clear();
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    s.vblanksPerPicture = 5ull << 31;  // 2.5
    for (int i = 0; i < 3; ++i) s.pictures.push_back(patternPicture(16, 16));
  }
  define(kMain, pictureLoop, {kMain + 4});
  startAt(kMain);
  runLoop();
  // Due at 0, 2.5 and 5: handed at the first request at or after blanks 0, 3 and 5.
  EXPECT_EQ(gHanded, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 0}, {1, 3}, {2, 5}}));
}


// A picture request as script steps: the request (which may wait for its
// time), then a note of the number handed and the vertical blank the thread
// got it at.
Step askForPicture() {
  return [](uint8_t* rdram, R5900Context* c, PS2Runtime* rt) { callOn(sceMpegGetPicture, c, rdram, rt, {kHandle, 0, 0}); };
}
// Runs as the step after a request, so the blank it notes is the one at which the thread got going
// again, with any wait included.
Step noteHanded() {
  return [](uint8_t* rdram, R5900Context*, PS2Runtime* rt) {
    uint32_t number;
    std::memcpy(&number, rdram + kHandle + 8, 4);
    gHanded.emplace_back(number, rt->eeScheduler()->frameCount());
  };
}

// The parameter says whether the pictures carry time stamps; both ways of timing must give the
// same schedule.
class MpegLatePicture : public SchedulerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(MpegLatePicture, IsShownAtOnceAndLaterOnesAreTimedFromThen) {
  // Two blanks a picture, with time stamps 3003 ticks apart or without.
  resetStubCounters();
  gHanded.clear();
  // The script's position is a global, so it has to be rewound before a new list of steps is run.
  gNext = 0;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    s.vblanksPerPicture = 2ull << 32;
    // The stamps are 90000, 93003 and 96006. The first one serves as the base, so its size causes
    // no delay; the distance of 3003 gives the same two blanks as the rate.
    for (int i = 0; i < 3; ++i) s.pictures.push_back(patternPicture(16, 16, GetParam() ? 90000 + 3003 * i : -1));
  }
  // The first at 0 (the second due at 2); the thread comes back at 7, late
  // by more than a picture: the second at once, the third two blanks on.
  gSteps = {askForPicture(), noteHanded(), waitUntil(7), askForPicture(), noteHanded(), askForPicture(), noteHanded()};
  define(kScriptEntry, script, {kScriptEntry + 4});
  startAt(kScriptEntry);
  runLoop();
  // On the original timetable the third picture would be due at 4 and, at blank 7, would follow at
  // once. The 9 shows that the late picture moved the timetable: 7 + 2.
  EXPECT_EQ(gHanded, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 0}, {1, 7}, {2, 9}}));
}
INSTANTIATE_TEST_SUITE_P(StampedOrNot, MpegLatePicture, ::testing::Bool());

TEST_F(MpegPacingOnScheduler, IsEndAnswersOneOnceTheLastPicturesTimeIsOver) {
  resetStubCounters();
  gHanded.clear();
  gNext = 0;
  {
    std::lock_guard<std::mutex> lock(mpegLock());
    MpegHandleState& s = mpegHandleState(kHandle);
    s.vblanksPerPicture = 2ull << 32;
    s.pictures.push_back(patternPicture(16, 16));
    s.videoEnded = true;  // the last picture is queued
  }
  std::vector<std::pair<uint64_t, int32_t>> answers;  // vertical blank, v0
  // Holds a reference to answers, so the steps must run while this test is active, which runLoop
  // below sees to.
  const Step isEnd = [&](uint8_t* r, R5900Context* c, PS2Runtime* rt) {
    callOn(sceMpegIsEnd, c, r, rt, {kHandle});
    answers.emplace_back(sched->frameCount(), v0(*c));
  };
  // Asks at blanks 0, 1 and 2. The queue is already empty at the first question, so the zeros
  // there come from the picture's remaining time alone; reaching the end time exactly counts as
  // over.
  gSteps = {askForPicture(), noteHanded(), isEnd, waitUntil(1), isEnd, waitUntil(2), isEnd};
  define(kScriptEntry, script, {kScriptEntry + 4});
  startAt(kScriptEntry);
  runLoop();
  EXPECT_EQ(gHanded, (std::vector<std::pair<uint32_t, uint64_t>>{{0, 0}}));
  // Shown from blank 0 for two blanks: over at 2.
  EXPECT_EQ(answers, (std::vector<std::pair<uint64_t, int32_t>>{{0, 0}, {1, 0}, {2, 1}}));
}

}  // namespace
}  // namespace zant::test

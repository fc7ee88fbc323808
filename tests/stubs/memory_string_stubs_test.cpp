// The guest C library's memory and string stubs: results, the stub frame,
// the size clamp, the write-watch reports and the region bounds, against the
// host's own functions on the same bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "ee/ps2_syscalls.h"
#include "runtime/guest_diagnostics.h"
#include "stubs/memory_string_stubs.h"
#include "stubs/stub_frame.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

namespace clib = ps2_stubs::clib;
using Stub = void (*)(uint8_t*, R5900Context*, PS2Runtime*);

// The size of RDRAM, 32 MB, so the offset one past its last byte. The size clamp tested below uses
// the same value as its limit.
constexpr uint32_t kRdramEnd = 0x2000000;

// Gives the tests one fresh guest memory apiece and a short way to run a stub on it. The warning
// counters and the write watch live outside the fixture, so SetUp and TearDown have to bring them
// to a known state.
class MemoryStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clamp warnings are counted per name across calls. SizeClampWarnsSixteenTimesPerName gets
    // its numbers right only if the counts start from zero.
    resetStubCounters();
    zant::debug::configureWriteWatch(nullptr);
  }
  // The watch test leaves a range configured when it ends. Without this, later writes to the end
  // of RDRAM could still print reports into output that other tests compare.
  void TearDown() override { zant::debug::configureWriteWatch(nullptr); }

  // Runs a stub with its arguments in registers and returns the context by value, so a test can
  // compare the result with the argument registers after the call. The runtime pointer is null, so
  // this suits stubs that work on memory and registers alone.
  R5900Context call(Stub stub, std::initializer_list<uint32_t> args) {
    R5900Context c = stubContext(args);
    stub(mem.rdram(), &c, nullptr);
    return c;
  }
  // The host bytes behind a guest address.
  uint8_t* at(uint32_t address) { return ps2_syscalls::guestPointer(mem.rdram(), address); }

  StubMemory mem;
};

// --- Translation and the frame -------------------------------------------

TEST_F(MemoryStubTest, AddressesTranslateByTheTableAndRoomEndsAtTheRegionEnd) {
  struct Row {
    uint32_t address;
    bool scratchpad;
    uint32_t offset;
    uint32_t room;
  };
  // 0x03000010 folds into the 32 MB: less 0x02000000 it is offset 0x01000010. 0x40001000 drops its
  // low bits and lands at offset 0. 0x70004000, the first address after the scratchpad, also lands
  // at RDRAM offset 0, so a range running off the scratchpad continues there.
  const Row rows[] = {
      {0x00100000, false, 0x100000, kRdramEnd - 0x100000},
      {0x20100000, false, 0x100000, kRdramEnd - 0x100000},
      {0xA0100000, false, 0x100000, kRdramEnd - 0x100000},
      {0x80100000, false, 0x100000, kRdramEnd - 0x100000},
      {0x40001000, false, 0, kRdramEnd},
      {0xC0000000, false, 0, kRdramEnd},
      {0x70004000, false, 0, kRdramEnd},
      {0x03000010, false, 0x1000010, kRdramEnd - 0x1000010},
      {0xF0000010, true, 0x10, 0x4000 - 0x10},
      {0x70003FFF, true, 0x3FFF, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    uint8_t* expected = (r.scratchpad ? mem.scratchpad() : mem.rdram()) + r.offset;
    EXPECT_EQ(at(r.address), expected);
    EXPECT_EQ(ps2_syscalls::bytesToRegionEnd(r.address), r.room);
  }
}

TEST_F(MemoryStubTest, StackArgumentsAndWordsCrossingTheEndOfRdram) {
  const uint32_t words[] = {0x11111111, 0x22222222};
  // The stack pointer below is 0x80001000, which translates to offset 0x1000. Stack arguments
  // start 16 bytes above it, so argument 8 is read at 0x1010 and argument 9 at 0x1014, while
  // argument 7 still comes from a register.
  mem.put(0x1000 + 16, words, sizeof words);
  R5900Context c = stubContext({1, 2, 3, 4, 5, 6, 7, 8}, 0x80001000);
  EXPECT_EQ(ps2_stubs::argumentWord(mem.rdram(), nullptr, &c, 7), 8u);
  EXPECT_EQ(ps2_stubs::argumentWord(mem.rdram(), nullptr, &c, 8), 0x11111111u);
  EXPECT_EQ(ps2_stubs::argumentWord(mem.rdram(), nullptr, &c, 9), 0x22222222u);

  // The last two bytes of RDRAM and the first two: no read past the buffer.
  const uint8_t tail[] = {0x44, 0x33};
  // Guest words are little-endian. Read from 0x01FFFFFE, the bytes are 44 33 at the end of RDRAM
  // and then 22 11 at offset 0, which makes 0x11223344.
  const uint8_t head[] = {0x22, 0x11};
  mem.put(kRdramEnd - 2, tail, 2);
  mem.put(0, head, 2);
  EXPECT_EQ(ps2_stubs::readGuestWord(mem.rdram(), nullptr, 0x01FFFFFE), 0x11223344u);
  EXPECT_EQ(ps2_stubs::readGuestWord(nullptr, nullptr, 0x1000), 0u);

  // Results fill whole registers.
  ps2_stubs::setReturn(&c, -2);
  // The second result goes to register 3. The low 64 bits hold the sign-extended value and the
  // upper 64 bits are cleared, which the two checks on c.r[3] tell apart.
  ps2_stubs::setSecondReturn(&c, -3);
  EXPECT_TRUE(v0IsWhole(c, -2));
  EXPECT_EQ(c.r[3].s64[0], -3);
  EXPECT_EQ(c.r[3].u64[1], 0u);
  EXPECT_EQ(v1(c), -3);
}

TEST_F(MemoryStubTest, HostPointersGoBackToRdramOffsets) {
  OutputCapture out;
  EXPECT_EQ(ps2_stubs::hostPtrToPs2Addr(mem.rdram(), nullptr), 0u);
  EXPECT_EQ(ps2_stubs::hostPtrToPs2Addr(mem.rdram(), mem.rdram() + 0x123456), 0x123456u);
  // A scratchpad pointer is a valid host address but has no RDRAM offset, so the result is 0 and a
  // warning. The string stubs that return RDRAM offsets show the same effect in
  // UnterminatedStringsEndAtTheRegionEnd.
  EXPECT_EQ(ps2_stubs::hostPtrToPs2Addr(mem.rdram(), mem.scratchpad()), 0u);
  // The message is matched in two pieces because the host addresses between them differ from run
  // to run.
  EXPECT_NE(out.err().find("Warning: hostPtrToPs2Addr failed - host pointer "), std::string::npos);
  EXPECT_NE(out.err().find(" is outside rdram range ["), std::string::npos);
}

TEST_F(MemoryStubTest, GuestStringsAndByteRuns) {
  mem.putString(0x2000, "hello");
  EXPECT_EQ(ps2_stubs::readGuestString(mem.rdram(), nullptr, 0x80002000, 1024), "hello");
  EXPECT_EQ(ps2_stubs::readGuestString(mem.rdram(), nullptr, 0x80002000, 3), "hel");
  EXPECT_EQ(ps2_stubs::readGuestString(mem.rdram(), nullptr, 0, 1024), "");
  EXPECT_EQ(ps2_stubs::readGuestString(mem.rdram(), nullptr, 0x2000, 0), "");

  const uint8_t bytes[] = {1, 2, 3, 4};
  // Bytes 1 and 2 fill the last two bytes of RDRAM and bytes 3 and 4 go on at offsets 0 and 1.
  EXPECT_TRUE(ps2_stubs::writeGuestBytes(mem.rdram(), nullptr, 0x01FFFFFE, bytes, 4));
  EXPECT_EQ(mem.rdram()[kRdramEnd - 1], 2);
  EXPECT_EQ(mem.rdram()[1], 4);
  // Wrapping at the end of RDRAM is accepted, but here the 32-bit guest address itself would
  // overflow: 0xFFFFFFFE plus 4 passes 0xFFFFFFFF. That write is refused.
  EXPECT_FALSE(ps2_stubs::writeGuestBytes(mem.rdram(), nullptr, 0xFFFFFFFE, bytes, 4));
  EXPECT_FALSE(ps2_stubs::writeGuestBytes(nullptr, nullptr, 0x1000, bytes, 4));
}

// --- Clamp and watch ------------------------------------------------------

TEST_F(MemoryStubTest, SizeClampWarnsSixteenTimesPerName) {
  struct Row {
    uint32_t size;
    const char* name;
    uint32_t expected;
    const char* line;  // null: silent
  };
  // A size equal to RDRAM is kept without a message; one byte more is cut. A null name is reported
  // as "memop". The second row also uses up the first of the warnings allowed for "memset".
  const Row rows[] = {
      {0x2000000, "memset", 0x2000000, nullptr},
      {0x2000001, "memset", 0x2000000, "[memset] size clamp from 0x2000001 to 0x2000000\n"},
      {0xFFFFFFFF, nullptr, 0x2000000, "[memop] size clamp from 0xffffffff to 0x2000000\n"},
  };
  for (const Row& r : rows) {
    OutputCapture out;
    EXPECT_EQ(ps2_stubs::clampGuestSize(r.size, r.name), r.expected);
    EXPECT_EQ(out.err(), r.line ? r.line : "");
  }
  // With the one from the table, these 15 calls bring "memset" to 16 warnings, the last that are
  // printed. They run outside a capture, so their text does not reach the check of the 17th.
  for (int i = 0; i < 15; ++i) ps2_stubs::clampGuestSize(0x2000001, "memset");
  {
    OutputCapture out;
    ps2_stubs::clampGuestSize(0x2000001, "memset");  // the 17th
    EXPECT_EQ(out.err(), "");
  }
  // Another name has its own count, so "memcpy" still warns after "memset" has gone silent.
  OutputCapture out;
  ps2_stubs::clampGuestSize(0x2000001, "memcpy");
  EXPECT_EQ(out.err(), "[memcpy] size clamp from 0x2000001 to 0x2000000\n");
}

TEST_F(MemoryStubTest, MemsetOfAnOversizedCountFillsAllOfRdram) {
  OutputCapture out;
  // The fill is the low 8 bits of the second argument, so 0x1AB fills with 0xAB. The clamped count
  // covers RDRAM exactly once, which the first and last bytes show.
  R5900Context c = call(clib::memset, {0x0, 0x1AB, 0x2000001});
  EXPECT_EQ(out.err(), "[memset] size clamp from 0x2000001 to 0x2000000\n");
  EXPECT_EQ(mem.rdram()[0], 0xAB);
  EXPECT_EQ(mem.rdram()[kRdramEnd - 1], 0xAB);
  EXPECT_EQ(c.r[2].u64[0], c.r[4].u64[0]);
}

TEST_F(MemoryStubTest, WritesAreReportedToTheWatchWithTheGuestsAddress) {
  struct Row {
    const char* name;
    Stub stub;
    std::vector<uint32_t> args;
    const char* line;  // null: no report
  };
  mem.putString(0x3000, "abc");
  // The watch matches the translated address, but the report prints the guest's own: memset is
  // caught at 0x81FFFFF8 and shown with its high bits. The size is what the stub writes, so strcpy
  // of "abc" counts 4 with the terminator and strncpy counts its full 8 with the padding. A count
  // of 0 gives no report, and neither does strcat.
  const Row rows[] = {
      {"memcpy wrapping", clib::memcpy, {0x01FFFFF0, 0x3000, 0x20}, "[watch] memcpy 0x01fffff0 (32 bytes)"},
      {"memcpy of 0", clib::memcpy, {0x01FFFFF0, 0x3000, 0}, nullptr},
      {"memset", clib::memset, {0x81FFFFF8, 0, 8}, "[watch] memset 0x81fffff8 (8 bytes)"},
      {"memclr", clib::memclr, {0x01FFFFF8, 4}, "[watch] memclr 0x01fffff8 (4 bytes)"},
      {"memmove", clib::memmove, {0x01FFFFF8, 0x3000, 3}, "[watch] memmove 0x01fffff8 (3 bytes)"},
      {"strcpy", clib::strcpy, {0x01FFFFF8, 0x3000}, "[watch] strcpy 0x01fffff8 (4 bytes)"},
      {"strncpy", clib::strncpy, {0x01FFFFF8, 0x3000, 8}, "[watch] strncpy 0x01fffff8 (8 bytes)"},
      {"strcat", clib::strcat, {0x01FFFFF8, 0x3000}, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Watches the last 8 bytes of RDRAM. The wrapping memcpy starts 8 bytes before them and is
    // reported because its range overlaps them.
    zant::debug::configureWriteWatch("1fffff8:8");
    // Earlier rows leave "abc" here. Emptying the string makes strcat append at the first watched
    // byte, so its row really does write inside the range.
    mem.rdram()[kRdramEnd - 8] = 0;
    OutputCapture out;
    R5900Context c = stubContext({});
    for (size_t i = 0; i < r.args.size(); ++i) c.r[4 + i].u64[0] = r.args[i];
    r.stub(mem.rdram(), &c, nullptr);
    // rfind with position 0 tests for a prefix, so text that follows the size in a report is not
    // compared.
    if (r.line)
      EXPECT_EQ(out.err().rfind(r.line, 0), 0u) << out.err();
    else
      EXPECT_EQ(out.err(), "");
  }
}

// --- Memory functions -----------------------------------------------------

TEST_F(MemoryStubTest, MemcpyOfZeroReturnsAllOfA0AndWritesNothing) {
  mem.rdram()[0x4000] = 0x77;
  R5900Context c = stubContext({0x80004000, 0x5000, 0});
  // Marks the upper half of the 128-bit a0. memcpy must return the whole register, even when there
  // is nothing to copy.
  c.r[4].u64[1] = 0x0123456789ABCDEFull;
  clib::memcpy(mem.rdram(), &c, nullptr);
  EXPECT_EQ(c.r[2].u64[0], 0x80004000u);
  EXPECT_EQ(c.r[2].u64[1], 0x0123456789ABCDEFull);
  EXPECT_EQ(mem.rdram()[0x4000], 0x77);
}

TEST_F(MemoryStubTest, MemcpyAcrossTheEndOfRdramGoesOnAtItsStart) {
  std::vector<uint8_t> source(0x20);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint8_t>(0x40 + i);
  mem.put(0x6000, source.data(), source.size());
  // Only 16 bytes are left at 0x01FFFFF0, so the second half of the 32 goes to offset 0.
  call(clib::memcpy, {0x01FFFFF0, 0x6000, 0x20});
  EXPECT_EQ(std::memcmp(mem.rdram() + kRdramEnd - 16, source.data(), 16), 0);
  EXPECT_EQ(std::memcmp(mem.rdram(), source.data() + 16, 16), 0);
}

// The block stubs on random ranges in RDRAM, its mirrors and the scratchpad
// (crossing region ends and overlapping) against the host's functions on a
// model of the two regions.
TEST_F(MemoryStubTest, BlockStubsMatchTheHostOnRandomRanges) {
  // The fixed seed gives the same ranges on every run, so a failing round can be repeated.
  std::mt19937 rng(1234);
  std::vector<uint8_t> rdram(kRdramEnd), scratch(0x4000);
  for (auto& b : rdram) b = static_cast<uint8_t>(rng());
  for (auto& b : scratch) b = static_cast<uint8_t>(rng());
  std::memcpy(mem.rdram(), rdram.data(), rdram.size());
  std::memcpy(mem.scratchpad(), scratch.data(), scratch.size());

  // The model: where a guest address's byte lies in the model's regions.
  auto modelAt = [&](uint32_t a) -> uint8_t* {
    // Uses the real translation and then moves the result to the same offset in the model. The
    // translation is therefore taken as given here; the address table test is what checks it.
    const uint8_t* p = ps2_syscalls::guestPointer(mem.rdram(), a);
    if (p >= mem.scratchpad() && p < mem.scratchpad() + 0x4000) return scratch.data() + (p - mem.scratchpad());
    return rdram.data() + (p - mem.rdram());
  };
  auto modelByte = [&](uint32_t a) -> uint8_t& { return *modelAt(a); };
  // The block stubs' chunks: each starts at its address's host byte and ends
  // at a region end.
  auto chunks = [&](uint32_t d, const uint32_t* s, uint32_t n, const std::function<void(uint8_t*, const uint8_t*, uint32_t)>& f) {
    // Works out the expected result of memcpy and memset. For d = 0x01FFFFF0 and n = 0x20, the
    // first chunk is 16 bytes; the next address, 0x02000000, translates to offset 0 and takes the
    // other 16.
    uint32_t done = 0;
    while (done < n) {
      uint32_t chunk = std::min(ps2_syscalls::bytesToRegionEnd(d + done), n - done);
      // A chunk must be contiguous on both sides, so the source's region end can cut it short too.
      // memset passes no source.
      if (s) chunk = std::min(chunk, ps2_syscalls::bytesToRegionEnd(*s + done));
      f(modelAt(d + done), s ? modelAt(*s + done) : nullptr, chunk);
      done += chunk;
    }
  };
  auto randomAddress = [&]() -> uint32_t {
    const uint32_t kinds[] = {0x00000000, 0x20000000, 0x80000000, 0xA0000000, 0x70000000, 0xF0000000, 0x40000000};
    const uint32_t base = kinds[rng() % 7];
    const bool scratchpad = base == 0x70000000 || base == 0xF0000000;
    // Keeps the start inside its region; the length may still carry the range over the end.
    const uint32_t span = scratchpad ? 0x4000 : kRdramEnd;
    // Near a region end a third of the time.
    const uint32_t offset = (rng() % 3 == 0) ? span - 1 - rng() % 64 : rng() % span;
    return base + offset;
  };

  // Memory and model carry over from round to round, so each operation works on what the earlier
  // ones left. The four operations take turns, 100 rounds apiece.
  for (int round = 0; round < 400; ++round) {
    const int op = round % 4;
    const uint32_t d = randomAddress();
    // The source then starts between 16 bytes before and 15 bytes after the destination. Unsigned
    // arithmetic lets it wrap below address 0.
    const uint32_t s = (rng() % 4 == 0) ? d + rng() % 32 - 16 : randomAddress();  // overlapping now and then
    const uint32_t n = rng() % 3 == 0 ? rng() % 200 : rng() % 5000;
    SCOPED_TRACE(testing::Message() << "op " << op << " d=0x" << std::hex << d << " s=0x" << s << " n=0x" << n);
    if (op == 0) {
      // Overlap is respected within a chunk, not across chunks: a later chunk reads source bytes
      // that an earlier one may already have overwritten. memcpy is expected to behave the same
      // way.
      chunks(d, &s, n, [](uint8_t* to, const uint8_t* from, uint32_t k) { std::memmove(to, from, k); });
      R5900Context c = call(clib::memcpy, {d, s, n});
      EXPECT_EQ(c.r[2].u64[0], d);
      EXPECT_EQ(c.r[2].u64[1], c.r[4].u64[1]);
    } else if (op == 1) {
      const uint8_t fill = static_cast<uint8_t>(rng());
      chunks(d, nullptr, n, [fill](uint8_t* to, const uint8_t*, uint32_t k) { std::memset(to, fill, k); });
      // The extra 0x100 checks that bits above the low byte do not affect the fill.
      call(clib::memset, {d, 0x100u | fill, n});
    } else if (op == 2) {
      // memmove must behave as if the whole source were read before the first write, across region
      // ends too, hence the full temporary copy. Unlike chunks, this translates the address of
      // each byte separately, which matters for addresses such as 0x40001000 that do not keep
      // their low bits.
      std::vector<uint8_t> tmp(n);
      for (uint32_t i = 0; i < n; ++i) tmp[i] = modelByte(s + i);
      for (uint32_t i = 0; i < n; ++i) modelByte(d + i) = tmp[i];
      call(clib::memmove, {d, s, n});
    } else {
      // memcmp is expected to return the difference of the first unequal bytes, as unsigned
      // values, and not just its sign.
      int32_t expected = 0;
      for (uint32_t i = 0; i < n && expected == 0; ++i)
        expected = int32_t{modelByte(d + i)} - int32_t{modelByte(s + i)};
      EXPECT_EQ(v0(call(clib::memcmp, {d, s, n})), expected);
      // Equal ranges compare equal, and against the host's memcmp sign.
      EXPECT_EQ(v0(call(clib::memcmp, {d, d, n})), 0);
    }
    // Comparing both regions in full also catches bytes written outside the range. It is an ASSERT
    // because later rounds build on this state and would fail for the same reason.
    ASSERT_EQ(std::memcmp(mem.rdram(), rdram.data(), rdram.size()), 0);
    ASSERT_EQ(std::memcmp(mem.scratchpad(), scratch.data(), scratch.size()), 0);
  }
}

// Short blocks of every length up to past 64 bytes, overlapping either way
// and ending at the last byte of RDRAM (the guard page follows), in both
// address forms, against the host's memmove and memset.
TEST_F(MemoryStubTest, ShortBlocksOfEveryLengthMatchTheHost) {
  std::mt19937 rng(99);
  std::vector<uint8_t> model(256);
  struct Place {
    uint32_t base;  // offset of the 256 bytes looked at
    uint32_t form;  // 0 or the KSEG0 bit
  };
  const Place places[] = {{0x1000, 0}, {0x1000, 0x80000000u}, {kRdramEnd - 256, 0}, {kRdramEnd - 256, 0x80000000u}};
  for (const Place& p : places) {
    uint8_t* host = mem.rdram() + p.base;
    for (uint32_t n = 0; n <= 70; ++n) {
      for (int shift : {-33, -9, -1, 0, 1, 7, 16, 40}) {
        // Source and destination inside the 256 bytes; near the end of
        // RDRAM the later of the two ends at its last byte.
        const bool atEnd = p.base == kRdramEnd - 256;
        // The later block starts at 256 - n near the end of RDRAM, so its last byte is the last of
        // RDRAM. Elsewhere 100 leaves room for the largest shift and length on both sides.
        const uint32_t later = atEnd ? 256 - n : 100;
        // shift is destination minus source. For n = 70 and shift = -33 at the end, later is 186,
        // the destination starts at 153 and the source at 186, ending at 256.
        const uint32_t d = shift >= 0 ? later : later + shift;
        const uint32_t src = shift >= 0 ? later - shift : later;
        SCOPED_TRACE(testing::Message() << "base 0x" << std::hex << p.base << " form 0x" << p.form << std::dec
                                        << " n " << n << " shift " << shift);
        for (auto& b : model) b = static_cast<uint8_t>(rng());
        std::memcpy(host, model.data(), 256);
        // The model is changed by the host's function at the same offsets, and all 256 bytes are
        // compared, so a write just before or after a block shows up.
        std::memmove(model.data() + d, model.data() + src, n);
        R5900Context c = call(clib::memcpy, {p.form | (p.base + d), p.form | (p.base + src), n});
        ASSERT_EQ(std::memcmp(host, model.data(), 256), 0);
        EXPECT_EQ(c.r[2].u32[0], p.form | (p.base + d));

        const uint8_t fill = static_cast<uint8_t>(rng());
        std::memset(model.data() + d, fill, n);
        call(clib::memset, {p.form | (p.base + d), 0x300u | fill, n});
        ASSERT_EQ(std::memcmp(host, model.data(), 256), 0);
        // Clears the source block, which may overlap the bytes just filled; the model has had both
        // steps too.
        std::memset(model.data() + src, 0, n);
        call(clib::memclr, {p.form | (p.base + src), n});
        ASSERT_EQ(std::memcmp(host, model.data(), 256), 0);
      }
    }
  }
}

TEST_F(MemoryStubTest, MemcmpAndMemchrResults) {
  const uint8_t a[] = {0x80, 2, 3};
  const uint8_t b[] = {0x01, 2, 3};
  mem.put(0x7000, a, 3);
  mem.put(0x7100, b, 3);
  mem.put(0x7200, a, 3);
  mem.putString(0x100000, "abcdefgh");
  struct Row {
    const char* name;
    Stub stub;
    std::vector<uint32_t> args;
    int32_t v0;
  };
  // Bytes compare unsigned: 0x80 against 0x01 gives 128 - 1 = 127, where signed bytes would give a
  // negative result. memchr keeps the segment bits of the address it was given, so 'f' at index 5
  // of 0x80100000 is found at 0x80100005.
  const Row rows[] = {
      {"memcmp first 0x80 against 0x01", clib::memcmp, {0x7000, 0x7100, 3}, 127},
      {"memcmp the other way", clib::memcmp, {0x7100, 0x7000, 3}, -127},
      {"memcmp equal", clib::memcmp, {0x7000, 0x80007200, 3}, 0},
      {"memcmp of 0 bytes", clib::memcmp, {0x7000, 0x7100, 0}, 0},
      {"memchr gives the guest's own address", clib::memchr, {0x80100000, 'f', 8},
       static_cast<int32_t>(0x80100005u)},
      {"memchr misses", clib::memchr, {0x80100000, 'z', 8}, 0},
      {"memchr byte from the low 8 bits", clib::memchr, {0x100000, 0x100 + 'c', 8}, 0x100002},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    R5900Context c = stubContext({});
    for (size_t i = 0; i < r.args.size(); ++i) c.r[4 + i].u64[0] = r.args[i];
    r.stub(mem.rdram(), &c, nullptr);
    EXPECT_TRUE(v0IsWhole(c, r.v0)) << v0(c);
  }
}

TEST_F(MemoryStubTest, UntranslatableAddressesStopBlocksAndReportStrings) {
  struct Row {
    const char* name;
    Stub stub;
    std::vector<uint32_t> args;
    int32_t v0;  // for the destination-returning stubs: a0
    const char* line;
  };
  // The copying stubs still return their destination, and a failed search or strlen gives 0.
  // memcpy and memcmp stay silent, while the string stubs print the addresses. With both sides
  // missing memcmp gives 0 but strcmp gives 1.
  const Row rows[] = {
      {"memcpy", clib::memcpy, {0x1000, 0x2000, 16}, 0x1000, ""},
      {"memcmp", clib::memcmp, {0x1000, 0x2000, 16}, 0, ""},
      {"strlen", clib::strlen, {0x1000}, 0, "strlen error: Invalid address provided: 0x1000\n"},
      {"strchr", clib::strchr, {0xabc}, 0, "strchr error: Invalid address provided: 0xabc\n"},
      {"strrchr", clib::strrchr, {0xabc}, 0, "strrchr error: Invalid address provided: 0xabc\n"},
      {"strcpy", clib::strcpy, {0x1000, 0x2000}, 0x1000,
       "strcpy error: Invalid address provided. Dest: 0x1000 (host ptr valid: 0), Src: 0x2000 (host ptr valid: 0)\n"},
      {"strncpy", clib::strncpy, {0x1000, 0x2000, 4}, 0x1000,
       "strncpy error: Invalid address provided. Dest: 0x1000 (host ptr valid: 0), Src: 0x2000 (host ptr valid: 0)\n"},
      {"strcat", clib::strcat, {0x1000, 0x2000}, 0x1000,
       "strcat error: Invalid address provided. Dest: 0x1000 (host ptr valid: 0), Src: 0x2000 (host ptr valid: 0)\n"},
      {"strcmp", clib::strcmp, {0x1000, 0x2000}, 1,
       "strcmp error: Invalid address provided. Str1: 0x1000 (host ptr valid: 0), Str2: 0x2000 (host ptr valid: 0)\n"},
      {"strstr", clib::strstr, {0x1000, 0x2000}, 0,
       "strstr error: Invalid address provided. Haystack: 0x1000 (host ptr valid: 0), Needle: 0x2000 (host ptr valid: "
       "0)\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OutputCapture out;
    R5900Context c = stubContext({});
    for (size_t i = 0; i < r.args.size(); ++i) c.r[4 + i].u64[0] = r.args[i];
    // A null RDRAM base makes the addresses in these rows untranslatable.
    r.stub(nullptr, &c, nullptr);
    EXPECT_EQ(v0(c), r.v0);
    EXPECT_EQ(out.err(), r.line);
  }
  // Only one side missing: the scratchpad while none is published.
  ps2_runtime::scratchpadBase.store(nullptr);
  mem.putString(0x1000, "x");
  // A missing second block gives 1 and a missing first block gives -1.
  EXPECT_EQ(v0(call(clib::memcmp, {0x1000, 0x70000000, 4})), 1);
  EXPECT_EQ(v0(call(clib::memcmp, {0x70000000, 0x1000, 4})), -1);
  OutputCapture out;
  // strcmp answers the other way round from memcmp here: -1 when just the second string is
  // missing.
  EXPECT_EQ(v0(call(clib::strcmp, {0x1000, 0x70000000})), -1);
  EXPECT_EQ(out.err(),
            "strcmp error: Invalid address provided. Str1: 0x1000 (host ptr valid: 1), Str2: 0x70000000 (host ptr "
            "valid: 0)\n");
  // The base pointer is not part of the fixture, so it has to be put back. The checks above are
  // EXPECTs, so this line is reached even when one fails.
  ps2_runtime::scratchpadBase.store(mem.scratchpad());
}

// --- String functions -----------------------------------------------------

TEST_F(MemoryStubTest, StringStubsGiveTheHostsResults) {
  mem.putString(0x100000, "hello world");
  mem.putString(0x101000, "abc");
  mem.putString(0x101100, "ABD");
  mem.putString(0x101200, "ABC");
  mem.putString(0x101300, "x");
  mem.putString(0x101400, "abd");
  mem.putString(0x101500, "wor");
  // A byte above 0x7F, which must sort after "abc"; as a signed char it would be negative and sort
  // before it.
  mem.putString(0x101600, "\x90");
  struct Row {
    const char* name;
    Stub stub;
    std::vector<uint32_t> args;
    // When this is not 0, the v0 column is ignored; when it is 0, v0 must match exactly.
    int sign;  // compare the sign only where the host's value is not defined
    int32_t v0;
  };
  // strchr, strrchr and strstr return an RDRAM offset, so 0x80100000 gives 0x100005 for the space,
  // where memchr gives 0x80100005. strcasecmp returns the difference of the first unequal letters,
  // 'h' - 'x' = -16 in the last row, and -1 for address 0.
  const Row rows[] = {
      {"strlen", clib::strlen, {0x80100000}, 0, 11},
      {"strchr gives the RDRAM offset", clib::strchr, {0x80100000, ' '}, 0, 0x100005},
      {"memchr gives the guest's address", clib::memchr, {0x80100000, ' ', 11}, 0, static_cast<int32_t>(0x80100005u)},
      {"strchr finds the first", clib::strchr, {0x100000, 0x100 + 'o'}, 0, 0x100004},
      {"strchr of byte 0 finds the end", clib::strchr, {0x80100000, 0}, 0, 0x10000B},
      {"strchr misses", clib::strchr, {0x100000, 'z'}, 0, 0},
      {"strrchr", clib::strrchr, {0x100000, 'o'}, 0, 0x100007},
      {"strstr", clib::strstr, {0x100000, 0x101500}, 0, 0x100006},
      {"strstr misses", clib::strstr, {0x100000, 0x101400}, 0, 0},
      {"strcmp equal", clib::strcmp, {0x101000, 0x80101000}, 0, 0},
      {"strcmp less", clib::strcmp, {0x101000, 0x101400}, -1, 0},
      {"strcmp unsigned", clib::strcmp, {0x101600, 0x101000}, 1, 0},
      {"strcasecmp abc ABD", clib::strcasecmp, {0x101000, 0x101100}, -1, 0},
      {"strcasecmp abc ABC", clib::strcasecmp, {0x101000, 0x101200}, 0, 0},
      {"strcasecmp of address 0", clib::strcasecmp, {0, 0x101300}, 0, -1},
      {"strcasecmp by length", clib::strcasecmp, {0x100000, 0x101300}, 0, 'h' - 'x'},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    OutputCapture out;
    R5900Context c = stubContext({});
    for (size_t i = 0; i < r.args.size(); ++i) c.r[4 + i].u64[0] = r.args[i];
    r.stub(mem.rdram(), &c, nullptr);
    if (r.sign != 0)
      EXPECT_EQ((v0(c) > 0) - (v0(c) < 0), r.sign);
    else
      EXPECT_TRUE(v0IsWhole(c, r.v0)) << v0(c);
    EXPECT_EQ(out.err(), "");
  }
}

TEST_F(MemoryStubTest, CopiesAndAppendsOfStrings) {
  mem.putString(0x200000, "abc");
  std::memset(mem.rdram() + 0x201000, 0x55, 16);
  R5900Context c = call(clib::strncpy, {0x80201000, 0x200000, 8});
  // Three letters and five zeros make up the count of 8. The ninth byte must still be 0x55, which
  // shows that the padding stops at the count.
  EXPECT_EQ(std::memcmp(mem.rdram() + 0x201000, "abc\0\0\0\0\0\x55", 9), 0);
  EXPECT_EQ(c.r[2].u64[0], 0x80201000u);

  call(clib::strncpy, {0x201100, 0x200000, 2});  // no terminator written
  EXPECT_EQ(std::memcmp(mem.rdram() + 0x201100, "ab\0", 3), 0);

  call(clib::strcpy, {0x202000, 0x200000});
  call(clib::strcat, {0x202000, 0x80200000});
  EXPECT_STREQ(reinterpret_cast<const char*>(mem.rdram() + 0x202000), "abcabc");
}

// Strings without a terminator up to the end of RDRAM and of the scratchpad,
// where the guard page starts: nothing is read or written past it, and the
// string ends at the region's end.
TEST_F(MemoryStubTest, UnterminatedStringsEndAtTheRegionEnd) {
  // 0x70004000 ends the scratchpad, so the second pass runs the same checks on its last 8 bytes.
  for (uint32_t regionEnd : {kRdramEnd, 0x70004000u}) {
    SCOPED_TRACE(regionEnd);
    const uint32_t start = regionEnd - 8;
    uint8_t* p = at(start);
    std::memset(p, 'a', 8);  // "aaaaaaaa" and then the guard page
    mem.putString(0x300000, "aaaaaaaab");
    mem.putString(0x300100, "aa");
    mem.putString(0x300200, "zzzzzzzzzzzz");
    EXPECT_EQ(v0(call(clib::strlen, {start})), 8);
    // No terminator is stored before the region end, so there is no byte 0 to find and the result
    // is 0, not the end position.
    EXPECT_EQ(v0(call(clib::strchr, {start, 0})), 0);
    EXPECT_EQ(v0(call(clib::strchr, {start, 'b'})), 0);
    // The region end counts as the end of the string, so eight letters sort before the same eight
    // followed by 'b'.
    EXPECT_EQ(v0(call(clib::strcmp, {start, 0x300000})) < 0, true);
    EXPECT_EQ(v0(call(clib::strcmp, {start, start})), 0);
    {
      OutputCapture quiet;  // a scratchpad hit has no RDRAM offset
      // Both searches do find a match in the scratchpad, but it cannot be expressed as an RDRAM
      // offset and comes back as 0 with a warning.
      EXPECT_EQ(v0(call(clib::strstr, {start, 0x300100})), regionEnd == kRdramEnd ? static_cast<int32_t>(start) : 0);
      EXPECT_EQ(v0(call(clib::strrchr, {start, 'a'})), regionEnd == kRdramEnd ? static_cast<int32_t>(start + 7) : 0);
    }
    EXPECT_EQ(v0(call(clib::strcasecmp, {start, start})), 0);

    // Writes: the destination's room bounds them.
    call(clib::strcpy, {start + 4, 0x300200});
    // From start + 4 there is room for 4 of the 12 letters, and no terminator is written. The
    // steps that follow build on these bytes, so their order matters.
    EXPECT_EQ(std::memcmp(p, "aaaazzzz", 8), 0);
    call(clib::strncpy, {start + 6, 0x300100, 100});
    // Two bytes of room take "aa"; the padding that the count of 100 asks for is dropped.
    EXPECT_EQ(std::memcmp(p, "aaaazzaa", 8), 0);
    call(clib::strcat, {start, 0x300100});  // no room left after the string
    EXPECT_EQ(std::memcmp(p, "aaaazzaa", 8), 0);
    // Shortens the string to "aaaazz", which leaves 2 bytes of room from the new terminator on.
    // strcat fills them with "zz".
    p[6] = 0;
    call(clib::strcat, {start, 0x300200});
    EXPECT_EQ(std::memcmp(p, "aaaazzzz", 8), 0);
    // And the source's room bounds the read.
    std::memset(mem.rdram() + 0x300300, 0x11, 16);
    call(clib::strcpy, {0x300300, start});
    // The 8 bytes before the region end are copied and nothing more: the ninth byte keeps its
    // 0x11, so no terminator is added for a source that has none.
    EXPECT_EQ(std::memcmp(mem.rdram() + 0x300300, "aaaazzzz\x11", 9), 0);
  }
}

}  // namespace
}  // namespace zant::test

// The heap, FILE, division, multibyte and control stubs: results, the lines
// on standard error and what is (and is not) written.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "stubs/clib_stubs.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

namespace clib = ps2_stubs::clib;

// Adds nothing to the shared fixture; the separate name groups these tests.
class ClibStubTest : public StubRuntimeTest {};

TEST_F(ClibStubTest, HeapFunctionsAllocateFromTheGuestHeap) {
  EXPECT_EQ(v0(call(clib::malloc, {0})), 0);
  // 0x10000 x 0x10001 is 0x100010000, which cut to 32 bits is 0x10000. An unchecked product would
  // hand out a block far too small.
  EXPECT_EQ(v0(call(clib::calloc_r, {0, 0x10000, 0x10001})), 0) << "count x size overflows 32 bits";
  EXPECT_EQ(v0(call(clib::calloc_r, {0, 0, 16})), 0);

  const uint32_t a = static_cast<uint32_t>(v0(call(clib::malloc, {100})));
  // The _r forms take an extra first argument, so the size is in a1; the 0x1234 in a0 has no
  // effect on the result.
  const uint32_t b = static_cast<uint32_t>(v0(call(clib::malloc_r, {0x1234, 64})));
  ASSERT_NE(a, 0u);
  ASSERT_NE(b, 0u);
  EXPECT_EQ(a % 16, 0u);
  EXPECT_EQ(b % 16, 0u);
  // Either block may come first, so both orders are accepted.
  EXPECT_TRUE(b >= a + 100 || a >= b + 64) << "blocks overlap";

  std::memset(rdram + 0x1000, 0, 4);  // something other than the heap's
  const uint32_t c = static_cast<uint32_t>(v0(call(clib::calloc_r, {0, 16, 8})));
  ASSERT_NE(c, 0u);
  // Dirties all 16 x 8 = 128 bytes before the free. If the heap hands the same block out again,
  // only real clearing by calloc_r gives zeros.
  std::memset(rdram + (c & 0x1FFFFFF), 0xAB, 128);
  call(clib::free_r, {0, c});
  const uint32_t again = static_cast<uint32_t>(v0(call(clib::calloc_r, {0, 16, 8})));
  ASSERT_NE(again, 0u);
  for (uint32_t i = 0; i < 128; ++i) ASSERT_EQ(rdram[(again & 0x1FFFFFF) + i], 0) << i;

  OutputCapture out;
  call(clib::free, {0});
  call(clib::free_r, {0, 0});
  call(clib::free, {a});
  call(clib::free_r, {0, b});
  // Freeing null and freeing live blocks both stay silent.
  EXPECT_EQ(out.err(), "");

  R5900Context none = stubContext({100});
  clib::malloc(rdram, &none, nullptr);
  EXPECT_EQ(v0(none), 0) << "no runtime, no block";
}

TEST_F(ClibStubTest, StreamFunctionsTakeTheirFailurePaths) {
  struct Row {
    Stub stub;
    std::vector<uint32_t> args;
    int32_t result;
    std::string line;
  };
  // A zero handle succeeds silently for fclose and fflush, while an unknown handle fails with a
  // line. For fread and fwrite the handle is the fourth argument and the result is 0, the number
  // of items moved, rather than -1.
  const Row rows[] = {
      {clib::fclose, {0}, 0, ""},
      {clib::fclose, {5}, -1, "ps2_stub fclose error: Invalid file handle 0x5\n"},
      {clib::fread, {0x1000, 4, 2, 7}, 0,
       "fread error: Invalid arguments. Ptr: 0x1000 (host ptr valid: 1), Handle: 0x7 (file valid: 0), Size: 4, "
       "Count: 2\n"},
      {clib::fwrite, {0x1000, 0, 3, 0xAB}, 0,
       "fwrite error: Invalid arguments. Ptr: 0x1000 (host ptr valid: 1), Handle: 0xab (file valid: 0), Size: 0, "
       "Count: 3\n"},
      {clib::fseek, {7, 0, 3}, -1, "fseek error: Invalid file handle 0x7\n"},
      {clib::fflush, {9}, -1, "fflush error: Invalid file handle 0x9\n"},
      {clib::fflush, {0}, 0, ""},
  };
  for (const Row& row : rows) {
    // A new capture for each row keeps the text of earlier rows out of the exact comparison.
    OutputCapture out;
    R5900Context c = stubContext({});
    // Register 4 is a0, so argument i goes into register 4 + i.
    for (size_t i = 0; i < row.args.size(); ++i) c.r[4 + i].u64[0] = row.args[i];
    row.stub(rdram, &c, runtime.get());
    EXPECT_TRUE(v0IsWhole(c, row.result)) << row.line;
    EXPECT_EQ(out.err(), row.line);
  }
}

TEST_F(ClibStubTest, DivideInt64) {
  struct Row {
    int64_t dividend, divisor;
    uint64_t v0, v1;
  };
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  // v0 holds the 64-bit quotient and v1 its upper 32 bits without sign extension: 7 / -2 is -3, so
  // v1 is 0xFFFFFFFF. Quotients round towards zero. Division by zero gives 0, and the smallest
  // value divided by -1, which overflows, gives itself back.
  const Row rows[] = {
      {7, -2, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFull},
      {int64_t{1} << 32, 1, 0x100000000ull, 1},
      {12345, 0, 0, 0},
      {kMin, -1, 0x8000000000000000ull, 0x80000000ull},
      {-7, 2, 0xFFFFFFFFFFFFFFFDull, 0xFFFFFFFFull},
      {kMin, 2, 0xC000000000000000ull, 0xC0000000ull},
  };
  for (const Row& row : rows) {
    R5900Context c = stubContext({});
    c.r[4].s64[0] = row.dividend;
    c.r[5].s64[0] = row.divisor;
    // Junk in the upper register halves shows that the stub clears them.
    c.r[3].u64[1] = c.r[2].u64[1] = 0x5555;
    ps2_stubs::divideInt64(rdram, &c, nullptr);
    EXPECT_EQ(c.r[2].u64[0], row.v0) << row.dividend << " / " << row.divisor;
    EXPECT_EQ(c.r[3].u64[0], row.v1) << row.dividend << " / " << row.divisor;
    EXPECT_EQ(c.r[2].u64[1], 0u);
    EXPECT_EQ(c.r[3].u64[1], 0u);
  }
}

TEST_F(ClibStubTest, MbtowcTakesOneByteAsOneCharacter) {
  struct Row {
    uint8_t byte;
    uint32_t destination;
    int32_t available;
    int32_t result;
    uint32_t stored;  // the word at the destination afterwards
  };
  constexpr uint32_t kSource = 0x2000, kDest = 0x3000;
  // The byte is widened without sign, so 0xE9 is stored as 0x000000E9. A zero byte is stored but
  // returns 0. A null destination still returns the length and stores nothing.
  const Row rows[] = {
      {0x41, kDest, 0, 0, 0xEEEEEEEE},      // nothing read, nothing stored
      {0x41, kDest, -4, 0, 0xEEEEEEEE},
      {0x41, kDest, 1, 1, 0x00000041},
      {0xE9, kDest, 8, 1, 0x000000E9},
      {0x00, kDest, 1, 0, 0x00000000},
      {0x41, 0, 1, 1, 0xEEEEEEEE},
      {0x41, 0x01FFFFFE, 1, 1, 0xEEEEEEEE},  // a word that would pass the end of RDRAM is not stored
  };
  for (const Row& row : rows) {
    rdram[kSource] = row.byte;
    const uint32_t fill = 0xEEEEEEEE;
    std::memcpy(rdram + kDest, &fill, 4);
    std::memcpy(rdram + 0x01FFFFFC, &fill, 4);
    const R5900Context c = call(clib::mbtowc_r, {0, row.destination, kSource, static_cast<uint32_t>(row.available)});
    EXPECT_EQ(v0(c), row.result) << int(row.byte);
    // A word at 0x01FFFFFE has only two bytes left in RAM. The word checked instead is the last
    // whole one, which overlaps those two bytes, so a partial store would be seen.
    const uint32_t at = row.destination == 0x01FFFFFE ? 0x01FFFFFC : kDest;
    uint32_t stored;
    std::memcpy(&stored, rdram + at, 4);
    EXPECT_EQ(stored, row.stored) << int(row.byte) << " at " << row.destination;
  }
  // A null source returns 0, while one outside memory returns -1.
  EXPECT_EQ(v0(call(clib::mbtowc_r, {0, kDest, 0, 1})), 0);
  EXPECT_EQ(v0(call(clib::mbtowc_r, {0, kDest, 0x70004000, 1})), -1) << "past the scratchpad";
}

TEST_F(ClibStubTest, IoctlClearsTheWordOfRequestOne) {
  const uint32_t fill = 0x12345678;
  struct Row {
    uint32_t request, address;
    int32_t result;
    uint32_t word;
  };
  // Only request 1 with a usable address clears the word. Other requests and a null address
  // succeed without a store, and an address whose word would cross the end of RAM returns -1.
  const Row rows[] = {
      {1, 0x4000, 0, 0},
      {2, 0x4000, 0, fill},
      {1, 0, 0, fill},
      {1, 0x01FFFFFE, -1, fill},
  };
  for (const Row& row : rows) {
    std::memcpy(rdram + 0x4000, &fill, 4);
    const R5900Context c = call(ps2_stubs::fioIoctl, {3, row.request, row.address});
    EXPECT_EQ(v0(c), row.result) << row.request << " " << row.address;
    uint32_t word;
    std::memcpy(&word, rdram + 0x4000, 4);
    EXPECT_EQ(word, row.word) << row.request << " " << row.address;
  }
}

TEST_F(ClibStubTest, ReportedEntriesGoThroughTheReporter) {
  OutputCapture out;
  // The reporter may throw; the test needs only the name on standard error, so an exception is
  // swallowed.
  try {
    call(ps2_stubs::sceTtyWrite, {});
  } catch (...) {
  }
  EXPECT_NE(out.err().find("sceTtyWrite"), std::string::npos);
}

}  // namespace
}  // namespace zant::test

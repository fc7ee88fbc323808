// The guest printf engine against the host's snprintf given the same C
// values: arguments in registers, on the guest stack and in va_lists, the
// field caps, the directives copied unchanged, and the stubs' results.

#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stubs/printf_stubs.h"
#include "tests/support/stub_kit.h"

namespace zant::test {
namespace {

using ps2_stubs::GuestArgCursor;
using ps2_stubs::GuestVaListCursor;

// The stack pointer is far above the format, text, va_list and destination areas, so stacked
// arguments cannot overwrite them.
constexpr uint32_t kSp = 0x1FF0000;
constexpr uint32_t kFormat = 0x100000;
constexpr uint32_t kText = 0x101000;
constexpr uint32_t kVaList = 0x102000;
constexpr uint32_t kDest = 0x103000;

// Formats twice: once to learn the length, once to fill the string. The first pass uses up its
// va_list, so the second needs the copy. The extra byte holds the terminating zero and is cut off
// afterwards.
std::string host(const char* format, ...) {
  va_list a, b;
  va_start(a, format);
  va_copy(b, a);
  const int n = std::vsnprintf(nullptr, 0, format, a);
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(out.data(), out.size(), format, b);
  out.resize(static_cast<size_t>(n));
  va_end(a);
  va_end(b);
  return out;
}

uint32_t lowOf(uint64_t v) { return static_cast<uint32_t>(v); }
uint32_t highOf(uint64_t v) { return static_cast<uint32_t>(v >> 32); }
// Gives the double's bit pattern, which the tests split into a low and a high word as the guest
// passes it.
uint64_t bitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

class PrintfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetStubCounters();
    mem.putString(kText, "hello");
  }
  // A context whose argument words from word 0 on are `words`: the first
  // eight in a0..t3, the rest on the guest stack from sp + 16.
  R5900Context frame(const std::vector<uint32_t>& words) {
    R5900Context c = stubContext({}, kSp);
    for (size_t i = 0; i < words.size(); ++i) {
      if (i < 8) {
        // The upper half is filled with a pattern, so code that takes more than the low 32 bits of
        // a register gets a visibly wrong value.
        c.r[4 + i].u64[0] = 0xA5A5A5A500000000ull | words[i];
        c.r[4 + i].u64[1] = 0;
      } else {
        mem.put(kSp + 16 + 4 * static_cast<uint32_t>(i - 8), &words[i], 4);
      }
    }
    return c;
  }
  // Puts firstIndex zero words in front, standing for the arguments before the variable ones, and
  // starts the cursor just after them: 1 as for printf, 2 as for printf_r.
  std::string format(const char* fmt, std::vector<uint32_t> after, int firstIndex = 1) {
    std::vector<uint32_t> words(static_cast<size_t>(firstIndex), 0);
    words.insert(words.end(), after.begin(), after.end());
    const R5900Context c = frame(words);
    GuestArgCursor args(mem.rdram(), &c, nullptr, firstIndex);
    return ps2_stubs::formatGuestPrintf(fmt, mem.rdram(), nullptr, args);
  }

  StubMemory mem;
};

TEST_F(PrintfTest, ConversionsMatchTheHostGivenTheSameValues) {
  // Negative and wider than 32 bits, so a lost, swapped or zero-extended half changes the text.
  const int64_t big = -0x123456789ABLL;
  const double pi = 3.14159265358979;
  struct Row {
    const char* guest;
    std::vector<uint32_t> words;  // after the format, from a1 on
    std::string expected;
  };
  // An unknown directive is copied and takes no argument: %q%d with 3 gives %q3. %n does take one,
  // so %n%d prints the second word, 5. h and hh do not narrow: 0x12345 prints as 74565. A negative
  // width from an argument means left-aligned. In the four-double row the first three fill a2 to
  // t3 and the last one comes from the stack, at sp + 16.
  const Row rows[] = {
      {"%d %s %08x", {static_cast<uint32_t>(-5), kText, 0xBEEF}, host("%d %s %08x", -5, "hello", 0xBEEF)},
      // index 1 is odd: a1 is skipped, the value is a2 (low) and a3 (high)
      {"%lld", {0x11111111, lowOf(static_cast<uint64_t>(big)), highOf(static_cast<uint64_t>(big))}, host("%lld", big)},
      {"%jd", {0, lowOf(static_cast<uint64_t>(big)), highOf(static_cast<uint64_t>(big))}, host("%jd", static_cast<intmax_t>(big))},
      {"%f", {0, lowOf(bitsOf(pi)), highOf(bitsOf(pi))}, host("%f", pi)},
      {"%5.2f|%e|%g|%a", {0, lowOf(bitsOf(pi)), highOf(bitsOf(pi)), lowOf(bitsOf(-1e300)), highOf(bitsOf(-1e300)),
                          lowOf(bitsOf(0.1)), highOf(bitsOf(0.1)), lowOf(bitsOf(2.5)), highOf(bitsOf(2.5))},
       host("%5.2f|%e|%g|%a", pi, -1e300, 0.1, 2.5)},
      {"%Lf", {0, lowOf(bitsOf(2.5)), highOf(bitsOf(2.5))}, host("%Lf", 2.5L)},
      // words 8 and 9 (the eighth and ninth after the format) from sp + 16 and sp + 20
      {"%d %d %d %d %d %d %d %d %d", {1, 2, 3, 4, 5, 6, 7, 80, 90}, "1 2 3 4 5 6 7 80 90"},
      {"%s|%.3s|%-8s|", {0, kText, kText}, host("%s|%.3s|%-8s|", "(null)", "hel", "hello")},
      {"%y %5% %", {}, "%y %5% %"},
      {"%q%d", {3}, "%q3"},
      {"%-*d|", {static_cast<uint32_t>(-5), 42}, host("%-5d|", 42)},
      {"%*d|", {static_cast<uint32_t>(-5), 42}, host("%-5d|", 42)},
      {"%*d|", {6, 42}, host("%6d|", 42)},
      {"%.*d|%.*d", {static_cast<uint32_t>(-1), 7, 0, 0}, host("%.*d|%.*d", -1, 7, 0, 0)},
      {"%hd %hhd %ld %zd", {0x00012345, 0x1FF, 0xFFFFFFFF, 9}, "74565 511 -1 9"},
      {"%x %X %o %u %#x %#o", {0xCAFE, 0xCAFE, 8, 0xFFFFFFFF, 255, 8}, host("%x %X %o %u %#x %#o", 0xCAFE, 0xCAFE, 8, 0xFFFFFFFFu, 255, 8)},
      {"%llx", {0, 0x89ABCDEF, 0x01234567}, "123456789abcdef"},
      {"%+05d|% d|%-+6d|%0-5d|", {42, 42, 42, 42}, host("%+05d|% d|%-+6d|%0-5d|", 42, 42, 42, 42)},
      {"%c%c%3c", {'A', 0x142, 'z'}, host("%c%c%3c", 'A', 'B', 'z')},
      {"%n%d", {kText, 5}, "5"},
      {"%%%d%%", {1}, "%1%"},
      {"tail %08", {}, "tail %08"},
      {"%.", {}, "%."},
      {"%ll", {}, "%ll"},
  };
  for (const Row& row : rows) EXPECT_EQ(format(row.guest, row.words), row.expected) << row.guest;
  // The word is "hell" in little-endian order, the start of the text that the %n row pointed at.
  EXPECT_EQ(mem.word(kText), 0x6C6C6568u) << "%n writes nothing";
}

TEST_F(PrintfTest, PrintfRTakesItsArgumentsFromAnEvenIndex) {
  // The halves differ, 7 above 9, so a skipped or swapped word cannot give the right text.
  const uint64_t v = 0x0000000700000009ull;
  // printf_r: words 0 and 1 are the reentrancy pointer and the format, a 64-bit value starts at a2
  EXPECT_EQ(format("%lld", {lowOf(v), highOf(v)}, 2), host("%lld", static_cast<long long>(v)));
}

TEST_F(PrintfTest, FieldsAreCappedBeforeTheHostSeesThem) {
  struct Row {
    const char* guest;
    std::vector<uint32_t> words;
    std::string expected;
  };
  const double one = 1.0;
  // Width and precision stop at 4096, whether from an argument or from digits. 0x80000000 is the
  // most negative int, whose negation does not fit in an int; it still has to come out as 4096,
  // left-aligned. The long digit strings are too big for an int as well, and 4096 itself passes
  // unchanged.
  const Row rows[] = {
      {"%*d", {0x7FFFFFFF, 1}, host("%4096d", 1)},
      {"%*d", {0x80000000, 1}, host("%-4096d", 1)},
      {"%.*d", {0x7FFFFFFF, 1}, host("%.4096d", 1)},
      {"%99999999999999d", {1}, host("%4096d", 1)},
      {"%.99999999999999f", {0, lowOf(bitsOf(one)), highOf(bitsOf(one))}, host("%.4096f", one)},
      {"%4096d", {1}, host("%4096d", 1)},
  };
  for (const Row& row : rows) EXPECT_EQ(format(row.guest, row.words), row.expected) << row.guest;
}

TEST_F(PrintfTest, HostConversionText) {
  ps2_stubs::FormatSpec spec;
  spec.flags = "0+";
  // A negative width from an argument becomes a '-' flag in front of the others plus the width 7.
  spec.width = -7;
  spec.hasWidth = spec.widthFromArgument = true;
  spec.precision = 3;
  spec.hasPrecision = true;
  spec.letter = 'd';
  EXPECT_EQ(ps2_stubs::buildHostConversion(spec, "ll"), "%-0+7.3lld");
  // With '-' already among the flags, no second one is added.
  spec.flags.assign(1, '-');
  EXPECT_EQ(ps2_stubs::buildHostConversion(spec, "ll"), "%-7.3lld");
  // When the width did not come from an argument its sign adds no flag, and only the 7 is used.
  // The negative precision is left out although hasPrecision is still set.
  spec.widthFromArgument = false;
  spec.flags.clear();
  spec.precision = -1;
  EXPECT_EQ(ps2_stubs::buildHostConversion(spec, ""), "%7d");
}

TEST_F(PrintfTest, PrintfStubsReturnTheCutLength) {
  struct Row {
    const char* guest;
    uint32_t word;
    int32_t expected;
  };
  // The result is the length after cutting at 2048: 3000 characters report 2048, and exactly 2048
  // is the largest that fits. The zero string address prints as (null), hence 6.
  const Row rows[] = {{"%3000d", 1, 2048}, {"%s", 0, 6}, {"", 0, 0}, {"%2048d", 1, 2048}, {"ab%5d", 1, 7}};
  for (const Row& row : rows) {
    mem.putString(kFormat, row.guest);
    R5900Context c = frame({kFormat, row.word});
    ps2_stubs::clib::printf(mem.rdram(), &c, nullptr);
    EXPECT_TRUE(v0IsWhole(c, row.expected)) << row.guest;
    // printf_r has the reentrancy pointer in a0, so the format and its arguments each move up by
    // one register.
    R5900Context r = frame({0, kFormat, row.word});
    ps2_stubs::clib::printf_r(mem.rdram(), &r, nullptr);
    EXPECT_EQ(v0(r), row.expected) << row.guest;
  }
  R5900Context d = frame({kFormat, 1});
  ps2_stubs::discardPrintf(mem.rdram(), &d, nullptr);
  // The pattern was in v0 before the call, since frame does not set that register.
  EXPECT_EQ(d.r[2].u64[0], 0xDEADDEADDEADDEADull) << "discardPrintf leaves v0";
}

TEST_F(PrintfTest, AFormatAddressOfZeroIsAnError) {
  // The capture has to be in place before the first stub runs, as the expected text covers all
  // four calls in order.
  OutputCapture out;
  R5900Context c = frame({0});
  ps2_stubs::clib::printf(mem.rdram(), &c, nullptr);
  R5900Context r = frame({0, 0});
  ps2_stubs::clib::printf_r(mem.rdram(), &r, nullptr);
  // discardPrintf is the exception here: with a zero format it neither changes v0 nor adds a line
  // to the captured errors.
  R5900Context d = frame({0});
  ps2_stubs::discardPrintf(mem.rdram(), &d, nullptr);
  // Only the format is zero; the destination is valid, and the message still names both.
  R5900Context v = frame({kDest, 0, kVaList});
  ps2_stubs::clib::vsprintf(mem.rdram(), &v, nullptr);
  EXPECT_EQ(v0(c), -1);
  EXPECT_EQ(v0(r), -1);
  EXPECT_EQ(d.r[2].u64[0], 0xDEADDEADDEADDEADull);
  EXPECT_EQ(v0(v), -1);
  EXPECT_EQ(out.err(),
            "printf error: Invalid format string address provided: 0x0\n"
            "printf_r error: Invalid format string address provided: 0x0\n"
            "vsprintf error: Invalid address provided. Dest: 0x103000, Format: 0x0\n");
}

TEST_F(PrintfTest, VsprintfReadsAVaListAndWritesAtMost255Characters) {
  // %d%lld: the int at the va_list address, the 64-bit value at the next multiple of 8
  const int64_t big = -77777777777LL;
  // By offset: -3 at 0, a filler at 4 that must be skipped, the 64-bit value at 8 and the string's
  // address at 16. Without the alignment step the filler would become the low half of the number.
  const uint32_t words[] = {0xFFFFFFFD, 0xEEEEEEEE, lowOf(static_cast<uint64_t>(big)), highOf(static_cast<uint64_t>(big)),
                            kText};
  mem.put(kVaList, words, sizeof words);
  mem.putString(kFormat, "%d%lld %s");
  R5900Context c = frame({kDest, kFormat, kVaList});
  ps2_stubs::clib::vsprintf(mem.rdram(), &c, nullptr);
  const std::string expected = host("%d%lld %s", -3, static_cast<long long>(big), "hello");
  EXPECT_EQ(v0(c), static_cast<int32_t>(expected.size()));
  EXPECT_STREQ(reinterpret_cast<const char*>(mem.rdram() + kDest), expected.c_str());

  mem.putString(kFormat, std::string(300, 'x'));
  // The fill shows where writing stops: 255 characters and the zero take offsets 0 to 255, so
  // offset 256 must still be 0x55.
  std::memset(mem.rdram() + kDest, 0x55, 300);
  R5900Context l = frame({kDest, kFormat, kVaList});
  ps2_stubs::clib::vsprintf(mem.rdram(), &l, nullptr);
  // The result is the cut length, not the 300 characters that the format would produce.
  EXPECT_EQ(v0(l), 255);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(mem.rdram() + kDest)), std::string(255, 'x'));
  EXPECT_EQ(mem.rdram()[kDest + 256], 0x55) << "nothing past the zero byte";
}

TEST_F(PrintfTest, VsprintfThatCannotWriteIsAnError) {
  OutputCapture out;
  // Three characters and the zero need four bytes, but only two are left from 0xFFFFFFFE up to the
  // top of the 32-bit range.
  mem.putString(kFormat, "abc");
  // The four bytes would pass the top of the address space.
  R5900Context c = frame({0xFFFFFFFE, kFormat, kVaList});
  ps2_stubs::clib::vsprintf(mem.rdram(), &c, nullptr);
  EXPECT_EQ(v0(c), -1);
  EXPECT_EQ(out.err(), "vsprintf error: Failed to write destination buffer at 0xfffffffe\n");
}

TEST_F(PrintfTest, VaListCursorAlignsDoubleWords) {
  const uint32_t words[] = {1, 2, 3, 4};
  mem.put(0x2000, words, sizeof words);
  // 0x2004 is rounded up to 0x2008, so the second word is skipped and 3 and 4 form the value, low
  // word first. The cursor then stands 8 bytes on, at 0x2010.
  GuestVaListCursor args(mem.rdram(), nullptr, 0x2004);
  EXPECT_EQ(args.nextDoubleWord(), 0x0000000400000003ull);
  EXPECT_EQ(args.nextAddress(), 0x2010u);
  // An address that is already a multiple of 8 is not moved, so the value is built from the first
  // two words.
  GuestVaListCursor aligned(mem.rdram(), nullptr, 0x2000);
  EXPECT_EQ(aligned.nextDoubleWord(), 0x0000000200000001ull);
}

}  // namespace
}  // namespace zant::test

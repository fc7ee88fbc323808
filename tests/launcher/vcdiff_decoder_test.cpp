// The VCDIFF decoder against hand-written patches: integers, the file header,
// every instruction and address mode, windows copying from the source and from
// earlier output, secondary compression, and patches that must be refused.
#include <gtest/gtest.h>
#include <lzma.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "launcher/vcdiff.h"
#include "tests/launcher/vcdiff_writer.h"
#include "tests/support/temp_dir.h"

namespace vcd = zant::test::vcd;
using namespace zant::launcher::vcdiff;

namespace {

// The tests compare error texts for equality, so the wording is part of what is tested: change a
// message in the decoder and its copy here has to change with it. kLater covers both a version
// byte other than 0 and a header indicator bit with no known meaning.
const std::string kNotVcdiff = "this is not a VCDIFF patch (the .xdelta files xdelta3 makes)";
const std::string kLater = "the patch is of a later version of the format, which is not supported";
const std::string kCutShort = "the patch is cut short (an incomplete download?)";
const std::string kOtherCompressor =
    "the patch is compressed in a way that is not supported (xdelta3's DJW or FGK): make it again with -S lzma or "
    "-S none";
const std::string kOwnTable = "the patch has a code table of its own, which is not supported";
const std::string kHeaderDamaged = "the patch is damaged (its header)";
// Two failures of the source, kept apart: this one is known from the segment's position and size
// in the window header, while kReadFailed is for a range within bounds whose read returned false.
const std::string kPastEnd = "the patch reads past the end of the file it is applied to: it was made for another file";
const std::string kReadFailed = "a read failed in the file the patch is applied to";

// The offset expected here is where the faulty window starts in the patch, not the byte at which
// the fault was noticed. With the plain five-byte header, anything wrong inside the first window
// gives byte 5.
std::string damagedAt(uint64_t at) { return "the patch is damaged (at byte " + std::to_string(at) + "): download it again"; }
// Unlike damagedAt, this counts bytes of the output: it names the start of the window whose
// checksum did not match. After good windows of 300 and 310 bytes, a mismatch in the third one is
// reported from byte 610.
std::string wrongFrom(uint64_t at) {
  return "the result is wrong from byte " + std::to_string(at) +
         " on: the file the patch is applied to is not the one it was made for, or the patch is damaged";
}

class MemorySource : public Source {
 public:
  explicit MemorySource(std::string bytes = {}) : bytes_(std::move(bytes)) {}
  uint64_t size() override { return bytes_.size(); }
  bool read(uint64_t offset, uint8_t* dest, uint64_t length) override {
    ++reads;
    // The offset is compared first so that the subtraction after it can't go below zero, and the
    // length is compared with what is left instead of adding it to the offset, which could wrap
    // for values near 2^64. A read of length 0 exactly at the end succeeds.
    if (failReads || offset > bytes_.size() || length > bytes_.size() - offset) return false;
    std::copy_n(bytes_.data() + offset, length, dest);
    return true;
  }
  bool failReads = false;
  int reads = 0;

 private:
  std::string bytes_;
};

// Keeps the output in memory and serves it back, as windows that copy from earlier output need.
// Both counters let a test tell how many windows arrived and whether earlier output was read.
class MemoryTarget : public Target {
 public:
  bool write(const uint8_t* data, uint64_t length, std::string* error) override {
    // refuseWrite is the number of the write to refuse, counted from 0, and -1 matches none. The
    // refused write is not counted and leaves `out` as it was, so with 1 the first window is kept
    // and the second one fails.
    if (refuseWrite >= 0 && writes == refuseWrite) {
      *error = "the disk says no";
      return false;
    }
    ++writes;
    out.append(reinterpret_cast<const char*>(data), length);
    return true;
  }
  bool read(uint64_t offset, uint8_t* dest, uint64_t length) override {
    ++reads;
    if (offset > out.size() || length > out.size() - offset) return false;
    std::copy_n(out.data() + offset, length, dest);
    return true;
  }
  std::string out;
  int writes = 0;
  int reads = 0;
  int refuseWrite = -1;
};

// What is left after one run: the return value and message of apply, the target's bytes and
// counters copied out of it, and the progress calls in the order they came.
struct Result {
  bool ok = false;
  std::string error;
  std::string out;
  int writes = 0;
  int targetReads = 0;
  std::vector<std::pair<uint64_t, uint64_t>> progress;
};

// Runs a patch held in memory through the real entry point, which takes a path, so the bytes go
// through a file first. Source and target are the caller's, which lets a test set failures in them
// beforehand and look at their logs afterwards.
Result applyBytes(const std::string& patch, MemorySource& source, MemoryTarget& target,
                  std::function<bool(uint64_t, uint64_t)> cancelWhen = nullptr) {
  zant::test::TempDir dir;
  const std::string path = dir.file("p.vcdiff");
  zant::test::writeFile(path, patch);
  Result r;
  r.ok = apply(path, source, target,
               [&](uint64_t done, uint64_t total) {
                 // The call is recorded before the decision to cancel, so a cancelled run still
                 // shows the call that stopped it. The two callbacks have opposite senses: apply
                 // goes on when it gets true, while cancelWhen returns true to stop, hence the
                 // negation.
                 r.progress.push_back({done, total});
                 return !cancelWhen || !cancelWhen(done, total);
               },
               r.error);
  r.out = target.out;
  r.writes = target.writes;
  r.targetReads = target.reads;
  return r;
}

// For tests that need neither failures nor logs: a fresh source and target for one run. Without a
// source argument the patch is applied to an empty file.
Result applyBytes(const std::string& patch, const std::string& source = {}) {
  MemorySource s(source);
  MemoryTarget t;
  return applyBytes(patch, s, t);
}

// The C++ standard fixes the output of mt19937 for a given seed, so the same arguments give the
// same bytes on every run and platform. Tests rely on this where they build data from a seed and
// expect sizes or results from it.
std::string pseudoRandom(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() & 0xFF);
  return s;
}

}  // namespace

// --- checksum -----------------------------------------------------------------

namespace {

// The definition itself, one byte at a time with the sums reduced at each.
uint32_t adlerByDefinition(const uint8_t* p, size_t n) {
  // The first sum starts at 1, which is why no bytes at all give 1. Both sums are below 65521
  // before each addition, so neither can overflow 32 bits, whatever the length; that makes this
  // slow form a reference for the fast one.
  uint32_t a = 1, b = 0;
  for (size_t k = 0; k < n; ++k) {
    a = (a + p[k]) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

}  // namespace

TEST(VcdiffChecksum, MatchesTheDefinitionAtEveryLengthOffsetAndFill) {
  // Random bytes, and all-0xFF where the sums grow fastest (the block limit
  // and the reductions); lengths about the 32-byte steps and the blocks.
  const std::string random = pseudoRandom(3 * 5552 + 200, 7);
  // The extra 200 bytes leave room for the longest length, 3 * 5552 + 100, at the largest offset,
  // 3.
  const std::string full(3 * 5552 + 200, char(0xFF));
  // A null pointer is accepted when the length is 0, and gives the checksum's starting value.
  EXPECT_EQ(adler32(nullptr, 0), 1u);
  EXPECT_EQ(adler32(reinterpret_cast<const uint8_t*>("Wikipedia"), 9), 0x11E60398u);
  // 5552 is the well-known longest run of bytes whose sums fit 32 bits without a reduction, and
  // 5536 is the largest multiple of 32 below it (173 * 32). The list has these, their neighbours
  // and their doubles, 11072 and 11104, so that tails and second blocks are reached too.
  const size_t lengths[] = {1, 31, 32, 33, 63, 64, 65, 5535, 5536, 5537, 5552, 5553, 11072, 11104, 3 * 5552 + 100};
  for (const std::string* bytes : {&random, &full}) {
    for (size_t offset = 0; offset < 4; ++offset) {
      for (size_t length : lengths) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes->data()) + offset;
        ASSERT_EQ(adler32(p, length), adlerByDefinition(p, length))
            << "length " << length << " offset " << offset << (bytes == &full ? " all 0xFF" : " random");
      }
    }
  }
}

// --- integers -----------------------------------------------------------------

// The short-copy helper against memcpy at every length up to past its widest
// form, at every alignment: exactly the asked bytes change.
TEST(VcdiffCopy, EveryLengthAndAlignment) {
  const std::string from = pseudoRandom(200, 61);
  for (size_t n = 0; n <= 70; ++n)
    for (size_t at = 0; at < 16; ++at) {
      std::string got(120, '\x5A'), want(120, '\x5A');
      // The source offset moves by 7 where the destination moves by 1, so the two pointers are
      // mostly aligned differently: at 1 gives 7, at 5 gives 35 % 32 = 3. The farthest read ends
      // at 31 + 70 = 101, well inside the 200 bytes.
      const auto* src = reinterpret_cast<const uint8_t*>(from.data()) + (at * 7) % 32;
      copyBytes(reinterpret_cast<uint8_t*>(got.data()) + at, src, n);
      std::memcpy(want.data() + at, src, n);
      // The whole 120-byte buffers are compared, not just the copied part. A copy ends at 15 + 70
      // = 85 at the latest, so at least 35 filler bytes follow it, and a wide store that spills
      // past the asked length shows up there.
      ASSERT_TRUE(got == want) << n << " bytes at " << at;
    }
}

TEST(VcdiffIntegers, DigitsLimitsAndOverflow) {
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
    uint64_t value;
  };
  const std::string ff8(8, '\xFF');
  // Integers are base-128 digits, highest first, with the top bit set on all but the last. 0x81
  // 0x00 is 1 * 128 + 0 = 128. Ten digits hold 70 bits, so the first may add just one: 0x81 gives
  // 2^64 - 1 with the rest at full, and 0x82 is too much. An eleventh digit is refused even when
  // the value would be 1.
  const Case cases[] = {
      {"zero", std::string(1, '\0'), true, 0},
      {"one digit", "\x7F", true, 127},
      {"two digits", std::string("\x81\x00", 2), true, 128},
      {"three digits", std::string("\x81\x80\x00", 3), true, 16384},
      {"ten digits, the largest value", "\x81" + ff8 + "\x7F", true, UINT64_MAX},
      {"ten digits with leading zeros", std::string(9, '\x80') + "\x05", true, 5},
      {"above 2^64 - 1", "\x82" + ff8 + "\x7F", false, 0},
      {"an eleventh digit", std::string(10, '\x80') + "\x01", false, 0},
      {"no byte", "", false, 0},
      {"cut after a continuation", "\x81", false, 0},
      {"cut after two continuations", "\xFF\xFF", false, 0},
  };
  zant::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In memory, with a byte after the integer that must stay unread.
    const std::string withTail = c.bytes + "Z";
    const uint8_t* begin = reinterpret_cast<const uint8_t*>(withTail.data());
    const uint8_t* cursor = begin;
    // A value that is in none of the cases, so that a parser which reports success without storing
    // a result is caught.
    uint64_t value = 12345;
    // Good cases may see the tail byte, to prove that the cursor stops before it. Cut ones must
    // not: 'Z' is 0x5A, with its top bit clear, so it would end the integer, and 0x81 followed by
    // it would read as 128 + 90 = 218 instead of failing.
    const bool ok = parseVarint(cursor, begin + (c.ok ? withTail.size() : c.bytes.size()), value);
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
      EXPECT_EQ(size_t(cursor - begin), c.bytes.size());
    }
    // From the patch file.
    const std::string path = dir.file("v");
    zant::test::writeFile(path, c.bytes);
    PatchReader reader;
    // Opening has to succeed even for the empty file of the "no byte" case; it is the read after
    // it that fails.
    ASSERT_TRUE(reader.open(path));
    value = 12345;
    EXPECT_EQ(reader.readVarint(value), c.ok);
    if (c.ok) {
      EXPECT_EQ(value, c.value);
    }
  }
}

TEST(VcdiffIntegers, WriterRoundTrip) {
  // The values sit where the number of digits changes: 127 is the last of one digit, 128 the first
  // of two, 2^35 the first of six, and the top two need ten. Each is written both in its shortest
  // form and with a width of 10, and has to read back the same.
  for (uint64_t v : {uint64_t(0), uint64_t(1), uint64_t(127), uint64_t(128), uint64_t(1) << 35, UINT64_MAX - 1,
                     UINT64_MAX}) {
    for (int width : {0, 10}) {
      const std::string bytes = vcd::varint(v, width);
      const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
      uint64_t out = 0;
      ASSERT_TRUE(parseVarint(p, p + bytes.size(), out)) << v;
      EXPECT_EQ(out, v);
    }
  }
}

// --- the file header ----------------------------------------------------------

TEST(VcdiffHeader, AcceptsAndRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;  // empty: accepted
    uint32_t secondary;
    size_t appHeader;
  };
  const std::string app65536(65536, 'a'), app65537(65537, 'a'), app10(10, 'a');
  // The letters V, C, D with their top bits set. The version byte and the indicator byte follow,
  // so five bytes is the shortest header, and anything shorter is refused as not being VCDIFF
  // before its version is looked at.
  const std::string magic = "\xD6\xC3\xC4";
  // The indicator bits seen here are 0x01 for a compressor id, 0x02 for a code table and 0x04 for
  // an application header, whose largest accepted length is 65536. The message depends on what is
  // missing: no compressor id or too few application bytes is a patch cut short, whereas an
  // unreadable or excessive application header length is a damaged header.
  const Case cases[] = {
      {"empty file", "", kNotVcdiff, 0, 0},
      {"four bytes", magic + std::string(1, '\0'), kNotVcdiff, 0, 0},
      {"wrong magic", "\xD6\xC3\xC5" + std::string(2, '\0'), kNotVcdiff, 0, 0},
      {"version 1", magic + "\x01" + std::string(1, '\0'), kLater, 0, 0},
      {"indicator bit 0x08", magic + std::string(1, '\0') + "\x08", kLater, 0, 0},
      {"plain", vcd::header(), "", 0, 0},
      {"LZMA", vcd::header(0x01, 2), "", 2, 0},
      {"DJW", vcd::header(0x01, 1), kOtherCompressor, 0, 0},
      {"FGK", vcd::header(0x01, 16), kOtherCompressor, 0, 0},
      {"compressor id missing", magic + std::string(1, '\0') + "\x01", kCutShort, 0, 0},
      {"own code table", vcd::header(0x02), kOwnTable, 0, 0},
      {"own code table after LZMA", vcd::header(0x03, 2), kOwnTable, 0, 0},
      {"largest application header", vcd::header(0x04, -1, &app65536), "", 0, 65536},
      {"LZMA and application header", vcd::header(0x05, 2, &app10), "", 2, 10},
      {"application header too long", vcd::header(0x04, -1, &app65537), kHeaderDamaged, 0, 0},
      {"application header length of 11 bytes", vcd::header(0x04) + std::string(10, '\x80') + "\x01", kHeaderDamaged,
       0, 0},
      {"application header length missing", vcd::header(0x04), kHeaderDamaged, 0, 0},
      {"application header cut", vcd::header(0x04) + vcd::varint(10) + "abcde", kCutShort, 0, 0},
  };
  zant::test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("h");
    zant::test::writeFile(path, c.bytes);
    // Made anew for each case, so that a compressor or an application header from the case before
    // can't pass for this one's.
    Header h;
    std::string error;
    const bool ok = readPatchHeader(path, h, error);
    EXPECT_EQ(ok, c.error.empty());
    // This also checks success: an accepted header has to leave the error text empty.
    EXPECT_EQ(error, c.error);
    if (ok) {
      EXPECT_EQ(h.secondary, c.secondary);
      EXPECT_EQ(h.appHeader.size(), c.appHeader);
    }
    // apply reports the same for the same header.
    MemorySource s;
    MemoryTarget t;
    std::string applyError;
    EXPECT_EQ(apply(path, s, t, [](uint64_t, uint64_t) { return true; }, applyError), c.error.empty());
    EXPECT_EQ(applyError, c.error);
  }
  Header h;
  std::string error;
  // A patch that can't be opened has a message of its own, different from that of an empty file,
  // which opens and is then refused as not being VCDIFF.
  EXPECT_FALSE(readPatchHeader(dir.file("missing"), h, error));
  EXPECT_EQ(error, "the patch could not be opened");
}

// --- the patch file ---------------------------------------------------------

// Reads of every kind through the patch file's buffer, around the points where
// it is used up and filled again, longer than it, and up to the file's end:
// each gives the file's bytes and moves the offset by exactly what it read.
TEST(VcdiffPatchReader, ReadsAcrossBufferFillsAndToTheEnd) {
  constexpr uint64_t B = PatchReader::kBufferSize;
  // Two full buffers and 1000 bytes more, so the third fill is a short one. The file's end
  // therefore does not fall together with a buffer's end.
  std::string bytes = pseudoRandom(size_t(2 * B + 1000), 91);
  // 2^48 needs 49 bits, exactly seven digits of 7 bits. Placed at B - 3, three digits lie before
  // the refill and four after it; placed at 2 * B - 7, the last digit is the last byte of the
  // second buffer.
  const uint64_t bigValue = (uint64_t(1) << 48) + 12345;  // 7 digits
  const std::string big = vcd::varint(bigValue);
  bytes.replace(size_t(B - 3), big.size(), big);      // across the first fill
  bytes.replace(size_t(2 * B - 7), big.size(), big);  // ends just before the second
  bytes.replace(size_t(2 * B), 1, std::string(1, '\x05'));
  const uint64_t n = bytes.size();
  zant::test::TempDir dir;
  const std::string path = dir.file("p");
  zant::test::writeFile(path, bytes);

  enum Kind { kByte, kVarint, kExact };
  struct Case {
    const char* name;
    uint64_t at;  // skipped to first with one read
    Kind kind;
    uint64_t length;  // kExact
    bool ok;
    uint64_t value;  // kVarint
  };
  const Case cases[] = {
      {"first byte", 0, kByte, 0, true, 0},
      {"last byte of the first fill", B - 1, kByte, 0, true, 0},
      {"first byte of the second fill", B, kByte, 0, true, 0},
      {"integer across the first fill's end", B - 3, kVarint, 0, true, bigValue},
      {"integer ending at the second fill's end", 2 * B - 7, kVarint, 0, true, bigValue},
      {"one-byte integer at the second fill's start", 2 * B, kVarint, 0, true, 5},
      {"read across the first fill's end", B - 10, kExact, 20, true, 0},
      {"read longer than the buffer", 5, kExact, B + 10, true, 0},
      {"read of two whole fills", 0, kExact, 2 * B, true, 0},
      {"read of the whole file", 0, kExact, n, true, 0},
      {"read to the end from the third fill", 2 * B + 1, kExact, 999, true, 0},
      {"read one past the end", B + 1, kExact, n - B, false, 0},
      {"last byte", n - 1, kByte, 0, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchReader r;
    ASSERT_TRUE(r.open(path));
    EXPECT_EQ(r.size(), n);
    // One buffer serves both the skip and the read under test, hence the larger of the two sizes.
    // In the "first byte" case both are 0, so the pointer may be null, and reading 0 bytes into it
    // has to succeed.
    std::vector<uint8_t> got(size_t(std::max(c.at, c.length)));
    ASSERT_TRUE(r.readExact(got.data(), c.at));
    EXPECT_EQ(r.offset(), c.at);
    uint64_t consumed = 0;
    bool ok = false;
    if (c.kind == kByte) {
      uint8_t b = 0;
      ok = r.readByte(b);
      consumed = 1;
      EXPECT_EQ(b, uint8_t(bytes[size_t(c.at)]));
    } else if (c.kind == kVarint) {
      uint64_t v = 0;
      ok = r.readVarint(v);
      // The expected value tells how long the integer was: seven bytes for the large one, one byte
      // for the 5.
      consumed = c.value == bigValue ? big.size() : 1;
      EXPECT_EQ(v, c.value);
    } else {
      ok = r.readExact(got.data(), c.length);
      consumed = c.length;
      if (ok) {
        EXPECT_TRUE(std::memcmp(got.data(), bytes.data() + c.at, size_t(c.length)) == 0);
      }
    }
    EXPECT_EQ(ok, c.ok);
    if (!ok) {
      // Everything there was got used up: the patch has ended.
      EXPECT_EQ(r.offset(), n);
      EXPECT_FALSE(r.more());
      continue;
    }
    EXPECT_EQ(r.offset(), c.at + consumed);
    EXPECT_EQ(r.left(), n - c.at - consumed);
    EXPECT_EQ(r.more(), c.at + consumed < n);
    if (c.at + consumed == n) {
      uint8_t b;
      // Reading at the end fails without moving the offset past it.
      EXPECT_FALSE(r.readByte(b));
      EXPECT_EQ(r.offset(), n);
    } else {
      uint8_t b = 0;
      EXPECT_TRUE(r.readByte(b));
      // The offset alone could be right while the position in the buffer is not, so the next byte
      // is compared with the file's too.
      EXPECT_EQ(b, uint8_t(bytes[size_t(c.at + consumed)]));
    }
  }
}

TEST(VcdiffApply, HeaderAloneIsAnEmptyPatch) {
  const Result r = applyBytes(vcd::header(0x01, 2));
  EXPECT_TRUE(r.ok) << r.error;
  // With no window there is nothing to write and nothing to report, yet the result is a success
  // with empty output.
  EXPECT_EQ(r.writes, 0);
  EXPECT_TRUE(r.progress.empty());
}

// --- instructions -------------------------------------------------------------

TEST(VcdiffApply, EveryAddressModeAndCombinedOpcode) {
  const std::string source = pseudoRandom(5000, 7);
  const uint64_t pos = 100, segSize = 3000;
  const std::string segment = source.substr(pos, segSize);

  vcd::WindowWriter w(segment);
  // The address each mode is tried with: in the segment for VCD_SELF, just
  // behind for VCD_HERE, a little past the entry for the near modes, and an
  // address put into the right same block first for the same modes.
  auto addressFor = [&w](int mode, uint64_t self) {
    if (mode == 0) return self;
    // The address is worked out before the instruction using it is written. An ADD put in front of
    // the copy moves `here` on, so the copy then lies farther behind than 2, and remains valid.
    if (mode == 1) return w.here() - 2;
    if (mode <= 5) return w.nearBase(mode) + 1;
    // The same cache has 768 slots, chosen by the address modulo 768, and each of modes 6 to 8
    // reaches 256 of them. An address below 768 is its own slot: mode 7 with self 1007 gives 256 +
    // 1007 % 200 = 263, in the block from 256 to 511. The copy below then puts it there.
    const uint64_t a = 256 * uint64_t(mode - 6) + self % 200;
    w.copy(4, a, 0);
    return a;
  };
  w.add("start:");
  w.addSized("seventeen bytes!!");
  w.run('r', 40);
  w.copy(300, 10, 0);         // VCD_SELF, size given
  w.copy(18, 2000, 0, true);  // VCD_SELF, size in the opcode
  // Addresses count through the segment and on into the window, so segSize + 3 is the window's
  // fourth byte. The nine bytes copied are "rt:sevent".
  w.copy(9, segSize + 3, 1);  // VCD_HERE back into this window
  for (int mode = 0; mode <= 8; ++mode) {
    w.copy(5 + uint64_t(mode), addressFor(mode, 1000 + uint64_t(mode)), mode);
    w.copy(4 + uint64_t(mode), addressFor(mode, 1100 + uint64_t(mode)), mode, true);
  }
  // Together with the two loops after it this covers the combined part of the default code table:
  // 6 modes * 4 add sizes * 3 copy sizes = 72 opcodes here, 3 * 4 = 12 for modes 6 to 8, which
  // have copy size 4 alone, and 9 of a copy followed by an add. That is the table's last 93
  // opcodes, 163 to 255.
  for (int mode = 0; mode <= 5; ++mode)
    for (int add = 1; add <= 4; ++add)
      for (uint64_t copySize = 4; copySize <= 6; ++copySize)
        w.addThenCopy(std::string(size_t(add), char('A' + mode)), copySize, addressFor(mode, 1200), mode);
  for (int mode = 6; mode <= 8; ++mode)
    for (int add = 1; add <= 4; ++add) {
      // For modes 6 to 8 addressFor writes an instruction of its own to fill the slot, so it has
      // to finish before the combined one is added.
      const uint64_t a = addressFor(mode, 1300 + uint64_t(add));
      w.addThenCopy(std::string(size_t(add), 'S'), 4, a, mode);
    }
  for (int mode = 0; mode <= 8; ++mode) w.copyThenAdd(addressFor(mode, 1400), mode, char('0' + mode));
  ASSERT_GT(w.target.size(), 800u);

  // A second window starts with an empty cache: same slot 0 and near 0 hold 0.
  vcd::WindowWriter w2(segment);
  w2.copy(10, 0, 6);
  w2.copy(10, 0, 2);

  const std::string patch = vcd::header() + vcd::encode(vcd::window(w, vcd::kSource, segSize, pos)) +
                            vcd::encode(vcd::window(w2, vcd::kSource, segSize, pos));
  const Result r = applyBytes(patch, source);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, w.target + w2.target);
  // A window reaches the target in a single write, so the count equals the number of windows.
  EXPECT_EQ(r.writes, 2);
}

TEST(VcdiffApply, OverlappingCopiesRepeatTheirSource) {
  vcd::WindowWriter w;
  w.add("x");
  w.copy(100, w.here() - 1, 1);  // one byte behind: 100 more x
  w.add("abc");
  w.copy(1000, w.here() - 3, 1);  // three behind: the pattern again and again
  w.add("0123456789");
  w.copy(7, w.here() - 10, 1);  // no overlap
  // Eight bytes behind with a length of 25: the last eight bytes three times and then the first of
  // them again. As with distances 1 and 3 above, most of what is read does not exist yet when the
  // copy starts, so the result has to be as if the bytes were copied one by one.
  w.copy(25, w.here() - 8, 0 + 1);
  const Result r = applyBytes(vcd::header() + vcd::encode(vcd::window(w)));
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, w.target);
  EXPECT_EQ(r.out.substr(0, 101), std::string(101, 'x'));
  std::string pattern;
  while (pattern.size() < 1003) pattern += "abc";
  EXPECT_EQ(r.out.substr(101, 1003), pattern.substr(0, 1003));
}

TEST(VcdiffApply, CopyRunsFromTheSegmentIntoTheWindow) {
  const std::string source = "0123456789ABCDEFGHIJ";
  const uint64_t pos = 4, segSize = 10;  // "456789ABCD"
  vcd::WindowWriter w(source.substr(pos, segSize));
  // Addresses 5 to 9 are the end of the segment and address 10 is the window's first byte, which
  // this same copy has just written. From there it reads five bytes behind itself, so 30 bytes are
  // "9ABCD" six times.
  w.copy(30, 5, 0);  // "9ABCD", then the window's own first bytes again
  const Result r = applyBytes(vcd::header() + vcd::encode(vcd::window(w, vcd::kSource, segSize, pos)), source);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, w.target);
  EXPECT_EQ(r.out, "9ABCD9ABCD9ABCD9ABCD9ABCD9ABCD");
}

TEST(VcdiffApply, TargetWindowsCopyEarlierOutput) {
  vcd::WindowWriter w1;
  w1.add(pseudoRandom(200, 3));
  const std::string first = w1.target;

  const uint64_t pos = 30, segSize = 120;
  vcd::WindowWriter w2(first.substr(pos, segSize));
  w2.add("new");
  w2.copy(50, 10, 0);
  // 140 bytes from address 100: 20 are left in the segment and the other 120 come from the
  // window's start. The window holds 3 + 50 = 53 bytes before this copy, so it also reads bytes it
  // produced itself.
  w2.copy(segSize + 20, 100, 0);  // out of the segment and on into this window
  const std::string second = w2.target;

  // This segment is output 0 to 249: all 200 bytes of the first window and 50 of the second.
  // Windows leave no seam in the output that a later segment would have to respect.
  vcd::WindowWriter w3(first.substr(0, 200) + second.substr(0, 50));
  w3.copy(250, 0, 0);

  const std::string patch = vcd::header() + vcd::encode(vcd::window(w1)) +
                            vcd::encode(vcd::window(w2, vcd::kTarget, segSize, pos)) +
                            vcd::encode(vcd::window(w3, vcd::kTarget, 250, 0));
  const Result r = applyBytes(patch);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, first + second + w3.target);
  // Three copies start in a segment of earlier output, two in the second window and one in the
  // third, and such bytes have to come from the target. The count is a lower bound, so reading in
  // smaller parts is allowed.
  EXPECT_GE(r.targetReads, 3);
}

TEST(VcdiffApply, WindowLengthLimit) {
  for (const uint64_t length : {kMaxWindow, kMaxWindow + 1}) {
    vcd::Window win;
    win.targetLength = length;
    win.data = "z";
    // Opcode 0 is a RUN with its size after it, so one data byte fills the whole window and a tiny
    // patch can test the limit. One byte above it has to be refused with nothing written, at byte
    // 5, right after the plain header.
    win.inst = std::string(1, '\0') + vcd::varint(length);
    const Result r = applyBytes(vcd::header() + vcd::encode(win));
    if (length == kMaxWindow) {
      ASSERT_TRUE(r.ok) << r.error;
      ASSERT_EQ(r.out.size(), length);
      EXPECT_EQ(r.out.find_first_not_of('z'), std::string::npos);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, damagedAt(5));
      EXPECT_EQ(r.writes, 0);
    }
  }
}

TEST(VcdiffApply, TenByteIntegersInTheWindowHeader) {
  const std::string source = pseudoRandom(64, 5);
  vcd::WindowWriter w(source.substr(8, 32));
  w.copy(32, 0, 0);
  vcd::Window win = vcd::window(w, vcd::kSource, 32, 8);
  // The header's integers are written with ten digits, the most a reader accepts. Leading zero
  // digits don't change a value, so the window has to decode as it would in the short form.
  win.integerWidth = 10;
  const Result r = applyBytes(vcd::header() + vcd::encode(win), source);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.out, source.substr(8, 32));
}

// --- refused patches ----------------------------------------------------------

TEST(VcdiffApply, HostilePatchesAreRefused) {
  const std::string source = pseudoRandom(1000, 11);
  const std::string head = vcd::header();
  // Where the first window starts, and so the offset in its error messages. w2 is the same for a
  // window placed after one good window, to show that the offset follows the window and is not
  // fixed.
  const uint64_t w1 = head.size();
  vcd::WindowWriter goodWriter;
  goodWriter.add("hello, world");
  const std::string good = vcd::encode(vcd::window(goodWriter));
  const uint64_t w2 = w1 + good.size();

  // Builds a window directly from section bytes, for instructions the writer would not produce. No
  // checksum is set, so the refusal has to come from the instructions or sections themselves.
  auto raw = [](std::string data, std::string inst, std::string addr, uint64_t length) {
    vcd::Window w;
    w.data = std::move(data);
    w.inst = std::move(inst);
    w.addr = std::move(addr);
    w.targetLength = length;
    return w;
  };
  // Takes the window by value, so a case changes its own copy and `base` stays good for the next
  // one.
  auto with = [](vcd::Window w, const std::function<void(vcd::Window&)>& change) {
    change(w);
    return vcd::encode(w);
  };
  const vcd::Window base = vcd::window(goodWriter);
  // In the default table opcode 1 is an ADD whose size follows and 2 to 18 are ADDs of 1 to 17
  // bytes, so 4 adds three and the "\x03" in the cases below adds two.
  const std::string add3 = "\x04";  // ADD of 3 bytes
  // Opcode 19 is a COPY in mode 0 whose size follows, and each further mode starts 16 opcodes
  // later: 35 is mode 1 (VCD_HERE), 51 is mode 2, the first near mode, and 19 + 16 * 6 = 115 is
  // mode 6, the first same mode, which takes a single address byte.
  const std::string copyMode0 = std::string(1, char(19));

  struct Case {
    const char* name;
    std::string patch;
    std::string error;
  };
  // Apart from the checksum cases, three messages are told apart. A segment outside the source
  // means the wrong file. A window whose declared encoding is longer than the rest of the patch
  // means a cut download. Everything else, including a patch that ends inside a window's header,
  // is damage at that window's start.
  const std::vector<Case> cases = {
      {"window indicator bit 0x08", head + with(base, [](vcd::Window& w) { w.indicator = 0x08; }), damagedAt(w1)},
      {"source and target bits together",
       head + with(base, [](vcd::Window& w) { w.indicator = vcd::kSource | vcd::kTarget; }), damagedAt(w1)},
      {"source segment past the source's end", head + with(base, [](vcd::Window& w) {
         w.indicator = vcd::kSource;
         w.segmentSize = 10;
         // 995 + 10 = 1005, five bytes beyond the 1000-byte source, although the position itself
         // is inside it.
         w.segmentPos = 995;
       }),
       kPastEnd},
      {"source position past the source's end", head + with(base, [](vcd::Window& w) {
         w.indicator = vcd::kSource;
         w.segmentPos = 1001;
       }),
       kPastEnd},
      {"huge source segment", head + with(base, [](vcd::Window& w) {
         w.indicator = vcd::kSource;
         w.segmentSize = UINT64_MAX;
         // Size and position add up to 2^64, which wraps to 0 in 64 bits. A bounds check that
         // simply added them would let this segment through.
         w.segmentPos = 1;
       }),
       kPastEnd},
      {"target segment past the output so far", head + good + with(base, [&](vcd::Window& w) {
         w.indicator = vcd::kTarget;
         // The good window before it has written 12 bytes ("hello, world"), so a segment of 13
         // asks for one byte that does not exist yet.
         w.segmentSize = goodWriter.target.size() + 1;
       }),
       damagedAt(w2)},
      {"target segment in the first window", head + with(base, [](vcd::Window& w) {
         w.indicator = vcd::kTarget;
         w.segmentSize = 1;
       }),
       damagedAt(w1)},
      {"window over 64 MiB", head + with(base, [](vcd::Window& w) { w.targetLength = kMaxWindow + 1; }),
       damagedAt(w1)},
      {"window length at 2^64 - 1", head + with(base, [](vcd::Window& w) { w.targetLength = UINT64_MAX; }),
       damagedAt(w1)},
      {"compressed section without a compressor", head + with(base, [](vcd::Window& w) { w.delta = vcd::kDataComp; }),
       damagedAt(w1)},
      {"delta indicator bit 0x08", vcd::header(0x01, 2) + with(base, [](vcd::Window& w) { w.delta = 0x08; }),
       damagedAt(vcd::header(0x01, 2).size())},
      {"section longer than the encoding",
       head + with(base, [&](vcd::Window& w) { w.lengths = std::array<uint64_t, 3>{1000, 1, 0}; }), damagedAt(w1)},
      {"sections that do not add up", head + with(base, [&](vcd::Window& w) {
         // The data section claims one byte more than the encoding has for it. The good window
         // appended after it makes sure that more bytes do follow in the patch, so the refusal
         // comes from the lengths disagreeing and not from the file ending.
         w.lengths = std::array<uint64_t, 3>{w.data.size() + 1, w.inst.size(), w.addr.size()};
       }) + good,
       damagedAt(w1)},
      {"encoding longer than the rest of the patch",
       head + with(base, [](vcd::Window& w) { w.encodingLength = uint64_t(1) << 40; }), kCutShort},
      {"sections far beyond the patch", head + with(base, [](vcd::Window& w) {
         // Both the encoding and its sections are declared far larger than the patch. The expected
         // message is that of a cut patch, as in the case before, and not of sections that
         // disagree.
         w.encodingLength = uint64_t(1) << 62;
         w.lengths = std::array<uint64_t, 3>{uint64_t(1) << 61, uint64_t(1) << 61, 0};
       }),
       kCutShort},
      {"cut in the window header", head + good.substr(0, 3), damagedAt(w1)},
      {"cut in the checksum", head + good.substr(0, good.size() - goodWriter.target.size() - 3), damagedAt(w1)},
      {"cut in the sections", head + good.substr(0, good.size() - 2), kCutShort},
      {"second window cut in its header", head + good + good.substr(0, 2), damagedAt(w2)},
      {"stray byte after the last window", head + good + std::string(1, '\0'), damagedAt(w2)},
      {"second window damaged", head + good + with(base, [](vcd::Window& w) { w.indicator = 0x10; }), damagedAt(w2)},
      {"ADD past the data", head + vcd::encode(raw("abc", "\x01" + vcd::varint(10), "", 10)), damagedAt(w1)},
      {"RUN without data", head + vcd::encode(raw("", std::string(1, '\0') + vcd::varint(5), "", 5)), damagedAt(w1)},
      {"instruction past the window's end", head + vcd::encode(raw("abcd", "\x05", "", 3)), damagedAt(w1)},
      {"instruction size cut", head + vcd::encode(raw("abc", "\x01\x81", "", 3)), damagedAt(w1)},
      {"COPY from here", head + vcd::encode(raw("", copyMode0 + vcd::varint(4), vcd::varint(0), 4)), damagedAt(w1)},
      {"COPY from beyond here", head + vcd::encode(raw("ab", "\x03" + copyMode0 + vcd::varint(4), vcd::varint(5), 6)),
       damagedAt(w1)},
      {"VCD_HERE before the start",
       head + vcd::encode(raw("ab", "\x03" + std::string(1, char(35)) + vcd::varint(4), vcd::varint(3), 6)),
       damagedAt(w1)},
      {"near address that wraps around",
       head + vcd::encode(raw("ab", "\x03" + std::string(1, char(51)) + vcd::varint(4), vcd::varint(UINT64_MAX), 6)),
       damagedAt(w1)},
      {"same mode without its byte",
       head + vcd::encode(raw("ab", "\x03" + std::string(1, char(19 + 16 * 6)) + vcd::varint(4), "", 6)),
       damagedAt(w1)},
      {"address integer cut", head + vcd::encode(raw("ab", "\x03" + copyMode0 + vcd::varint(2), "\x80", 4)),
       damagedAt(w1)},
      {"data left over", head + vcd::encode(raw("abcX", add3, "", 3)), damagedAt(w1)},
      {"addresses left over", head + vcd::encode(raw("abc", add3, std::string(1, '\0'), 3)), damagedAt(w1)},
      {"window shorter than declared", head + vcd::encode(raw("abc", add3, "", 5)), damagedAt(w1)},
      {"checksum mismatch", head + with(base, [](vcd::Window& w) { *w.adler ^= 1; }), wrongFrom(0)},
      {"checksum mismatch in the second window",
       head + good + with(base, [](vcd::Window& w) { *w.adler ^= 0x10000; }), wrongFrom(goodWriter.target.size())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = applyBytes(c.patch, source);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
  }
}

TEST(VcdiffApply, FailedSourceReadIsReported) {
  const std::string source = pseudoRandom(100, 2);
  vcd::WindowWriter w(source);
  w.copy(50, 10, 0);
  MemorySource s(source);
  // The segment itself is within the source, so the window header passes and the failure appears
  // when the copy is carried out. Nothing of that window may reach the target.
  s.failReads = true;
  MemoryTarget t;
  const Result r =
      applyBytes(vcd::header() + vcd::encode(vcd::window(w, vcd::kSource, source.size(), 0)), s, t);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, kReadFailed);
  EXPECT_EQ(r.writes, 0);
}

TEST(VcdiffApply, MismatchInTheThirdWindowKeepsTheFirstTwo) {
  std::string patch = vcd::header();
  std::string want;
  for (int i = 0; i < 3; ++i) {
    vcd::WindowWriter w;
    w.add(pseudoRandom(300 + i * 10, uint32_t(i)));
    vcd::Window win = vcd::window(w);
    // Just the checksum is changed; the window decodes without complaint and is found wrong at the
    // end. Its bytes are left out of `want`, since a window is checked before it is written and
    // the two good ones stay in the target.
    if (i == 2) *win.adler += 1;
    else want += w.target;
    patch += vcd::encode(win);
  }
  const Result r = applyBytes(patch);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, wrongFrom(300 + 310));
  EXPECT_EQ(r.out, want);
  EXPECT_EQ(r.writes, 2);
}

TEST(VcdiffApply, ProgressCancelAndTargetRefusal) {
  std::string patch = vcd::header();
  std::vector<std::string> windows;
  for (int i = 0; i < 3; ++i) {
    vcd::WindowWriter w;
    w.add(pseudoRandom(1000, uint32_t(40 + i)));
    windows.push_back(w.target);
    patch += vcd::encode(vcd::window(w));
  }
  {
    const Result r = applyBytes(patch);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.progress.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      // Progress is measured in bytes of the patch, not of the output. It is reported once per
      // window, grows with each, and ends at the total.
      EXPECT_EQ(r.progress[i].second, patch.size());
      if (i) {
        EXPECT_GT(r.progress[i].first, r.progress[i - 1].first);
      }
    }
    EXPECT_EQ(r.progress.back().first, patch.size());
  }
  {
    MemorySource s;
    MemoryTarget t;
    // Progress comes after its window has been written, so cancelling at the first call leaves
    // that window in the target and starts no other.
    const Result r = applyBytes(patch, s, t, [](uint64_t, uint64_t) { return true; });
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cancelled");
    EXPECT_EQ(r.out, windows[0]);
    EXPECT_EQ(r.progress.size(), 1u);
  }
  {
    MemorySource s;
    MemoryTarget t;
    // The first window is accepted and the second refused. The target's own message has to come
    // through unchanged.
    t.refuseWrite = 1;
    const Result r = applyBytes(patch, s, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "the disk says no");
    EXPECT_EQ(r.out, windows[0]);
  }
}

// --- decoding ahead -----------------------------------------------------------

namespace {

// A source that logs what it is asked: each prefetch and each read in order,
// and fails the read with a given number (counted from 0).
class LoggingSource : public MemorySource {
 public:
  using MemorySource::MemorySource;
  struct Event {
    // True for a read, false for a prefetch.
    bool read;
    uint64_t offset, length;
  };
  bool read(uint64_t offset, uint8_t* dest, uint64_t length) override {
    events.push_back({true, offset, length});
    // The event is logged and the read counted before it can fail, so after a failure at number n
    // readsSoFar is n + 1. With failRead at -1 no number matches.
    if (readsSoFar++ == failRead) return false;
    return MemorySource::read(offset, dest, length);
  }
  void prefetch(uint64_t offset, uint64_t length) override { events.push_back({false, offset, length}); }
  std::vector<Event> events;
  int failRead = -1;
  int readsSoFar = 0;
};

// Windows of `steps` random instructions each: adds, runs, copies from the
// segment by every address mode, copies overlapping their own output, and the
// combined opcodes.
std::vector<vcd::WindowWriter> randomWindows(const std::string& segment, const std::vector<int>& steps,
                                             uint32_t seed) {
  // One generator runs through all the windows, so they differ from each other while the seed
  // still decides the whole patch.
  std::mt19937 rng(seed);
  auto below = [&rng](uint64_t n) { return uint64_t(rng() % n); };
  std::vector<vcd::WindowWriter> out;
  for (const int count : steps) {
    vcd::WindowWriter w(segment);
    for (int k = 0; k < count; ++k) {
      const uint64_t here = w.here();
      // `here` counts from the segment's start, so it equals the segment's size until the window
      // has its first byte of output.
      const bool haveOutput = here > segment.size();
      switch (below(7)) {
        case 0:
          w.add(pseudoRandom(1 + size_t(below(40)), uint32_t(rng())));
          break;
        case 1:
          w.run(char(below(256)), 1 + below(50));
          break;
        case 2: {  // a near mode when its base allows, else VCD_SELF
          const int mode = 2 + int(below(4));
          const uint64_t base = w.nearBase(mode);
          // The added offset is at most 19, so this keeps the copy's start inside the segment. A
          // near entry can also be an address in the window's own output or close to the segment's
          // end; then mode 0 is used instead.
          if (base + 20 < segment.size()) {
            w.copy(1 + below(60), base + below(20), mode);
          } else {
            w.copy(1 + below(60), below(segment.size()), 0);
          }
          break;
        }
        case 3:  // close behind: overlapping its own bytes once there is output
          if (haveOutput) {
            // One to three bytes behind with up to 100 to copy, so most of these overlap
            // themselves and repeat a pattern of one to three bytes.
            w.copy(1 + below(100), here - 1 - below(3), 1);
          } else {
            w.copy(4 + below(15), below(segment.size()), 0, true);
          }
          break;
        case 4: {  // the same cache, filled just before
          const uint64_t a = below(segment.size());
          w.copy(4, a, 0);
          // The copy just before has put the address into its slot of the same cache, and sameSlot
          // tells which mode reaches that slot. Nothing may come between the two, as another
          // address with the same remainder would replace the entry.
          w.copy(1 + below(30), a, vcd::WindowWriter::sameSlot(a).first);
          break;
        }
        case 5:
          w.addThenCopy(pseudoRandom(1 + size_t(below(4)), uint32_t(rng())), 4 + below(3), below(segment.size()), 0);
          break;
        default:
          w.copyThenAdd(below(here), 1, char(below(256)));
          break;
      }
    }
    out.push_back(std::move(w));
  }
  return out;
}

}  // namespace

// Instructions are decoded some way ahead of the one running: windows of
// step counts around and far past that distance, plain and compressed, give
// what the byte-at-a-time model gives, and every source read was announced
// by a prefetch of the same range before it.
TEST(VcdiffAhead, RandomWindowsDecodeAsTheModelSays) {
  const std::string source = pseudoRandom(6000, 21);
  const uint64_t pos = 500, segSize = 4000;
  const std::string segment = source.substr(pos, segSize);
  // The counts lie around 16 and 32 and go well past them. The 0 makes a window without
  // instructions near the end, and the window of 5 after it shows that decoding goes on from
  // there.
  const std::vector<int> steps = {1, 15, 16, 17, 31, 32, 33, 64, 200, 1000, 0, 5};
  for (const bool compressed : {false, true}) {
    for (const uint32_t seed : {1u, 2u, 3u}) {
      SCOPED_TRACE(std::string(compressed ? "compressed" : "plain") + " seed " + std::to_string(seed));
      const std::vector<vcd::WindowWriter> windows = randomWindows(segment, steps, seed);
      // One writer per kind of section, kept for the whole patch: unless finished, a stream runs
      // on from one window into the next, so the decoder has to keep its state between windows.
      // Windows left plain are skipped by the streams.
      vcd::XzSections xz[3];
      std::string patch = compressed ? vcd::header(0x01, 2) : vcd::header();
      std::string want;
      for (const vcd::WindowWriter& w : windows) {
        vcd::Window win = vcd::window(w, vcd::kSource, segSize, pos);
        // (An empty section can't be compressed: such a window stays plain.)
        if (compressed && !win.data.empty() && !win.inst.empty() && !win.addr.empty()) {
          win.data = xz[0].section(win.data, false);
          win.inst = xz[1].section(win.inst, false);
          win.addr = xz[2].section(win.addr, false);
          win.delta = vcd::kDataComp | vcd::kInstComp | vcd::kAddrComp;
        }
        patch += vcd::encode(win);
        want += w.target;
      }
      LoggingSource s(source);
      MemoryTarget t;
      const Result r = applyBytes(patch, s, t);
      ASSERT_TRUE(r.ok) << r.error;
      EXPECT_TRUE(r.out == want);

      std::vector<LoggingSource::Event> prefetched;
      size_t reads = 0;
      for (const LoggingSource::Event& e : s.events) {
        if (!e.read) {
          // Offsets are positions in the source file. A copy that runs from the segment into the
          // window may announce just the part in the segment, hence the upper bound.
          EXPECT_TRUE(e.offset >= pos && e.offset + e.length <= pos + segSize);
          prefetched.push_back(e);
          continue;
        }
        // The n-th read is matched with the n-th prefetch, so this checks the order as well as the
        // ranges. The count compared after the loop rules out a prefetch with no read following
        // it.
        ASSERT_LT(reads, prefetched.size()) << "a read not announced first";
        EXPECT_EQ(e.offset, prefetched[reads].offset);
        EXPECT_EQ(e.length, prefetched[reads].length);
        ++reads;
      }
      EXPECT_EQ(reads, prefetched.size());
      // Keeps the checks above from passing on a patch that hardly reads the source.
      EXPECT_GT(reads, 500u);
    }
  }
}

namespace {

// One window of steps, each an ADD of a few bytes then a COPY of 10 source
// bytes (one source read per step); a step can instead be a broken
// instruction, or the data section can end at a step's ADD.
struct AheadWindow {
  std::string patch;
  uint64_t windowStart = 0;
  std::string firstWindow;  // the good window before it
};

// brokenAt and dataEndsAt are step numbers, with -1 for neither. The patch has a good window
// first, so the tests can see that its output survives a failure in the second.
AheadWindow aheadWindow(const std::string& source, int steps, int brokenAt, int dataEndsAt, bool compressed) {
  AheadWindow a;
  vcd::XzSections xz[3];
  a.patch = compressed ? vcd::header(0x01, 2) : vcd::header();
  auto finish = [&](const vcd::WindowWriter& w, uint64_t extraLength, size_t dataLength) {
    vcd::Window win = vcd::window(w, vcd::kSource, source.size(), 0);
    // The broken COPY is written raw and adds nothing to the writer's output, so its 10 bytes are
    // added to the declared length here. Otherwise the instructions would be too long for the
    // window, and it could be refused for that instead.
    win.targetLength += extraLength;
    // Cut before compression, so the compressed section is sound in itself and merely holds fewer
    // bytes than the ADDs ask for.
    win.data.resize(dataLength);
    if (compressed) {
      win.data = xz[0].section(win.data, false);
      win.inst = xz[1].section(win.inst, false);
      win.addr = xz[2].section(win.addr, false);
      win.delta = vcd::kDataComp | vcd::kInstComp | vcd::kAddrComp;
    }
    return vcd::encode(win);
  };
  vcd::WindowWriter first(source);
  // These 40 steps make 40 source reads, a number the test adds to reach the second window's
  // reads. Change one and the other has to follow.
  for (int k = 0; k < 40; ++k) {
    first.add("ab");
    first.copy(10, uint64_t(k) * 13, 0);
  }
  a.patch += finish(first, 0, first.data.size());
  a.firstWindow = first.target;
  a.windowStart = a.patch.size();

  vcd::WindowWriter w(source);
  size_t dataLength = std::string::npos;
  for (int k = 0; k < steps; ++k) {
    // Taken before this step's ADD, so all earlier steps have their bytes and this one is the
    // first to find none.
    if (k == dataEndsAt) dataLength = w.data.size();
    if (k == brokenAt) {
      // A COPY of 10 from an address at the copy's own position.
      w.rawInst(std::string(1, char(19)) + vcd::varint(10));
      // `here` is where the copy's output would begin, so its first byte does not exist yet and
      // the address is refused. The copies after it use mode 0, whose addresses don't depend on
      // `here`, so they stay good even though the writer knows nothing of these 10 bytes.
      w.addr += vcd::varint(w.here());
      continue;
    }
    w.add(std::string(size_t(1 + k % 3), char('a' + k % 26)));
    // The remainder keeps all 10 bytes inside the source, so a step makes exactly one source read
    // and read k belongs to step k.
    w.copy(10, uint64_t(k) * 7 % (source.size() - 10), 0);
  }
  a.patch += finish(w, brokenAt >= 0 ? 10 : 0, std::min(dataLength, w.data.size()));
  return a;
}

}  // namespace

// Whatever is found wrong while decoding ahead waits for the steps before
// it: a failed source read before a broken instruction (or before the data
// section's end) is what is reported, and after one it is not reached; the
// window in which either happens never reaches the target.
TEST(VcdiffAhead, FirstFailureInOrderIsReported) {
  const std::string source = pseudoRandom(3000, 17);
  struct Case {
    const char* name;
    int failRead, brokenAt, dataEndsAt;
    bool readFailed;
  };
  // Step and read numbers are the same, so the smaller one should win. With the data ending at
  // step 10 and read 12 failing, step 10's ADD comes first and the window is damaged; with read 10
  // and data ending at 12, the read failure is reported. Within a broken step no read happens.
  const Case cases[] = {
      {"read fails ten steps before a broken instruction", 20, 30, -1, true},
      {"read fails just before a broken instruction", 29, 30, -1, true},
      {"broken instruction before a failing read", -1, 20, -1, false},
      {"broken instruction at the first step", -1, 0, -1, false},
      {"broken instruction at the last step", -1, 59, -1, false},
      {"read fails at the first step, broken instruction next", 0, 1, -1, true},
      {"data section ends two steps before a failing read", 12, -1, 10, false},
      {"read fails two steps before the data section ends", 10, -1, 12, true},
      {"read fails at the last step", 59, -1, -1, true},
  };
  for (const bool compressed : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (compressed ? ", compressed" : ""));
      const AheadWindow a = aheadWindow(source, 60, c.brokenAt, c.dataEndsAt, compressed);
      LoggingSource s(source);
      s.failRead = c.failRead < 0 ? -1 : 40 + c.failRead;  // after the first window's reads
      MemoryTarget t;
      const Result r = applyBytes(a.patch, s, t);
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.error, c.readFailed ? kReadFailed : damagedAt(a.windowStart));
      EXPECT_EQ(r.writes, 1);
      EXPECT_TRUE(r.out == a.firstWindow);
      // Nothing after the failure was read.
      if (c.readFailed) {
        // 40 reads of the first window, those before the failing one, and the failing one itself.
        // For a failure at step 20 that is 61; prefetches made ahead are not reads and don't
        // count.
        EXPECT_EQ(s.readsSoFar, 40 + c.failRead + 1);
      }
    }
  }
  // The same windows unbroken decode whole.
  const AheadWindow good = aheadWindow(source, 60, -1, -1, true);
  const Result r = applyBytes(good.patch, source);
  EXPECT_TRUE(r.ok) << r.error;
}

// A window whose compressed sections span many pieces stops at its first
// failure, with pieces of its sections still to be decompressed: the decode
// ends at once with the same message, and the next window is never started.
TEST(VcdiffAhead, EarlyFailureInALargeCompressedWindow) {
  const std::string source = pseudoRandom(1u << 20, 41);
  vcd::WindowWriter w(source);
  // The ADDs average 5 bytes, about 1,000,000 in all, which is four pieces of data. The output is
  // around 25 million bytes, below the window limit, so the failed read is the only reason to
  // stop.
  for (uint32_t i = 0; i < 200000; ++i) {
    w.add(pseudoRandom(1 + i % 9, i));
    // Addresses end at least 400 bytes before the source's end and copies are at most 219 long, so
    // each lies in the source and read n belongs to step n.
    w.copy(20 + i % 200, (uint64_t(i) * 7919) % (source.size() - 400), 0);
  }
  vcd::Window win = vcd::window(w, vcd::kSource, source.size(), 0);
  ASSERT_GT(win.data.size(), 600000u);  // beyond two pieces of 256 KiB
  ASSERT_GT(win.addr.size(), 540000u);
  vcd::XzSections xz[3];
  win.data = xz[0].section(win.data, false);
  win.inst = xz[1].section(win.inst, false);
  win.addr = xz[2].section(win.addr, false);
  win.delta = vcd::kDataComp | vcd::kInstComp | vcd::kAddrComp;
  const std::string patch = vcd::header(0x01, 2) + vcd::encode(win) + vcd::encode(win);

  // The very first read, one while the first pieces are in use, and one at about 150000 * 5 =
  // 750,000 bytes of data, in the third piece with a fourth still to come.
  for (const int failRead : {0, 1000, 150000}) {
    SCOPED_TRACE(failRead);
    LoggingSource s(source);
    s.failRead = failRead;
    MemoryTarget t;
    const Result r = applyBytes(patch, s, t);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kReadFailed);
    EXPECT_EQ(r.writes, 0);
    EXPECT_EQ(s.readsSoFar, failRead + 1);
  }
}

// Data left over after the last instruction is damage even when it lies in a
// piece still waiting to be read (the instructions used exactly the pieces
// before it).
TEST(VcdiffAhead, DataLeftInAPieceNotYetReadIsDamaged) {
  constexpr size_t kPiece = 256u << 10;
  const std::string used = pseudoRandom(kPiece, 51);
  // 0 is the good case to compare with. 1 and 100 leave a short piece unread, and a piece plus 5
  // bytes leaves two.
  for (const size_t extra : {size_t(0), size_t(1), size_t(100), kPiece + 5}) {
    SCOPED_TRACE(extra);
    vcd::Window w;
    w.targetLength = used.size();
    vcd::XzSections xz;
    w.data = xz.section(used + pseudoRandom(extra, 52), true);
    w.inst = std::string("\x01") + vcd::varint(used.size());
    w.delta = vcd::kDataComp;
    // The checksum is that of the bytes the ADD produces, so the output itself is right and the
    // refusal can come from nothing but the data left over.
    w.adler = vcd::referenceAdler32(used);
    const std::string head = vcd::header(0x01, 2);
    const Result r = applyBytes(head + vcd::encode(w));
    EXPECT_EQ(r.ok, extra == 0) << r.error;
    if (extra == 0) {
      EXPECT_TRUE(r.out == used);
    } else {
      EXPECT_EQ(r.error, damagedAt(head.size()));
      EXPECT_EQ(r.writes, 0);
    }
  }
}

// --- secondary compression ----------------------------------------------------

namespace {

// A patch of several windows whose sections are compressed by `xz` writers:
// the sections of every window, or only the data sections.
struct CompressedPatch {
  std::string patch;
  std::string want;
};

CompressedPatch compressedPatch(const std::string& source, int windows, bool finishEach, bool onlyData) {
  // Declared outside the loop so that, without finishEach, the sections of later windows continue
  // the streams of earlier ones. With it a stream ends at each window and the next one begins
  // anew.
  vcd::XzSections xz[3];
  CompressedPatch p;
  p.patch = vcd::header(0x01, 2);
  for (int i = 0; i < windows; ++i) {
    vcd::WindowWriter w(source);
    // 400 equal bytes that compress well, then 64 random ones that don't. The instructions after
    // it give every section some content, since an empty one can't be compressed.
    w.add(std::string(400, char('a' + i)) + pseudoRandom(64, uint32_t(i)));
    w.copy(200, uint64_t(i) * 37, 0);
    w.copy(64, w.here() - 100, 1);
    w.run('-', 33);
    w.addThenCopy("x", 5, w.here() - 50, 1);
    vcd::Window win = vcd::window(w, vcd::kSource, source.size(), 0);
    win.data = xz[0].section(win.data, finishEach);
    win.delta = vcd::kDataComp;
    if (!onlyData) {
      win.inst = xz[1].section(win.inst, finishEach);
      win.addr = xz[2].section(win.addr, finishEach);
      win.delta = vcd::kDataComp | vcd::kInstComp | vcd::kAddrComp;
    }
    p.patch += vcd::encode(win);
    p.want += w.target;
  }
  return p;
}

// The stream with its block header's LZMA2 dictionary size byte replaced
// (and the header's CRC made right again).
std::string withDictionary(std::string stream, uint8_t sizeByte) {
  const size_t at = 12;  // after the stream header
  // In the .xz format the first byte of a block header is its size in units of 4 bytes, less one.
  // The four-byte checksum is included in that size and comes last.
  const size_t size = (uint8_t(stream.at(at)) + 1) * 4;
  // The dictionary byte is found at a fixed place, which holds just when the header has no size
  // fields and LZMA2 is its first filter with one byte of properties. These checks fail if the
  // encoder starts to write it differently.
  EXPECT_EQ(uint8_t(stream[at + 1]) & 0xC0, 0);  // no size fields
  EXPECT_EQ(stream[at + 2], 0x21);               // LZMA2
  EXPECT_EQ(stream[at + 3], 0x01);
  stream[at + 4] = char(sizeByte);
  const uint32_t crc = lzma_crc32(reinterpret_cast<const uint8_t*>(stream.data() + at), size - 4, 0);
  // Stored lowest byte first, over all of the header but these four bytes. With the old value the
  // stream would be refused for its checksum and the dictionary limit would not be tested.
  for (size_t i = 0; i < 4; ++i) stream[at + size - 4 + i] = char(crc >> (8 * i));
  return stream;
}

std::string finishedStream(const std::string& plain) {
  vcd::XzSections xz;
  // section() puts the uncompressed size in front of the stream, and the number of its digits
  // depends on that size: two bytes for 3000. Cutting it off lets the tests put a size of their
  // own there.
  return xz.section(plain, true).substr(vcd::varint(plain.size()).size());
}

}  // namespace

TEST(VcdiffLzma, DictionaryOf64MiBIsTheLimit) {
  const std::string plain = pseudoRandom(3000, 8);
  // The byte stands for (2 + its lowest bit) << (byte / 2 + 11): 28 gives 2 << 25, 64 MiB, and 29
  // gives 3 << 25, 96 MiB. The content is 3000 bytes in both, so it is the declared dictionary
  // that decides and not what the data needs.
  for (const auto& [byte, ok] : {std::pair<uint8_t, bool>{28, true}, std::pair<uint8_t, bool>{29, false}}) {
    SCOPED_TRACE(int(byte));
    vcd::Window w;
    w.targetLength = plain.size();
    w.data = vcd::varint(plain.size()) + withDictionary(finishedStream(plain), byte);
    w.inst = std::string("\x01") + vcd::varint(plain.size());
    w.delta = vcd::kDataComp;
    w.adler = vcd::referenceAdler32(plain);
    const Result r = applyBytes(vcd::header(0x01, 2) + vcd::encode(w));
    EXPECT_EQ(r.ok, ok) << r.error;
    if (ok) {
      EXPECT_EQ(r.out, plain);
    }
  }
}

TEST(VcdiffLzma, StreamsRunOnAcrossWindowsOrEndAndRestart) {
  const std::string source = pseudoRandom(2000, 9);
  struct Case {
    const char* name;
    bool finishEach;
    bool onlyData;
  };
  for (const Case& c : {Case{"one stream per kind across windows", false, false},
                        Case{"a finished stream per window", true, false},
                        Case{"only the data sections compressed", false, true}}) {
    SCOPED_TRACE(c.name);
    const CompressedPatch p = compressedPatch(source, 4, c.finishEach, c.onlyData);
    const Result r = applyBytes(p.patch, source);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.out, p.want);
  }
}

// Compressed sections are read a piece at a time: sections far larger than a
// piece, with sizes, addresses and added bytes cut across pieces, give the
// same window as they would whole.
TEST(VcdiffLzma, SectionsLargerThanAPieceDecodeWhole) {
  const std::string source = pseudoRandom(1u << 20, 31);
  vcd::WindowWriter w(source);
  for (uint32_t i = 0; i < 100000; ++i) {
    w.add(pseudoRandom(1 + i % 9, i));
    // Copy sizes from 128 up take two digits and most addresses three, so many integers can fall
    // across a piece's end. The longest copy, 319 bytes, stays inside the source.
    w.copy(20 + i % 300, (uint64_t(i) * 7919) % (source.size() - 400), 0);
    if (i % 5 == 0) w.run(char('a' + i % 26), 3 + i % 40);
  }
  vcd::Window win = vcd::window(w, vcd::kSource, source.size(), 0);
  // These guard the test itself: if the writer came to encode more tightly, a section could fit in
  // one piece and nothing would be cut.
  ASSERT_GT(win.data.size(), 280000u);  // beyond a piece of 256 KiB
  ASSERT_GT(win.inst.size(), 280000u);  // beyond a piece of 256 KiB
  ASSERT_GT(win.addr.size(), 280000u);  // beyond a piece of 256 KiB
  vcd::XzSections xz[3];
  win.data = xz[0].section(win.data, false);
  win.inst = xz[1].section(win.inst, false);
  win.addr = xz[2].section(win.addr, false);
  win.delta = vcd::kDataComp | vcd::kInstComp | vcd::kAddrComp;
  const Result r = applyBytes(vcd::header(0x01, 2) + vcd::encode(win), source);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_TRUE(r.out == w.target);
}

// Pieces of any size give the bytes one whole decompression gives, and the
// section's end is checked once the last piece is out.
TEST(VcdiffLzma, SectionDecoderGivesItsBytesInPieces) {
  const std::string plain = pseudoRandom(50000, 8);
  struct Case {
    size_t piece;
    std::string extra;  // after the .xz data
    bool ok;
  };
  const Case cases[] = {{1, "", true}, {7, "", true}, {4096, "", true}, {plain.size(), "", true},
                        {4096, "junk", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.piece) + (c.extra.empty() ? "" : " with bytes after the data"));
    vcd::XzSections xz;
    const std::string bytes = xz.section(plain, true) + c.extra;
    SectionDecoder decoder;
    ASSERT_TRUE(decoder.begin(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    std::string got;
    // Piece sizes need not divide the 50000 bytes: with 7 the last call gives 6, with 4096 it
    // gives 848. Just the number of bytes returned is appended, as the rest of the buffer is left
    // from the call before.
    std::vector<uint8_t> piece(c.piece);
    while (size_t n = decoder.next(piece.data(), piece.size())) got.append(piece.begin(), piece.begin() + n);
    EXPECT_TRUE(got == plain);
    EXPECT_EQ(decoder.left(), 0u);
    // Bytes after the stream don't disturb the output, which is complete and correct in the "junk"
    // case too. It takes the call to finish to find them, so a caller that skips it would accept
    // the section.
    EXPECT_EQ(decoder.finish(), c.ok);
  }
}

TEST(VcdiffLzma, SectionDecoderKeepsItsStream) {
  vcd::XzSections xz;
  SectionDecoder decoder;
  std::vector<uint8_t> scratch;
  std::string plain[4] = {pseudoRandom(1000, 1), std::string(5000, 'q'), "tiny", pseudoRandom(70000, 2)};
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Section 1 runs on from section 0 in one stream and then ends it, so section 2 starts a new
    // one and section 3 continues that. The same decoder has to follow both changes without being
    // told.
    const std::string bytes = xz.section(plain[i], i == 1);  // the second section ends its stream
    std::vector<uint8_t> section(bytes.begin(), bytes.end());
    ASSERT_TRUE(decoder.decompress(section, scratch));
    EXPECT_EQ(std::string(section.begin(), section.end()), plain[i]);
  }
}

TEST(VcdiffLzma, BrokenSectionsAreDamaged) {
  const std::string plain = pseudoRandom(3000, 4);
  const std::string stream = finishedStream(plain);
  const std::string hugeDictionary = withDictionary(stream, 40);  // 4 GiB
  const std::string dictionary96MiB = withDictionary(stream, 29);
  std::string badHeaderCrc = stream;
  // Byte 7 is in the stream header's flags, after the six magic bytes and before the checksum over
  // the flags, so the two no longer agree.
  badHeaderCrc[7] ^= 0x01;

  struct Case {
    const char* name;
    std::string section;
  };
  // The first cases keep a good stream and change just the declared size, which must be neither 0
  // nor above the limit and must match what the stream holds exactly, in both directions. The
  // others keep the size right and break the stream or what surrounds it.
  const Case cases[] = {
      {"declared size 0", vcd::varint(0) + stream},
      {"declared size over 128 MiB", vcd::varint(kMaxSection + 1) + stream},
      {"declared one byte more than the stream holds", vcd::varint(plain.size() + 1) + stream},
      {"declared one byte fewer", vcd::varint(plain.size() - 1) + stream},
      {"bytes after the stream's end", vcd::varint(plain.size()) + stream + "junk"},
      {"stream cut short", vcd::varint(plain.size()) + stream.substr(0, stream.size() / 2)},
      {"not .xz data", vcd::varint(plain.size()) + pseudoRandom(200, 5)},
      {"stream header damaged", vcd::varint(plain.size()) + badHeaderCrc},
      {"dictionary of 4 GiB", vcd::varint(plain.size()) + hugeDictionary},
      {"dictionary of 96 MiB", vcd::varint(plain.size()) + dictionary96MiB},
      {"no size at all", ""},
  };
  const std::string head = vcd::header(0x01, 2);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vcd::Window w;
    // The window and its one ADD ask for the full plain text in every case, and no checksum is
    // set, so the refusal has to come from the section.
    w.targetLength = plain.size();
    w.data = c.section;
    w.inst = std::string("\x01") + vcd::varint(plain.size());
    w.delta = vcd::kDataComp;
    const Result r = applyBytes(head + vcd::encode(w));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, damagedAt(head.size()));
    EXPECT_EQ(r.writes, 0);
  }
}

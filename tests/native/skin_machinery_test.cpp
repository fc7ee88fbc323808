// The skinning routines' shared machinery: the state checks in their order
// with a fixture that breaks each, the overflow bound, the DMA effects with
// D_STAT's pending bit, the batch unpack against the real VIF0, and the flag
// and float-mode rules of the programs' host forms.

#include <xmmintrin.h>

#include <bit>
#include <cstring>
#include <vector>

#include "native/body_memory.h"
#include "native/skin_machinery.h"
#include "tests/native/body_test_rig.h"
#include "vu/vif_services.h"

namespace zant::test {
namespace {

using namespace native;
namespace reasons = native::skin_reasons;

// Tests the pieces that the skinning bodies share against values worked out by hand. The fixture
// writes a state that passes every check, and the check tests then alter single parts of it and
// compare the reason that checkSkinState reports, or the lack of one. The DMA test follows one
// transfer chain through the stored registers, from VU0 memory to the scratchpad and on to main
// memory. The remaining tests need no guest state: they feed bit patterns to the flag, rounding
// and float-mode helpers.
constexpr uint32_t kPacket = 0x419b00, kPacketLength = 816, kChain = 0x615580;
constexpr uint32_t kPart = 0x100400, kRecord = 0x100500, kStream = 0x200000, kMatrices = 0x300000;
constexpr uint32_t kResults = 0x400000, kSp = 0x180000;

uint32_t bitsOf(float f) { return std::bit_cast<uint32_t>(f); }

class SkinMachineryTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    packet.resize(kPacketLength);
    // Any bytes will do for the packet, since the digest it is compared with is taken from these
    // same bytes on the next line.
    for (uint32_t i = 0; i < kPacketLength; ++i) packet[i] = static_cast<uint8_t>(i * 7 + 3);
    known.setDigestOf(packet.data(), kPacketLength);
    descriptor = SkinProgramDescriptor{0x1aea74, kChain, kPacket, kPacketLength, &known, -26148};
  }

  // A part of two groups (3 and 5 vertices) that passes every check.
  void validState() {
    // Built again for each case, because some rows change the descriptor itself, its packet
    // address or its expected digest.
    descriptor = SkinProgramDescriptor{0x1aea74, kChain, kPacket, kPacketLength, &known, -26148};
    std::memcpy(rdram + kPacket, packet.data(), kPacketLength);
    // Bits 6 and 7 are the sticky zero and sign flags. Both must be set: 0x80 and 0x340, which
    // each lack one of them, are declined.
    ctx->vu0_status = 0xC0;
    ctx->vu0_vpu_stat = 0;
    VifRegisters& vif = *call.vif0State;
    vif.cycle = 0x0101;
    vif.mode = 0;
    // In the VIF's mask this is the code 01 for the fourth lane, which takes that lane from the
    // row register; hence row[3] holds the w of what is unpacked.
    vif.mask = 0x40;
    vif.row[3] = bitsOf(1.0f);
    setGpr(29, kSp);
    setGpr(4, kPart);
    setGpr(5, kResults + 4);  // its low bits are cleared for the results
    setGpr(6, kMatrices);
    poke32(kPart + 4, kRecord);
    poke32(kPart + 36, kStream);
    poke32(kRecord + 8, 0x40);
    writeStream(kStream, {3, 5});
    for (uint32_t m = 0; m < 4; ++m)
      for (uint32_t j = 0; j < 16; ++j) poke32(kMatrices + 64 * m + 4 * j, bitsOf(j % 5 == 0 ? 1.0f : 0.25f));
    for (uint32_t q = 0; q < 14; ++q)
      for (uint32_t l = 0; l < 4; ++l) writeAt<uint32_t>(call.vu0Data, 16 * q + 4 * l, bitsOf(q == 12 ? 512.0f : 0.5f));
  }

  // Groups of the given counts from `at`, bones 0 to 3, small values; the
  // offset just past the last group's weights.
  uint32_t writeStream(uint32_t at, const std::vector<uint32_t>& counts) {
    // Each part of a group starts on a 16-byte boundary. For 3 vertices from 0x200000 the header
    // is at 0x200010, positions at 0x200020, normals at 0x200040 and weights at 0x200060; these
    // end at 0x20006c, so the next header is at 0x200070.
    poke32(at, static_cast<uint32_t>(counts.size()));
    uint32_t h = (at + 4 + 15) & ~15u;
    uint32_t end = h;
    for (uint32_t count : counts) {
      poke32(h, count);
      poke32(h + 4, 0x03020100);
      const uint32_t g = h + 16, n = (g + 6 * count + 15) & ~15u, w = (n + 6 * count + 15) & ~15u;
      for (uint32_t i = 0; i < 3 * count; ++i) {
        const int16_t v = static_cast<int16_t>(i * 37 % 200 - 100);
        std::memcpy(rdram + g + 2 * i, &v, 2);
        std::memcpy(rdram + n + 2 * i, &v, 2);
      }
      for (uint32_t i = 0; i < 4 * count; ++i) rdram[w + i] = static_cast<uint8_t>(i * 11);
      end = w + 4 * count;
      h = (end + 15) & ~15u;
    }
    return end;
  }

  // checkSkinState for the map routine's sizes: "" when it passed, else
  // the decline text.
  std::string check(SkinCheckResult* out = nullptr) {
    // An empty slot makes sure that the first reason found below belongs to this call and not to
    // an earlier one.
    slot = NativeSlot{};
    SkinCheckResult result{};
    // 96 is the size of the frame below sp and 48 the bytes of result per vertex, so the 8
    // vertices of the valid state need 384 bytes.
    if (checkSkinState(descriptor, ctx, &call, result, 96, 48)) {
      if (out != nullptr) *out = result;
      return "";
    }
    return slot.declineReasons[0].text != nullptr ? slot.declineReasons[0].text : "(no reason)";
  }

  uint32_t io(uint32_t address) {
    // Starts at 0, so a register for which nothing is stored does not give a stray value.
    uint32_t v = 0;
    runtime->memory.storedIORegister(address, v);
    return v;
  }

  std::vector<uint8_t> packet;
  KnownSkinPacket known{};
  SkinProgramDescriptor descriptor{};
};

TEST_F(SkinMachineryTest, PassesAndReportsWhatItFound) {
  validState();
  SkinCheckResult r{};
  ASSERT_EQ(check(&r), "");
  EXPECT_EQ(r.total, 8u);
  EXPECT_EQ(r.groupCount, 2u);
  EXPECT_EQ(r.stream, kStream);
  EXPECT_EQ(r.results, kResults + 4);
  EXPECT_EQ(r.frame, kSp - 96);
  EXPECT_TRUE(r.squaredLight);
  EXPECT_TRUE(r.trackUnderflow);
  EXPECT_EQ(r.r3, bitsOf(1.0f));

  // US already set; the light flag clear; CYCLE read as 16 bits.
  ctx->vu0_status = 0x1C0;
  // 0xBF has every bit of the low byte but 0x40, so it shows that the light depends on that one
  // bit.
  poke32(kRecord + 8, 0xBF);
  call.vif0State->cycle = 0x55AA0101;
  ASSERT_EQ(check(&r), "");
  EXPECT_FALSE(r.trackUnderflow);
  EXPECT_FALSE(r.squaredLight);
}

TEST_F(SkinMachineryTest, DeclinesEachCheckInOrderAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(SkinMachineryTest&);
  };
  const Case cases[] = {
      // Each row also breaks every later check it can, so the order shows.
      {reasons::kDmaOff,
       [](SkinMachineryTest& t) {
         *t.call.ioRegister(&t.call, skin_io::kDCtrl) = 0x2;
         t.ctx->vu0_status = 0;
       }},
      {reasons::kDmaOff, [](SkinMachineryTest& t) { t.ctx->vu0_vpu_stat = 0x101; }},
      {reasons::kNoStickyFlags,
       [](SkinMachineryTest& t) {
         t.ctx->vu0_status = 0x80;
         t.call.vif0State->mode = 1;
       }},
      {reasons::kNoStickyFlags, [](SkinMachineryTest& t) { t.ctx->vu0_status = 0x340; }},
      {reasons::kVif0Setting,
       [](SkinMachineryTest& t) {
         t.call.vif0State->cycle = 0x0102;
         t.call.vif0State->row[3] = 0x7fc00000;
       }},
      {reasons::kVif0Setting, [](SkinMachineryTest& t) { t.call.vif0State->mode = 2; }},
      {reasons::kVif0Setting, [](SkinMachineryTest& t) { t.call.vif0State->mask = 0x41; }},
      {reasons::kRowNaN,
       [](SkinMachineryTest& t) {
         // Minus infinity, not a NaN: the check turns down either, as both have an exponent of all
         // ones. The packet is spoilt too, to show that the row is looked at first.
         t.call.vif0State->row[3] = 0xff800000;
         t.rdram[kPacket + 5] ^= 1;
       }},
      {reasons::kPacket,
       [](SkinMachineryTest& t) {
         // A change in the very last byte counts, so the digest covers the whole length of the
         // packet.
         t.rdram[kPacket + kPacketLength - 1] ^= 0x80;
         t.setGpr(29, 0x10);
       }},
      {reasons::kPacket, [](SkinMachineryTest& t) { t.descriptor.expected = nullptr; }},
      {reasons::kPacket, [](SkinMachineryTest& t) { t.descriptor.packet = 0x1ffff00; }},
      {reasons::kStack,
       [](SkinMachineryTest& t) {
         // With sp at 0x10 there is no room for 96 bytes of frame below it.
         t.setGpr(29, 0x10);
         t.setGpr(4, 0x12000000);
       }},
      {reasons::kStack, [](SkinMachineryTest& t) { t.setGpr(29, 0x2000010); }},
      {reasons::kPart, [](SkinMachineryTest& t) { t.setGpr(4, 0x12000000); }},
      {reasons::kPart, [](SkinMachineryTest& t) { t.setGpr(4, 0x1ffffe0); }},
      {reasons::kStream, [](SkinMachineryTest& t) { t.poke32(kPart + 4, 0x10000000); }},
      {reasons::kStream, [](SkinMachineryTest& t) { t.poke32(kPart + 36, 0x8000); }},
      {reasons::kStream, [](SkinMachineryTest& t) { t.poke32(kPart + 36, 0x2000000 - 16); }},
      {reasons::kGroupCount, [](SkinMachineryTest& t) { t.poke32(kStream, 0); }},
      {reasons::kGroupCount, [](SkinMachineryTest& t) { t.poke32(kStream, 4097); }},
      {reasons::kStreamRunsOut,
       [](SkinMachineryTest& t) {
         // The count word fits, but the one group's header takes the last 16 bytes of the 32 MB,
         // and nothing is left for its vertices.
         t.poke32(kPart + 36, 0x2000000 - 32);
         t.poke32(0x2000000 - 32, 1);
       }},
      {reasons::kVertexCount, [](SkinMachineryTest& t) { t.poke32(kStream + 16, 0); }},
      {reasons::kVertexCount, [](SkinMachineryTest& t) { t.poke32(kStream + 16, 16385); }},
      {reasons::kStreamRunsOut,
       [](SkinMachineryTest& t) {
         t.poke32(kPart + 36, 0x1ff0000);
         t.poke32(0x1ff0000, 1);
         // 16384 is itself an allowed count, but its positions alone take 98304 bytes, and fewer
         // than 65536 are left up to the end of memory.
         t.poke32(0x1ff0010, 16384);
       }},
      {reasons::kMatrix,
       [](SkinMachineryTest& t) {
         // The last four matrices below the I/O area serve the first
         // group; the second group's bone 3 reads the first I/O bytes.
         t.setGpr(6, 0x0fffff00);
         // The fourth bone index of the second group, whose header is at 0x200070. Index 4 reads
         // at 0x0fffff00 + 4 * 64 = 0x10000000.
         t.rdram[0x200070 + 7] = 4;
       }},
      {reasons::kTooManyVertices,
       [](SkinMachineryTest& t) {
         t.poke32(kPart + 36, 0x800000);
         // Each group is within the limit for one group and the stream ends inside memory, so it
         // is the sum, 65 * 16384 = 1064960 vertices, that is refused.
         t.writeStream(0x800000, std::vector<uint32_t>(65, 16384));
       }},
      {reasons::kResults, [](SkinMachineryTest& t) { t.setGpr(5, 0x8000); }},
      {reasons::kResults, [](SkinMachineryTest& t) { t.setGpr(5, 0x2000000 - 8 * 48 + 16); }},
      {reasons::kResults, [](SkinMachineryTest& t) { t.setGpr(5, 0x12000000); }},
      {reasons::kOverlap, [](SkinMachineryTest& t) { t.setGpr(5, kStream + 0x80); }},
      {reasons::kOverlap, [](SkinMachineryTest& t) { t.setGpr(5, kSp - 8 * 48); }},
      {reasons::kOverlap, [](SkinMachineryTest& t) { t.setGpr(5, kChain + 32); }},
      {reasons::kOverlap, [](SkinMachineryTest& t) { t.setGpr(5, kPacket + kPacketLength - 16); }},
      {reasons::kOverlap, [](SkinMachineryTest& t) { t.setGpr(5, kPart - 8 * 48 + 16); }},
      // No index reaches below a2, yet the whole reach of an index counts.
      {reasons::kOverlap, [](SkinMachineryTest& t) { t.setGpr(5, kMatrices - 0x2000 - 8 * 48 + 16); }},
      {reasons::kWindow,
       [](SkinMachineryTest& t) {
         writeAt<uint32_t>(t.call.vu0Data, 16 * 12 + 4, 0x7fc00000);
         t.poke32(kMatrices, bitsOf(1e36f));
       }},
      {reasons::kOverflow, [](SkinMachineryTest& t) { t.poke32(kMatrices + 64 * 2 + 8, bitsOf(1e36f)); }},
      {reasons::kOverflow, [](SkinMachineryTest& t) { t.poke32(kMatrices + 48, 0x7f800000); }},
      {reasons::kOverflow, [](SkinMachineryTest& t) { writeAt<uint32_t>(t.call.vu0Data, 16 * 13 + 4, bitsOf(2e37f)); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // validState does not write the I/O registers, so without this the D_CTRL value of the first
    // row would remain and make the later rows decline for the DMA.
    runtime->memory.clearIORegisters();
    clearIoRegisterCache();
    validState();
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    // VU0's data memory is copied apart and compared byte for byte, so a check that writes there
    // is caught as well.
    std::vector<uint8_t> vu0(call.vu0Data, call.vu0Data + 4096);
    EXPECT_EQ(check(), c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
    EXPECT_EQ(std::memcmp(vu0.data(), call.vu0Data, 4096), 0);
  }
}

TEST_F(SkinMachineryTest, EdgesThatPass) {
  struct Case {
    const char* what;
    void (*setIt)(SkinMachineryTest&);
  };
  // These rows sit right on the limits. A matrix index is a signed byte, so 0x80 is -128 and reads
  // 128 * 64 = 8192 bytes below a2. Results that end exactly where that reach begins pass, while
  // the same address plus 16 is declined as an overlap in the test above.
  const Case cases[] = {
      {"D_CTRL written with bit 0 set", [](SkinMachineryTest& t) { *t.call.ioRegister(&t.call, skin_io::kDCtrl) = 1; }},
      {"a matrix index of -128 reads a2 - 8192", [](SkinMachineryTest& t) { t.rdram[kStream + 16 + 5] = 0x80; }},
      {"a part word in the scratchpad", [](SkinMachineryTest& t) {
         t.setGpr(4, 0x70000100);
         // 40 bytes take in the last word that is read from the part, the stream address at offset
         // 36.
         std::memcpy(t.scratchpad + 0x100, t.rdram + kPart, 40);
       }},
      {"results just below the matrices' reach",
       [](SkinMachineryTest& t) { t.setGpr(5, kMatrices - 0x2000 - 8 * 48); }},
      // With the sticky overflow bit set nothing is bounded.
      {"OS set skips the bound", [](SkinMachineryTest& t) {
         // 0x200 is the sticky overflow bit. Once it is set a further overflow cannot change it,
         // so the infinity and the 3e38 below are let through.
         t.ctx->vu0_status = 0x2C0;
         t.poke32(kMatrices + 48, 0x7f800000);
         writeAt<uint32_t>(t.call.vu0Data, 16 * 13 + 4, bitsOf(3e38f));
       }},
      {"a window limit of zero", [](SkinMachineryTest& t) { writeAt<uint32_t>(t.call.vu0Data, 16 * 12, 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    runtime->memory.clearIORegisters();
    clearIoRegisterCache();
    validState();
    c.setIt(*this);
    EXPECT_EQ(check(), "");
  }
}

TEST_F(SkinMachineryTest, DmaEffectsLeaveTheRegistersAndThePendingBit) {
  // Channel 8's mask bit on: its status makes D_STAT pending; channel 0's
  // and 9's alone do not.
  *call.ioRegister(&call, skin_io::kDStat) = 1u << 24 | 0x80000000u;
  *call.ioRegister(&call, skin_io::kD0Madr) = 0x1234;
  finishVif0Chain(&call, kChain + 32, 0x7000, false);
  // With false as the last argument the tag address ends 16 bytes past the one passed in; with
  // true, further down, it stays at it.
  EXPECT_EQ(io(skin_io::kD0Tadr), kChain + 48);
  // The upper half is the tag's upper half as passed, 0x7000. The start bit 0x100 is clear, so the
  // channel reads as stopped.
  EXPECT_EQ(io(skin_io::kD0Chcr), 0x70000045u);
  EXPECT_EQ(io(skin_io::kD0Madr), 0x1234u);
  EXPECT_EQ(io(skin_io::kD0Qwc), 0u);
  // Bit 31 was set beforehand and is gone: it is worked out anew from status and mask. Channel 0
  // has its status at bit 0 but its mask, bit 16, is off.
  EXPECT_EQ(io(skin_io::kDStat), 1u << 24 | 1u);
  finishVif0Chain(&call, kPacket + 800, 0, true);
  EXPECT_EQ(io(skin_io::kD0Tadr), kPacket + 800);

  for (uint32_t i = 0; i < 16 * 6; ++i) call.vu0Data[0x860 + i] = static_cast<uint8_t>(i + 1);
  toScratchpadFromVu0(&call, 0x11004860, 6);
  EXPECT_EQ(std::memcmp(scratchpad, call.vu0Data + 0x860, 96), 0);
  // The address ends past the data moved: 0x11004860 plus 6 quadwords of 16 bytes is 0x110048C0.
  EXPECT_EQ(io(skin_io::kD9Madr), 0x110048C0u);
  EXPECT_EQ(io(skin_io::kD9Sadr), 96u);
  EXPECT_EQ(io(skin_io::kD9Chcr), 1u);
  EXPECT_EQ(io(skin_io::kDStat), 1u << 24 | 1u << 9 | 1u);

  // The low four bits of the target are dropped, so the copy goes to kResults + 0x30.
  fromScratchpadToMain(&call, kResults + 0x34, 6);
  EXPECT_EQ(std::memcmp(rdram + kResults + 0x30, scratchpad, 96), 0);
  EXPECT_EQ(io(skin_io::kD8Madr), kResults + 0x30 + 96);
  EXPECT_EQ(io(skin_io::kD8Sadr), 96u);
  // Channel 8's status at bit 8 now meets its mask at bit 24, and the pending bit comes on. The
  // bits of channels 0 and 9 are still there, since each effect adds its own.
  EXPECT_EQ(io(skin_io::kDStat), 0x80000000u | 1u << 24 | 1u << 9 | 1u << 8 | 1u);
  EXPECT_EQ(context.dmaStarts, 4u);
}

TEST(SkinFlagRules, MaxAbsHalfword) {
  const int16_t values[] = {5, -32768, 32767, -1};
  const auto* p = reinterpret_cast<const uint8_t*>(values);
  // The magnitude of -32768 is 32768, which a signed halfword cannot hold, so the result has to be
  // wider. The third argument counts halfwords and not bytes; for a count of 0 the answer is 0.
  EXPECT_EQ(maxAbsHalfword(p, 4), 32768u);
  EXPECT_EQ(maxAbsHalfword(p, 1), 5u);
  EXPECT_EQ(maxAbsHalfword(p + 4, 2), 32767u);
  EXPECT_EQ(maxAbsHalfword(p, 0), 0u);
}

TEST(SkinFlagRules, SubtractFlags) {
  const uint32_t kMax = 0x7f7fffff, kMin = 0x00800000;
  struct Case {
    const char* what;
    uint32_t c, b, a;  // lane x; y and z are 1 - 0.5 = 0.5, w ignored
    uint32_t mac, status;
  };
  // The MAC flags come in groups of four bits: zero, sign, underflow and overflow from the bottom,
  // with x as the highest bit of each group. So zero in x is 0x8 and underflow in x is 0x800.
  // Status sums the lanes up in one bit per kind: zero and underflow give 1 + 4 = 5.
  const Case cases[] = {
      {"equal operands: zero only", bitsOf(3.0f), bitsOf(3.0f), 0, 0x8, 1},
      {"a difference flushed to zero: zero and underflow", kMin | 1, kMin, 0, 0x808, 5},
      {"negative", bitsOf(1.0f), bitsOf(2.0f), bitsOf(-1.0f), 0x80, 2},
      {"negative zero: zero and sign", 0, 0, 0x80000000, 0x88, 3},
      {"beyond the range: overflow", kMax, kMax | 0x80000000, kMax, 0x8000, 8},
      {"the largest value exactly: no overflow", kMax, 0, kMax, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t minuend[4] = {c.c, bitsOf(1.0f), bitsOf(1.0f), 0};
    const uint32_t subtrahend[4] = {c.b, bitsOf(0.5f), bitsOf(0.5f), 0};
    const uint32_t result[4] = {c.a, bitsOf(0.5f), bitsOf(0.5f), 0};
    // A value no case expects, so a helper that fails to write the status is noticed.
    uint32_t status = 99;
    EXPECT_EQ(vuSubtractFlags(minuend, subtrahend, result, status), c.mac);
    EXPECT_EQ(status, c.status);
  }
  // y and z in bits 2 and 1; w never counts.
  const uint32_t zero[4] = {bitsOf(1.0f), 0, 0, 0};
  // Here y is 0 - 0, whose zero flag is 0x4, and z is 0 - 1, whose sign flag is 0x2 << 4; together
  // 0x24. The w lane is zero as well but adds nothing.
  const uint32_t sub[4] = {0, 0, bitsOf(1.0f), 0};
  const uint32_t res[4] = {bitsOf(1.0f), 0, bitsOf(-1.0f), 0};
  uint32_t status = 0;
  EXPECT_EQ(vuSubtractFlags(zero, sub, res, status), 0x4u | 0x2u << 4);
}

TEST(SkinFlagRules, MaddUnderflow) {
  const float tiny = 1e-30f;
  struct Case {
    const char* what;
    float addend, f1, f2, result;
    uint32_t mask;
    bool flagged;
  };
  // An underflow is a nonzero value lost, not merely a zero result. In the fourth row the product
  // 2e-38 is still in range, but the sum 1e-38 lies below the smallest normal number, about
  // 1.18e-38, and the result is 0. The mask has x in bit 0, the reverse of the MAC flags, so 0xE
  // leaves x out.
  const Case cases[] = {
      {"product below the range", 1.0f, tiny, tiny, 1.0f, 1, true},
      {"a zero factor", 1.0f, 0.0f, tiny, 1.0f, 1, false},
      {"exact cancellation", -1.0f, 2.0f, 0.5f, 0.0f, 1, false},
      {"a zero result of a value not zero", -1e-38f, 1e-19f, 2e-19f, 0.0f, 1, true},
      {"outside the lane mask", 1.0f, tiny, tiny, 1.0f, 0xE, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const float a[4] = {c.addend, 0, 0, 0}, x[4] = {c.f1, 0, 0, 0}, y[4] = {c.f2, 0, 0, 0},
                r[4] = {c.result, 0, 0, 0};
    bool flag = false;
    vuMaddUnderflow(flag, a, x, y, r, c.mask);
    EXPECT_EQ(flag, c.flagged);
  }
  // A flag once set stays set.
  bool flag = true;
  const float z[4] = {};
  // All operands are zero, which raises nothing by itself, so a flag that is still true can only
  // be the old one.
  vuMaddUnderflow(flag, z, z, z, z, 0xF);
  EXPECT_TRUE(flag);
}

TEST(SkinFloatSteps, DivideRootConversionsAndOrder) {
  const uint32_t kMax = 0x7F7FFFFF, kSign = 0x80000000;
  struct Division {
    const char* what;
    uint32_t w, q, flags;
  };
  // A divisor of zero or a denormal gives the largest number with the divisor's sign, and flag
  // 0x20. Infinity counts as the largest number, whose reciprocal, cut toward zero, is 2^-128, or
  // 0x00200000.
  const Division divisions[] = {{"+0", 0, kMax, 0x20},
                                {"-0", kSign, kSign | kMax, 0x20},
                                {"a denormal", kSign | 5, kSign | kMax, 0x20},
                                {"an infinity is clamped first", 0x7f800000, 0x00200000, 0},
                                {"2", bitsOf(2.0f), bitsOf(0.5f), 0}};
  for (const Division& d : divisions) {
    SCOPED_TRACE(d.what);
    uint32_t flags = 0;
    EXPECT_EQ(vuDivide(d.w, flags), d.q);
    EXPECT_EQ(flags, d.flags);
  }
  struct Root {
    const char* what;
    uint32_t s, r, q, flags;
  };
  // The first argument is divided by the root of the second's magnitude: 3 / sqrt(4) = 1.5. A
  // denormal counts as zero here too, and the sign comes from the first argument alone.
  const Root roots[] = {{"a zero square: D", bitsOf(-2.0f), 0, kSign | kMax, 0x20},
                        {"a zero square and scale: I", 0, kSign | 3, kMax, 0x10},
                        {"a negative square: I, its magnitude used", bitsOf(3.0f), bitsOf(-4.0f), bitsOf(1.5f), 0x10},
                        {"a plain one", bitsOf(1.0f), bitsOf(16.0f), bitsOf(0.25f), 0}};
  for (const Root& r : roots) {
    SCOPED_TRACE(r.what);
    uint32_t flags = 0;
    EXPECT_EQ(vuReciprocalRoot(r.s, r.r, flags), r.q);
    EXPECT_EQ(flags, r.flags);
  }
  struct Conversion {
    float x;
    uint32_t int0, int4;
  };
  // The second form scales by 16 before it cuts toward zero: -1.99 becomes -31.84 and then -31,
  // not 16 times the -1 of the first. What does not fit is held at the limits: 2.0e9 fits as it
  // stands, but not times 16.
  const Conversion conversions[] = {{-1.99f, 0xFFFFFFFF, static_cast<uint32_t>(-31)},
                                    {2.0e9f, 2000000000u, 0x7FFFFFFF},
                                    {-3.0e9f, 0x80000000u, 0x80000000u},
                                    {255.0f, 255u, 255u * 16}};
  for (const Conversion& c : conversions) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(vuFloatToInt0(bitsOf(c.x)), c.int0);
    EXPECT_EQ(vuFloatToInt4(bitsOf(c.x)), c.int4);
  }
  EXPECT_EQ(vuFloatToInt0(0xff800000), 0x80000000u);
  // Sign and magnitude: -0 below +0, -2 below -1; equal bits take the second.
  EXPECT_EQ(vuMax(kSign, 0), 0u);
  EXPECT_EQ(vuMax(0, kSign), 0u);
  EXPECT_EQ(vuMin(0, kSign), kSign);
  EXPECT_EQ(vuMin(bitsOf(-1.0f), bitsOf(-2.0f)), bitsOf(-2.0f));
  EXPECT_EQ(vuMax(bitsOf(-1.0f), bitsOf(-2.0f)), bitsOf(-1.0f));
  EXPECT_EQ(vuMax(bitsOf(3.0f), bitsOf(2.0f)), bitsOf(3.0f));
  EXPECT_EQ(vuMax(0x7f800000, kMax), 0x7f800000u);  // bits, not clamped values
  // Status: old sticky bits kept, the run's divide flags sticky, the last
  // divide's and the last step's summary live.
  EXPECT_EQ(vuStatusAfterRun(0xFFFF, false, false, 0, 0, 0), 0x0FC0u);
  // Live flags move up six bits to become sticky, so 0x20 turns into 0x800. The two true arguments
  // add 0x300, sticky underflow and overflow, and the whole comes to 0xBC2.
  EXPECT_EQ(vuStatusAfterRun(0x00C0, true, true, 0x20, 0, 2), 0x00C0u | 0x300 | 0x22u << 6 | 2);
  EXPECT_EQ(vuStatusAfterRun(0x00C0, false, false, 0x30, 0x20, 0), 0x00C0u | 0x30u << 6 | 0x20);
}

struct ModeSeen {
  unsigned csr;
  float third;
  float denormalTimesOne;
};

TEST(SkinFloatMode, RunsInTheVectorUnitsModeAndPutsTheCallersBack) {
  const unsigned caller = _mm_getcsr();
  // Rounding down is not the usual mode, so putting back a default and not the caller's own
  // setting would be noticed at the end.
  const unsigned roundDown = (caller & ~0x6000u) | 0x2000u;
  _mm_setcsr(roundDown);
  ModeSeen seen{};
  runInVuFloatMode(
      [](void* arg) {
        auto* s = static_cast<ModeSeen*>(arg);
        // Read before any arithmetic, because the inexact division below would set a status bit in
        // the register and spoil the comparison.
        s->csr = _mm_getcsr();
        // Volatile keeps the compiler from working the results out beforehand, in its own rounding
        // mode.
        volatile float one = 1.0f, three = 3.0f, denormal = std::bit_cast<float>(0x00000100u);
        s->third = one / three;
        s->denormalTimesOne = denormal * one;
      },
      &seen);
  const unsigned after = _mm_getcsr();
  // The test's own mode is put back before the expectations, so that they and later tests run
  // under the usual rounding.
  _mm_setcsr(caller);
  // 0xFFC0 is made up of flush to zero (0x8000), rounding toward zero (0x6000), all exceptions
  // masked (0x1F80) and denormal operands taken as zero (0x40), with no status bit set.
  EXPECT_EQ(seen.csr & 0xFFFF, 0xFFC0u);
  EXPECT_EQ(bitsOf(seen.third), 0x3eaaaaaau);  // toward zero (nearest would end ...ab)
  EXPECT_EQ(bitsOf(seen.denormalTimesOne), 0u);
  EXPECT_EQ(after, roundDown);
}

}  // namespace
}  // namespace zant::test

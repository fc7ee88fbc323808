// The text and texture bodies: a font's page sent against its translated
// reference, the glyph and the texture against the values their steps give,
// and every body's declines.

#include <gtest/gtest.h>

#include "guest/font_page_reference/guest_code.h"
#include "guest/glyph_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/packet_builder.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Guest addresses for a valid call, spread so that its objects do not overlap: the font, its
// header and the builder stand 0x1000 bytes apart, and the two open tags lie just below the list,
// as in a packet half written. The decline cases break this by moving one object onto another.
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kFont = 0x300000;
constexpr uint32_t kHeader = 0x301000;
constexpr uint32_t kBuilder = 0x302000;
constexpr uint32_t kList = 0x310000;
constexpr uint32_t kOpenDma = 0x30ff00;
constexpr uint32_t kOpenGif = 0x30ffe0;
constexpr uint32_t kImage = 0x1400000;
constexpr uint32_t kSide = 128;

// Sets up a complete, valid font page call that each test then bends in one place. Both reference
// tables are installed here, so the glyph fixture derived from this class needs no SetUp of its
// own.
class TextTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_font_page_reference::installFunctionTable();
    zt_glyph_reference::installFunctionTable();
  }
  void put64(uint32_t address, uint64_t v) { std::memcpy(rdram + mainOffset(address), &v, 8); }
  uint64_t get64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, rdram + mainOffset(address), 8);
    return v;
  }

  // A font whose page is `pageBytes` long and a builder with a packet open.
  void font(int32_t pageBytes) {
    // The header's word at 12 is the page length in bytes, and the body sends whole quadwords:
    // 0x1000 gives 0x100 of them, while 8 or a negative length gives none.
    poke32(kFont, kHeader);
    put64(kFont + 8, 0x0000000a00000100ull);   // TEX0, even glyphs
    put64(kFont + 16, 0x0000000b00000200ull);  // TEX0, odd glyphs
    // The destination block in GS memory; it comes back as 0x2a00 from bit 32 of BITBLTBUF.
    poke32(kFont + 24, 0x2a00);
    // The side serves twice: as width and height of the transfer in TRXREG, and as the divisor of
    // the glyph's advance.
    poke32(kFont + 36, kSide);
    poke32(kHeader + 8, 0x1000);
    poke32(kHeader + 12, static_cast<uint32_t>(pageBytes));
  }
  void builder(int32_t dmaCount, uint32_t gifTag, uint32_t gifCount) {
    // Word 4 is where the list grows; 8 and 12 are the open DMA tag and its quadwords so far, with
    // -1 for no packet open; 32 is the open GIF tag, or 0. The tag's low half waits at 40 and its
    // count at 48, and closing joins them: 0x1000000000000000 with count 6 is stored as
    // 0x1000000000000006.
    poke32(kBuilder + 4, kList);
    poke32(kBuilder + 8, kOpenDma);
    poke32(kBuilder + 12, static_cast<uint32_t>(dmaCount));
    poke32(kBuilder + 16, 1);
    poke32(kBuilder + 32, gifTag);
    put64(kBuilder + 40, 0x1000000000000000ull);
    poke32(kBuilder + 48, gifCount);
    put64(kOpenDma, 0x1234567800000000ull | 0x00ab0000u);  // bits 16-25 of the tag survive its end
    // Filler that closing the tag must overwrite, so a close that did not happen would show.
    put64(kOpenGif, 0x5555555555555555ull);
  }
  void registers() {
    // Guest registers are 128 bits wide. Each upper half gets a pattern naming its register,
    // 0x7700050000000005 for register 5, so a body that disturbs an upper half differently from
    // the reference shows up in the comparison.
    for (int i = 0; i < 32; ++i) ctx->r[i].u64[1] = 0x7700000000000000ull | (uint64_t(i) << 40) | i;
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }
  // The defaults leave three quadwords counted in the DMA tag and two writes in the GIF tag, so
  // closing them has to add to a count and not merely set one.
  void fontPageCall(int32_t pageBytes, int32_t dmaCount = 3, uint32_t gifTag = kOpenGif, uint32_t gifCount = 2) {
    font(pageBytes);
    builder(dmaCount, gifTag, gifCount);
    registers();
    setGpr(4, kFont);
    setGpr(5, kBuilder);
    setGpr(6, 0xffffffff00000000ull | kImage);  // 64 bits taken, the low 28 in the tags
  }
};

TEST_F(TextTest, FontPageAgreesWithItsReference) {
  struct Case {
    const char* name;
    int32_t pageBytes, dmaCount;
    uint32_t gifTag, gifCount;
    // The last branch taken tells whether the piece loop ran: 0x1c5c68 when there is no whole
    // quadword to send, 0x1c5e90 after at least one piece.
    uint32_t branch;
  };
  // The sizes sit around the limit of 0x7fff quadwords a piece, the most a GIF tag's 15-bit NLOOP
  // holds. 0x7fff0 bytes are exactly 0x7fff; 0x80000 are 0x8000, sent as 0x7fff and 1; 0x100020
  // are 0x10002, sent as 0x7fff, 0x7fff and 4.
  const Case cases[] = {
      {"a page in one piece, a tag open", 0x1000, 3, kOpenGif, 2, 0x1c5e90},
      {"the GIF count 0: a tag opened after the open one is stored", 0x1000, 3, kOpenGif, 0, 0x1c5e90},
      {"the GIF count 0 and no tag open", 0x1000, 3, 0, 0, 0x1c5e90},
      {"no packet open", 0x1000, -1, 0, 0, 0x1c5e90},
      {"exactly 0x7fff quadwords", 0x7fff0, 3, 0, 0, 0x1c5e90},
      {"0x8000 quadwords: two pieces", 0x80000, 3, 0, 0, 0x1c5e90},
      {"three pieces", 0x10000 * 16 + 32, 0, kOpenGif, 1, 0x1c5e90},
      {"a negative page size", -40, 3, kOpenGif, 0, 0x1c5c68},
      {"a negative page size, a count but no tag", -40, 3, 0, 5, 0x1c5c68},
      {"less than a quadword", 8, 3, 0, 0, 0x1c5c68},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fontPageCall(c.pageBytes, c.dmaCount, c.gifTag, c.gifCount);
    GuestEnd end;
    // The result is a text of the differences, so an empty string means that body and reference
    // ended alike.
    EXPECT_EQ(bodyAgainstReference(&nativeTextFontPage, kPageSenderAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(end.ctx.branch_pc, c.branch);
  }
}

TEST_F(TextTest, FontPageThroughCheckModeFindsNoMismatch) {
  // One piece, two, three and none.
  const int32_t sizes[] = {0x1000, 0x80000, 0x100000 + 32, -40};
  for (int32_t size : sizes) {
    SCOPED_TRACE(size);
    fontPageCall(size, 3, kOpenGif, 0);
    const Checked c = throughCheckMode(kPageSenderAddress, &nativeTextFontPage, &footprintTextFontPage);
    EXPECT_EQ(c.printed, "");
    // Silence and zero mismatches would also be the result if nothing had been compared, so the
    // check count has to be exactly 1.
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    EXPECT_EQ(c.slot.deep, 1u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
  }
}

// One piece takes 112 bytes of list: four register writes at 0, the IMAGE tag at 64, the ref DMA
// tag at 80 and a fresh open DMA tag at 96. The image itself is not copied; the ref tag points at
// it.
TEST_F(TextTest, FontPageListMatchesThePacketsSteps) {
  // One piece of 0x100 quadwords after a tag with two writes.
  fontPageCall(0x1000);
  ASSERT_TRUE(runBody(&nativeTextFontPage)) << declined;
  // Two writes were counted before the call and the transfer adds four: 2 + 4 = 6.
  EXPECT_EQ(get64(kOpenGif), 0x1000000000000000ull | 6) << "the open tag closed with its six writes";
  EXPECT_EQ(get64(kList), 0x00002a0000000000ull | 0x1401000000000000ull);  // BITBLTBUF
  // An A+D quadword carries the data in its low half and the GS register's address in its high
  // half; 0x50 is BITBLTBUF.
  EXPECT_EQ(get64(kList + 8), 0x50u);
  EXPECT_EQ(get64(kList + 32), (uint64_t{kSide} << 32) | kSide);  // TRXREG
  EXPECT_EQ(get64(kList + 64), 0x0800000000000100ull) << "IMAGE tag, NLOOP 0x100";
  // The open DMA tag ended with 3 + 4 + 1 quadwords, cnt; the ref tag.
  EXPECT_EQ(peek32(kOpenDma), 0x10ab0008u);
  EXPECT_EQ(peek32(kOpenDma + 4), 0x12345678u);
  // The VIF DIRECT code in the tag's last word has to carry the same count as the DMA tag, here 8,
  // or VIF1 and the DMA would disagree on the length.
  EXPECT_EQ(peek32(kOpenDma + 12), 0x50000008u);
  EXPECT_EQ(peek32(kList + 80), 0x30000100u);
  EXPECT_EQ(peek32(kList + 84), kImage & 0x0fffffffu);
  EXPECT_EQ(peek32(kList + 92), 0x50000100u);
  EXPECT_EQ(peek32(kBuilder + 4), kList + 112);
  // The builder is left with an empty DMA tag open and no GIF tag, so whoever writes registers
  // next must open a GIF tag first, as the glyph body does.
  EXPECT_EQ(peek32(kBuilder + 8), kList + 96);
  EXPECT_EQ(peek32(kBuilder + 12), 0u);
  EXPECT_EQ(peek32(kBuilder + 32), 0u);
  EXPECT_EQ(gpr(13), kImage + 0x1000) << "t5: the image after the piece";
}

// Shows that the body can stop between pieces and hand over. The uninterrupted result is kept as
// the goal; then body and reference both leave at the same charge and must match, and the
// reference, continuing from the body's state, must reach that goal.
TEST_F(TextTest, FontPageLeavesBetweenPiecesAndTheReferenceFinishes) {
  fontPageCall(0x80000);
  GuestEnd start, whole, left, referenceLeft, finished;
  capture(start);
  ASSERT_TRUE(runBody(&nativeTextFontPage));
  // Two pieces cost one charge, so the charge falls between pieces and a page of one piece has
  // none.
  EXPECT_EQ(scheduler->charges, std::vector<uint32_t>{32});
  capture(whole);
  restore(start);
  // A queued true makes the next charge ask the body to leave; with the queue empty, as in the run
  // above, it goes on.
  scheduler->answers.push_back(true);
  ASSERT_TRUE(runBody(&nativeTextFontPage));
  EXPECT_EQ(ctx->pc, 0x1c5c70u);
  EXPECT_EQ(ctx->branch_pc, 0x1c5e90u);
  // 0x80000 bytes are 0x8000 quadwords, and 0x8000 - 0x7fff = 1.
  EXPECT_EQ(gpr(10), 1u) << "t2: one quadword still to send";
  EXPECT_EQ(gpr(9), 0x7fffu) << "t1: the first piece";
  capture(left);
  restore(start);
  scheduler->answers.push_back(true);
  runReference(kPageSenderAddress);
  capture(referenceLeft);
  EXPECT_EQ(differences(left, referenceLeft), "");
  // The body's state goes in here, not the reference's own, because the handover from native to
  // translated code is what is being tested.
  restore(left);
  guestThreadState.unwinding = false;
  resumeReference(kTestReturn, kSp);
  capture(finished);
  EXPECT_EQ(differences(finished, whole), "");
}

// A decline has to come before the first write, since the caller must be able to run the
// translated function from an unchanged state. Each case spoils one thing in a valid call and
// names the text expected for it.
TEST_F(TextTest, FontPageDeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(TextTest&);
  };
  // Two kinds of fault are covered: a range outside main memory, such as a font at 0x1fffffe0
  // whose 40 bytes run past 0x20000000, and a written range over one still to be read. A list at
  // the font - 64 is of the second kind, as its 112 bytes reach the font's fields.
  const Case cases[] = {
      {"the builder is not in main memory", [](TextTest& t) { t.setGpr(5, 0x70000000); }},
      {"the font is not in main memory", [](TextTest& t) { t.setGpr(4, 0x1fffffe0); }},
      {"the font's header is not in main memory", [](TextTest& t) { t.poke32(kFont, 0x10000000); }},
      {"the builder lies over what the function reads", [](TextTest& t) { t.setGpr(5, kFont + 8); }},
      {"the list is not in main memory, or lies over what the function reads",
       [](TextTest& t) { t.poke32(kBuilder + 4, kFont - 64); }},
      {"the list is not in main memory, or lies over what the function reads",
       [](TextTest& t) { t.poke32(kBuilder + 4, 0x1fffff80); }},
      {"the open GIF tag is not in main memory, or lies over what the function reads",
       [](TextTest& t) { t.poke32(kBuilder + 32, kBuilder + 40); }},
      {"the open DMA tag is not in main memory, or lies over what the function reads",
       [](TextTest& t) { t.poke32(kBuilder + 8, 0x10008000); }},
      {"the open GIF tag's count is not a count", [](TextTest& t) { t.poke32(kBuilder + 48, 0x1000000); }},
      {"the open GIF tag's count is not a count", [](TextTest& t) { t.poke32(kBuilder + 48, 0xffffffff); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    fontPageCall(0x1000);
    c.breakIt(*this);
    GuestEnd before, after;
    // Taken after the case has spoiled the call, so the spoiled value itself does not count as a
    // difference.
    capture(before);
    EXPECT_FALSE(runBody(&nativeTextFontPage));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
  // The open DMA tag is not looked at when nothing will end it: no piece.
  fontPageCall(8);
  poke32(kBuilder + 8, 0x10008000);
  EXPECT_TRUE(runBody(&nativeTextFontPage)) << declined;
}

constexpr uint32_t kGlyphAddress = 0x1c5ea0;
constexpr uint32_t kCode = 0x304000;  // the character code's byte

// Builds on the page call, since a glyph sends its font's page before it draws. Tests reach the
// pieces of the page through the page length and the character through its record.
class GlyphTest : public TextTest {
 public:
  // Character 'A' (0x41) of width 9 drawing `glyph` at pen (0x100, 0x200),
  // Z 0x1234, size 2, alpha 0x80, colour (0x10, 0x20, 0x30).
  void glyphCall(int16_t glyph, int32_t pageBytes = 0x1000, int16_t width = 9) {
    // Has to come first: it fills registers 4 to 6 for the page sender, and register 6, the image
    // there, becomes the pen's x below.
    fontPageCall(pageBytes, 3, kOpenGif, 2);
    rdram[kCode] = 0x41;
    // Records follow the header's first 16 bytes, four bytes a character, width then glyph number
    // as signed halfwords: 0x301000 + 16 + 4 x 0x41 = 0x301114.
    const uint32_t record = kHeader + 16 + 4 * 0x41;
    std::memcpy(rdram + record, &width, 2);
    std::memcpy(rdram + record + 2, &glyph, 2);
    // Registers 4 to 11 are all taken by arguments, so red, green and blue go on the stack, each
    // in an 8-byte slot.
    poke32(kSp, 0x10);
    poke32(kSp + 8, 0x20);
    poke32(kSp + 16, 0x30);
    setGpr(4, kFont);
    setGpr(5, kBuilder);
    setGpr(6, 0x100);
    setGpr(7, 0x200);
    setGpr(8, 0x1234);
    setGpr(9, kCode);
    setGpr(10, 2);
    setGpr(11, 0x80);
    // Distinct values in the registers a callee must preserve, so one that is lost or swapped with
    // another is noticed.
    for (int i = 16; i <= 23; ++i) setGpr(i, 0x5000 + i);
    setGpr(30, 0x5030);
  }
};

TEST_F(GlyphTest, AgreesWithItsReference) {
  struct Case {
    const char* name;
    int16_t glyph;
    int32_t pageBytes;
    uint32_t side;
    int16_t width;
  };
  const Case cases[] = {
      {"an even glyph", 4, 0x1000, kSide, 9},
      {"an odd glyph: TEX0 from font + 16", 5, 0x1000, kSide, 9},
      {"a page in two pieces", 3, 0x80000, kSide, 9},
      {"a page side of 0: the division by zero", 2, 0x1000, 0, 9},
      {"a page side of 0, a negative width", 2, 0x1000, 0, -9},
      {"a page side of -1", 2, 0x1000, 0xffffffffu, 7},
      {"no page", 2, -40, kSide, 9},
      {"glyph number -1: nothing drawn", -1, 0x1000, kSide, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glyphCall(c.glyph, c.pageBytes, c.width);
    // Only after glyphCall, which sets the side back to 128.
    poke32(kFont + 36, c.side);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeTextGlyph, kGlyphAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    // Drawn or not, the function ends through the same return.
    EXPECT_EQ(end.ctx.branch_pc, 0x1c638cu);
  }
}

TEST_F(GlyphTest, TheSpriteAndTheAdvanceFollowTheSteps) {
  glyphCall(5);
  ASSERT_TRUE(runBody(&nativeTextGlyph)) << declined;
  // After the page (0x100 quadwords, 112 bytes of list): five A+D writes
  // under a new tag, then the sprite's tag and three quadwords.
  const uint32_t ad = kList + 112, t = ad + 96;
  EXPECT_EQ(get64(ad + 8), 0x0eu);
  EXPECT_EQ(get64(ad + 16 + 8), 0x3fu);
  // Rests on the list memory reading zero before the call.
  EXPECT_EQ(get64(ad + 16), 0u) << "the texture flush's data word is not written";
  EXPECT_EQ(get64(ad + 32), 0x0000000b00000200ull) << "TEX0 of an odd glyph";
  EXPECT_EQ(get64(ad + 0), 0x1000000000000005ull) << "the A+D tag closed with its five writes";
  // The register list reads from the low nibble up: 1, 3, 4, 3, 4, which is RGBAQ, then UV and
  // XYZF2 for each of the two corners.
  EXPECT_EQ(get64(t + 8), 0x43431u);
  // Alpha 0x80, blue 0x30, green 0x20 and red 0x10 from the top byte down.
  EXPECT_EQ(get64(t + 16), 0x80302010u);
  // UV has four fraction bits: 8 is half a texel, and 0x7f8 below is 127.5, so the sprite samples
  // from the centre of the page's first texel to that of its last.
  EXPECT_EQ(get64(t + 24), 0x80008u);
  EXPECT_EQ(get64(t + 32), 0x0000123402000100ull);
  EXPECT_EQ(get64(t + 40), 0x07f807f8u);
  // The size of 2 becomes 0x20 in the four-fraction-bit coordinates, added to both x and y: 0x100
  // to 0x120, 0x200 to 0x220.
  EXPECT_EQ(get64(t + 48), 0x0000123402200120ull);
  EXPECT_EQ(peek32(kBuilder + 32), t) << "the sprite's tag is left open";
  // Five registers, REGLIST format and a count of 1 that already covers the sprite. REGLIST packs
  // two 8-byte values in a quadword, so five values need three quadwords.
  EXPECT_EQ(get64(kBuilder + 40), 0x5400000000000001ull);
  EXPECT_EQ(peek32(kBuilder + 4), t + 64);
  // 9 x 2 / 128 = 0: the pen moves 16.
  EXPECT_EQ(gpr(2), 0x110u);
  EXPECT_EQ(ctx->lo, 0u);
  EXPECT_EQ(ctx->hi, 18u);
  EXPECT_EQ(gpr(29), kSp);
  EXPECT_EQ(gpr(16), 0x5010u) << "s0 restored";
  // One charge at the look-up and one at the page sender; a page in one piece adds no third.
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{8, 8}));
}

// The advance divides width x size by the side, and the quotient and remainder stay visible in LO
// and HI. Division by zero and -0x80000000 / -1 are undefined in C++ but give fixed results here,
// so the body cannot simply use the / operator for them.
TEST_F(GlyphTest, TheAdvanceTakesTheDivisionRules) {
  struct Case {
    int16_t width;
    uint32_t side;
    uint32_t lo, hi;
  };
  // The size is 2, so the dividends are 18, -18 and -6: -18 is 0xffffffee, and -6 / 5 gives -1
  // with remainder -1.
  const Case cases[] = {
      {9, 0, 0xffffffffu, 18},             // t / 0, t >= 0: -1, remainder t
      {-9, 0, 1, 0xffffffeeu},             // t / 0, t < 0: 1
      {-3, 5, 0xffffffffu, 0xffffffffu},   // toward zero, the remainder with t's sign
  };
  for (const Case& c : cases) {
    glyphCall(2, 0x1000, c.width);
    poke32(kFont + 36, c.side);
    ASSERT_TRUE(runBody(&nativeTextGlyph)) << declined;
    EXPECT_EQ(static_cast<uint32_t>(ctx->lo), c.lo) << c.width << " / " << c.side;
    EXPECT_EQ(static_cast<uint32_t>(ctx->hi), c.hi) << c.width << " / " << c.side;
  }
  // -0x80000000 / -1: the width times the size is -0x80000000.
  glyphCall(2, 0x1000, -0x8000);
  // -0x8000 x 0x10000 = -0x80000000, whose true quotient by -1 does not fit in 32 bits; LO keeps
  // the dividend and HI is 0.
  setGpr(10, 0x10000);
  poke32(kFont + 36, 0xffffffffu);
  ASSERT_TRUE(runBody(&nativeTextGlyph)) << declined;
  EXPECT_EQ(static_cast<uint32_t>(ctx->lo), 0x80000000u);
  EXPECT_EQ(static_cast<uint32_t>(ctx->hi), 0u);
}

TEST_F(GlyphTest, GlyphMinusOneAppendsNothing) {
  glyphCall(-1);
  GuestEnd before;
  capture(before);
  ASSERT_TRUE(runBody(&nativeTextGlyph)) << declined;
  // The capture holds a copy of guest memory indexed like rdram, so the list and the builder's 56
  // bytes can be compared in place.
  EXPECT_EQ(std::memcmp(rdram + kList, before.rdram.data() + kList, 256), 0);
  EXPECT_EQ(std::memcmp(rdram + kBuilder, before.rdram.data() + kBuilder, 56), 0);
  EXPECT_EQ(gpr(2), 0u);
  // Leftover register values count too: code after the call could read them, so all 64 bits must
  // be as the function leaves them.
  EXPECT_EQ(ctx->r[4].u64[0], ~uint64_t{0});
  EXPECT_EQ(ctx->r[5].u64[0], ~uint64_t{0});
  EXPECT_EQ(ctx->r[3].u64[0], 0xffffffffffff0000ull);
  // The GIF count is not examined without a glyph.
  glyphCall(-1);
  poke32(kBuilder + 48, 0xffffffffu);
  EXPECT_TRUE(runBody(&nativeTextGlyph)) << declined;
}

TEST_F(GlyphTest, EachLeaveGivesTheReferencesState) {
  struct Case {
    const char* name;
    std::vector<bool> answers;  // the scheduler's answers, charge by charge
    uint32_t pc;
  };
  // A page of two pieces gives three charges, and each case answers false until the one where it
  // leaves.
  const Case cases[] = {
      {"at the look-up", {true}, 0x1c4c44},
      {"at the page sender", {false, true}, 0x1c599c},
      {"between the page's pieces", {false, false, true}, 0x1c5c70},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    glyphCall(3, 0x80000);
    GuestEnd start, whole, left, referenceLeft, finished;
    capture(start);
    ASSERT_TRUE(runBody(&nativeTextGlyph)) << declined;
    capture(whole);
    restore(start);
    scheduler->answers.assign(c.answers.begin(), c.answers.end());
    ASSERT_TRUE(runBody(&nativeTextGlyph));
    EXPECT_EQ(ctx->pc, c.pc);
    capture(left);
    restore(start);
    scheduler->answers.assign(c.answers.begin(), c.answers.end());
    runReference(kGlyphAddress);
    capture(referenceLeft);
    EXPECT_EQ(differences(left, referenceLeft), "");
    restore(left);
    guestThreadState.unwinding = false;
    scheduler->answers.clear();
    // The stop may lie inside a called function, so the reference runs on until the glyph's own
    // caller is reached, given by that return address and stack pointer.
    resumeReference(kTestReturn, kSp);
    capture(finished);
    EXPECT_EQ(differences(finished, whole), "");
  }
}

TEST_F(GlyphTest, ThroughCheckModeFindsNoMismatch) {
  // An even glyph, an odd one and no glyph, with a page long enough to have a charge between its
  // pieces.
  const int16_t glyphs[] = {4, 5, -1};
  for (int16_t g : glyphs) {
    glyphCall(g, 0x80000);
    const Checked c = throughCheckMode(kGlyphAddress, &nativeTextGlyph, &footprintTextGlyph);
    EXPECT_EQ(c.printed, "") << g;
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
  }
}

TEST_F(GlyphTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(GlyphTest&);
  };
  // The glyph also has a stack frame below sp and reads its colour above it, so cases place the
  // font at sp - 60, inside the frame, and the builder at sp + 4, over the colour arguments.
  const Case cases[] = {
      {"the stack is not in main memory", [](GlyphTest& t) { t.setGpr(29, 0x10000040); }},
      {"the font is not in main memory", [](GlyphTest& t) { t.setGpr(4, 0x70000000); }},
      {"the character is not in main memory", [](GlyphTest& t) { t.setGpr(9, 0x1fc00000); }},
      {"the character's record is not in main memory", [](GlyphTest& t) { t.poke32(kFont, 0x11004000); }},
      {"the font's header is not in main memory",
       [](GlyphTest& t) {  // the header's page words past the top, the record wrapped to 0x104
         // 0xfffffff0 + 16 + 4 x 0x41 wraps round to 0x104, so the record's own check passes, with
         // its glyph number at 0x106, and only the check on the header's words can refuse.
         t.poke32(kFont, 0xfffffff0u);
         const int16_t g = 4;
         std::memcpy(t.rdram + 0x106, &g, 2);
       }},
      {"the stack frame lies over what the function reads", [](GlyphTest& t) { t.setGpr(4, kSp - 60); }},
      {"the builder is not in main memory", [](GlyphTest& t) { t.setGpr(5, 0x10000000); }},
      {"the builder lies over what the function reads", [](GlyphTest& t) { t.setGpr(5, kSp + 4); }},
      {"the list is not in main memory, or lies over what the function reads",
       [](GlyphTest& t) { t.poke32(kBuilder + 4, kSp - 100); }},
      {"the open GIF tag is not in main memory, or lies over what the function reads",
       [](GlyphTest& t) { t.poke32(kBuilder + 32, 0x12000000); }},
      {"the open DMA tag is not in main memory, or lies over what the function reads",
       [](GlyphTest& t) { t.poke32(kBuilder + 8, kHeader + 8); }},
      {"the open GIF tag's count is not a count", [](GlyphTest& t) { t.poke32(kBuilder + 48, 0xffffffffu); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    glyphCall(4);
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeTextGlyph));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test

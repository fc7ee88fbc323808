// The text and texture bodies: a font's page sent against its translated
// reference, the glyph and the texture against the values their steps give,
// and every body's declines.

#include <gtest/gtest.h>

#include "guest/font_page_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/packet_builder.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kFont = 0x300000;
constexpr uint32_t kHeader = 0x301000;
constexpr uint32_t kBuilder = 0x302000;
constexpr uint32_t kList = 0x310000;
constexpr uint32_t kOpenDma = 0x30ff00;
constexpr uint32_t kOpenGif = 0x30ffe0;
constexpr uint32_t kImage = 0x1400000;
constexpr uint32_t kSide = 128;

class TextTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_font_page_reference::installFunctionTable();
  }
  void put64(uint32_t address, uint64_t v) { std::memcpy(rdram + mainOffset(address), &v, 8); }
  uint64_t get64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, rdram + mainOffset(address), 8);
    return v;
  }

  // A font whose page is `pageBytes` long and a builder with a packet open.
  void font(int32_t pageBytes) {
    poke32(kFont, kHeader);
    put64(kFont + 8, 0x0000000a00000100ull);   // TEX0, even glyphs
    put64(kFont + 16, 0x0000000b00000200ull);  // TEX0, odd glyphs
    poke32(kFont + 24, 0x2a00);
    poke32(kFont + 36, kSide);
    poke32(kHeader + 8, 0x1000);
    poke32(kHeader + 12, static_cast<uint32_t>(pageBytes));
  }
  void builder(int32_t dmaCount, uint32_t gifTag, uint32_t gifCount) {
    poke32(kBuilder + 4, kList);
    poke32(kBuilder + 8, kOpenDma);
    poke32(kBuilder + 12, static_cast<uint32_t>(dmaCount));
    poke32(kBuilder + 16, 1);
    poke32(kBuilder + 32, gifTag);
    put64(kBuilder + 40, 0x1000000000000000ull);
    poke32(kBuilder + 48, gifCount);
    put64(kOpenDma, 0x1234567800000000ull | 0x00ab0000u);  // bits 16-25 of the tag survive its end
    put64(kOpenGif, 0x5555555555555555ull);
  }
  void registers() {
    for (int i = 0; i < 32; ++i) ctx->r[i].u64[1] = 0x7700000000000000ull | (uint64_t(i) << 40) | i;
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }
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
    uint32_t branch;
  };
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
    EXPECT_EQ(bodyAgainstReference(&nativeTextFontPage, kPageSenderAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(end.ctx.branch_pc, c.branch);
  }
}

TEST_F(TextTest, FontPageThroughCheckModeFindsNoMismatch) {
  const int32_t sizes[] = {0x1000, 0x80000, 0x100000 + 32, -40};
  for (int32_t size : sizes) {
    SCOPED_TRACE(size);
    fontPageCall(size, 3, kOpenGif, 0);
    const Checked c = throughCheckMode(kPageSenderAddress, &nativeTextFontPage, &footprintTextFontPage);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    EXPECT_EQ(c.slot.deep, 1u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
  }
}

TEST_F(TextTest, FontPageListMatchesThePacketsSteps) {
  // One piece of 0x100 quadwords after a tag with two writes.
  fontPageCall(0x1000);
  ASSERT_TRUE(runBody(&nativeTextFontPage)) << declined;
  EXPECT_EQ(get64(kOpenGif), 0x1000000000000000ull | 6) << "the open tag closed with its six writes";
  EXPECT_EQ(get64(kList), 0x00002a0000000000ull | 0x1401000000000000ull);  // BITBLTBUF
  EXPECT_EQ(get64(kList + 8), 0x50u);
  EXPECT_EQ(get64(kList + 32), (uint64_t{kSide} << 32) | kSide);  // TRXREG
  EXPECT_EQ(get64(kList + 64), 0x0800000000000100ull) << "IMAGE tag, NLOOP 0x100";
  // The open DMA tag ended with 3 + 4 + 1 quadwords, cnt; the ref tag.
  EXPECT_EQ(peek32(kOpenDma), 0x10ab0008u);
  EXPECT_EQ(peek32(kOpenDma + 4), 0x12345678u);
  EXPECT_EQ(peek32(kOpenDma + 12), 0x50000008u);
  EXPECT_EQ(peek32(kList + 80), 0x30000100u);
  EXPECT_EQ(peek32(kList + 84), kImage & 0x0fffffffu);
  EXPECT_EQ(peek32(kList + 92), 0x50000100u);
  EXPECT_EQ(peek32(kBuilder + 4), kList + 112);
  EXPECT_EQ(peek32(kBuilder + 8), kList + 96);
  EXPECT_EQ(peek32(kBuilder + 12), 0u);
  EXPECT_EQ(peek32(kBuilder + 32), 0u);
  EXPECT_EQ(gpr(13), kImage + 0x1000) << "t5: the image after the piece";
}

TEST_F(TextTest, FontPageLeavesBetweenPiecesAndTheReferenceFinishes) {
  fontPageCall(0x80000);
  GuestEnd start, whole, left, referenceLeft, finished;
  capture(start);
  ASSERT_TRUE(runBody(&nativeTextFontPage));
  EXPECT_EQ(scheduler->charges, std::vector<uint32_t>{32});
  capture(whole);
  restore(start);
  scheduler->answers.push_back(true);
  ASSERT_TRUE(runBody(&nativeTextFontPage));
  EXPECT_EQ(ctx->pc, 0x1c5c70u);
  EXPECT_EQ(ctx->branch_pc, 0x1c5e90u);
  EXPECT_EQ(gpr(10), 1u) << "t2: one quadword still to send";
  EXPECT_EQ(gpr(9), 0x7fffu) << "t1: the first piece";
  capture(left);
  restore(start);
  scheduler->answers.push_back(true);
  runReference(kPageSenderAddress);
  capture(referenceLeft);
  EXPECT_EQ(differences(left, referenceLeft), "");
  restore(left);
  guestThreadState.unwinding = false;
  resumeReference(kTestReturn, kSp);
  capture(finished);
  EXPECT_EQ(differences(finished, whole), "");
}

TEST_F(TextTest, FontPageDeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(TextTest&);
  };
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

}  // namespace
}  // namespace zant::test

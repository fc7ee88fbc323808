// The texture-sent-to-a-place body against its translated reference, with
// the game's slot and record functions as reference functions at their
// addresses: every exit, the palette cases and the declines.

#include <gtest/gtest.h>

#include "guest/texture_send_reference/guest_code.h"
#include "native/packet_builder.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kAddress = 0x1c7b4c;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kTableWord = 0x320000;
constexpr uint32_t kTable = 0x321000;
constexpr uint32_t kIndex = 2;
// The table is self-relative: its words at 16 and 20 give the offsets of the texture and palette
// entries, 40 and 16 bytes each, and every entry begins with the offset of its upload. Texture 2
// is thus at 0x321000 + 0x100 + 80 = 0x321150.
constexpr uint32_t kEntry = kTable + 0x100 + 40 * kIndex;
constexpr uint32_t kUpload = kTable + 0x1000;
constexpr uint32_t kPaletteEntry = kTable + 0x400 + 16 * 1;
constexpr uint32_t kPaletteUpload = kTable + 0x2000;
constexpr uint32_t kBuilder = 0x302000;
constexpr uint32_t kList = 0x310000;
constexpr uint32_t kOpenDma = 0x30ff00;
constexpr uint32_t kOpenGif = 0x30ffe0;
constexpr uint32_t kStored = 0x330000;

// Sets up a valid send of one texture with its palette; tests vary it through sendCall's arguments
// or by changing memory and registers afterwards.
class TextureTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_texture_send_reference::installFunctionTable();
  }
  // Takes the address directly as an offset into guest memory, so it suits only low main memory
  // addresses like the constants above.
  void put64(uint32_t address, uint64_t v) { std::memcpy(rdram + address, &v, 8); }
  uint64_t get64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, rdram + address, 8);
    return v;
  }
  void put16(uint32_t address, int16_t v) { std::memcpy(rdram + address, &v, 2); }

  // Texture 2 with palette 1, sent to place 0x1234 with its palette at
  // 0x0abc, the TEX0 stored at kStored.
  void sendCall(uint64_t palettePlace = 0x0abc, uint64_t stored = kStored, int16_t palette = 1,
                uint32_t gifCount = 2, uint32_t gifTag = kOpenGif, int32_t dmaCount = 3) {
    poke32(kTableWord, kTable);
    poke32(kTable + 16, 0x100);
    poke32(kTable + 20, 0x400);
    // Stored as an offset from the table, not as an address.
    poke32(kEntry, kUpload - kTable);
    put16(kEntry + 4, palette);
    // The entry's TEX0, which the body rewrites with the new places. Setting it again on each call
    // keeps one run's result out of the next.
    put64(kEntry + 24, 0xfedcba9876543210ull);
    // The upload's BITBLTBUF; the send replaces its destination block, bits 32 to 47, with the
    // place asked for.
    put64(kUpload + 32, 0x0102030405060708ull);
    poke32(kPaletteEntry, kPaletteUpload - kTable);
    put64(kPaletteUpload + 32, 0x1112131415161718ull);
    poke32(kBuilder + 4, kList);
    poke32(kBuilder + 8, kOpenDma);
    poke32(kBuilder + 12, static_cast<uint32_t>(dmaCount));
    poke32(kBuilder + 16, 1);
    poke32(kBuilder + 32, gifTag);
    put64(kBuilder + 40, 0x1000000000000000ull);
    poke32(kBuilder + 48, gifCount);
    put64(kOpenDma, 0x00ab0000u);
    // A pattern for each register's upper half, so that a change the reference does not make is
    // seen.
    for (int i = 0; i < 32; ++i) ctx->r[i].u64[1] = 0x6600000000000000ull | (uint64_t(i) << 40) | i;
    for (int i = 16; i <= 23; ++i) setGpr(i, 0x7000 + i);
    setGpr(30, 0x7030);
    setGpr(4, kTableWord);
    setGpr(5, kBuilder);
    setGpr(6, kIndex);
    setGpr(7, 0x1234);
    setGpr(8, palettePlace);
    setGpr(9, stored);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }
};

TEST_F(TextureTest, AgreesWithItsReference) {
  struct Case {
    const char* name;
    uint64_t palettePlace, stored;
    int16_t palette;
    uint32_t gifCount, gifTag;
    int32_t dmaCount;
    uint32_t place;
  };
  // The palette can be absent in two ways, a place of -1 in all 64 bits or a negative number in
  // the entry, and each is paired with storing and not storing the TEX0, because the registers
  // left at the end differ.
  const Case cases[] = {
      {"texture and palette, TEX0 stored", 0x0abc, kStored, 1, 2, kOpenGif, 3, 0x1234},
      {"no palette place (t0 = -1)", ~uint64_t{0}, kStored, 1, 2, kOpenGif, 3, 0x1234},
      {"no palette place, nothing stored", ~uint64_t{0}, 0, 1, 2, kOpenGif, 3, 0x1234},
      {"a negative palette number", 0x0abc, kStored, -3, 2, kOpenGif, 3, 0x1234},
      {"a negative palette number, nothing stored", 0x0abc, 0, -3, 2, kOpenGif, 3, 0x1234},
      {"palette, nothing stored", 0x0abc, 0, 1, 2, kOpenGif, 3, 0x1234},
      {"places above 0x3fff", 0xfabc, kStored, 1, 2, kOpenGif, 3, 0xc567},
      {"the GIF count 0, no tag open", 0x0abc, kStored, 1, 0, 0, 3, 0x1234},
      {"the GIF count 0, a tag open", 0x0abc, kStored, 1, 0, kOpenGif, 3, 0x1234},
      {"no packet open", 0x0abc, kStored, 1, 0, 0, -1, 0x1234},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sendCall(c.palettePlace, c.stored, c.palette, c.gifCount, c.gifTag, c.dmaCount);
    setGpr(7, c.place);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeTextureSend, kAddress, &end), "");
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    // One return serves every case, with or without a palette.
    EXPECT_EQ(end.ctx.branch_pc, 0x1c83b0u);
  }
}

TEST_F(TextureTest, TheEndStateFollowsTheSteps) {
  // t0 = -1: no palette work; v1 = -1 and a1 = 0xffffffff03ffffff with
  // nothing stored.
  sendCall(~uint64_t{0}, 0);
  ASSERT_TRUE(runBody(&nativeTextureSend)) << declined;
  EXPECT_EQ(ctx->r[3].u64[0], ~uint64_t{0});
  EXPECT_EQ(ctx->r[5].u64[0], 0xffffffff03ffffffull);
  EXPECT_EQ(gpr(2), 0u);
  // Must stay ahead of the third call, which does store a TEX0 at this address.
  EXPECT_EQ(get64(kStored), 0u) << "nothing stored";
  // A negative palette number: v1 = 40 x i, a1 = the number.
  sendCall(0x0abc, 0, -3);
  ASSERT_TRUE(runBody(&nativeTextureSend)) << declined;
  // 40 x 2 = 80, the offset of the texture's entry, left over from finding it.
  EXPECT_EQ(ctx->r[3].u64[0], 40u * kIndex);
  EXPECT_EQ(ctx->r[5].u64[0], static_cast<uint64_t>(-3));
  // A place above 0x3fff: BITBLTBUF takes all 16 bits, TEX0 the low 14.
  sendCall(0xfabc, kStored);
  setGpr(7, 0xc567);
  ASSERT_TRUE(runBody(&nativeTextureSend)) << declined;
  // 0x0304 in bits 32 to 47 has become 0xc567 whole, with the other bits as they were.
  EXPECT_EQ(get64(kList), 0x0102c56705060708ull) << "BITBLTBUF with its destination block";
  const uint64_t tex0 = get64(kEntry + 24);
  // 0xc567 keeps 0x0567 in 14 bits, and the palette's 0xfabc keeps 0x3abc, placed from bit 37.
  EXPECT_EQ(tex0 & 0x3fff, 0xc567u & 0x3fff);
  EXPECT_EQ((tex0 >> 37) & 0x3fff, 0xfabcu & 0x3fff);
  EXPECT_EQ(get64(kStored), tex0);
  EXPECT_EQ(ctx->r[2].u64[0], tex0);
  // Parentheses, not braces: eight charges of 8 each, where braces would mean two charges.
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>(8, 8)));
}

// Leaves at each charge in turn. The body's state must equal the reference's at that point, and
// the reference continued from it must end as the uninterrupted run did.
TEST_F(TextureTest, EachOfTheEightExitsGivesTheReferencesState) {
  struct Case {
    uint32_t charges;  // leave at this charge (1 to 8)
    uint32_t pc, ra;
  };
  // The pc alone does not tell the exits apart, since five of them stop at 0x1c72ac; the return
  // address shows which call it was. Exits 2 and 6 are calls made from inside the functions of
  // exits 1 and 5.
  const Case cases[] = {
      {1, 0x1c72cc, 0x1c7b98}, {2, 0x1c72ac, 0x1c72e0}, {3, 0x1c72ac, 0x1c7c54}, {4, 0x1c72ac, 0x1c7f78},
      {5, 0x1c7314, 0x1c7f8c}, {6, 0x1c72fc, 0x1c7328}, {7, 0x1c72ac, 0x1c8040}, {8, 0x1c72ac, 0x1c837c},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.charges);
    sendCall();
    // For exit 3 the answers are false, false, true.
    std::deque<bool> answers(c.charges - 1, false);
    answers.push_back(true);
    GuestEnd start, whole, left, referenceLeft, finished;
    capture(start);
    ASSERT_TRUE(runBody(&nativeTextureSend)) << declined;
    capture(whole);
    restore(start);
    scheduler->answers = answers;
    ASSERT_TRUE(runBody(&nativeTextureSend));
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(gpr(31), c.ra);
    capture(left);
    restore(start);
    scheduler->answers = answers;
    runReference(kAddress);
    capture(referenceLeft);
    EXPECT_EQ(differences(left, referenceLeft), "");
    restore(left);
    guestThreadState.unwinding = false;
    scheduler->answers.clear();
    resumeReference(kTestReturn, kSp);
    capture(finished);
    EXPECT_EQ(differences(finished, whole), "");
  }
}

TEST_F(TextureTest, ThroughCheckModeFindsNoMismatch) {
  // With a palette and without, as the two take different numbers of calls.
  const uint64_t places[] = {0x0abc, ~uint64_t{0}};
  for (uint64_t place : places) {
    sendCall(place);
    const Checked c = throughCheckMode(kAddress, &nativeTextureSend, &footprintTextureSend);
    EXPECT_EQ(c.printed, "");
    EXPECT_EQ(c.slot.checksDone, 1u);
    EXPECT_EQ(c.slot.mismatches, 0u);
    // The check mode has to have tried a leave as well, and not dropped it, for the matching
    // result to cover the exits.
    EXPECT_EQ(c.slot.leaveTests, 1u);
    EXPECT_EQ(c.slot.leaveTestsDropped, 0u);
  }
}

TEST_F(TextureTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  struct Case {
    const char* reason;
    void (*breakIt)(TextureTest&);
  };
  // Offsets are chosen so that the sum lands on the wanted address: 0x11004000 - kTable - 32 puts
  // the upload's word at 32 exactly on 0x11004000. In the overlap cases something written meets
  // something read, as when the palette's upload is placed so that its BITBLTBUF is the entry's
  // TEX0, which the body rewrites.
  const Case cases[] = {
      {"the stack is not in main memory", [](TextureTest& t) { t.setGpr(29, 0x70000100); }},
      {"the table is not in main memory", [](TextureTest& t) { t.setGpr(4, 0x12000000); }},
      {"the table's header is not in main memory", [](TextureTest& t) { t.poke32(kTableWord, 0x1fbffff0); }},
      {"the texture's entry is not in main memory", [](TextureTest& t) { t.poke32(kTable + 16, 0x10000000 - kTable); }},
      {"the texture's upload is not in main memory",
       [](TextureTest& t) { t.poke32(kEntry, 0x11004000 - kTable - 32); }},
      {"the builder is not in main memory", [](TextureTest& t) { t.setGpr(5, 0x1fffffe0); }},
      {"the palette's entry is not in main memory", [](TextureTest& t) { t.poke32(kTable + 20, 0x10000000 - kTable); }},
      {"the palette's upload is not in main memory",
       [](TextureTest& t) { t.poke32(kPaletteEntry, 0x10000000 - kTable - 32); }},
      {"the builder lies over what the function reads", [](TextureTest& t) { t.setGpr(5, kUpload + 8); }},
      {"the stack frame lies over what the function reads", [](TextureTest& t) { t.setGpr(29, kEntry + 100); }},
      {"the entry's TEX0 lies over what the function reads",
       [](TextureTest& t) { t.poke32(kPaletteEntry, kEntry + 24 - 32 - kTable); }},
      {"where the TEX0 goes is not in main memory, or lies over what the function reads",
       [](TextureTest& t) { t.setGpr(9, kEntry + 24); }},
      {"where the TEX0 goes is not in main memory, or lies over what the function reads",
       [](TextureTest& t) { t.setGpr(9, 0x10000000); }},
      {"the list is not in main memory, or lies over what the function reads",
       [](TextureTest& t) { t.poke32(kBuilder + 4, kEntry + 24 - 120); }},
      {"the open GIF tag is not in main memory, or lies over what the function reads",
       [](TextureTest& t) { t.poke32(kBuilder + 32, kTable + 16); }},
      {"the open DMA tag is not in main memory, or lies over what the function reads",
       [](TextureTest& t) { t.poke32(kBuilder + 8, 0x1ffffff8); }},
      {"the open GIF tag's count is not a count", [](TextureTest& t) { t.poke32(kBuilder + 48, 0x1000000); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    sendCall();
    c.breakIt(*this);
    GuestEnd before, after;
    // After the case's change, so that only what the body itself did could appear as a difference.
    capture(before);
    EXPECT_FALSE(runBody(&nativeTextureSend));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
}

}  // namespace
}  // namespace zant::test

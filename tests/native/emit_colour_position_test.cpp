// The coloured, positioned strips: a part drawn from synthetic sections,
// materials and page caches; one row per check that breaks exactly it, the
// page caches' allocator on its ways and the footprint; then the body
// against its translated reference (tests/native/guest/emit.S): the lists,
// packets and registers, the flushes' channel registers, a leave at each
// charge, and check mode.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "guest/emit_reference/guest_code.h"
#include "native/body_memory.h"
#include "native/emit_colour_position.h"
#include "native/lists_blending.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

// Lays out one guest call at fixed addresses and runs the native body, its checker or its
// translated reference on it. Each fixture builds on the one before: setUpCall writes a call the
// checker accepts, EmitTest adds readers for the packets, and putPart replaces the small part with
// one of many materials. A row's own change comes after that setup, or the setup would overwrite
// it. The comparing tests capture the guest's state before a run and restore it for the next, so
// both sides start from the same memory and registers.
constexpr uint32_t kGp = 0x200000;
constexpr uint32_t kTextures = 0x210000, kPalettes = 0x212000;
constexpr uint32_t kPart = 0x220000, kSections = 0x700000, kCoordinates = 0x230000;
constexpr uint32_t kMaterialsWord = 0x240000, kBlock = 0x240010;
constexpr uint32_t kTexture = 0x250000;
// The checker refuses a call whose written ranges touch its read ones, so these regions must stay
// apart. Vertex numbers are 16 bits and vertices 32 bytes, so the vertices may reach 0x200000
// bytes, up to 0x600000 and still below kSections.
constexpr uint32_t kVertices = 0x400000;
constexpr uint32_t kCursor = 0x800000, kEndTag = 0x310000;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kList = 18;
// The buffers lie 0x1e00 bytes apart, which is 480 quadwords and so more than the 448 at which a
// fill is restarted.
constexpr uint32_t kBufferA = 0x70000000, kBufferB = 0x70001e00;
constexpr uint32_t kCursorWord = kDisplayLists + 4;
// The table of end-tag pointers starts at offset 8 with four bytes per list, so list 18 has its
// word at offset 80.
constexpr uint32_t kEndTagWord = kDisplayLists + 8 + 4 * kList;

class EmitChecksTest : public BodyTest {
 public:
  void SetUp() override {
    BodyTest::SetUp();
    zt_emit_reference::installFunctionTable();
  }
  // The offset is signed: a negative one wraps in the unsigned sum to the address below kGp.
  void putGp(int32_t offset, uint32_t v) { poke32(kGp + offset, v); }
  // One section of `strips` strips of `vertices` vertices each, drawn with
  // material 0 and palette 0.
  uint32_t putSection(uint32_t at, uint32_t kind, uint32_t strips, uint32_t vertices, uint32_t material = 0) {
    // The header is 28 bytes: kind at 0, the vertex total at 4, the strip count at 8, the material
    // at 12 and the palette at 14. The total must agree with the strips that follow, which here
    // have one length.
    poke16(at, kind);
    poke16(at + 4, strips * vertices);
    poke16(at + 8, strips);
    poke16(at + 12, material);
    poke16(at + 14, 0);
    at += 28;
    for (uint32_t s = 0; s < strips; ++s) {
      poke16(at, vertices);
      // An entry holds the vertex number in its low half and picks the coordinates with its high
      // half, which stays 0 here. Entries follow a 2-byte count, so a strip of three takes 2 + 12
      // bytes and a section of one such strip 42.
      for (uint32_t v = 0; v < vertices; ++v) poke32(at + 2 + 4 * v, v);
      at += 2 + 4 * vertices;
    }
    // The address just past the section, so that calls can be chained to lay sections end to end.
    return at;
  }
  void poke16(uint32_t address, uint32_t v) {
    // Cut to 16 bits, so -1 passed as unsigned arrives as 0xffff, the mark of a free slot.
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(rdram + address, &h, 2);
  }
  // Empty page caches: slot 0 spans them all, nothing resident.
  void putCaches() {
    // Clearing the whole cache also sets its cursor, its base and its bitmaps of resident numbers
    // to 0, so what an earlier row allocated does not carry over.
    std::memset(rdram + kTextures, 0, kTexturePages.size);
    std::memset(rdram + kPalettes, 0, kPalettePages.size);
    // Slot k has its span at 4 + 4k and its occupant at 6 + 4k. One free slot must cover the
    // cache's whole length, 60 for textures and 32 for palettes, or the allocator's walk from slot
    // to slot would run onto spans of 0.
    poke16(kTextures + 4, 60);
    poke16(kTextures + 6, 0xffff);
    // A lookup of a number that is not resident returns this word, and the body uploads only when
    // it is -1. Left at 0, it would make an absent texture count as resident.
    poke32(kTextures + kTexturePages.miss, 0xffffffff);
    poke16(kPalettes + 4, 32);
    poke16(kPalettes + 6, 0xffff);
    poke32(kPalettes + kPalettePages.miss, 0xffffffff);
  }
  void setUpCall(uint32_t sections = 1) {
    uint32_t control = 0;
    // Writing through ioRegister puts the register into the map, so it is set only if already
    // there. A test that needs it absent can then rely on that, while a row that switched the
    // controller off has it on again for the next row.
    if (call.findIoRegister(&call, 0x1000e000, &control)) *call.ioRegister(&call, 0x1000e000) = 1;
    putGp(emit::kBufferA, kBufferA);
    putGp(emit::kBufferB, kBufferB);
    putGp(emit::kMode, 0);
    // Both triples name the same list and the same two caches, so sections of either kind end up
    // in list 18 and share what has been uploaded.
    for (const int32_t* t : {emit::kFirstTriple, emit::kSecondTriple}) {
      putGp(t[0], kList);
      putGp(t[1], kTextures);
      putGp(t[2], kPalettes);
    }
    putCaches();
    poke32(kPart + 28, kSections);
    poke32(kPart + 44, kCoordinates);
    poke32(kSections, sections);
    uint32_t at = kSections + 4;
    // Kinds alternate from 0, so a part of two sections has one of each kind.
    for (uint32_t s = 0; s < sections; ++s) at = putSection(at, s & 1, 1, 3);
    poke32(kMaterialsWord, kBlock);
    // The block holds the offset of its materials at 20, so the first material is at kBlock +
    // 0x20. Materials are 16 bytes apart, and each starts with the address of its texture.
    poke32(kBlock + 20, 0x20);
    poke32(kBlock + 0x20, kTexture);
    // These two are offsets from the texture itself: the image's record is at + 0x40 and the
    // palettes' records begin at + 0x80.
    poke32(kTexture + 16, 0x40);
    poke32(kTexture + 20, 0x80);
    // A value other than 0 marks a texture that has been used before. With 0 the body declines, as
    // the first use needs a call it does not make.
    poke32(kTexture + 28, 1);
    poke32(kTexture + 0x40, 0x100);
    // The number of pages the image needs in the texture cache. It must not be 0, as an allocation
    // of no pages is one of the ways the body declines.
    poke16(kTexture + 0x40 + 10, 2);
    poke32(kTexture + 0x80, 0x200);
    poke32(kCursorWord, kCursor);
    // Bit 29 is set in the stored pointer, so the tests can see it masked off wherever the address
    // is used.
    poke32(kEndTagWord, kEndTag | 0x20000000);
    setGpr(4, kPart);
    setGpr(5, kVertices);
    setGpr(6, kMaterialsWord);
    setGpr(7, 0);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }
  // Gives only the reason for a refusal, or null when the call passes; the plan is dropped. Tests
  // that look at the plan call checkEmitCall themselves.
  const char* check() {
    EmitPlan plan;
    return checkEmitCall(call, ctx, plan);
  }
};

// The page caches' allocator on its own, each row a cache as the game could
// leave it.
TEST(PageCacheAllocator, TakesEachWayAsTheCacheLeads) {
  struct Slot {
    int32_t k, span, occupant;
  };
  // One allocation: number n asks for a run of pages from the slot at the cursor. The answer is
  // the cache's base plus the first slot taken, and ways has a bit for each branch the allocator
  // went through.
  struct Case {
    const char* name;
    const PageCacheLayout* layout;
    int32_t cursor;
    std::vector<Slot> slots;
    uint32_t n;
    int32_t pages;
    uint32_t ways;
    int32_t answer, cursorAfter;
  };
  const PageCacheLayout* t = &kTexturePages;
  const PageCacheLayout* p = &kPalettePages;
  // In the first row, two pages from slot 59 would pass the 60th, so the search starts over at
  // slot 0. The free span of 60 is split into 2 and 58, the answer is 5 + 0 and the cursor moves
  // to 2. In the repeat row, slot 0 has one page, so slot 1 is joined to it and its occupant 9 is
  // put out. The last three rows take one page each and end at 33, 32 and 31, on both sides of the
  // palettes' limits.
  const Case cases[] = {
      {"full reset", t, 59, {{0, 60, -1}}, 3, 2, kWayFullReset | kWayFree | kWaySplit, 5, 2},
      {"occupied", t, 0, {{0, 2, 7}}, 3, 2, kWayOccupied, 5, 2},
      {"free then occupied through a repeat", t, 0, {{0, 1, -1}, {1, 1, 9}}, 3, 2,
       kWayFree | kWayRepeat | kWayOccupied, 5, 2},
      {"texture wrap-around", t, 58, {{58, 2, -1}}, 3, 1, kWayFree | kWaySplit | kWayWrapAround, 63, 0},
      {"no pages", t, 4, {}, 3, 0, kWayEmpty, 9, 4},
      {"palette: 33 resets", p, 32, {{0, 32, -1}}, 3, 1, kWayFullReset | kWayFree | kWaySplit, 5, 1},
      {"palette: 32 wraps by 31", p, 31, {{31, 1, -1}}, 3, 1, kWayFree | kWayWrapAround, 36, 1},
      {"palette: 31 stays", p, 30, {{30, 1, -1}}, 3, 1, kWayFree, 35, 31},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> cache(c.layout->size, 0);
    const auto put16 = [&](uint32_t at, int32_t v) { writeAt<int16_t>(cache.data(), at, static_cast<int16_t>(v)); };
    const auto get16 = [&](uint32_t at) { return readAt<int16_t>(cache.data(), at); };
    writeAt<int32_t>(cache.data(), 0, c.cursor);
    // A base other than 0 lets the tests tell an answer from a slot number.
    writeAt<int32_t>(cache.data(), c.layout->base, 5);
    for (const Slot& s : c.slots) {
      put16(4 + 4 * s.k, s.span);
      put16(6 + 4 * s.k, s.occupant);
      // The word is overwritten, not merged, which is enough because a row has at most one
      // occupied slot and its number is below 32.
      if (s.occupant >= 0) writeAt<uint32_t>(cache.data(), c.layout->bitmap, 1u << s.occupant);
    }
    const PageCacheRun run = pageCacheAllocate(cache.data(), *c.layout, c.n, c.pages);
    EXPECT_FALSE(run.outside);
    EXPECT_EQ(run.ways, c.ways);
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(readAt<int32_t>(cache.data(), 0), c.cursorAfter);
    // Takes the base off again to get the slot in which the allocation must have been recorded.
    const int32_t start = c.answer - 5;
    EXPECT_EQ(get16(6 + 4 * start), static_cast<int16_t>(c.n));
    EXPECT_EQ(get16(4 + 4 * start), c.pages);
    // The link back from number to slot, which a later lookup depends on.
    EXPECT_EQ(get16(c.layout->pages + 2 * c.n), start);
    EXPECT_EQ(readAt<uint32_t>(cache.data(), c.layout->bitmap), 1u << c.n) << "the occupants' bits cleared, n's set";
    EXPECT_EQ(pageCacheLookup(cache.data(), *c.layout, c.n), c.answer);
    // What a split leaves over must be a free slot with pages in it, or the next walk would stop
    // there without getting further.
    if ((c.ways & kWaySplit) != 0) {
      EXPECT_EQ(get16(6 + 4 * (start + c.pages)), -1);
      EXPECT_GT(get16(4 + 4 * (start + c.pages)), 0);
    }
  }
  // A hit changes nothing; a span of 0 repeats until the cache counts as
  // led outside itself.
  std::vector<uint8_t> cache(kTexturePages.size, 0);
  // Number 33 is bit 1 of the second bitmap word. Its page entry is 4, so with a base of 10 the
  // hit answers 14.
  writeAt<uint32_t>(cache.data(), kTexturePages.bitmap + 4, 1u << 1);
  writeAt<int16_t>(cache.data(), kTexturePages.pages + 2 * 33, 4);
  writeAt<int32_t>(cache.data(), kTexturePages.base, 10);
  const std::vector<uint8_t> before = cache;
  PageCacheRun run = pageCacheAllocate(cache.data(), kTexturePages, 33, 2);
  EXPECT_EQ(run.ways, kWayHit);
  EXPECT_EQ(run.answer, 14);
  EXPECT_EQ(cache, before);
  // A lookup returns this word for a number whose bit is clear, so it has to be -1 before the miss
  // on 34 is tried.
  writeAt<uint32_t>(cache.data(), kTexturePages.miss, 0xffffffff);
  EXPECT_EQ(pageCacheLookup(cache.data(), kTexturePages, 34), -1);
  run = pageCacheAllocate(cache.data(), kTexturePages, 34, 2);
  EXPECT_TRUE(run.outside);
  // Spans of 0 never add up to the two pages asked for, so the repeat limit is what ends the walk.
  EXPECT_EQ(run.repeats, 1024u);
}

TEST_F(EmitChecksTest, AWellFormedPartPassesWithItsRanges) {
  setUpCall(2);
  EmitPlan plan;
  ASSERT_EQ(checkEmitCall(call, ctx, plan), nullptr);
  // Two sections of one strip of three vertices, both into list 18: kind 0
  // then kind 1, both uploads in the first (4 + 5 + 8 + 12), none in the
  // second (4 + 5 + 12).
  EXPECT_EQ(plan.quadwords, 29u + 21u);
  EXPECT_EQ(plan.longestRestart, 0u);
  EXPECT_EQ(plan.listStart, kCursor);
  // Checked before the entries are read by index; the exact count follows once each has been
  // looked at.
  ASSERT_GE(plan.writes, 7u);
  EXPECT_EQ(plan.written[0].address, kCursorWord);
  // The 192 bytes below sp are the function's own frame of 176 and 16 more for the slot routines
  // it calls.
  EXPECT_EQ(plan.written[1].address, kSp - 192);
  EXPECT_EQ(plan.written[2].address, kTextures);
  EXPECT_EQ(plan.written[3].address, kPalettes);
  EXPECT_EQ(plan.written[4].address, kEndTag) << "bit 29 of the table word cleared";
  EXPECT_EQ(plan.written[4].size, 16u);
  EXPECT_EQ(plan.written[5].address, kEndTagWord);
  EXPECT_EQ(plan.written[6].address, kCursor);
  // The 50 quadwords of both sections, 48 bytes for the closing between them and 24 for the last
  // closing. That one is shorter because its end tag is only pointed to; the tag itself is not
  // written until something follows it. Together 872 bytes.
  EXPECT_EQ(plan.written[6].size, 16u * 50 + 48 + 24);
  EXPECT_EQ(plan.writes, 7u) << "list 18 closed twice, recorded once";

  // For an accepted call the footprint must name the plan's written ranges in the same order, as
  // check mode compares memory by them.
  Footprint footprint;
  footprintEmitColourPosition(ctx, &call, &footprint);
  ASSERT_EQ(footprint.count, 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(footprint.ranges[i].address, plan.written[i].address) << i;
  // A call that is refused has no plan to go by, so the footprint falls back to the stack range
  // alone.
  setGpr(4, 0x1ffffff0);
  footprintEmitColourPosition(ctx, &call, &footprint);
  ASSERT_EQ(footprint.count, 1u);
  EXPECT_EQ(footprint.ranges[0].address, kSp - 192);
  EXPECT_EQ(footprint.ranges[0].size, 192u);
}

TEST_F(EmitChecksTest, TheDmaControllerAbsentFromTheMapPasses) {
  setUpCall();
  uint32_t value = 0;
  // Guards the premise: the register must not be in the map yet, or the next line would test the
  // ordinary case.
  ASSERT_FALSE(call.findIoRegister(&call, 0x1000e000, &value));
  EXPECT_EQ(check(), nullptr);
  *call.ioRegister(&call, 0x1000e000) = 1;
  EXPECT_EQ(check(), nullptr);
  *call.ioRegister(&call, 0x1000e000) = 0x100;
  // The value is not 0 but has bit 0 clear, so it is that bit and not the whole word that decides.
  EXPECT_STREQ(check(), "the DMA controller is off");
}

TEST_F(EmitChecksTest, SectionCountsAtTheLimits) {
  const struct {
    uint32_t count;
    bool passes;
  } rows[] = {{1, true}, {4096, true}, {4097, false}, {0, false}, {0xffffffff, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
    // A refused count is written over a part of one section, as it has to fail on the number
    // itself. The accepted ones need that many sections laid out, because the checker walks them.
    setUpCall(row.count <= 4096 ? row.count : 1);
    poke32(kSections, row.count);
    if (row.passes)
      EXPECT_STREQ(check(), nullptr);
    else
      EXPECT_STREQ(check(), "no sections, or too many to be true");
  }
}

TEST_F(EmitChecksTest, LongStripsRestartTheFillAndTheBuffersDecide) {
  // A strip of 200 vertices takes 603 quadwords: alone past 448, it restarts
  // the fill and needs 603 x 16 bytes in each buffer.
  setUpCall();
  // A strip takes 3 quadwords and 3 more per vertex, so 200 vertices make 603, or 9648 bytes.
  putSection(kSections + 4, 0, 2, 200);
  // Buffer A now has 0x2800 bytes before B begins, which is enough, but from B to the scratchpad's
  // end there are only 0x1800. Both buffers must have the room, as flushes alternate between them.
  putGp(emit::kBufferB, 0x70002800);
  EmitPlan plan;
  EXPECT_STREQ(checkEmitCall(call, ctx, plan), "a strip too long for the packet buffers");
  putGp(emit::kBufferB, 0x70002600);  // 0x2600 = 608 quadwords above A; 0x900 below the template
  EXPECT_STREQ(checkEmitCall(call, ctx, plan), "a strip too long for the packet buffers");
  putGp(emit::kBufferA, 0x70000000);
  putGp(emit::kBufferB, 0x70000000);  // one buffer for both: room up to the template
  ASSERT_EQ(checkEmitCall(call, ctx, plan), nullptr);
  EXPECT_EQ(plan.longestRestart, 603u);
  EXPECT_EQ(plan.quadwords, 17u + 2 * 603) << "state, uploads, then two restarts";
  // Kind 0 under mode 128 with both uploads starts at 16 quadwords: a strip
  // of 142 vertices leaves the buffer at 445, one of 143 would reach 448
  // and restarts it.
  setUpCall();
  putGp(emit::kMode, emit::kModeThreeQuadwords);
  putSection(kSections + 4, 0, 1, 142);
  ASSERT_EQ(checkEmitCall(call, ctx, plan), nullptr);
  EXPECT_EQ(plan.longestRestart, 0u);
  // 16 + 3 + 3 x 142 = 445, below the limit, so state, uploads and strip share one fill.
  EXPECT_EQ(plan.quadwords, 445u);
  putSection(kSections + 4, 0, 1, 143);
  ASSERT_EQ(checkEmitCall(call, ctx, plan), nullptr);
  EXPECT_EQ(plan.longestRestart, 432u);
  // The total is still 16 + 432, as a restart adds no quadwords of its own. Only longestRestart
  // shows that the strip went into a fresh buffer.
  EXPECT_EQ(plan.quadwords, 448u);
}

TEST_F(EmitChecksTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  using Fix = void (*)(EmitChecksTest&);
  struct Case {
    const char* reason;
    Fix breakIt;
  };
  // Checks run in a fixed order and the first failure names the reason, so a row has to pass those
  // before its own. Many values sit just at a boundary of the 32 MB of main memory. Vertices at
  // 0x1e00001 leave one byte less than 65536 vertices of 32 bytes need, and an sp of 191 is one
  // short of the 192 bytes below it. Offsets such as 0x1daffe8 count from the texture at 0x250000
  // and so reach 0x1ffffe8.
  const Case cases[] = {
      {"the DMA controller is off", [](EmitChecksTest& t) { *t.call.ioRegister(&t.call, 0x1000e000) = 0; }},
      {"the stack is not in main memory", [](EmitChecksTest& t) { t.setGpr(29, 191); }},
      {"the stack is not in main memory", [](EmitChecksTest& t) { t.setGpr(29, 0x2000010); }},
      {"the stack is not in main memory", [](EmitChecksTest& t) { t.setGpr(29, 0x70001000); }},
      {"$gp is not in main memory", [](EmitChecksTest& t) { t.setGpr(28, 0x1918 + 0x1fffffd); }},
      {"$gp is not in main memory", [](EmitChecksTest& t) { t.setGpr(28, 0x70002000); }},
      {"the part is not in main memory", [](EmitChecksTest& t) { t.setGpr(4, 0x1ffffff0); }},
      {"the sections, the vertices or the coordinates are not in main memory",
       [](EmitChecksTest& t) { t.poke32(kPart + 28, 0x70000000); }},
      {"the sections, the vertices or the coordinates are not in main memory",
       [](EmitChecksTest& t) { t.setGpr(5, 0x1e00001); }},
      {"the sections, the vertices or the coordinates are not in main memory",
       [](EmitChecksTest& t) { t.poke32(kPart + 44, 0x1ff0000); }},
      {"the materials are not in main memory", [](EmitChecksTest& t) { t.setGpr(6, 0x1fffffe); }},
      {"the materials are not in main memory", [](EmitChecksTest& t) { t.poke32(kMaterialsWord, 0x1fffff0); }},
      {"the packet buffers are not in the scratchpad", [](EmitChecksTest& t) { t.putGp(emit::kBufferA, 0x6ffffff0); }},
      {"the packet buffers are not in the scratchpad", [](EmitChecksTest& t) { t.putGp(emit::kBufferB, 0x70003f00); }},
      {"the packet buffers are not in the scratchpad", [](EmitChecksTest& t) { t.putGp(emit::kBufferB, 0x70001e08); }},
      {"the sections run out of main memory", [](EmitChecksTest& t) {
         // The count still fits, but the header after it starts at 0x1ffffec and its 28 bytes end
         // 8 past main memory.
         t.poke32(kPart + 28, 0x1ffffe8);
         t.poke32(0x1ffffe8, 1);
       }},
      {"a kind of section the routine has no case for", [](EmitChecksTest& t) { t.poke16(kSections + 4, 4); }},
      {"a kind of section (2 or 3) no scene was seen to draw", [](EmitChecksTest& t) { t.poke16(kSections + 4, 3); }},
      {"a section of no strips, which no scene was seen to have",
       [](EmitChecksTest& t) { t.poke16(kSections + 4 + 8, 0); }},
      {"a list's last tag is not in main memory", [](EmitChecksTest& t) { t.poke32(kEndTagWord, 0x1fffff8); }},
      {"a list number over the lists' table", [](EmitChecksTest& t) {
         // Both triples are changed, so the row does not depend on which of them the section's
         // kind uses.
         t.putGp(emit::kFirstTriple[0], 256);
         t.putGp(emit::kSecondTriple[0], 256);
       }},
      {"the display list is not in main memory", [](EmitChecksTest& t) { t.poke32(kCursorWord, 0x1ffffe0); }},
      {"the display list is not in main memory", [](EmitChecksTest& t) { t.poke32(kCursorWord, 0x1ffffc0); }},
      {"a material is not in main memory", [](EmitChecksTest& t) { t.poke32(kBlock + 20, 0x1ffffff0); }},
      {"a material has no texture, or one that is not in main memory",
       [](EmitChecksTest& t) { t.poke32(kBlock + 0x20, 0); }},
      {"a material has no texture, or one that is not in main memory",
       [](EmitChecksTest& t) { t.poke32(kBlock + 0x20, 0x1ffffe8); }},
      {"a texture's first use: its pointers are made absolute by a call",
       [](EmitChecksTest& t) { t.poke32(kTexture + 28, 0); }},
      {"a texture's image is not in main memory", [](EmitChecksTest& t) { t.poke32(kTexture + 16, 0x1daffe8); }},
      {"a texture number the page caches have no bit for", [](EmitChecksTest& t) { t.setGpr(7, 2048); }},
      {"a texture number the page caches have no bit for",
       [](EmitChecksTest& t) { t.poke16(kSections + 4 + 14, 2048); }},
      {"a page cache is not in main memory", [](EmitChecksTest& t) { t.putGp(emit::kSecondTriple[1], 0x1fff000); }},
      {"a page cache is not in main memory", [](EmitChecksTest& t) { t.putGp(emit::kSecondTriple[2], 0x70000000); }},
      {"an image's packet is not in main memory", [](EmitChecksTest& t) { t.poke32(kTexture + 0x40, 0x1daffe0); }},
      {"a palette's packet is not in main memory", [](EmitChecksTest& t) { t.poke32(kTexture + 20, 0x1dafffe); }},
      {"a palette's packet is not in main memory", [](EmitChecksTest& t) { t.poke32(kTexture + 0x80, 0x1daffe0); }},
      {"a page cache that leads outside itself", [](EmitChecksTest& t) { t.poke16(kTextures + 4, 0); }},
      {"a page cache that leads outside itself", [](EmitChecksTest& t) { t.poke16(kPalettes + 6, 0x7000); }},
      {"a way through a page cache that no scene was seen to take",
       [](EmitChecksTest& t) { t.poke16(kTexture + 0x40 + 10, 0); }},
      {"a way through a page cache that no scene was seen to take",
       [](EmitChecksTest& t) { t.poke32(kPalettes, 32); }},  // a palette full reset
      {"the sections run out of main memory", [](EmitChecksTest& t) {
         // Here the header does fit, ending at 0x1fffff0, so it is the strip that has to run out.
         t.poke32(kPart + 28, 0x1ffffd0);
         t.poke32(0x1ffffd0, 1);
         t.putSection(0x1ffffd4, 0, 1, 1);
         // Raising the count from 1 to 64 makes the strip 258 bytes long with 16 left. It is
         // written after putSection, which would have set the count back.
         t.poke16(0x1ffffd4 + 28, 0x40);
       }},
      {"an empty strip", [](EmitChecksTest& t) { t.poke16(kSections + 4 + 28, 0); }},
      {"the display list is not in main memory", [](EmitChecksTest& t) { t.poke32(kCursorWord, 0x1ffff80); }},
      {"a strip too long for the packet buffers", [](EmitChecksTest& t) { t.putGp(emit::kBufferB, 0x70001b00); }},
      {"what is written lies over what it is made from", [](EmitChecksTest& t) { t.poke32(kCursorWord, kSections); }},
      {"what is written lies over what it is made from", [](EmitChecksTest& t) {
         // The word at kSp - 100 is valid to read and leads to good materials, but it lies inside
         // the 192 bytes that the frame overwrites.
         t.setGpr(6, kSp - 100);
         t.poke32(kSp - 100, kBlock);
       }},
      {"what is written lies over what it is made from",
       [](EmitChecksTest& t) { t.putGp(emit::kSecondTriple[2], kTextures + 8); }},
      {"what is written lies over what it is made from", [](EmitChecksTest& t) { t.poke32(kEndTagWord, kTexture); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    // Repairs what the row before it broke, so each row starts from a call that passes.
    setUpCall();
    c.breakIt(*this);
    GuestEnd before, after;
    // Captured after the break, so an empty difference means that the body itself changed nothing
    // before it declined.
    capture(before);
    EXPECT_FALSE(runBody(&nativeEmitColourPosition));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
  // More ranges than are kept: materials changing at every section add
  // three read ranges each.
  setUpCall(40);
  // All forty materials lead to the same texture, so the ranges are added because the material
  // number changes, not because the texture does.
  for (uint32_t m = 0; m < 40; ++m) poke32(kBlock + 0x20 + 16 * m, kTexture);
  uint32_t at = kSections + 4;
  for (uint32_t s = 0; s < 40; ++s) at = putSection(at, 1, 1, 3, s);
  EXPECT_STREQ(check(), "more ranges than are kept");
  // Without a decline operation the body still fails, quietly.
  setUpCall();
  setGpr(4, 0x1ffffff0);
  call.decline = nullptr;
  EXPECT_FALSE(runBody(&nativeEmitColourPosition));
}

// Adds reads of 8 and 2 bytes from guest memory, copied bytewise so that the address need not be
// aligned.
class EmitTest : public EmitChecksTest {
 public:
  uint64_t get64(uint32_t address) const {
    uint64_t v;
    std::memcpy(&v, rdram + address, 8);
    return v;
  }
  uint64_t peek64(uint32_t address) const { return get64(address); }
  uint16_t get16(uint32_t address) const {
    uint16_t v;
    std::memcpy(&v, rdram + address, 2);
    return v;
  }
};

TEST_F(EmitTest, TwoSectionsIntoOneList) {
  setUpCall(2);
  ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
  // Section 0 (kind 0, both uploads) is 29 quadwords, section 1 (kind 1,
  // both resident now) 21, each flushed once, with the list closed between.
  const uint32_t p1 = kCursor + 16 * 29;
  const uint32_t p2 = p1 + 48 + 16 * 21;
  EXPECT_EQ(get64(kEndTag), uint64_t{kCursor} << 32 | 0x20000000) << "the old end tag leads to section 0";
  EXPECT_EQ(get64(kEndTag + 8), 0u);
  // A closing is a tag for one quadword, that quadword, and then room for an end tag at + 32. The
  // tag there is filled in only when the next section is linked on.
  for (const uint32_t p : {p1, p2}) {
    EXPECT_EQ(get64(p), 0x10000001u);
    EXPECT_EQ(get64(p + 8), 0x5000000100000000ull);
    EXPECT_EQ(get64(p + 16), 0x8000u);
  }
  EXPECT_EQ(get64(p1 + 32), uint64_t{p1 + 48} << 32 | 0x20000000) << "the first closing's end tag leads to section 1";
  // List 18's word now points at the end tag of the last closing, where a later draw would link
  // its own packet.
  EXPECT_EQ(peek32(kEndTagWord), p2 + 32) << "bit 29 dropped at the end";
  EXPECT_EQ(peek32(kCursorWord), p2 + 48);
  // What the function leaves in registers on return counts as its result too, so leftovers of the
  // last closing are compared as well.
  const struct {
    int r;
    uint32_t value;
  } rows[] = {{2, (p1 + 32) | 0x20000000}, {3, p2 + 32}, {4, p2 + 48}, {5, kEndTagWord},
              {6, kDisplayLists},          {7, 0x20000000}, {25, 0}, {29, kSp}};
  for (const auto& row : rows) EXPECT_EQ(gpr(row.r), row.value) << "r" << row.r;
  EXPECT_EQ(ctx->pc, kTestReturn);
  EXPECT_EQ(ctx->branch_pc, 0x1b0540u);
  // The section-loop charge between the two sections.
  EXPECT_EQ(scheduler->charges, (std::vector<uint32_t>{8, 8, 8, 8, 8, 8, 8, 32, 32, 32, 32, 32}));
  // Each flush through channel 8: the last one's registers.
  uint32_t value = 0;
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d010, &value));
  // The address register has moved on by the last transfer and stands just past section 1's
  // packet, which is p2.
  EXPECT_EQ(value, p1 + 48 + 16 * 21);
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d020, &value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d080, &value));
  EXPECT_EQ(value, 0x1e00u + 21 * 16) << "the second section is built in the other buffer";
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d000, &value));
  // Bit 8, the start bit, is clear again: the transfer has finished and the direction bit is left.
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000e010, &value));
  // Bit 8 of this register is channel 8's, set when its transfer ends.
  EXPECT_EQ(value & 0x100, 0x100u);
  EXPECT_EQ(context.dmaStarts, 2u);
}

TEST_F(EmitTest, StripsCarryTheVertexFlagsAndResidentTexturesAreNotSent) {
  setUpCall();
  putSection(kSections + 4, 0, 1, 4);
  // Vertex 0 alone is given a flag here; its flags are the halfword at offset 28 of its 32 bytes.
  poke16(kVertices + 28, 0x2000);
  for (uint32_t v = 0; v < 4; ++v) poke32(kCoordinates + 4 + 0, 0x00200010);
  // Texture 0 at page 3 and palette 0 at slot 2, both resident.
  poke32(kTextures + kTexturePages.bitmap, 1);
  poke16(kTextures + kTexturePages.pages, 3);
  poke32(kPalettes + kPalettePages.bitmap, 1);
  poke16(kPalettes + kPalettePages.pages, 2);
  // Kept for comparison: a resident texture must leave the cursor, the slots and the bitmap as
  // they were.
  const std::vector<uint8_t> textures(rdram + kTextures, rdram + kTextures + kTexturePages.size);
  ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
  EXPECT_TRUE(std::equal(textures.begin(), textures.end(), rdram + kTextures)) << "no allocation";
  // State 4, texture packet 4, the strips' cnt tag 1: the strip from
  // quadword 9, its vertices from 12.
  EXPECT_EQ(get64(kCursor + 16 * 4), 0x10000003u) << "the texture packet, no upload before it";
  // Page 3 becomes 96, at 32 units a page, and palette slot 2 becomes 8, at 4 units a slot, placed
  // from bit 37. Both bases are 0, so nothing is added.
  EXPECT_EQ(get64(kCursor + 16 * 7), uint64_t{96} | uint64_t{8} << 37);
  // The tag counts what follows it: 3 quadwords for the strip's start and 3 for each of the four
  // vertices, 15 in all.
  EXPECT_EQ(get64(kCursor + 16 * 8), 0x10000000u | 3 * (4 + 1));
  EXPECT_EQ(get64(kCursor + 16 * 11), 0x31be400000008000ull | 4);
  // Each vertex passes its flags on to the next one shifted up by a bit: 0x2000, 0x4000, 0x8000,
  // and then the bit falls out of the 16 and leaves 0.
  const uint16_t flags[] = {0x2000, 0x4000, 0x8000, 0};
  for (uint32_t v = 0; v < 4; ++v) {
    // Vertices are three quadwords apart from quadword 12. The packed coordinates 0x00200010 are
    // spread into two words, 0x10 and 0x20; the flags go into the third quadword at byte 12.
    EXPECT_EQ(get64(kCursor + 16 * (12 + 3 * v)), 0x0000002000000010ull) << v;
    EXPECT_EQ(get16(kCursor + 16 * (14 + 3 * v) + 12), flags[v]) << v;
  }
}

TEST_F(EmitTest, LeavesAtEachCheckpointWithTheFunctionsPcs) {
  // Two sections of one strip of three vertices; the charges in order are
  // the seven calls of section 0 (material, image, the texture's miss, the
  // image slot and its record, the palette slot and its record), its two
  // later vertices, the section loop and section 1's two vertices.
  // At the loops ra holds the return address of the last call; inside the
  // slot routines sp is their own frame's.
  struct Case {
    const char* name;
    void (*fixture)(EmitTest&);
    uint32_t leaveAt;  // the charge that says leave, from 1
    uint32_t pc, branch, ra, sp;
  };
  const auto plain = [](EmitTest&) {};
  // The sp while the function's own frame of 176 bytes is open. The slot routines take another 16
  // below it.
  constexpr uint32_t f = kSp - 176;
  const Case cases[] = {
      {"material select", plain, 1, 0x1c71d0, 0x1afc3c, 0x1afc44, f},
      {"image record", plain, 2, 0x1c72ac, 0x1afc48, 0x1afc50, f},
      {"image record on a miss", plain, 3, 0x1c72ac, 0x1afd10, 0x1afd18, f},
      {"image slot", plain, 4, 0x1c72cc, 0x1afecc, 0x1afed4, f},
      {"image slot's record", plain, 5, 0x1c72ac, 0x1c72d8, 0x1c72e0, f - 16},
      {"palette slot", plain, 6, 0x1c7314, 0x1b010c, 0x1b0114, f},
      {"palette slot's record", plain, 7, 0x1c72fc, 0x1c7320, 0x1c7328, f - 16},
      {"vertex loop", plain, 8, 0x1b036c, 0x1b03b8, 0x1b0114, f},
      {"section loop", plain, 10, 0x1af84c, 0x1b0470, 0x1b0114, f},
      {"texture allocator repeat",
       [](EmitTest& t) {
         // Slot 0 has one page and the image needs two, so the allocator must go on to slot 1.
         // That repeat is charged as number 4, before the slot routine is called.
         t.poke16(kTextures + 4, 1);
         t.poke16(kTextures + 8, 59);
         t.poke16(kTextures + 10, 0xffff);
       },
       4, 0x1afd7c, 0x1afddc, 0x1afd18, f},
      {"strip loop",
       [](EmitTest& t) {
         // With two strips, charges 1 to 7 are the calls and 8 and 9 the first strip's later
         // vertices, which makes the strip loop the tenth.
         t.poke32(kSections, 1);
         t.putSection(kSections + 4, 0, 2, 3);
       },
       10, 0x1b0288, 0x1b03c8, 0x1b0114, f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUpCall(2);
    c.fixture(*this);
    // One answer is used up per charge: leaveAt - 1 times to go on, then leave. The count of
    // charges checked below shows that the body stopped right there and did no further work.
    scheduler->answers = std::deque<bool>(c.leaveAt - 1, false);
    scheduler->answers.push_back(true);
    ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
    EXPECT_EQ(scheduler->charges.size(), c.leaveAt);
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(ctx->branch_pc, c.branch);
    EXPECT_EQ(gpr(31), c.ra);
    EXPECT_EQ(gpr(29), c.sp);
    EXPECT_FALSE(ctx->in_delay_slot);
    // On a leave, the values the body holds itself must be in the guest's frame, since the code
    // that resumes reads them from there. The vertices' address at + 40 and the saved ra at + 168
    // stand for them.
    EXPECT_EQ(peek32(kSp - 176 + 40), kVertices);
    EXPECT_EQ(peek64(kSp - 176 + 96 + 8 * 9), uint64_t{kTestReturn}) << "the caller's ra saved";
  }
  // At the section loop one section is left and the first is in its list.
  setUpCall(2);
  // Charge 10 is the section loop: seven calls, two vertices, then the loop.
  scheduler->answers = std::deque<bool>(9, false);
  scheduler->answers.push_back(true);
  ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
  EXPECT_EQ(peek32(kSp - 176 + 52), 1u);
  // Section 0's first tag is already at the cursor, so the flush comes before the charge and a
  // leave here does not lose it.
  EXPECT_EQ(get64(kCursor), 0x10000003u);
}

// Parts drawn against the function's reference: several sections and
// materials, both triples with page caches of their own, each page-cache way,
// long strips that flush in the middle of a section, and the vertex flags.
constexpr uint32_t kTextures2 = 0x214000, kPalettes2 = 0x216000;
// A second list with an end tag of its own, so that packets sent to the wrong list show up.
constexpr uint32_t kSecondList = 24, kSecondEndTag = 0x320000;
constexpr uint32_t kSecondEndTagWord = kDisplayLists + 8 + 4 * kSecondList;

struct Section {
  uint32_t kind;
  std::vector<uint32_t> strips;  // vertex counts
  uint32_t material = 0, palette = 0;
};

// Makes parts large and varied enough for the comparison: with values that differ from entry to
// entry, a wrong index or a swapped operand gives a different packet.
class EmitReferenceTest : public EmitTest {
 public:
  // The part's sections, with every vertex and coordinate entry different;
  // eight materials, each a texture of its own with four palettes.
  void putPart(const std::vector<Section>& sections) {
    setUpCall(1);
    // Only the first triple is moved to the second list and caches; the second keeps list 18 and
    // the caches setUpCall filled. A part that uses both therefore works on two lists and four
    // caches.
    putGp(emit::kFirstTriple[0], kSecondList);
    putGp(emit::kFirstTriple[1], kTextures2);
    putGp(emit::kFirstTriple[2], kPalettes2);
    putCaches(kTextures2, kPalettes2);
    poke32(kSecondEndTagWord, kSecondEndTag);
    for (uint32_t i = 0; i < 64 * 8; ++i) poke32(kVertices + 4 * i, 0x3f800000u + 0x10101 * i);
    // The pattern above also filled the flags' halfwords. They are cleared so that only the row
    // about flags has any.
    for (uint32_t v = 0; v < 64; ++v) poke16(kVertices + 32 * v + 28, 0);
    for (uint32_t i = 0; i < 64; ++i) poke32(kCoordinates + 4 + 4 * i, 0x00400000u * (i + 1) + 0x100 * i + 8);
    for (uint32_t m = 0; m < 8; ++m) {
      const uint32_t t = kTexture + 0x1000 * m;
      poke32(kBlock + 0x20 + 16 * m, t);
      poke32(t + 8, 0xabc00000 + m);
      poke32(t + 12, 0xdef00000 + m);
      poke32(t + 16, 0x40);
      poke32(t + 20, 0x80);
      poke32(t + 28, 1);
      poke32(t + 0x40, 0x100);
      // Textures need 1, 2 or 3 pages in turn, so material 2 asks for three and material 3 for one
      // again.
      poke16(t + 0x40 + 10, 1 + m % 3);
      poke32(t + 0x40 + 24, 0x11220000 + 0x100 * m);
      poke32(t + 0x40 + 28, 0x00300000 + m);
      for (uint32_t p = 0; p < 4; ++p) poke32(t + 0x80 + 16 * p, 0x200 + 0x40 * p);
      // Fills + 0x100 up to + 0x300, which holds the image's packet and the four palettes'
      // packets. The material's number is in each word, so an upload from the wrong texture is
      // seen.
      for (uint32_t i = 0; i < 0x200; i += 4) poke32(t + 0x100 + i, 0x50000000 + 0x1000 * m + i);
    }
    poke32(kSections, static_cast<uint32_t>(sections.size()));
    // Counts entries through the whole part, so the strips of later sections do not repeat the
    // same numbers.
    uint32_t at = kSections + 4, entry = 0;
    for (const Section& section : sections) {
      uint32_t total = 0;
      for (const uint32_t n : section.strips) total += n;
      poke16(at, section.kind);
      poke16(at + 4, total);
      poke16(at + 8, static_cast<uint32_t>(section.strips.size()));
      poke16(at + 12, section.material);
      poke16(at + 14, section.palette);
      at += 28;
      for (const uint32_t n : section.strips) {
        poke16(at, n);
        // As 7 is odd, the low halves go through all 64 vertices before repeating. The high halves
        // step by 12 within 256 and so take 64 values, the multiples of 4.
        for (uint32_t v = 0; v < n; ++v, ++entry) poke32(at + 2 + 4 * v, (entry * 7) % 64 | ((entry * 12) % 256) << 16);
        at += 2 + 4 * n;
      }
    }
    // Registers the call does not take hold values of their own, their
    // upper halves too.
    for (int i = 1; i < 32; ++i) {
      if (i == 4 || i == 5 || i == 6 || i == 7 || i == 28 || i == 29 || i == 31) continue;
      setGpr(i, 0x5500000000000000ull | uint64_t(i) << 40 | 0x77000000u | i);
      ctx->r[i].u64[1] = 0x6600000000000000ull | uint64_t(i) << 32 | i;
    }
    // Guest registers are 128 bits wide. With upper halves other than 0, these two arguments show
    // whether the body moves the same width as the reference does.
    ctx->r[4].u64[1] = ctx->r[6].u64[1] = 0x1234;
  }
  // Hides the function of the same name in the base class, but setUpCall still calls that one. The
  // second pair of caches thus gets bases of 0x40 and 0x300 while the first pair keeps 0, and
  // their answers differ.
  void putCaches(uint32_t textures, uint32_t palettes) {
    std::memset(rdram + textures, 0, kTexturePages.size);
    std::memset(rdram + palettes, 0, kPalettePages.size);
    poke16(textures + 4, 60);
    poke16(textures + 6, 0xffff);
    poke32(textures + kTexturePages.miss, 0xffffffff);
    poke32(textures + kTexturePages.base, 0x40);
    poke16(palettes + 4, 32);
    poke16(palettes + 6, 0xffff);
    poke32(palettes + kPalettePages.miss, 0xffffffff);
    poke32(palettes + kPalettePages.base, 0x300);
  }
  // Slot k of a cache: its span and occupant, and the occupant's bit.
  void putSlot(uint32_t cache, const PageCacheLayout& layout, int32_t k, int32_t span, int32_t occupant) {
    poke16(cache + 4 + 4 * k, static_cast<uint32_t>(span));
    poke16(cache + 6 + 4 * k, static_cast<uint32_t>(occupant));
    // A free slot has no number to mark. For an occupied one, all three records must agree: slot,
    // bit and page entry. Occupant 70, for example, is bit 6 of the third bitmap word; the bit is
    // merged so that several slots can be put in turn.
    if (occupant >= 0) {
      const uint32_t word = cache + layout.bitmap + 4 * (occupant / 32);
      poke32(word, peek32(word) | 1u << (occupant % 32));
      poke16(cache + layout.pages + 2 * occupant, k);
    }
  }
  void putResident(uint32_t cache, const PageCacheLayout& layout, uint32_t n, int32_t page) {
    // Marks a number resident by its bit and page entry alone and leaves the slots as they are,
    // which is all that a lookup needs.
    const uint32_t word = cache + layout.bitmap + 4 * (n / 32);
    poke32(word, peek32(word) | 1u << (n % 32));
    poke16(cache + layout.pages + 2 * n, static_cast<uint32_t>(page));
  }
};

TEST_F(EmitReferenceTest, AgreesWithItsReference) {
  using Fix = void (*)(EmitReferenceTest&);
  // The fixture runs after putPart has laid out the sections, so it changes just what its row is
  // about.
  struct Case {
    const char* name;
    std::vector<Section> sections;
    Fix fixture;
  };
  const Fix plain = [](EmitReferenceTest&) {};
  const Case cases[] = {
      {"kind 0 then kind 1 into one list", {{0, {3}}, {1, {3}}}, plain},
      {"kind 0 and kind 1 under mode 128, two lists and four page caches",
       {{0, {4, 2}, 1, 1}, {1, {5}, 1, 2}, {0, {1}, 2, 0}},
       [](EmitReferenceTest& t) { t.putGp(emit::kMode, emit::kModeThreeQuadwords); }},
      {"TEST_2 and ALPHA_2 from gp", {{0, {3}, 3, 3}, {0, {2, 2, 2}, 3, 3}},
       [](EmitReferenceTest& t) {
         t.poke32(kGp - 0x1928, 0x1234567);
         t.poke32(kGp - 0x1924, 0x89);
         t.poke32(kGp - 0x1920, 0xfedcba98);
         t.poke32(kGp - 0x191c, 0x76);
       }},
      {"a number base and materials that change and stay", {{1, {2}, 0, 1}, {1, {2}, 0, 2}, {0, {3}, 4, 2}, {1, {1}, 4, 3}},
       [](EmitReferenceTest& t) { t.setGpr(7, 100); }},
      {"resident textures and palettes: no uploads", {{0, {3}, 2, 1}, {1, {2}, 5, 0}},
       [](EmitReferenceTest& t) {
         // Materials 2 and 5 and palettes 1 and 0, the ones the two sections use, so neither
         // section has anything to upload.
         t.putResident(kTextures, kTexturePages, 2, 7);
         t.putResident(kTextures, kTexturePages, 5, 12);
         t.putResident(kPalettes, kPalettePages, 1, 3);
         t.putResident(kPalettes, kPalettePages, 0, 30);
       }},
      {"a miss value other than -1 counts as resident", {{0, {2}}},
       [](EmitReferenceTest& t) {
         t.poke32(kTextures + kTexturePages.miss, 9);
         t.poke32(kPalettes + kPalettePages.miss, 4);
       }},
      {"occupied slots give up their numbers", {{0, {2}, 1, 0}},
       [](EmitReferenceTest& t) {
         // Numbers 37 and 40 have their bits in the second bitmap word, while the numbers that
         // take their place have theirs in the first.
         t.putSlot(kTextures, kTexturePages, 0, 60, 37);
         t.putSlot(kPalettes, kPalettePages, 0, 32, 40);
       }},
      {"the texture's slots freed over a repeat", {{0, {2}, 1, 0}, {1, {2}, 2, 1}},
       [](EmitReferenceTest& t) {
         // Material 1 needs two pages, so free slot 0 is joined with slot 1 and 70 is put out.
         // Material 2 then takes three from slot 2 and puts out 71.
         t.putSlot(kTextures, kTexturePages, 0, 1, -1);
         t.putSlot(kTextures, kTexturePages, 1, 1, 70);
         t.putSlot(kTextures, kTexturePages, 2, 57, 71);
       }},
      {"a texture full reset and a palette wrap-around", {{0, {2}, 2, 0}},
       [](EmitReferenceTest& t) {
         // Material 2's three pages do not fit from slot 59, so the texture cache starts over. The
         // palette fits in slot 31, and its cursor then wraps.
         t.poke32(kTextures, 59);
         t.poke32(kPalettes, 31);
         t.putSlot(kPalettes, kPalettePages, 31, 1, -1);
       }},
      {"long strips flush the buffer in the middle of a section", {{0, {100, 100, 100}}, {1, {140, 3}, 1, 1}}, plain},
      {"the vertex flags carried", {{0, {6, 4}}},
       [](EmitReferenceTest& t) {
         // Entries name vertices in steps of 7, so vertices 0, 7, 14 and 28 are entries 0, 1, 2
         // and 4 of the first strip. Flags then meet ones still being carried, and the second
         // strip shows whether any are left over from the first.
         t.poke16(kVertices + 28, 0x2000);
         t.poke16(kVertices + 32 * 7 + 28, 0xa001);
         t.poke16(kVertices + 32 * 14 + 28, 0x4002);
         t.poke16(kVertices + 32 * 28 + 28, 0xe000);
       }},
      {"an uncached packet cursor and end tag", {{0, {3}}, {1, {3}}},
       [](EmitReferenceTest& t) {
         t.poke32(kCursorWord, kCursor | 0x20000000);
         t.poke32(kEndTagWord, kEndTag | 0x20000000);
       }},
  };
  std::vector<Section> most;
  // The material changes once, halfway. A new one in each section would add read ranges until the
  // checker declined for having too many.
  for (uint32_t i = 0; i < emit::kMaxSections; ++i) most.push_back({i & 1, {1 + i % 3}, i < 2048 ? 0u : 1u, i % 4});
  std::vector<Case> all(std::begin(cases), std::end(cases));
  all.push_back({"4096 sections, the most a part may have", most, plain});
  for (const Case& c : all) {
    SCOPED_TRACE(c.name);
    putPart(c.sections);
    c.fixture(*this);
    GuestEnd end;
    EXPECT_EQ(bodyAgainstReference(&nativeEmitColourPosition, emit::kFunction, &end), "");
    // Equal ends alone could also come from two runs that both stopped early; these lines make
    // sure that the call returned.
    EXPECT_EQ(end.ctx.pc, kTestReturn);
    EXPECT_EQ(end.ctx.branch_pc, 0x1b0540u);
    EXPECT_EQ(end.ctx.r[29].u64[0], kSp);
    EXPECT_EQ(end.ctx.r[25].u64[0], 0u);
  }
}

// The flushes' channel registers, D_STAT with its summary bit and the
// channel's interrupt, against those the DMA controller leaves for the
// reference's stores.
TEST_F(EmitReferenceTest, TheFlushesLeaveTheChannelAsTheControllerDoes) {
  struct Io {
    uint32_t chcr, madr, qwc, sadr, dstat;
    size_t interrupts;
    bool operator==(const Io&) const = default;
  };
  const auto io = [&] {
    const auto get = [&](uint32_t a) {
      // A register absent from the map reads as this marker, so it cannot pass for one that holds
      // 0.
      uint32_t v = 0xdeadbeef;
      call.findIoRegister(&call, a, &v);
      return v;
    };
    // Interrupts still waiting must be delivered first, or they would be missing from the count.
    runtime->drainPendingInterrupts();
    size_t channel8 = 0;
    for (const auto& [controller, cause] : scheduler->interrupts) channel8 += cause == 8 ? 1 : 0;
    return Io{get(0x1000d000), get(0x1000d010), get(0x1000d020), get(0x1000d080), get(0x1000e010), channel8};
  };
  // The low half of D_STAT holds the channels' status bits and the high half their masks. Channel
  // 8 masked in at bit 24, or channel 0 with both its bits set, raises the summary bit 31. In the
  // third row bit 31 is set at the start with no mask, and it must be dropped, so the bit is
  // worked out anew and not kept.
  const struct {
    uint32_t dstat, chcr;
    bool summary;
  } rows[] = {{0, 0x100, false}, {0x01000000, 0x105, true}, {0x80000001, 0, false}, {0x00010001, 0x100, true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.dstat);
    putPart({{0, {100, 100, 100}}, {1, {3}}});
    GuestEnd start;
    capture(start);
    const auto setIo = [&] {
      *call.ioRegister(&call, 0x1000e010) = row.dstat;
      *call.ioRegister(&call, 0x1000d000) = row.chcr;
      *call.ioRegister(&call, 0x1000d010) = 0x12340;
      *call.ioRegister(&call, 0x1000d020) = 7;
      *call.ioRegister(&call, 0x1000d080) = 0x30;
      scheduler->interrupts.clear();
    };
    // Done before each of the two runs, so that both begin with the same registers and an empty
    // list of interrupts.
    setIo();
    ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
    const Io body = io();
    const uint32_t bodyStarts = context.dmaStarts;
    context.dmaStarts = 0;
    restore(start);
    setIo();
    // The body's starts are counted in the context and the reference's in the runtime's memory, so
    // each is read from its own counter, the latter as a difference.
    const uint64_t before = runtime->memory.dmaStarts.load();
    runReference(emit::kFunction);
    const Io reference = io();
    EXPECT_TRUE(body == reference) << std::hex << "body " << body.chcr << " " << body.madr << " " << body.sadr << " "
                                   << body.dstat << " reference " << reference.chcr << " " << reference.madr << " "
                                   << reference.sadr << " " << reference.dstat;
    // Four flushes: before the second and the third strip of 303 quadwords
    // each, and at the end of each section.
    EXPECT_EQ(bodyStarts, 4u);
    EXPECT_EQ(runtime->memory.dmaStarts.load() - before, 4u);
    EXPECT_EQ(body.interrupts, 4u);
    EXPECT_EQ(body.dstat & 0x100, 0x100u);
    EXPECT_EQ((body.dstat >> 31) != 0, row.summary);
    EXPECT_EQ(body.chcr, 1u);
    EXPECT_EQ(body.qwc, 0u);
  }
}

// A leave at every charge of a call, each where the reference leaves and
// with its state; the reference then finishes the call from the body's stop
// as it would have done without the leave.
TEST_F(EmitReferenceTest, LeavesWhereTheReferenceLeavesAndItFinishes) {
  using Fix = void (*)(EmitReferenceTest&);
  const struct {
    const char* name;
    std::vector<Section> sections;
    Fix fixture;
    // Charges count from 1. In the flush row, the seven calls and the first strip's 149 vertices
    // make 156, so 157 is the strip loop and 158 the second strip's first charge. At 453 quadwords
    // each strip is over 448 and restarts the fill.
    std::vector<uint32_t> leaves;  // the charges that say leave; none: each one
  } cases[] = {
      {"two sections, a texture repeat, two strips", {{0, {3}, 1, 0}, {1, {2, 3}, 2, 1}},
       [](EmitReferenceTest& t) {
         // Material 1 needs two pages and slot 0 has one, so the allocator repeats into slot 1 and
         // that exit is covered too.
         t.putSlot(kTextures, kTexturePages, 0, 1, 33);
         t.putSlot(kTextures, kTexturePages, 1, 59, -1);
       },
       {}},
      // The seven calls, 149 vertices, the strip loop, then the second strip
      // after a flush.
      {"a flush in the middle of a section", {{0, {150, 150}}}, [](EmitReferenceTest&) {}, {100, 157, 158, 200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    putPart(c.sections);
    c.fixture(*this);
    GuestEnd start, whole;
    capture(start);
    // The run without a leave comes first: it gives the number of charges to try and the end state
    // that each resumed call has to reach.
    ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
    const size_t charges = scheduler->charges.size();
    capture(whole);
    std::vector<uint32_t> leaves = c.leaves;
    if (leaves.empty())
      for (uint32_t i = 1; i <= charges; ++i) leaves.push_back(i);
    std::vector<uint32_t> pcs;
    for (const uint32_t leaveAt : leaves) {
      SCOPED_TRACE(leaveAt);
      std::deque<bool> answers(leaveAt - 1, false);
      answers.push_back(true);
      GuestEnd left, referenceLeft, finished;
      restore(start);
      scheduler->answers = answers;
      ASSERT_TRUE(runBody(&nativeEmitColourPosition));
      capture(left);
      pcs.push_back(ctx->pc);
      restore(start);
      scheduler->answers = answers;
      // Cleared so that the count below is of the reference's charges alone.
      scheduler->charges.clear();
      runReference(emit::kFunction);
      EXPECT_EQ(scheduler->charges.size(), leaveAt);
      capture(referenceLeft);
      EXPECT_EQ(differences(left, referenceLeft), "");
      // Starts from what the body left, not from the reference's own stop, so a value the body
      // failed to store would spoil the finish.
      restore(left);
      // The leave has set this flag; it has to be off again before guest code can run on. The
      // answers are emptied too, so that the rest of the call runs without another leave.
      guestThreadState.unwinding = false;
      scheduler->answers.clear();
      resumeReference(kTestReturn, kSp);
      capture(finished);
      EXPECT_EQ(differences(finished, whole), "");
    }
    // Reduces the stops to the distinct exits, in order, so that they can be compared with the
    // full list.
    std::sort(pcs.begin(), pcs.end());
    pcs.erase(std::unique(pcs.begin(), pcs.end()), pcs.end());
    if (c.sections.size() == 2) {
      // Every exit but the palette's repeat, which no accepted call takes.
      EXPECT_EQ(pcs, (std::vector<uint32_t>{0x1af84c, 0x1afd7c, 0x1b0288, 0x1b036c, 0x1c71d0, 0x1c72ac, 0x1c72cc,
                                            0x1c72fc, 0x1c7314}));
    }
  }
}

TEST_F(EmitReferenceTest, PassesCheckMode) {
  const std::vector<Section> parts[] = {
      {{0, {3}}, {1, {3}}},
      {{0, {4, 2}, 1, 1}, {1, {5}, 1, 2}, {0, {150, 150}, 2, 0}},
  };
  for (const auto& part : parts) {
    SCOPED_TRACE(part.size());
    putPart(part);
    // Set after putPart, which puts the mode back to 0 through setUpCall.
    putGp(emit::kMode, emit::kModeThreeQuadwords);
    const Checked checked =
        throughCheckMode(emit::kFunction, &nativeEmitColourPosition, &footprintEmitColourPosition);
    EXPECT_EQ(checked.printed, "");
    // One check done with no mismatch and no decline: a declined call would also print nothing, so
    // the counts are what prove the comparison took place.
    EXPECT_EQ(checked.slot.checksDone, 1u);
    EXPECT_EQ(checked.slot.mismatches, 0u);
    EXPECT_EQ(checked.slot.declined, 0u);
    EXPECT_EQ(checked.slot.leaveTests, 1u);
  }
}

}  // namespace
}  // namespace zant::test

// The coloured, positioned strips' checks: a part drawn from synthetic
// sections, materials and page caches; one row per check that breaks exactly
// it, the page caches' allocator on its ways, and the footprint.

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <vector>

#include "native/body_memory.h"
#include "native/emit_colour_position.h"
#include "native/lists_blending.h"
#include "tests/native/body_test_rig.h"

namespace zant::test {
namespace {

using namespace zant::native;

constexpr uint32_t kGp = 0x200000;
constexpr uint32_t kTextures = 0x210000, kPalettes = 0x212000;
constexpr uint32_t kPart = 0x220000, kSections = 0x700000, kCoordinates = 0x230000;
constexpr uint32_t kMaterialsWord = 0x240000, kBlock = 0x240010;
constexpr uint32_t kTexture = 0x250000;
constexpr uint32_t kVertices = 0x400000;
constexpr uint32_t kCursor = 0x800000, kEndTag = 0x310000;
constexpr uint32_t kSp = 0x1f0000;
constexpr uint32_t kList = 18;
constexpr uint32_t kBufferA = 0x70000000, kBufferB = 0x70001e00;
constexpr uint32_t kCursorWord = kDisplayLists + 4;
constexpr uint32_t kEndTagWord = kDisplayLists + 8 + 4 * kList;

class EmitChecksTest : public BodyTest {
 public:
  void putGp(int32_t offset, uint32_t v) { poke32(kGp + offset, v); }
  // One section of `strips` strips of `vertices` vertices each, drawn with
  // material 0 and palette 0.
  uint32_t putSection(uint32_t at, uint32_t kind, uint32_t strips, uint32_t vertices, uint32_t material = 0) {
    poke16(at, kind);
    poke16(at + 4, strips * vertices);
    poke16(at + 8, strips);
    poke16(at + 12, material);
    poke16(at + 14, 0);
    at += 28;
    for (uint32_t s = 0; s < strips; ++s) {
      poke16(at, vertices);
      for (uint32_t v = 0; v < vertices; ++v) poke32(at + 2 + 4 * v, v);
      at += 2 + 4 * vertices;
    }
    return at;
  }
  void poke16(uint32_t address, uint32_t v) {
    const uint16_t h = static_cast<uint16_t>(v);
    std::memcpy(rdram + address, &h, 2);
  }
  // Empty page caches: slot 0 spans them all, nothing resident.
  void putCaches() {
    std::memset(rdram + kTextures, 0, kTexturePages.size);
    std::memset(rdram + kPalettes, 0, kPalettePages.size);
    poke16(kTextures + 4, 60);
    poke16(kTextures + 6, 0xffff);
    poke32(kTextures + kTexturePages.miss, 0xffffffff);
    poke16(kPalettes + 4, 32);
    poke16(kPalettes + 6, 0xffff);
    poke32(kPalettes + kPalettePages.miss, 0xffffffff);
  }
  void setUpCall(uint32_t sections = 1) {
    uint32_t control = 0;
    if (call.findIoRegister(&call, 0x1000e000, &control)) *call.ioRegister(&call, 0x1000e000) = 1;
    putGp(emit::kBufferA, kBufferA);
    putGp(emit::kBufferB, kBufferB);
    putGp(emit::kMode, 0);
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
    for (uint32_t s = 0; s < sections; ++s) at = putSection(at, s & 1, 1, 3);
    poke32(kMaterialsWord, kBlock);
    poke32(kBlock + 20, 0x20);
    poke32(kBlock + 0x20, kTexture);
    poke32(kTexture + 16, 0x40);
    poke32(kTexture + 20, 0x80);
    poke32(kTexture + 28, 1);
    poke32(kTexture + 0x40, 0x100);
    poke16(kTexture + 0x40 + 10, 2);
    poke32(kTexture + 0x80, 0x200);
    poke32(kCursorWord, kCursor);
    poke32(kEndTagWord, kEndTag | 0x20000000);
    setGpr(4, kPart);
    setGpr(5, kVertices);
    setGpr(6, kMaterialsWord);
    setGpr(7, 0);
    setGpr(28, kGp);
    setGpr(29, kSp);
    setGpr(31, kTestReturn);
  }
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
    writeAt<int32_t>(cache.data(), c.layout->base, 5);
    for (const Slot& s : c.slots) {
      put16(4 + 4 * s.k, s.span);
      put16(6 + 4 * s.k, s.occupant);
      if (s.occupant >= 0) writeAt<uint32_t>(cache.data(), c.layout->bitmap, 1u << s.occupant);
    }
    const PageCacheRun run = pageCacheAllocate(cache.data(), *c.layout, c.n, c.pages);
    EXPECT_FALSE(run.outside);
    EXPECT_EQ(run.ways, c.ways);
    EXPECT_EQ(run.answer, c.answer);
    EXPECT_EQ(readAt<int32_t>(cache.data(), 0), c.cursorAfter);
    const int32_t start = c.answer - 5;
    EXPECT_EQ(get16(6 + 4 * start), static_cast<int16_t>(c.n));
    EXPECT_EQ(get16(4 + 4 * start), c.pages);
    EXPECT_EQ(get16(c.layout->pages + 2 * c.n), start);
    EXPECT_EQ(readAt<uint32_t>(cache.data(), c.layout->bitmap), 1u << c.n) << "the occupants' bits cleared, n's set";
    EXPECT_EQ(pageCacheLookup(cache.data(), *c.layout, c.n), c.answer);
    if ((c.ways & kWaySplit) != 0) {
      EXPECT_EQ(get16(6 + 4 * (start + c.pages)), -1);
      EXPECT_GT(get16(4 + 4 * (start + c.pages)), 0);
    }
  }
  // A hit changes nothing; a span of 0 repeats until the cache counts as
  // led outside itself.
  std::vector<uint8_t> cache(kTexturePages.size, 0);
  writeAt<uint32_t>(cache.data(), kTexturePages.bitmap + 4, 1u << 1);
  writeAt<int16_t>(cache.data(), kTexturePages.pages + 2 * 33, 4);
  writeAt<int32_t>(cache.data(), kTexturePages.base, 10);
  const std::vector<uint8_t> before = cache;
  PageCacheRun run = pageCacheAllocate(cache.data(), kTexturePages, 33, 2);
  EXPECT_EQ(run.ways, kWayHit);
  EXPECT_EQ(run.answer, 14);
  EXPECT_EQ(cache, before);
  writeAt<uint32_t>(cache.data(), kTexturePages.miss, 0xffffffff);
  EXPECT_EQ(pageCacheLookup(cache.data(), kTexturePages, 34), -1);
  run = pageCacheAllocate(cache.data(), kTexturePages, 34, 2);
  EXPECT_TRUE(run.outside);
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
  ASSERT_GE(plan.writes, 7u);
  EXPECT_EQ(plan.written[0].address, kCursorWord);
  EXPECT_EQ(plan.written[1].address, kSp - 192);
  EXPECT_EQ(plan.written[2].address, kTextures);
  EXPECT_EQ(plan.written[3].address, kPalettes);
  EXPECT_EQ(plan.written[4].address, kEndTag) << "bit 29 of the table word cleared";
  EXPECT_EQ(plan.written[4].size, 16u);
  EXPECT_EQ(plan.written[5].address, kEndTagWord);
  EXPECT_EQ(plan.written[6].address, kCursor);
  EXPECT_EQ(plan.written[6].size, 16u * 50 + 48 + 24);
  EXPECT_EQ(plan.writes, 7u) << "list 18 closed twice, recorded once";

  Footprint footprint;
  footprintEmitColourPosition(ctx, &call, &footprint);
  ASSERT_EQ(footprint.count, 7u);
  for (uint32_t i = 0; i < 7; ++i) EXPECT_EQ(footprint.ranges[i].address, plan.written[i].address) << i;
  setGpr(4, 0x1ffffff0);
  footprintEmitColourPosition(ctx, &call, &footprint);
  ASSERT_EQ(footprint.count, 1u);
  EXPECT_EQ(footprint.ranges[0].address, kSp - 192);
  EXPECT_EQ(footprint.ranges[0].size, 192u);
}

TEST_F(EmitChecksTest, TheDmaControllerAbsentFromTheMapPasses) {
  setUpCall();
  uint32_t value = 0;
  ASSERT_FALSE(call.findIoRegister(&call, 0x1000e000, &value));
  EXPECT_EQ(check(), nullptr);
  *call.ioRegister(&call, 0x1000e000) = 1;
  EXPECT_EQ(check(), nullptr);
  *call.ioRegister(&call, 0x1000e000) = 0x100;
  EXPECT_STREQ(check(), "the DMA controller is off");
}

TEST_F(EmitChecksTest, SectionCountsAtTheLimits) {
  const struct {
    uint32_t count;
    bool passes;
  } rows[] = {{1, true}, {4096, true}, {4097, false}, {0, false}, {0xffffffff, false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.count);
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
  putSection(kSections + 4, 0, 2, 200);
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
  EXPECT_EQ(plan.quadwords, 445u);
  putSection(kSections + 4, 0, 1, 143);
  ASSERT_EQ(checkEmitCall(call, ctx, plan), nullptr);
  EXPECT_EQ(plan.longestRestart, 432u);
  EXPECT_EQ(plan.quadwords, 448u);
}

TEST_F(EmitChecksTest, DeclinesEachCheckWithItsTextAndTouchesNothing) {
  using Fix = void (*)(EmitChecksTest&);
  struct Case {
    const char* reason;
    Fix breakIt;
  };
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
         t.poke32(kPart + 28, 0x1ffffe8);
         t.poke32(0x1ffffe8, 1);
       }},
      {"a kind of section the routine has no case for", [](EmitChecksTest& t) { t.poke16(kSections + 4, 4); }},
      {"a kind of section (2 or 3) no scene was seen to draw", [](EmitChecksTest& t) { t.poke16(kSections + 4, 3); }},
      {"a section of no strips, which no scene was seen to have",
       [](EmitChecksTest& t) { t.poke16(kSections + 4 + 8, 0); }},
      {"a list's last tag is not in main memory", [](EmitChecksTest& t) { t.poke32(kEndTagWord, 0x1fffff8); }},
      {"a list number over the lists' table", [](EmitChecksTest& t) {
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
         t.poke32(kPart + 28, 0x1ffffd0);
         t.poke32(0x1ffffd0, 1);
         t.putSection(0x1ffffd4, 0, 1, 1);
         t.poke16(0x1ffffd4 + 28, 0x40);
       }},
      {"an empty strip", [](EmitChecksTest& t) { t.poke16(kSections + 4 + 28, 0); }},
      {"the display list is not in main memory", [](EmitChecksTest& t) { t.poke32(kCursorWord, 0x1ffff80); }},
      {"a strip too long for the packet buffers", [](EmitChecksTest& t) { t.putGp(emit::kBufferB, 0x70001b00); }},
      {"what is written lies over what it is made from", [](EmitChecksTest& t) { t.poke32(kCursorWord, kSections); }},
      {"what is written lies over what it is made from", [](EmitChecksTest& t) {
         t.setGpr(6, kSp - 100);
         t.poke32(kSp - 100, kBlock);
       }},
      {"what is written lies over what it is made from",
       [](EmitChecksTest& t) { t.putGp(emit::kSecondTriple[2], kTextures + 8); }},
      {"what is written lies over what it is made from", [](EmitChecksTest& t) { t.poke32(kEndTagWord, kTexture); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    setUpCall();
    c.breakIt(*this);
    GuestEnd before, after;
    capture(before);
    EXPECT_FALSE(runBody(&nativeEmitColourPosition));
    EXPECT_EQ(declined, c.reason);
    capture(after);
    EXPECT_EQ(differences(after, before), "");
  }
  // More ranges than are kept: materials changing at every section add
  // three read ranges each.
  setUpCall(40);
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
  for (const uint32_t p : {p1, p2}) {
    EXPECT_EQ(get64(p), 0x10000001u);
    EXPECT_EQ(get64(p + 8), 0x5000000100000000ull);
    EXPECT_EQ(get64(p + 16), 0x8000u);
  }
  EXPECT_EQ(get64(p1 + 32), uint64_t{p1 + 48} << 32 | 0x20000000) << "the first closing's end tag leads to section 1";
  EXPECT_EQ(peek32(kEndTagWord), p2 + 32) << "bit 29 dropped at the end";
  EXPECT_EQ(peek32(kCursorWord), p2 + 48);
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
  EXPECT_EQ(value, p1 + 48 + 16 * 21);
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d020, &value));
  EXPECT_EQ(value, 0u);
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d080, &value));
  EXPECT_EQ(value, 0x1e00u + 21 * 16) << "the second section is built in the other buffer";
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000d000, &value));
  EXPECT_EQ(value, 1u);
  ASSERT_TRUE(call.findIoRegister(&call, 0x1000e010, &value));
  EXPECT_EQ(value & 0x100, 0x100u);
  EXPECT_EQ(context.dmaStarts, 2u);
}

TEST_F(EmitTest, StripsCarryTheVertexFlagsAndResidentTexturesAreNotSent) {
  setUpCall();
  putSection(kSections + 4, 0, 1, 4);
  poke16(kVertices + 28, 0x2000);
  for (uint32_t v = 0; v < 4; ++v) poke32(kCoordinates + 4 + 0, 0x00200010);
  // Texture 0 at page 3 and palette 0 at slot 2, both resident.
  poke32(kTextures + kTexturePages.bitmap, 1);
  poke16(kTextures + kTexturePages.pages, 3);
  poke32(kPalettes + kPalettePages.bitmap, 1);
  poke16(kPalettes + kPalettePages.pages, 2);
  const std::vector<uint8_t> textures(rdram + kTextures, rdram + kTextures + kTexturePages.size);
  ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
  EXPECT_TRUE(std::equal(textures.begin(), textures.end(), rdram + kTextures)) << "no allocation";
  // State 4, texture packet 4, the strips' cnt tag 1: the strip from
  // quadword 9, its vertices from 12.
  EXPECT_EQ(get64(kCursor + 16 * 4), 0x10000003u) << "the texture packet, no upload before it";
  EXPECT_EQ(get64(kCursor + 16 * 7), uint64_t{96} | uint64_t{8} << 37);
  EXPECT_EQ(get64(kCursor + 16 * 8), 0x10000000u | 3 * (4 + 1));
  EXPECT_EQ(get64(kCursor + 16 * 11), 0x31be400000008000ull | 4);
  const uint16_t flags[] = {0x2000, 0x4000, 0x8000, 0};
  for (uint32_t v = 0; v < 4; ++v) {
    EXPECT_EQ(get64(kCursor + 16 * (12 + 3 * v)), 0x0000002000000010ull) << v;
    EXPECT_EQ(get16(kCursor + 16 * (14 + 3 * v) + 12), flags[v]) << v;
  }
}

TEST_F(EmitTest, LeavesAtEachCheckpointWithTheFunctionsPcs) {
  // Two sections of one strip of three vertices; the charges in order are
  // the seven calls of section 0 (material, image, the texture's miss, the
  // image slot and its record, the palette slot and its record), its two
  // later vertices, the section loop and section 1's two vertices.
  struct Case {
    const char* name;
    void (*fixture)(EmitTest&);
    uint32_t leaveAt;  // the charge that says leave, from 1
    uint32_t pc, branch, ra;
  };
  const auto plain = [](EmitTest&) {};
  const Case cases[] = {
      {"material select", plain, 1, 0x1c71d0, 0x1afc3c, 0x1afc44},
      {"image record", plain, 2, 0x1c72ac, 0x1afc48, 0x1afc50},
      {"image record on a miss", plain, 3, 0x1c72ac, 0x1afd10, 0x1afd18},
      {"image slot", plain, 4, 0x1c72cc, 0x1afecc, 0x1afed4},
      {"image slot's record", plain, 5, 0x1c72ac, 0x1c72d8, 0x1c72e0},
      {"palette slot", plain, 6, 0x1c7314, 0x1b010c, 0x1b0114},
      {"palette slot's record", plain, 7, 0x1c72fc, 0x1c7320, 0x1c7328},
      {"vertex loop", plain, 8, 0x1b036c, 0x1b03b8, kTestReturn},
      {"section loop", plain, 10, 0x1af84c, 0x1b0470, kTestReturn},
      {"texture allocator repeat",
       [](EmitTest& t) {
         t.poke16(kTextures + 4, 1);
         t.poke16(kTextures + 8, 59);
         t.poke16(kTextures + 10, 0xffff);
       },
       4, 0x1afd7c, 0x1afddc, kTestReturn},
      {"strip loop",
       [](EmitTest& t) {
         t.poke32(kSections, 1);
         t.putSection(kSections + 4, 0, 2, 3);
       },
       10, 0x1b0288, 0x1b03c8, kTestReturn},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    setUpCall(2);
    c.fixture(*this);
    scheduler->answers = std::deque<bool>(c.leaveAt - 1, false);
    scheduler->answers.push_back(true);
    ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
    EXPECT_EQ(scheduler->charges.size(), c.leaveAt);
    EXPECT_EQ(ctx->pc, c.pc);
    EXPECT_EQ(ctx->branch_pc, c.branch);
    EXPECT_EQ(gpr(31), c.ra);
    EXPECT_EQ(gpr(29), kSp - 176);
    EXPECT_FALSE(ctx->in_delay_slot);
    EXPECT_EQ(peek32(kSp - 176 + 40), kVertices);
    EXPECT_EQ(peek64(kSp - 176 + 96 + 8 * 9), uint64_t{kTestReturn}) << "the caller's ra saved";
  }
  // At the section loop one section is left and the first is in its list.
  setUpCall(2);
  scheduler->answers = std::deque<bool>(9, false);
  scheduler->answers.push_back(true);
  ASSERT_TRUE(runBody(&nativeEmitColourPosition)) << declined;
  EXPECT_EQ(peek32(kSp - 176 + 52), 1u);
  EXPECT_EQ(get64(kCursor), 0x10000003u);
}

}  // namespace
}  // namespace zant::test

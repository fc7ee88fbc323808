// Emit: coloured, positioned strips (guest 0x1af7c8). For each section of a
// model's part: a display list, the GS state, the texture and palette made
// resident through two page caches, and the section's triangle strips, built
// in scratchpad buffers and moved into the lists by the scratchpad-to-memory
// DMA channel. Everything the emission touches is checked first by a dry run
// over the sections on copies of the page caches.

#include "native/emit_colour_position.h"

#include <cstring>

#include "native/body_calls.h"
#include "native/body_memory.h"
#include "native/lists_blending.h"
#include "native/native_bodies.h"
#include "native/skin_machinery.h"

namespace zant::native {

namespace {

// Turns a guest call that draws a model part into direct memory work, in two walks over the same
// section records. Checks walks them without writing guest memory, gives a reason text when it
// refuses, and fills a plan of the ranges read and written. Emission then walks them again for
// real, keeping guest registers and stack frame current so that guest code can take over at fixed
// points. Both run the same page allocator and must count quadwords alike, so a change to one walk
// needs its match in the other.
constexpr uint32_t kMain = 0x2000000;
constexpr uint32_t kEndTagTable = kDisplayLists + 8;
// The table's words start 8 bytes in and list numbers stay below 256, so the last word ends at 8 +
// 4 * 256 = 1032.
constexpr uint32_t kListsChecked = 1032;
constexpr uint32_t kDmaControl = 0x1000e000;

// The whole range lies below 32 MiB: no scratchpad, uncached or kernel
// address.
inline bool inMain(uint32_t address, uint32_t size) { return address <= kMain && size <= kMain - address; }

// A page cache's fields, every access bounded by the cache's size.
class CacheView {
 public:
  CacheView(uint8_t* bytes, const PageCacheLayout& layout) : p_(bytes), layout_(layout) {}
  // Once set it stays set, so a caller can make a whole series of accesses and look at it a single
  // time at the end.
  bool outside = false;

  // An offset outside the cache reads as 0 and a write there is dropped, so a damaged cache cannot
  // lead the walk into other memory; the result still has to be thrown away when outside is set.
  int32_t word(uint32_t offset) { return fits(offset, 4) ? readAt<int32_t>(p_, offset) : 0; }
  void setWord(uint32_t offset, int32_t v) {
    if (fits(offset, 4)) writeAt<int32_t>(p_, offset, v);
  }
  int16_t half(uint32_t offset) { return fits(offset, 2) ? readAt<int16_t>(p_, offset) : int16_t{0}; }
  void setHalf(uint32_t offset, int32_t v) {
    if (fits(offset, 2)) writeAt<int16_t>(p_, offset, static_cast<int16_t>(v));
  }
  // Slot k's span and occupant.
  static uint32_t span(int32_t k) { return 4 + 4 * static_cast<uint32_t>(k); }
  // A slot takes 4 bytes after the cursor word at offset 0: slot 3 has its span at 16 and its
  // occupant at 18.
  static uint32_t occupant(int32_t k) { return 6 + 4 * static_cast<uint32_t>(k); }
  uint32_t bitWord(uint32_t n) const { return layout_.bitmap + 4 * (n / 32); }
  // The bitmap holds 32 numbers a word, lowest bit first: n = 70 is bit 6 of the word at bitmap +
  // 8.
  bool bit(uint32_t n) { return (static_cast<uint32_t>(word(bitWord(n))) >> (n % 32) & 1) != 0; }
  void setBit(uint32_t n, bool on) {
    const uint32_t w = static_cast<uint32_t>(word(bitWord(n)));
    setWord(bitWord(n), static_cast<int32_t>(on ? w | 1u << (n % 32) : w & ~(1u << (n % 32))));
  }

 private:
  bool fits(uint32_t offset, uint32_t size) {
    // The offset is tested first so that the subtraction cannot wrap, which offset + size could do
    // for an offset near the top of 32 bits.
    if (offset <= layout_.size && size <= layout_.size - offset) return true;
    outside = true;
    return false;
  }
  uint8_t* p_;
  const PageCacheLayout& layout_;
};

}  // namespace

// A set bit gives the base plus the page recorded for n; a clear one gives the cache's own miss
// word, which the callers compare with -1. The const_cast holds because the lookup makes no write
// through the view.
int32_t pageCacheLookup(const uint8_t* cache, const PageCacheLayout& layout, uint32_t n) {
  CacheView view(const_cast<uint8_t*>(cache), layout);
  const int32_t value =
      view.bit(n) ? view.word(layout.base) + view.half(layout.pages + 2 * n) : view.word(layout.miss);
  return view.outside ? -1 : value;
}

// Places n at the cursor in word 0, evicting what it overlaps. From the cursor it walks slot to
// slot, adding spans until at least pages are freed, then cuts the run in two. With pages = 4,
// start = 10 and two slots of span 3, it frees 6: n gets slot 10 with span 4, slot 14 becomes free
// with span 2, and the cursor moves to 14. The dry run calls it on a copy without a callback, the
// emission on guest memory with one.
PageCacheRun pageCacheAllocate(uint8_t* cache, const PageCacheLayout& layout, uint32_t n, int32_t pages,
                               bool (*onRepeat)(void*), void* context, PageCacheTrace* trace) {
  PageCacheRun run;
  PageCacheTrace ignored;
  PageCacheTrace& t = trace != nullptr ? *trace : ignored;
  CacheView c(cache, layout);
  // A number already resident is answered without moving the cursor or changing a slot.
  if (c.bit(n)) {
    run.ways = kWayHit;
    run.answer = c.word(layout.base) + c.half(layout.pages + 2 * n);
    run.outside = c.outside;
    return run;
  }
  // A run that would reach resetAt is not split over the end: the cursor goes back to 0 first, and
  // the walk starts there.
  if (c.word(0) + pages >= layout.resetAt) {
    run.ways |= kWayFullReset;
    c.setWord(0, 0);
  }
  const int32_t start = c.word(0);
  int32_t freed = 0;
  int32_t k = start;
  t.start = start;
  if (pages == 0) {
    run.ways |= kWayEmpty;
  } else {
    for (;;) {
      const int32_t span = c.half(CacheView::span(k));
      freed += span;
      const int32_t occupant = c.half(CacheView::occupant(k));
      if (occupant != -1) {
        run.ways |= kWayOccupied;
        // The evicted number's bit goes off here, while its page entry stays; the entry no longer
        // counts, since lookups read it just when the bit is set.
        c.setBit(static_cast<uint32_t>(occupant), false);
        t.cleared = true;
        t.clearedWord = c.bitWord(static_cast<uint32_t>(occupant));
        t.clearedValue = static_cast<uint32_t>(c.word(t.clearedWord));
        t.clearedMask = ~(1u << (static_cast<uint32_t>(occupant) % 32));
      } else {
        run.ways |= kWayFree;
      }
      k += span;
      // The trace is brought up to date before the exits below, so that the callback sees the loop
      // as it stands after this slot.
      t.freed = freed;
      t.k = k;
      t.span = span;
      t.occupant = occupant;
      if (c.outside || freed >= pages) break;
      run.ways |= kWayRepeat;
      // A slot of span 0 moves neither k nor freed, so without a bound such a cache would keep the
      // loop going for good. Reaching the bound is reported as outside.
      if (++run.repeats >= 1024) {
        run.outside = true;
        return run;
      }
      // A true answer stops the walk halfway: evictions so far stay in the cache, but n has no
      // slot and the cursor has not moved. The caller must then leave to code that carries on from
      // the traced registers.
      if (onRepeat != nullptr && onRepeat(context)) return run;
    }
  }
  // The walked slots become one free slot first, and the surplus is cut off behind it; the writes
  // after the split then give the front part to n. Spans therefore still add up to the pages that
  // were freed.
  c.setHalf(CacheView::occupant(start), -1);
  c.setHalf(CacheView::span(start), freed);
  if (pages < freed) {
    run.ways |= kWaySplit;
    c.setHalf(CacheView::occupant(start + pages), -1);
    c.setHalf(CacheView::span(start + pages), freed - pages);
  }
  c.setHalf(CacheView::occupant(start), static_cast<int32_t>(n));
  c.setHalf(CacheView::span(start), pages);
  c.setHalf(layout.pages + 2 * n, start);
  c.setBit(n, true);
  run.answer = start + c.word(layout.base);
  // The next allocation begins right behind this one, brought back by wrapBy when it reaches
  // wrapAt.
  int32_t cursor = start + pages;
  if (cursor >= layout.wrapAt) {
    run.ways |= kWayWrapAround;
    cursor -= layout.wrapBy;
  }
  c.setWord(0, cursor);
  run.outside = run.outside || c.outside;
  return run;
}

namespace {

// The dry run's state: the ranges, the distinct lists closed and the page
// cache copies.
class Checks {
 public:
  Checks(const NativeCall& call, const R5900Context* ctx, EmitPlan& plan)
      : rdram_(call.rdram), call_(call), ctx_(ctx), plan_(plan) {}
  const char* run();

 private:
  uint32_t word(uint32_t address) const { return readAt<uint32_t>(rdram_ + address); }
  uint16_t half(uint32_t address) const { return readAt<uint16_t>(rdram_ + address); }
  void add(EmitRange* list, uint32_t& count, uint32_t address, uint32_t size) {
    // A range that finds no room is dropped, so the flag must lead to a refusal: the overlap test
    // at the end of run() would not see it.
    if (count == emit::kMaxRanges) {
      plan_.overflow = true;
      return;
    }
    list[count++] = {address, rdram_ + address, size};
  }
  void read(uint32_t address, uint32_t size) { add(plan_.read, plan_.reads, address, size); }
  void written(uint32_t address, uint32_t size) { add(plan_.written, plan_.writes, address, size); }
  const char* closeList(uint32_t list);
  const char* pageCache(uint32_t address, bool texture, uint8_t*& copy);

  const uint8_t* rdram_;
  const NativeCall& call_;
  const R5900Context* ctx_;
  EmitPlan& plan_;
  uint32_t lists_[emit::kMaxLists] = {};
  uint32_t listCount_ = 0;
  struct Copy {
    uint32_t address;
    bool texture;
    // Sized by the texture layout but used for palette caches too, so kPalettePages.size must not
    // grow beyond kTexturePages.size.
    uint8_t bytes[kTexturePages.size];
  };
  Copy copies_[emit::kMaxCaches];
  uint32_t copyCount_ = 0;
};

// The end tag of a list about to be closed and its table word, once per
// distinct list.
const char* Checks::closeList(uint32_t list) {
  // A list closed again adds no ranges. Its table word listed twice would count as an overlap and
  // refuse the call, and the tag that a second closing overwrites is the one the first closing
  // placed inside the new display list, which has its own range.
  for (uint32_t i = 0; i < listCount_; ++i)
    if (lists_[i] == list) return nullptr;
  constexpr const char* kText = "a list's last tag is not in main memory";
  if (listCount_ == emit::kMaxLists) return kText;
  const uint32_t entry = kEndTagTable + 4 * list;
  const uint32_t tag = word(entry) & ~0x20000000u;
  if (!inMain(tag, 16)) return kText;
  lists_[listCount_++] = list;
  written(tag, 16);
  written(entry, 4);
  return nullptr;
}

// Sections that share a cache must get the same copy, because an allocation for an earlier section
// decides hits, evictions and the cursor for later ones. The pointer handed out stays good for the
// life of the Checks object, as the copies sit in a fixed array.
const char* Checks::pageCache(uint32_t address, bool texture, uint8_t*& copy) {
  for (uint32_t i = 0; i < copyCount_; ++i)
    if (copies_[i].address == address && copies_[i].texture == texture) {
      copy = copies_[i].bytes;
      return nullptr;
    }
  const PageCacheLayout& layout = texture ? kTexturePages : kPalettePages;
  if (copyCount_ == emit::kMaxCaches || !inMain(address, layout.size)) return "a page cache is not in main memory";
  Copy& c = copies_[copyCount_++];
  c.address = address;
  c.texture = texture;
  std::memcpy(c.bytes, rdram_ + address, layout.size);
  written(address, layout.size);
  copy = c.bytes;
  return nullptr;
}

// Follows the emission's path section by section, reading guest memory but changing just the cache
// copies and the plan. It returns the first reason to refuse, or null with the plan complete.
const char* Checks::run() {
  uint32_t control = 0;
  // The test is passed over when there is no finder or the finder does not know the register.
  if (call_.findIoRegister != nullptr &&
      call_.findIoRegister(const_cast<NativeCall*>(&call_), kDmaControl, &control) && (control & 1) == 0)
    return "the DMA controller is off";
  const uint32_t sp = gpr32(ctx_, 29);
  // The first comparison keeps sp - kStackChecked from wrapping below zero.
  if (sp < emit::kStackChecked || !inMain(sp - emit::kStackChecked, emit::kStackChecked) || sp > kMain)
    return "the stack is not in main memory";
  const uint32_t gp = gpr32(ctx_, 28);
  for (const int32_t offset : emit::kGpWords) {
    if (!inMain(gp + offset, 4)) return "$gp is not in main memory";
    read(gp + offset, 4);
  }
  const auto gpWord = [&](int32_t offset) { return word(gp + offset); };
  const uint32_t part = gpr32(ctx_, 4);
  if (!inMain(part, 48)) return "the part is not in main memory";
  read(part + 28, 20);
  const uint32_t sections = word(part + 28);
  const uint32_t coordinates = word(part + 44) + 4;
  // The sizes are the furthest a vertex entry can reach. Its 16-bit index picks among 65536
  // vertices of 32 bytes, which is 0x200000 bytes; its 16-bit coordinate offset is at most 65535,
  // and the 4-byte read there ends at 65539.
  if (!inMain(sections, 4) || !inMain(gpr32(ctx_, 5), 0x200000) || !inMain(coordinates, 65540))
    return "the sections, the vertices or the coordinates are not in main memory";
  const uint32_t count = word(sections);
  // Unsigned, so a count of 0 becomes 0xffffffff and is refused along with those that are too
  // large; 1 to kMaxSections pass.
  if (count - 1 >= emit::kMaxSections) return "no sections, or too many to be true";
  const uint32_t materials = gpr32(ctx_, 6);
  if (!inMain(materials, 4)) return "the materials are not in main memory";
  const uint32_t block = word(materials);
  if (!inMain(block, 24)) return "the materials are not in main memory";
  read(materials, 4);
  read(block + 20, 4);
  const uint32_t bufferA = gpWord(emit::kBufferA), bufferB = gpWord(emit::kBufferB);
  for (const uint32_t b : {bufferA, bufferB})
    if (b - 0x70000000u > 16127 || (b & 15) != 0) return "the packet buffers are not in the scratchpad";
  if (!inMain(kDisplayLists, kListsChecked)) return "the lists' table is not in main memory";
  written(kDisplayLists + lists::kPacketCursor, 4);
  written(sp - emit::kStackChecked, emit::kStackChecked);

  const uint32_t base = gpr32(ctx_, 7);
  const uint32_t mode = gpWord(emit::kMode);
  const uint32_t listStart = word(kDisplayLists + lists::kPacketCursor) & 0xdfffffffu;
  plan_.listStart = listStart;
  // Material numbers are 16 bits, so -1 matches none and the first section loads its material.
  int32_t material = -1;
  uint32_t imageRecord = 0, texture = 0;
  uint32_t counted = 0;  // quadwords of the buffers already flushed
  uint32_t previousList = 0;
  uint32_t at = sections + 4;
  constexpr const char* kRunOut = "the sections run out of main memory";
  constexpr const char* kNoRoom = "the display list is not in main memory";
  for (uint32_t s = 0; s < count; ++s) {
    if (!inMain(at, 28)) return kRunOut;
    // After the two refusals below, kind is 0 or 1, which is what the emission's choice of state
    // packet relies on.
    const uint32_t kind = half(at) & 7;
    if ((kind & 4) != 0) return "a kind of section the routine has no case for";
    if (kind >= 2) return "a kind of section (2 or 3) no scene was seen to draw";
    const uint32_t strips = half(at + 8);
    if (strips == 0) return "a section of no strips, which no scene was seen to have";
    // A section's list is closed when the next section begins, and the last one after the loop, in
    // the same order as the emission does it.
    if (s > 0)
      if (const char* reason = closeList(previousList)) return reason;
    const bool threeQuadwords = kind == 0 && mode == emit::kModeThreeQuadwords;
    const int32_t* triple = threeQuadwords ? emit::kFirstTriple : emit::kSecondTriple;
    // Quadwords of the state packet: its tag, the register header, and one or two register values.
    // They must equal the put() calls of the matching branch in Emission::run().
    uint32_t fill = threeQuadwords ? 3 : 4;
    fill += 5;  // the texture packet and the strips' cnt tag
    const uint32_t list = gpWord(triple[0]);
    if (list >= 256) return "a list number over the lists' table";
    previousList = list;
    if (!inMain(listStart, 64)) return kNoRoom;
    const uint32_t number = half(at + 12);
    if (static_cast<int32_t>(number) != material) {
      const uint32_t entry = block + word(block + 20) + 16 * number;
      if (!inMain(entry, 4)) return "a material is not in main memory";
      texture = word(entry);
      if (texture == 0 || !inMain(texture, 32)) return "a material has no texture, or one that is not in main memory";
      if (word(texture + 28) != 1) return "a texture's first use: its pointers are made absolute by a call";
      imageRecord = texture + word(texture + 16);
      if (!inMain(imageRecord, 32)) return "a texture's image is not in main memory";
      read(entry, 4);
      read(texture, 32);
      read(imageRecord, 32);
      material = static_cast<int32_t>(number);
    }
    // The bound is on the sum with the call's base, since that sum is the bit and page index used
    // in the caches.
    const uint32_t textureNumber = number + base;
    const uint32_t paletteNumber = half(at + 14) + base;
    if (textureNumber >= 2048 || paletteNumber > 2047) return "a texture number the page caches have no bit for";
    uint8_t* textures = nullptr;
    uint8_t* palettes = nullptr;
    if (const char* reason = pageCache(gpWord(triple[1]), true, textures)) return reason;
    if (const char* reason = pageCache(gpWord(triple[2]), false, palettes)) return reason;
    constexpr const char* kOutside = "a page cache that leads outside itself";
    constexpr const char* kStrange = "a way through a page cache that no scene was seen to take";
    // On a miss the allocation is really carried out on the copy, so its way through the cache is
    // known beforehand and a way not in allowedWays refuses the call.
    if (pageCacheLookup(textures, kTexturePages, textureNumber) == -1) {
      const uint32_t packet = texture + word(imageRecord);
      if (!inMain(packet, 48)) return "an image's packet is not in main memory";
      read(packet + 16, 32);
      const PageCacheRun r = pageCacheAllocate(textures, kTexturePages, textureNumber,
                                               static_cast<int32_t>(half(imageRecord + 10)));
      if (r.outside) return kOutside;
      if ((r.ways & ~kTexturePages.allowedWays) != 0) return kStrange;
      // What upload() appends: one tag, two quadwords copied from the packet, and the call tag.
      // The palette branch adds the same.
      fill += 4;
    }
    if (pageCacheLookup(palettes, kPalettePages, paletteNumber) == -1) {
      // The record is found by the section's own palette number, without the base that is added
      // for the cache.
      const uint32_t record = texture + word(texture + 20) + 16 * half(at + 14);
      if (!inMain(record, 4)) return "a palette's packet is not in main memory";
      const uint32_t packet = texture + word(record);
      if (!inMain(packet, 48)) return "a palette's packet is not in main memory";
      read(record, 4);
      read(packet + 16, 32);
      const PageCacheRun r = pageCacheAllocate(palettes, kPalettePages, paletteNumber, 1);
      if (r.outside) return kOutside;
      if ((r.ways & ~kPalettePages.allowedWays) != 0) return kStrange;
      fill += 4;
    }
    // The strips follow the 28-byte section header, each a 2-byte vertex count and 4 bytes a
    // vertex. The next section starts where the last strip ends, so its place is known only by
    // walking them.
    at += 28;
    for (uint32_t k = 0; k < strips; ++k) {
      if (!inMain(at, 2)) return kRunOut;
      const uint32_t vertices = half(at);
      if (!inMain(at + 2, 4 * vertices)) return kRunOut;
      if (vertices == 0) return "an empty strip";
      at += 2 + 4 * vertices;
      // Three quadwords of strip header and three for each vertex: 10 vertices make 33. The test
      // below is the one before flush() in the emission.
      const uint32_t size = 3 * vertices + 3;
      if (fill + size >= emit::kFlushAt) {
        counted += fill;
        fill = size;
        // A strip is not divided between buffers, so one that opens a fresh buffer may by itself
        // be longer than kFlushAt. The longest such strip sets the buffer space needed.
        if (size > plan_.longestRestart) plan_.longestRestart = size;
      } else {
        fill += size;
      }
    }
    // Room for the quadwords so far and the list closings before this one.
    const uint64_t room = 64 + 16 * uint64_t{counted + fill} + 48 * uint64_t{s};
    if (room > kMain - listStart) return kNoRoom;
    counted += fill;
  }
  if (const char* reason = closeList(previousList)) return reason;
  read(sections, at - sections);
  // The last closing writes 24 bytes and not 48, as it stores the new end tag's address but not
  // the tag itself. Two sections of 100 and 50 quadwords give 2400 + 48 + 24 = 2472 bytes.
  written(listStart, 16 * counted + 48 * (count - 1) + 24);
  plan_.quadwords = counted;

  // Each buffer must hold the fullest load without running into the other buffer or the strip
  // template, whichever comes first above it. A strip written past that limit would spoil
  // quadwords still to be sent or the header copied to later strips.
  const uint32_t q = plan_.longestRestart > emit::kFlushAt ? plan_.longestRestart : emit::kFlushAt;
  for (const uint32_t b : {bufferA, bufferB}) {
    const uint32_t other = b == bufferA ? bufferB : bufferA;
    const uint32_t limit = other > b && other < emit::kStripTemplate ? other : emit::kStripTemplate;
    if (limit - b < 16 * q || b >= emit::kStripTemplate) return "a strip too long for the packet buffers";
  }
  if (plan_.overflow) return "more ranges than are kept";
  // The dry run reads memory as it was before the call, while the emission reads and writes by
  // turns. If a written range met one that is read, the emission could find other values than
  // those checked, so such a call is refused.
  for (uint32_t i = 0; i < plan_.writes; ++i) {
    const EmitRange& w = plan_.written[i];
    for (uint32_t j = 0; j < plan_.reads; ++j)
      if (rangesMeet(w.host, w.size, plan_.read[j].host, plan_.read[j].size))
        return "what is written lies over what it is made from";
    for (uint32_t j = i + 1; j < plan_.writes; ++j)
      if (rangesMeet(w.host, w.size, plan_.written[j].host, plan_.written[j].size))
        return "what is written lies over what it is made from";
  }
  return nullptr;
}

}  // namespace

// The plan is cleared first. After a refusal it may be partly filled, so callers use it only when
// null comes back.
const char* checkEmitCall(const NativeCall& call, const R5900Context* ctx, EmitPlan& plan) {
  plan = EmitPlan{};
  Checks checks(call, ctx, plan);
  return checks.run();
}

namespace {

constexpr uint32_t kChcr = 0x1000d000, kMadr = 0x1000d010, kQwc = 0x1000d020, kSadr = 0x1000d080;
constexpr uint32_t kChannel = 8;
constexpr uint64_t kAdTag1 = 0x1000000000000001ull, kAdTag2 = 0x1000000000000002ull, kAd = 14;
constexpr uint64_t kBlendedStrips = 0x31be400000008000ull, kOpaqueStrips = 0x319e400000008000ull;
constexpr uint32_t kRegTex0 = 7, kRegTexFlush = 0x3f, kRegAlpha2 = 0x43, kRegTest2 = 0x48;

// The guest registers the function works with.
enum Reg : int {
  V0 = 2, V1, A0, A1, A2, A3, T0, T1, T2, T3, T4, T5, T6, T7,
  S0, S1, S2, S3, S4, S5, S6, S7, T8, T9, SP = 29, RA = 31
};

// A checkpoint of the function: its pc and branch pc, and for a call the
// return address it leaves in ra.
struct Exit {
  uint32_t charge, pc, branch, ra;
};
// For the calls, ra is the branch address plus 8, past the delay slot: 0x1afc3c gives 0x1afc44.
// The loop exits have a pc before their branch and an ra of 0, which leave() does not put in the
// register.
constexpr Exit kMaterialSelect{8, 0x1c71d0, 0x1afc3c, 0x1afc44};
constexpr Exit kImageRecord{8, 0x1c72ac, 0x1afc48, 0x1afc50};
constexpr Exit kImageRecordOnMiss{8, 0x1c72ac, 0x1afd10, 0x1afd18};
constexpr Exit kTextureRepeat{32, 0x1afd7c, 0x1afddc, 0};
constexpr Exit kImageSlot{8, 0x1c72cc, 0x1afecc, 0x1afed4};
constexpr Exit kImageSlotRecord{8, 0x1c72ac, 0x1c72d8, 0x1c72e0};
constexpr Exit kPaletteRepeat{32, 0x1affc8, 0x1b0028, 0};
constexpr Exit kPaletteSlot{8, 0x1c7314, 0x1b010c, 0x1b0114};
constexpr Exit kPaletteSlotRecord{8, 0x1c72fc, 0x1c7320, 0x1c7328};
constexpr Exit kVertexLoop{32, 0x1b036c, 0x1b03b8, 0};
constexpr Exit kStripLoop{32, 0x1b0288, 0x1b03c8, 0};
constexpr Exit kSectionLoop{32, 0x1af84c, 0x1b0470, 0};
constexpr uint32_t kEndBranch = 0x1b0540;
// The slot routines' own frame, below the function's.
constexpr uint32_t kSlotFrame = 16;

// The emission after the checks: every address it touches was checked. The
// context is the register mirror: each step leaves in it what the function
// leaves in its registers there, the loops at their ends or where they
// leave; the saved registers s0 to s7 and sp are written when it leaves.
class Emission {
 public:
  Emission(R5900Context* ctx, NativeCall* call) : ctx_(ctx), call_(call) {}
  // True when the call ended or left at a checkpoint.
  bool run();

 private:
  uint8_t* at(uint32_t a) {
    // Scratchpad addresses go to their own 16 KiB block. Others are cut to 25 bits, so 0x20123450
    // and 0x00123450 reach the same byte.
    if (a - 0x70000000u < 0x4000u) return call_->scratchpad + (a - 0x70000000u);
    return call_->rdram + (a & 0x1ffffffu);
  }
  uint32_t w(uint32_t a) { return readAt<uint32_t>(at(a)); }
  uint16_t h(uint32_t a) { return readAt<uint16_t>(at(a)); }
  uint64_t d(uint32_t a) { return readAt<uint64_t>(at(a)); }
  void sw(uint32_t a, uint32_t v) { writeAt<uint32_t>(at(a), 0, v); }
  void sd(uint32_t a, uint64_t v) { writeAt<uint64_t>(at(a), 0, v); }
  void put(uint64_t lo, uint64_t hi) {
    uint8_t* p = at(buffer_ + fill_);
    writeAt<uint64_t>(p, 0, lo);
    writeAt<uint64_t>(p, 8, hi);
    fill_ += 16;
  }
  uint32_t& io(uint32_t address) { return *call_->ioRegister(call_, address); }
  void r(int n, uint64_t v) { ctx_->r[n].u64[0] = v; }
  // 32-bit results are kept sign-extended to 64 bits, as the processor holds them; the register's
  // upper 64 bits are left alone.
  void r32(int n, uint32_t v) { ctx_->r[n].u64[0] = sext32(v); }
  void q(int n, const uint8_t* p) { std::memcpy(&ctx_->r[n], p, 16); }

  // Charges an exit's cycles; true when the body must leave there, with
  // the saved registers and sp as the function has them.
  bool leaves(const Exit& e, uint32_t sp) {
    // The cycles are charged even when the body stays. Memory and the other registers must already
    // be as the function has them, because guest code goes on from here when it leaves.
    if (!charge(*call_, e.charge)) return false;
    leave(e, sp);
    return true;
  }
  void leave(const Exit& e, uint32_t sp) {
    r32(S0, record_);
    r32(S1, buffer_ + fill_);
    r32(S2, buffer_);
    r32(S3, position_);
    r32(S4, texture_);
    r(S5, imageRecord_);
    r(S6, strip_);
    r(S7, stripsLeft_);
    r32(SP, sp);
    ctx_->pc = e.pc;
    ctx_->branch_pc = e.branch;
    ctx_->in_delay_slot = false;
  }
  // An allocator's repeat: the loop's checkpoint with the registers it
  // holds there.
  static bool repeatLeaves(void* context) {
    auto* self = static_cast<Emission*>(context);
    self->allocatorRegisters();
    self->r(T5, sext32(4 * static_cast<uint32_t>(self->trace_.k)));
    self->r(T9, 1);
    // The result is kept in left_ as well, since the allocator's return value does not tell an
    // abandoned walk from a finished one.
    self->left_ = self->leaves(*self->repeat_, self->frame_);
    return self->left_;
  }
  void allocatorRegisters();
  int32_t lookup(uint32_t cache, const PageCacheLayout& layout, uint32_t n);
  int32_t allocate(uint32_t cache, const PageCacheLayout& layout, uint32_t n, int32_t pages, const Exit& repeat);
  bool slotCall(const Exit& call, const Exit& record, uint32_t a1);
  void flush();
  void closeList(bool last);
  void upload(uint32_t packet, uint32_t destination);
  void stateRegisters(uint32_t kind, uint32_t mode, uint64_t strip, uint32_t list, uint32_t textures,
                      uint32_t palettes, uint32_t cursor);

  R5900Context* ctx_;
  NativeCall* call_;
  uint32_t frame_ = 0, gp_ = 0;
  // fill_ counts bytes, where the dry run counts quadwords. position_ is the place in the display
  // list where the next flush lands.
  uint32_t buffer_ = 0, fill_ = 0, position_ = 0, list_ = 0;
  uint32_t record_ = 0, texture_ = 0;
  // Full 64-bit values, because run() loads them from the caller's s5 to s7 and an early exit must
  // be able to give those back unchanged.
  uint64_t imageRecord_ = 0, strip_ = 0, stripsLeft_ = 0;
  uint32_t cache_ = 0, number_ = 0;
  int32_t pages_ = 0;
  PageCacheTrace trace_{};
  const Exit* repeat_ = nullptr;
  const PageCacheLayout* layout_ = nullptr;
  bool left_ = false;
};

// The registers of the allocator's loop: n, the cache, the pages, the
// start, the pages freed and the next slot, the last slot's span and
// occupant, and the last occupant's bit cleared.
void Emission::allocatorRegisters() {
  r32(T0, number_);
  r32(T1, static_cast<uint32_t>(trace_.start));
  r32(T2, static_cast<uint32_t>(trace_.freed));
  r32(T3, static_cast<uint32_t>(trace_.k));
  r32(T4, cache_);
  r32(T6, static_cast<uint32_t>(trace_.span));
  r32(T7, static_cast<uint32_t>(trace_.occupant));
  r32(T8, static_cast<uint32_t>(pages_));
  r32(A2, 0xffffffffu);
  // When the walk met no occupied slot, a3, v0 and v1 keep what they held before.
  if (trace_.cleared) {
    r32(A3, cache_ + trace_.clearedWord - layout_->bitmap);
    r32(V0, trace_.clearedValue);
    r(V1, ~sext32(~trace_.clearedMask));
  }
}

// The page cache's lookup of n with the registers it leaves: n, the base,
// the bitmap's address, n's bit, the cache, the answer (with the page when
// the bit is set) and -1.
int32_t Emission::lookup(uint32_t cache, const PageCacheLayout& layout, uint32_t n) {
  // Read directly rather than through a CacheView, as the dry run has made the same lookup on a
  // copy with bounded access.
  const uint8_t* c = at(cache);
  const uint32_t word = readAt<uint32_t>(c, layout.bitmap + 4 * (n / 32));
  const uint32_t bit = word >> (n % 32) & 1;
  int32_t answer;
  if (bit != 0) {
    const int16_t page = readAt<int16_t>(c, layout.pages + 2 * n);
    answer = readAt<int32_t>(c, layout.base) + page;
    r(T6, static_cast<uint64_t>(static_cast<int64_t>(page)));
  } else {
    answer = readAt<int32_t>(c, layout.miss);
  }
  r32(T0, n);
  r32(T2, cache + layout.bitmap);
  r(T3, bit);
  r32(T4, cache);
  r32(T5, static_cast<uint32_t>(answer));
  r32(T7, 0xffffffffu);
  return answer;
}

// The allocator's real run for n (the checks ran it on a copy and let
// through only the ways that come here with the bit clear).
int32_t Emission::allocate(uint32_t cache, const PageCacheLayout& layout, uint32_t n, int32_t pages,
                           const Exit& repeat) {
  // These are stored before the walk because repeatLeaves() gets nothing but the object, and needs
  // them to fill the registers.
  cache_ = cache;
  number_ = n;
  pages_ = pages;
  layout_ = &layout;
  repeat_ = &repeat;
  trace_ = PageCacheTrace{};
  const PageCacheRun run = pageCacheAllocate(at(cache), layout, n, pages, &repeatLeaves, this, &trace_);
  // The 0 here means nothing; callers must test left_ before using the answer.
  if (left_) return 0;
  allocatorRegisters();
  // The same cursor step as in pageCacheAllocate(), done again for the registers that hold the
  // wrapped cursor and the outcome of its comparison.
  const int32_t cursor = trace_.start + pages;
  r32(T5, static_cast<uint32_t>(run.answer));
  r32(T6, static_cast<uint32_t>(cursor >= layout.wrapAt ? cursor - layout.wrapBy : cursor));
  r(T7, cursor < layout.wrapAt ? 1 : 0);
  r(T9, sext32(1u << (n % 32)));
  return run.answer;
}

// A slot routine's call and the record routine it calls (a0 = M): its frame
// below the function's, and the packet's address in v0. False when the body
// leaves at one of the two.
bool Emission::slotCall(const Exit& call, const Exit& record, uint32_t a1) {
  r32(A0, texture_);
  r32(A1, a1);
  r32(RA, call.ra);
  if (leaves(call, frame_)) return false;
  // The frame is written between the two exits, because the second one leaves with sp 16 bytes
  // lower and the slot routine's values already on the stack. kStackChecked has to reach down this
  // far.
  const uint32_t slotFrame = frame_ - kSlotFrame;
  sd(slotFrame, sext32(call.ra));
  sw(slotFrame + 8, texture_);
  sw(slotFrame + 12, a1);
  r32(RA, record.ra);
  if (leaves(record, slotFrame)) return false;
  // The image records' table offset at M + 16 (40 bytes each), the
  // palettes' at M + 20 (16 bytes each).
  const bool image = record.pc == kImageRecord.pc;
  const uint32_t entry = texture_ + w(texture_ + (image ? 16 : 20)) + (image ? 40 : 16) * a1;
  const uint32_t packetOffset = w(entry);
  r32(A0, texture_);
  r32(V1, packetOffset);
  r32(V0, texture_ + packetOffset);
  r32(RA, call.ra);
  return true;
}

// Does the transfer at once with a copy, then sets the channel's registers to what a finished
// transfer leaves: the memory and scratchpad addresses moved on by fill_, and a count of 0. Last
// it turns to the other buffer and empties it, so the caller can go on with put().
void Emission::flush() {
  io(kChcr) &= ~0x100u;
  const uint32_t destination = position_ & 0x0ffffff0u;
  std::memcpy(call_->rdram + destination, at(buffer_), fill_);
  call_->noteCodeWrite(call_, destination, fill_);
  io(kMadr) = destination + fill_;
  io(kQwc) = 0;
  io(kSadr) = (buffer_ - 0x70000000u + fill_) & 0x3ff0u;
  io(kChcr) = 1;
  finishDmaChannel(call_, kChannel);
  position_ += fill_;
  // The frame word goes 0, 1, 0, and the buffer's address is read from kBufferA + 4 * toggle. The
  // second buffer's $gp word, kBufferB in the checks, must therefore lie 4 bytes after the first.
  const uint32_t toggle = 1 - w(frame_ + 68);
  sw(frame_ + 68, toggle);
  r32(T0, fill_);
  r32(T1, gp_ + 4 * toggle);
  r(T9, 1);
  buffer_ = w(gp_ + emit::kBufferA + 4 * toggle);
  fill_ = 0;
}

// The three words that end the list at the list position, and its old end
// tag leading to the packet cursor; the last closing's addresses lose bits
// 28 to 31.
void Emission::closeList(bool last) {
  const uint32_t position = position_;
  sd(position, 0x10000001u);
  sd(position + 8, 0x5000000100000000ull);
  sd(position + 16, 0x8000u);
  if (last) io(kChcr) &= ~0x100u;
  const uint32_t entry = kEndTagTable + 4 * list_;
  const uint32_t oldTag = w(entry);
  // The cursor still holds the start of the packet being closed, so the old end tag is made to
  // lead there. It must be read before the new cursor is stored below.
  const uint64_t next = uint64_t{w(kDisplayLists + lists::kPacketCursor) & 0x0fffffffu} << 32 | 0x20000000u;
  sd(oldTag, next);
  sd(oldTag + 8, 0);
  // With position 0x20100000 the new tag is at 0x20100020 and the cursor at 0x20100030; for the
  // last closing they are stored as 0x00100020 and 0x00100030.
  const uint32_t tag = last ? (position + 32) & 0x0fffffffu : position + 32;
  const uint32_t cursor = last ? tag + 16 : position + 48;
  sw(entry, tag);
  sw(kDisplayLists + lists::kPacketCursor, cursor);
  r32(V0, oldTag);
  r32(V1, tag);
  r32(A0, cursor);
  r32(A1, entry);
  r32(A2, kDisplayLists);
  r32(A3, 0x20000000u);
}

// A cnt tag of two quadwords, the packet's last 32 bytes with the transfer's
// destination base, and a call of the packet's own chain.
void Emission::upload(uint32_t packet, uint32_t destination) {
  put(0x10000002u, 0x5000000200000000ull);
  uint8_t* p = at(buffer_ + fill_);
  std::memcpy(p, at(packet + 16), 32);
  // The registers take the two quadwords before the destination is written into the second one, so
  // they show the packet's own values.
  q(A2, p);
  q(A3, p + 16);
  writeAt<uint16_t>(p, 20, static_cast<uint16_t>(destination));
  fill_ += 32;
  const uint64_t tag = uint64_t{packet + 48} << 32 | 0x50000000u;
  put(tag, 0);
  r32(T6, destination);
  r(A0, tag);
  r(A1, 0x50000000u);
}

// What the section's set-up and state packet leave in the registers.
void Emission::stateRegisters(uint32_t kind, uint32_t mode, uint64_t strip, uint32_t list, uint32_t textures,
                              uint32_t palettes, uint32_t cursor) {
  r32(T0, kind);
  r32(T1, mode);
  r(T2, strip);
  r(T3, emit::kModeThreeQuadwords);
  r32(T4, list);
  r32(T5, textures + kTexturePages.bitmap);
  r32(T6, palettes + kPalettePages.bitmap);
  r32(T7, cursor);
  r(T8, 0x20000000u);
}

// Each section runs through the same steps: close the previous list, state packet, material,
// texture, palette, texture packet, strips, final flush. Progress lives in the members and the
// guest frame, and is copied to the saved registers when an exit is taken. Its return is true on
// every path.
bool Emission::run() {
  const uint32_t sp = gpr32(ctx_, SP);
  frame_ = sp - emit::kFrameSize;
  gp_ = gpr32(ctx_, 28);
  const uint32_t part = gpr32(ctx_, A0), vertices = gpr32(ctx_, A1), materials = gpr32(ctx_, A2);
  const uint32_t base = gpr32(ctx_, A3);
  const uint64_t returnAddress = gpr64(ctx_, RA);
  // Loaded from the caller's registers, so that an exit before the first section sets them still
  // returns the caller's values.
  imageRecord_ = gpr64(ctx_, S5);
  strip_ = gpr64(ctx_, S6);
  stripsLeft_ = gpr64(ctx_, S7);
  texture_ = gpr32(ctx_, S4);
  const uint32_t coordinates = w(part + 44) + 4;
  const uint32_t sections = w(part + 28);
  const uint32_t count = w(sections);
  const uint32_t block = w(materials);
  const uint32_t mode = w(gp_ + emit::kMode);
  const uint32_t f = frame_;
  // The frame is filled as the function fills it, with the caller's saved registers from offset
  // 96, since guest code that takes over at an exit works from it and restores from it.
  sd(f + 16, 0);
  sw(f + 40, vertices);
  sw(f + 44, materials);
  sw(f + 48, base);
  sw(f + 52, count);
  sw(f + 64, 0xffffffffu);
  sw(f + 68, 0);
  sw(f + 72, coordinates);
  sw(f + 76, 0);
  sd(f + 80, 0);
  const int saved[10] = {16, 17, 18, 19, 20, 21, 22, 23, 30, 31};
  for (int i = 0; i < 10; ++i) sd(f + 96 + 8 * i, gpr64(ctx_, saved[i]));
  buffer_ = w(gp_ + emit::kBufferA);
  record_ = sections + 4;
  for (uint32_t s = 0; s < count; ++s) {
    const uint32_t kind = h(record_) & 7;
    const uint32_t vertexCount = h(record_ + 4), strips = h(record_ + 8);
    const uint32_t material = h(record_ + 12), palette = h(record_ + 14);
    // Must come before list_ and position_ are set for this section, as it works on the previous
    // section's values.
    if (s > 0) closeList(false);
    const bool threeQuadwords = kind == 0 && mode == emit::kModeThreeQuadwords;
    const int32_t* triple = threeQuadwords ? emit::kFirstTriple : emit::kSecondTriple;
    list_ = w(gp_ + triple[0]);
    sw(f + 56, vertexCount);
    sw(f + 60, palette);
    sw(f + 76, list_);
    const uint32_t textures = w(gp_ + triple[1]), palettes = w(gp_ + triple[2]);
    sw(f + 88, textures + kTexturePages.bitmap);
    sw(f + 92, palettes + kPalettePages.bitmap);
    const uint32_t cursor = w(kDisplayLists + lists::kPacketCursor);
    position_ = cursor | 0x20000000u;
    uint64_t strip;
    uint64_t lastValue, lastRegister = kRegTest2;
    // The low part of the first tag counts the quadwords after it, 3 or 2, and has to change
    // together with the put() calls of its branch.
    if (kind == 1) {
      put(0x10000003u, 0x5000000300000000ull);
      put(kAdTag2, kAd);
      put(mode == emit::kModeThreeQuadwords ? 0x44u : d(gp_ - 0x1920), kRegAlpha2);
      put(0x5340du, kRegTest2);
      lastValue = 0x5340du;
      strip = kBlendedStrips;
    } else if (threeQuadwords) {
      put(0x10000002u, 0x5000000200000000ull);
      put(kAdTag1, kAd);
      put(0x5000du, kRegTest2);
      lastValue = 0x5000du;
      strip = kOpaqueStrips;
    } else {
      put(0x10000003u, 0x5000000300000000ull);
      put(kAdTag2, kAd);
      put(d(gp_ - 0x1928), kRegTest2);
      lastValue = d(gp_ - 0x1920);
      lastRegister = kRegAlpha2;
      put(lastValue, kRegAlpha2);
      strip = kBlendedStrips;
    }
    sd(f + 80, strip);
    stateRegisters(kind, mode, strip, list_, textures, palettes, cursor);
    const uint32_t quadwords = threeQuadwords ? 2 : 3;
    r(A0, 0x10000000u | quadwords);
    r(A1, uint64_t{0x50000000u | quadwords} << 32);
    r(A2, 0x1000000000000000ull | (quadwords - 1));
    r(A3, kAd);
    r(V0, lastValue);
    r(V1, lastRegister);
    // A new material: its state record and its image's TEX0.
    const uint32_t current = w(f + 64);
    r32(T0, material);
    r32(T1, current);
    // The number is compared with the frame's copy, which starts as -1. Sections that keep the
    // material skip this and go on using texture_, imageRecord_ and the TEX0 value at f + 32.
    if (static_cast<int32_t>(material) != static_cast<int32_t>(current)) {
      const uint32_t entry = block + w(block + 20) + 16 * material;
      texture_ = w(entry);
      r32(T1, block);
      r32(T3, entry);
      r32(T9, 16 * material);
      sw(f + 64, material);
      r32(A0, f + 16);
      r32(A1, texture_);
      r32(RA, kMaterialSelect.ra);
      // Past this exit the body does the called routine's work itself, and the three words go to
      // the address passed in a0.
      if (leaves(kMaterialSelect, frame_)) return true;
      const uint32_t word8 = texture_ != 0 ? w(texture_ + 8) : 0, word12 = texture_ != 0 ? w(texture_ + 12) : 0;
      sw(f + 16, texture_);
      sw(f + 20, word8);
      sw(f + 24, word12);
      r32(V0, word8);
      r32(V1, word12);
      r32(A0, texture_);
      r(A1, 0);
      r32(RA, kImageRecord.ra);
      if (leaves(kImageRecord, frame_)) return true;
      imageRecord_ = sext32(texture_ + w(texture_ + 16));
      const uint32_t record = static_cast<uint32_t>(imageRecord_);
      r32(V0, record);
      r(V1, 0);
      const uint64_t tex0 = d(record + 24);
      r(T0, tex0);
      sd(f + 32, tex0);
    }
    const uint32_t imageRecord = static_cast<uint32_t>(imageRecord_);
    const uint32_t textureNumber = material + base, paletteNumber = palette + base;
    r32(T1, base);
    int32_t answer = lookup(textures, kTexturePages, textureNumber);
    // Puts the page's address in TEX0's low 14 bits: page 100 gives 3200, and page 520 gives
    // 16640, cut to 256. The old field is cleared first because the value may come from an earlier
    // section of the same material.
    const auto tbp0 = [&] {
      sw(f + 0, static_cast<uint32_t>(answer));
      const uint32_t field = (static_cast<uint32_t>(answer) * 32) & 0x3fffu;
      const uint64_t tex0 = (d(f + 32) & ~uint64_t{0x3fff}) | field;
      sd(f + 32, tex0);
      r(T6, field);
      r(T7, tex0);
    };
    if (answer != -1) {
      tbp0();
    } else {
      r32(A0, texture_);
      r(A1, 0);
      r32(RA, kImageRecordOnMiss.ra);
      if (leaves(kImageRecordOnMiss, frame_)) return true;
      r32(V0, imageRecord);
      r(V1, 0);
      answer = allocate(textures, kTexturePages, textureNumber, h(imageRecord + 10), kTextureRepeat);
      if (left_) return true;
      tbp0();
      if (!slotCall(kImageSlot, kImageSlotRecord, 0)) return true;
      upload(texture_ + w(imageRecord), static_cast<uint32_t>(answer) * 32);
    }
    r32(T1, base);
    int32_t slot = lookup(palettes, kPalettePages, paletteNumber);
    if (slot != -1) {
      sw(f + 4, static_cast<uint32_t>(slot));
    } else {
      slot = allocate(palettes, kPalettePages, paletteNumber, 1, kPaletteRepeat);
      if (left_) return true;
      sw(f + 4, static_cast<uint32_t>(slot));
      if (!slotCall(kPaletteSlot, kPaletteSlotRecord, palette)) return true;
      // slotCall() has left the palette packet's address in v0, so nothing may change that
      // register in between.
      upload(static_cast<uint32_t>(gpr32(ctx_, V0)), static_cast<uint32_t>(slot) * 4);
    }
    // The palette's address takes the 14 bits from bit 37 of TEX0, in steps of 4: slot 100 gives
    // 400.
    const uint64_t field = uint64_t{(static_cast<uint32_t>(slot) * 4) & 0x3fffu} << 37;
    const uint64_t tex0 = (d(f + 32) & ~(uint64_t{0x3fff} << 37)) | field;
    sd(f + 32, tex0);
    r(T6, field);
    r(T7, tex0);
    r(T9, ~(uint64_t{0x3fff} << 37));
    // The texture packet, with the flush's data word left as it was.
    put(0x10000003u, 0x5000000300000000ull);
    put(kAdTag2, kAd);
    sd(buffer_ + fill_ + 8, kRegTexFlush);
    fill_ += 16;
    put(tex0, kRegTex0);
    // The tag's length is 3 quadwords a vertex and 3 a strip, so 2 strips of 10 vertices in all
    // give 36. It comes from the section header, whose vertex count must therefore be the sum of
    // the strips' counts.
    put((3 * (vertexCount + strips)) | 0x10000000u, 0);
    // The strip header is set up once a section in the scratchpad and copied before each strip,
    // with the vertex count merged into its third quadword.
    const uint32_t t = emit::kStripTemplate;
    sd(t, kAdTag1);
    sd(t + 8, kAd);
    sd(t + 16, tex0);
    sd(t + 24, kRegTex0);
    sd(t + 32, strip);
    sd(t + 40, 0x413);
    r(A0, 0x10000003u);
    r(A1, 0x5000000300000000ull);
    r(A2, kAdTag1);
    r(A3, kAd);
    r32(T4, coordinates);
    r32(T5, vertices);
    uint32_t next = record_ + 28;
    strip_ = sext32(next);
    stripsLeft_ = strips;
    for (uint32_t k = 0; k < strips; ++k) {
      const uint32_t n = h(next);
      // The whole strip must fit before it is begun, so the buffer is emptied first when it would
      // reach the limit. This has to stay equal to the dry run's test, or its count of list bytes
      // would be wrong.
      if (fill_ / 16 + 3 * n + 3 >= emit::kFlushAt) flush();
      put(d(t), d(t + 8));
      put(d(t + 16), d(t + 24));
      put(d(t + 32) | n, d(t + 40));
      const uint32_t end = next + 2 + 4 * n;
      r32(T3, end);
      r32(T8, n);
      uint32_t carry = 0, flags = 0, vertex = 0;
      uint64_t uv = 0;
      // What one vertex leaves in the registers: its UV quadword, its
      // address and quadwords, its flags, the carry and the next entry.
      const auto vertexRegisters = [&](uint32_t following) {
        r(T0, uv);
        ctx_->r[T0].u64[1] = 0;
        r32(T1, vertex);
        q(V0, at(vertex));
        q(V1, at(vertex + 16));
        r32(T9, flags);
        r32(T6, carry);
        r32(T2, following);
      };
      for (uint32_t v = 0; v < n; ++v) {
        // The exit stands for the branch back to the loop's start, so it is not taken before the
        // first vertex. The registers are those of the vertex just finished, which is why its
        // values are declared outside the loop.
        if (v > 0 && charge(*call_, kVertexLoop.charge)) {
          vertexRegisters(next + 2 + 4 * v);
          leave(kVertexLoop, frame_);
          return true;
        }
        // The low half of an entry is the vertex index, the high half a byte offset into the
        // coordinates; 0x00080003 means vertex 3 and the coordinate word at offset 8.
        const uint32_t entry = w(next + 2 + 4 * v);
        const uint32_t coordinate = w(coordinates + (entry >> 16));
        // The word's two 16-bit halves are spread to the low ends of two 32-bit words: 0x00200010
        // becomes 0x0000002000000010.
        uv = uint64_t{coordinate & 0xffffu} | uint64_t{coordinate >> 16} << 32;
        put(uv, 0);
        vertex = vertices + 32 * (entry & 0xffffu);
        put(d(vertex), d(vertex + 8));
        // The top three flag bits move up one place and join the next vertex's flags. A lone
        // 0x2000 is stored as 0x2000, then 0x4000, then 0x8000; after that it is 0x10000, which
        // the 16-bit store drops. The carry starts at 0 for each strip.
        flags = carry | h(vertex + 28);
        carry = (flags & 0xe000u) * 2;
        uint8_t* p = at(buffer_ + fill_);
        std::memcpy(p, at(vertex + 16), 16);
        writeAt<uint16_t>(p, 12, static_cast<uint16_t>(flags));
        fill_ += 16;
      }
      // The registers and both strip members are set for the finished strip before the exit below,
      // which is passed over after the last strip because the loop does not branch back then.
      vertexRegisters(end);
      next = end;
      --stripsLeft_;
      strip_ = sext32(end);
      if (k + 1 < strips && leaves(kStripLoop, frame_)) return true;
    }
    // Nothing is carried over to the next section's buffer, and position_ now stands right behind
    // this section's data, where closeList() puts its words.
    flush();
    const uint32_t left = count - 1 - s;
    sw(f + 52, left);
    r32(T9, left);
    // Set before the exit, so that s0 points at the next section's header when guest code takes
    // over.
    record_ = next;
    if (s + 1 < count && leaves(kSectionLoop, frame_)) return true;
  }
  closeList(true);
  r(T9, 0);
  // The caller's s registers and sp were not touched in the context on this path, so ra is the one
  // saved register to put back.
  r(RA, returnAddress);
  ctx_->pc = static_cast<uint32_t>(returnAddress);
  ctx_->branch_pc = kEndBranch;
  ctx_->in_delay_slot = false;
  return true;
}

}  // namespace

bool nativeEmitColourPosition(uint8_t*, R5900Context* ctx, NativeCall* call) {
  EmitPlan plan;
  // The whole call is checked before the first guest write here, so a refusal does not leave a
  // half-built list behind.
  if (const char* reason = checkEmitCall(*call, ctx, plan)) return declineAndFail(call, reason);
  Emission emission(ctx, call);
  return emission.run();
}

void footprintEmitColourPosition(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  footprint->count = 0;
  EmitPlan plan;
  // Uses the same checks as the body, so the ranges reported are those the emission is held to.
  // For a refused call the plan is not used, and the stack range alone is reported.
  if (checkEmitCall(*call, ctx, plan) != nullptr) {
    addRange(*footprint, gpr32(ctx, 29) - emit::kStackChecked, emit::kStackChecked);
    return;
  }
  for (uint32_t i = 0; i < plan.writes; ++i)
    if (plan.written[i].size != 0) addRange(*footprint, plan.written[i].address, plan.written[i].size);
}

}  // namespace zant::native

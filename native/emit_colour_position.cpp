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

namespace zant::native {

namespace {

constexpr uint32_t kMain = 0x2000000;
constexpr uint32_t kEndTagTable = kDisplayLists + 8;
constexpr uint32_t kListsChecked = 1032;
constexpr uint32_t kDmaControl = 0x1000e000;

// The whole range lies below 32 MiB: no scratchpad, uncached or kernel
// address.
inline bool inMain(uint32_t address, uint32_t size) { return address <= kMain && size <= kMain - address; }

// A page cache's fields, every access bounded by the cache's size.
class CacheView {
 public:
  CacheView(uint8_t* bytes, const PageCacheLayout& layout) : p_(bytes), layout_(layout) {}
  bool outside = false;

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
  static uint32_t occupant(int32_t k) { return 6 + 4 * static_cast<uint32_t>(k); }
  uint32_t bitWord(uint32_t n) const { return layout_.bitmap + 4 * (n / 32); }
  bool bit(uint32_t n) { return (static_cast<uint32_t>(word(bitWord(n))) >> (n % 32) & 1) != 0; }
  void setBit(uint32_t n, bool on) {
    const uint32_t w = static_cast<uint32_t>(word(bitWord(n)));
    setWord(bitWord(n), static_cast<int32_t>(on ? w | 1u << (n % 32) : w & ~(1u << (n % 32))));
  }

 private:
  bool fits(uint32_t offset, uint32_t size) {
    if (offset <= layout_.size && size <= layout_.size - offset) return true;
    outside = true;
    return false;
  }
  uint8_t* p_;
  const PageCacheLayout& layout_;
};

}  // namespace

int32_t pageCacheLookup(const uint8_t* cache, const PageCacheLayout& layout, uint32_t n) {
  CacheView view(const_cast<uint8_t*>(cache), layout);
  const int32_t value =
      view.bit(n) ? view.word(layout.base) + view.half(layout.pages + 2 * n) : view.word(layout.miss);
  return view.outside ? -1 : value;
}

PageCacheRun pageCacheAllocate(uint8_t* cache, const PageCacheLayout& layout, uint32_t n, int32_t pages,
                               bool (*onRepeat)(void*), void* context) {
  PageCacheRun run;
  CacheView c(cache, layout);
  if (c.bit(n)) {
    run.ways = kWayHit;
    run.answer = c.word(layout.base) + c.half(layout.pages + 2 * n);
    run.outside = c.outside;
    return run;
  }
  if (c.word(0) + pages >= layout.resetAt) {
    run.ways |= kWayFullReset;
    c.setWord(0, 0);
  }
  const int32_t start = c.word(0);
  int32_t freed = 0;
  int32_t k = start;
  if (pages == 0) {
    run.ways |= kWayEmpty;
  } else {
    for (;;) {
      const int32_t span = c.half(CacheView::span(k));
      freed += span;
      const int32_t occupant = c.half(CacheView::occupant(k));
      if (occupant != -1) {
        run.ways |= kWayOccupied;
        c.setBit(static_cast<uint32_t>(occupant), false);
      } else {
        run.ways |= kWayFree;
      }
      k += span;
      if (c.outside || freed >= pages) break;
      run.ways |= kWayRepeat;
      if (++run.repeats >= 1024) {
        run.outside = true;
        return run;
      }
      if (onRepeat != nullptr && onRepeat(context)) return run;
    }
  }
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
    uint8_t bytes[kTexturePages.size];
  };
  Copy copies_[emit::kMaxCaches];
  uint32_t copyCount_ = 0;
};

// The end tag of a list about to be closed and its table word, once per
// distinct list.
const char* Checks::closeList(uint32_t list) {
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

const char* Checks::run() {
  uint32_t control = 0;
  if (call_.findIoRegister != nullptr &&
      call_.findIoRegister(const_cast<NativeCall*>(&call_), kDmaControl, &control) && (control & 1) == 0)
    return "the DMA controller is off";
  const uint32_t sp = gpr32(ctx_, 29);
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
  if (!inMain(sections, 4) || !inMain(gpr32(ctx_, 5), 0x200000) || !inMain(coordinates, 65540))
    return "the sections, the vertices or the coordinates are not in main memory";
  const uint32_t count = word(sections);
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
  int32_t material = -1;
  uint32_t imageRecord = 0, texture = 0;
  uint32_t counted = 0;  // quadwords of the buffers already flushed
  uint32_t previousList = 0;
  uint32_t at = sections + 4;
  constexpr const char* kRunOut = "the sections run out of main memory";
  constexpr const char* kNoRoom = "the display list is not in main memory";
  for (uint32_t s = 0; s < count; ++s) {
    if (!inMain(at, 28)) return kRunOut;
    const uint32_t kind = half(at) & 7;
    if ((kind & 4) != 0) return "a kind of section the routine has no case for";
    if (kind >= 2) return "a kind of section (2 or 3) no scene was seen to draw";
    const uint32_t strips = half(at + 8);
    if (strips == 0) return "a section of no strips, which no scene was seen to have";
    if (s > 0)
      if (const char* reason = closeList(previousList)) return reason;
    const bool threeQuadwords = kind == 0 && mode == emit::kModeThreeQuadwords;
    const int32_t* triple = threeQuadwords ? emit::kFirstTriple : emit::kSecondTriple;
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
    const uint32_t textureNumber = number + base;
    const uint32_t paletteNumber = half(at + 14) + base;
    if (textureNumber >= 2048 || paletteNumber > 2047) return "a texture number the page caches have no bit for";
    uint8_t* textures = nullptr;
    uint8_t* palettes = nullptr;
    if (const char* reason = pageCache(gpWord(triple[1]), true, textures)) return reason;
    if (const char* reason = pageCache(gpWord(triple[2]), false, palettes)) return reason;
    constexpr const char* kOutside = "a page cache that leads outside itself";
    constexpr const char* kStrange = "a way through a page cache that no scene was seen to take";
    if (pageCacheLookup(textures, kTexturePages, textureNumber) == -1) {
      const uint32_t packet = texture + word(imageRecord);
      if (!inMain(packet, 48)) return "an image's packet is not in main memory";
      read(packet + 16, 32);
      const PageCacheRun r = pageCacheAllocate(textures, kTexturePages, textureNumber,
                                               static_cast<int32_t>(half(imageRecord + 10)));
      if (r.outside) return kOutside;
      if ((r.ways & ~kTexturePages.allowedWays) != 0) return kStrange;
      fill += 4;
    }
    if (pageCacheLookup(palettes, kPalettePages, paletteNumber) == -1) {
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
    at += 28;
    for (uint32_t k = 0; k < strips; ++k) {
      if (!inMain(at, 2)) return kRunOut;
      const uint32_t vertices = half(at);
      if (!inMain(at + 2, 4 * vertices)) return kRunOut;
      if (vertices == 0) return "an empty strip";
      at += 2 + 4 * vertices;
      const uint32_t size = 3 * vertices + 3;
      if (fill + size >= emit::kFlushAt) {
        counted += fill;
        fill = size;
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
  written(listStart, 16 * counted + 48 * (count - 1) + 24);
  plan_.quadwords = counted;

  const uint32_t q = plan_.longestRestart > emit::kFlushAt ? plan_.longestRestart : emit::kFlushAt;
  for (const uint32_t b : {bufferA, bufferB}) {
    const uint32_t other = b == bufferA ? bufferB : bufferA;
    const uint32_t limit = other > b && other < emit::kStripTemplate ? other : emit::kStripTemplate;
    if (limit - b < 16 * q || b >= emit::kStripTemplate) return "a strip too long for the packet buffers";
  }
  if (plan_.overflow) return "more ranges than are kept";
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

const char* checkEmitCall(const NativeCall& call, const R5900Context* ctx, EmitPlan& plan) {
  plan = EmitPlan{};
  Checks checks(call, ctx, plan);
  return checks.run();
}

bool nativeEmitColourPosition(uint8_t*, R5900Context* ctx, NativeCall* call) {
  EmitPlan plan;
  if (const char* reason = checkEmitCall(*call, ctx, plan)) return declineAndFail(call, reason);
  // The emission itself is still to come: until then the recompiled
  // function does the call.
  return declineAndFail(call, kBodyNotBuilt);
}

void footprintEmitColourPosition(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  footprint->count = 0;
  EmitPlan plan;
  if (checkEmitCall(*call, ctx, plan) != nullptr) {
    addRange(*footprint, gpr32(ctx, 29) - emit::kStackChecked, emit::kStackChecked);
    return;
  }
  for (uint32_t i = 0; i < plan.writes; ++i)
    if (plan.written[i].size != 0) addRange(*footprint, plan.written[i].address, plan.written[i].size);
}

}  // namespace zant::native

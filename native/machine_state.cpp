/*
 * Copies the processor context, scratchpad, VU0 memories, VIF0 block and I/O registers out of the
 * machine and back, and turns differences between two such copies into report text. Main memory
 * goes through footprints: the bytes of the ranges are joined in one vector, and later walks find
 * each range again by adding up sizes in the same order. Snapshots live in work areas stacked by
 * nesting depth, so a nested call gets its own and taking and giving back must pair up. A separate
 * check compares the whole of main memory with an image from before the call to find writes that
 * the footprint did not declare.
 */
#include "native/machine_state.h"

#include <algorithm>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "native/native_registry.h"
#include "runtime/guest_memory.h"
#include "runtime/ps2_runtime.h"

namespace zant::native {

namespace {

constexpr uint32_t kGifStatus = 0x10003020;
// Bits 24 to 28, the mask 0x1f000000, which compareStates lets differ under a condition.
constexpr uint32_t kGifStatusQueueBits = 0x1Fu << 24;
// Caps the lines printed for one block, and for one check of writes outside the footprint.
constexpr size_t kLinesPerBlock = 6;

// Holds pointers rather than the areas themselves, so a reference from acquireScratch stays valid
// when the vector grows for a deeper level.
std::vector<std::unique_ptr<NativeScratch>>& scratchLevels() {
  static std::vector<std::unique_ptr<NativeScratch>> levels;
  return levels;
}
// The number of levels in use, which is also the index of the next one to hand out.
constinit size_t scratchDepth = 0;

// Copying the bytes makes the read valid at any alignment.
uint32_t wordAt(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Named fields of the context in their order, with the arrays named by
// element ("r", "vf", "vi") handled before this list is consulted.
struct NamedField {
  size_t offset;
  const char* name;
};
// Must stay in ascending order of offset: contextWordName takes the last entry that is not above
// the offset. A field not listed here is shown as its predecessor plus a distance.
constexpr NamedField kNamedFields[] = {
    {offsetof(R5900Context, pc), "pc"},
    {offsetof(R5900Context, hi), "hi"},
    {offsetof(R5900Context, lo), "lo"},
    {offsetof(R5900Context, vu0_q), "vu0_q"},
    {offsetof(R5900Context, vu0_p), "vu0_p"},
    {offsetof(R5900Context, vu0_i), "vu0_i"},
    {offsetof(R5900Context, vu0_r), "vu0_r"},
    {offsetof(R5900Context, vu0_acc), "vu0_acc"},
    {offsetof(R5900Context, vu0_status), "vu0_status"},
    {offsetof(R5900Context, vu0_mac_flags), "vu0_mac_flags"},
    {offsetof(R5900Context, vu0_clip_flags), "vu0_clip_flags"},
    {offsetof(R5900Context, vu0_clip_flags2), "vu0_clip_flags2"},
    {offsetof(R5900Context, vu0_vpu_stat), "vu0_vpu_stat"},
    {offsetof(R5900Context, vu0_tpc), "vu0_tpc"},
    {offsetof(R5900Context, vu0_itop), "vu0_itop"},
    {offsetof(R5900Context, vu0_pc), "vu0_pc"},
    {offsetof(R5900Context, in_delay_slot), "in_delay_slot"},
    {offsetof(R5900Context, branch_pc), "branch_pc"},
    {offsetof(R5900Context, f), "f[]"},
};

bool translates(const NativeCall& call, const Footprint::Range& range) {
  return NativeCall::guestPointer(call, range.address, range.size) != nullptr;
}

// The main-memory offsets [begin, end) a footprint range covers, when it
// is plain main memory.
bool plainRange(const Footprint::Range& range, uint32_t& begin, uint32_t& end) {
  if (ps2_runtime::isSpecialAddress(range.address)) return false;
  // Masking folds the address into 32 MiB. The sum is made in 64 bits and clamped: begin 0x1fffff0
  // with size 0x20 ends at 0x2000000, not beyond the image.
  begin = range.address & (kMainMemorySize - 1);
  end = uint32_t(std::min<uint64_t>(uint64_t(begin) + range.size, kMainMemorySize));
  return true;
}

}  // namespace

void MachineState::capture(const R5900Context& ctx, PS2Memory& memory) {
  // The footprint bytes are not touched; they are filled separately by Footprint::gather.
  context = ctx;
  std::memcpy(scratchpad, memory.scratchpad, kScratchpadBytes);
  std::memcpy(vu0Data, memory.vu0Data, kVu0MemoryBytes);
  std::memcpy(vu0Code, memory.vu0Code, kVu0MemoryBytes);
  vif0 = memory.vif0Regs;
  memory.listIORegisters(ioRegisters);
  // Relaxed loads are enough because just the counts are wanted, with no ordering against other
  // memory.
  vu0CodeWrites = memory.vu0MicrocodeWrites.load(std::memory_order_relaxed);
  dmaStarts = memory.dmaStarts.load(std::memory_order_relaxed);
}

void MachineState::restore(R5900Context& ctx, PS2Memory& memory) const {
  ctx = context;
  std::memcpy(memory.scratchpad, scratchpad, kScratchpadBytes);
  std::memcpy(memory.vu0Data, vu0Data, kVu0MemoryBytes);
  std::memcpy(memory.vu0Code, vu0Code, kVu0MemoryBytes);
  memory.vif0Regs = vif0;
  for (const PS2Memory::StoredRegister& r : ioRegisters) memory.storeIORegister(r.address, r.value);
  // All listed registers are stored by now, so a total no larger than the list means there are no
  // extras to erase.
  if (memory.storedIORegisterCount() <= ioRegisters.size()) return;
  std::vector<PS2Memory::StoredRegister> now;
  memory.listIORegisters(now);
  auto kept = ioRegisters.begin();
  // Both lists ascend by address, so one pass finds the extras: with A and C kept and A, B and C
  // present, B meets C and is erased. Walking the copy `now` leaves the loop unaffected by the
  // erasing.
  for (const PS2Memory::StoredRegister& r : now) {
    while (kept != ioRegisters.end() && kept->address < r.address) ++kept;
    if (kept == ioRegisters.end() || kept->address != r.address) memory.eraseIORegister(r.address);
  }
  // Needed after erasing, since a cached pointer could still lead to a register that is gone.
  clearIoRegisterCache();
}

bool MachineState::write(std::FILE* file) const {
  const uint32_t count = uint32_t(ioRegisters.size());
  // Structures are written as they lie in memory, so the record depends on their layout. After the
  // first failure `ok` stays false and no further write is tried, which can leave a partial
  // record.
  bool ok = std::fwrite(&context, sizeof context, 1, file) == 1;
  ok = ok && std::fwrite(scratchpad, kScratchpadBytes, 1, file) == 1;
  ok = ok && std::fwrite(vu0Data, kVu0MemoryBytes, 1, file) == 1;
  ok = ok && std::fwrite(vu0Code, kVu0MemoryBytes, 1, file) == 1;
  ok = ok && std::fwrite(&vif0, sizeof vif0, 1, file) == 1;
  // The count tells a reader how many 8-byte pairs follow: 3 registers take 4 + 24 bytes.
  ok = ok && std::fwrite(&count, 4, 1, file) == 1;
  for (const PS2Memory::StoredRegister& r : ioRegisters) {
    const uint32_t pair[2] = {r.address, r.value};
    ok = ok && std::fwrite(pair, sizeof pair, 1, file) == 1;
  }
  return ok;
}

void Footprint::gather(const Footprint& footprint, const NativeCall& call, std::vector<uint8_t>& bytes) {
  bytes.clear();
  // The second bound keeps the loop inside the array even when the count is larger. Ranges that
  // don't translate add no bytes and leave no gap, and overlapping ranges are copied twice.
  for (uint32_t i = 0; i < footprint.count && i < kMaxRanges; ++i) {
    const Range& range = footprint.ranges[i];
    if (const uint8_t* p = NativeCall::guestPointer(call, range.address, range.size))
      bytes.insert(bytes.end(), p, p + range.size);
  }
}

// Needs the footprint that gather was given, with the same ranges translating, or the bytes land
// in the wrong place.
void Footprint::scatter(const Footprint& footprint, const NativeCall& call, const std::vector<uint8_t>& bytes) {
  size_t at = 0;
  for (uint32_t i = 0; i < footprint.count && i < kMaxRanges; ++i) {
    const Range& range = footprint.ranges[i];
    uint8_t* p = NativeCall::guestPointer(call, range.address, range.size);
    // The position does not advance, just as gather added nothing for such a range.
    if (p == nullptr) continue;
    // When the bytes run out, this range and the later ones keep what they hold.
    if (at + range.size > bytes.size()) return;
    std::memcpy(p, bytes.data() + at, range.size);
    at += range.size;
  }
}

// compareStates advances over every range without asking whether it translates, so it needs this
// filtered list to stay in step with gathered bytes.
Footprint translatedRanges(const Footprint& footprint, const NativeCall& call) {
  Footprint kept{};
  for (uint32_t i = 0; i < footprint.count && i < Footprint::kMaxRanges; ++i)
    if (translates(call, footprint.ranges[i])) kept.ranges[kept.count++] = footprint.ranges[i];
  return kept;
}

NativeScratch::NativeScratch()
    : mainBefore(static_cast<uint8_t*>(std::calloc(kMainMemorySize, 1))),
      mainAfterBody(static_cast<uint8_t*>(std::calloc(kMainMemorySize, 1))) {
  // Failure ends the process, so whoever holds a level can use both images without a null test.
  if (mainBefore == nullptr || mainAfterBody == nullptr) std::abort();
}

NativeScratch::~NativeScratch() {
  std::free(mainBefore);
  std::free(mainAfterBody);
}

NativeScratch& acquireScratch() {
  auto& levels = scratchLevels();
  // One new level is enough, because the depth never passes the number of levels by more than the
  // one being taken.
  if (levels.size() <= scratchDepth) levels.push_back(std::make_unique<NativeScratch>());
  return *levels[scratchDepth++];
}

// Must match an earlier acquireScratch. The level is kept with its old contents, so the next user
// at this depth does not get zeroed memory.
void releaseScratch() { --scratchDepth; }

std::string contextWordName(size_t offset) {
  char name[48];
  constexpr size_t rBegin = offsetof(R5900Context, r), rEnd = rBegin + sizeof(R5900Context::r);
  constexpr size_t vfBegin = offsetof(R5900Context, vf), vfEnd = vfBegin + sizeof(R5900Context::vf);
  constexpr size_t viBegin = offsetof(R5900Context, vi), viEnd = viBegin + sizeof(R5900Context::vi);
  if (offset >= rBegin && offset < rEnd) {
    // Registers are 16 bytes wide: byte 68 of the array is "r[4]+4".
    std::snprintf(name, sizeof name, "r[%zu]+%zu", (offset - rBegin) / 16, (offset - rBegin) % 16);
  } else if (offset >= vfBegin && offset < vfEnd) {
    std::snprintf(name, sizeof name, "vf[%zu]+%zu", (offset - vfBegin) / 16, (offset - vfBegin) % 16);
  } else if (offset >= viBegin && offset < viEnd) {
    // These registers are 2 bytes wide, so a 32-bit word covers two of them and carries the name
    // of the first.
    std::snprintf(name, sizeof name, "vi[%zu]", (offset - viBegin) / 2);
  } else {
    const NamedField* field = &kNamedFields[0];
    for (const NamedField& f : kNamedFields)
      if (f.offset <= offset) field = &f;
    std::snprintf(name, sizeof name, "%s+%zu", field->name, offset - field->offset);
  }
  return name;
}

bool compareBlock(const char* label, const uint8_t* body, const uint8_t* recompiled, size_t length,
                  std::string& text, bool named, uint32_t base) {
  if (std::memcmp(body, recompiled, length) == 0) return false;
  size_t differing = 0;
  char line[160];
  // Goes by whole words: a difference in a tail shorter than 4 bytes still makes the result true
  // but gets no line and is not counted.
  for (size_t i = 0; i + 4 <= length; i += 4) {
    if (std::memcmp(body + i, recompiled + i, 4) == 0) continue;
    // Counting goes on past the limit, so the closing line gives the full number.
    if (++differing > kLinesPerBlock) continue;
    if (named) {
      std::snprintf(line, sizeof line, "\n[native]     %s %s: body %08x original %08x", label,
                    contextWordName(i).c_str(), wordAt(body + i), wordAt(recompiled + i));
    } else {
      std::snprintf(line, sizeof line, "\n[native]     %s +0x%zx (0x%08zx): body %08x original %08x", label, i,
                    size_t(base) + i, wordAt(body + i), wordAt(recompiled + i));
    }
    text += line;
  }
  std::snprintf(line, sizeof line, "\n[native]     %s: %zu words differ", label, differing);
  text += line;
  return true;
}

std::string compareStates(const MachineState& body, const MachineState& recompiled, const MachineState& reference,
                          const Footprint& footprint) {
  std::string text;
  compareBlock("ctx", reinterpret_cast<const uint8_t*>(&body.context),
               reinterpret_cast<const uint8_t*>(&recompiled.context), sizeof(R5900Context), text, true, 0);
  // With unequal sizes the offsets of the two sides no longer match, so the ranges are not
  // compared one by one.
  if (body.footprintBytes.size() != recompiled.footprintBytes.size()) {
    text += "\n[native]     the ranges of main memory are not the same size";
  } else {
    size_t at = 0;
    char label[32];
    for (uint32_t i = 0; i < footprint.count && i < Footprint::kMaxRanges; ++i) {
      const Footprint::Range& range = footprint.ranges[i];
      if (at + range.size > body.footprintBytes.size()) break;
      std::snprintf(label, sizeof label, "memory %08x", range.address);
      compareBlock(label, body.footprintBytes.data() + at, recompiled.footprintBytes.data() + at, range.size, text,
                   false, range.address);
      at += range.size;
    }
  }
  compareBlock("scratchpad", body.scratchpad, recompiled.scratchpad, kScratchpadBytes, text, false, 0);
  compareBlock("VU0 data", body.vu0Data, recompiled.vu0Data, kVu0MemoryBytes, text, false, 0);
  compareBlock("VU0 code", body.vu0Code, recompiled.vu0Code, kVu0MemoryBytes, text, false, 0);
  compareBlock("VIF0", reinterpret_cast<const uint8_t*>(&body.vif0), reinterpret_cast<const uint8_t*>(&recompiled.vif0),
               sizeof(VifRegisters), text, false, 0);

  const auto& b = body.ioRegisters;
  const auto& r = recompiled.ioRegisters;
  // Stays 0 when the state before the call holds no such register.
  uint32_t gifBefore = 0;
  for (const PS2Memory::StoredRegister& f : reference.ioRegisters)
    if (f.address == kGifStatus) gifBefore = f.value;
  // Accepts the value from before the call, with or without its queue bits: for 0x05000001 that is
  // 0x05000001 or 0x00000001.
  const auto gifAsBefore = [gifBefore](uint32_t v) {
    return v == gifBefore || v == (gifBefore & ~kGifStatusQueueBits);
  };
  char line[96];
  // Merges two lists in ascending address order. A register missing on one side counts as 0, so a
  // stored 0 against a missing register is no difference.
  for (size_t i = 0, j = 0; i < b.size() || j < r.size();) {
    uint32_t address, bv = 0, rv = 0;
    if (j == r.size() || (i < b.size() && b[i].address < r[j].address)) {
      address = b[i].address;
      bv = b[i++].value;
    } else if (i == b.size() || r[j].address < b[i].address) {
      address = r[j].address;
      rv = r[j++].value;
    } else {
      address = b[i].address;
      bv = b[i++].value;
      rv = r[j++].value;
    }
    if (bv == rv) continue;
    // Both sides must be acceptable; one changed in another way is still reported.
    if (address == kGifStatus && gifAsBefore(bv) && gifAsBefore(rv)) continue;
    std::snprintf(line, sizeof line, "\n[native]     register %08x: body %08x original %08x", address, bv, rv);
    text += line;
  }
  return text;
}

double emulatedSeconds() {
  const PS2Runtime* runtime = nativeSettings().runtime;
  const GuestScheduler* scheduler = runtime != nullptr ? runtime->scheduler() : nullptr;
  // Frames are turned into seconds at 59.94 a second: 5994 frames are 100 seconds.
  return scheduler != nullptr ? double(scheduler->frameCount()) / 59.94 : 0.0;
}

void NativeSlot::checkOutsideFootprint(const char* who, const uint8_t* rdram, const uint8_t* mainBefore,
                                       const Footprint& footprint) {
  if (std::memcmp(rdram, mainBefore, kMainMemorySize) == 0) return;
  uint32_t begins[Footprint::kMaxRanges], ends[Footprint::kMaxRanges];
  // Counts the ranges in plain main memory; others can't explain a change in this image and are
  // dropped.
  uint32_t plain = 0;
  for (uint32_t i = 0; i < footprint.count && i < Footprint::kMaxRanges; ++i)
    if (plainRange(footprint.ranges[i], begins[plain], ends[plain])) ++plain;
  const auto inside = [&](uint32_t offset) {
    for (uint32_t k = 0; k < plain; ++k)
      if (offset >= begins[k] && offset < ends[k]) return true;
    return false;
  };
  // Unchanged 4 KiB chunks are skipped with one comparison; the size divides main memory evenly,
  // so none is cut short.
  constexpr uint32_t kChunk = 4096;
  size_t counted = 0;
  std::string text;
  char line[96];
  for (uint32_t chunk = 0; chunk < kMainMemorySize; chunk += kChunk) {
    if (std::memcmp(rdram + chunk, mainBefore + chunk, kChunk) == 0) continue;
    for (uint32_t w = chunk; w < chunk + kChunk; w += 4) {
      bool outside = false;
      // Tested byte by byte because a range may begin or end inside a word: if it starts at byte
      // 2, a change in byte 0 or 1 still counts as outside.
      for (uint32_t k = w; k < w + 4; ++k) outside |= rdram[k] != mainBefore[k] && !inside(k);
      if (!outside) continue;
      if (++counted > kLinesPerBlock) continue;
      std::snprintf(line, sizeof line, "\n[native]     %s wrote 0x%08x, outside the footprint", who, w);
      text += line;
    }
  }
  // One report for the whole check, however many words were found.
  if (counted != 0) reportMismatch("in what is written", text);
}

void NativeSlot::reportMismatch(const char* heading, const std::string& text) {
  // Counted before the limit is tested, so the total includes mismatches that are not printed.
  ++mismatches;
  if (mismatches > nativeSettings().shown) return;
  const bool headed = heading != nullptr && *heading != '\0';
  // The text follows without a separator because its lines begin with their own line break.
  std::fprintf(stderr, "[native] %08x %s: MISMATCH%s%s, call %llu at emu=%.2fs%s\n", callee.address, callee.role,
               headed ? " " : "", headed ? heading : "", static_cast<unsigned long long>(calls), emulatedSeconds(),
               text.c_str());
}

}  // namespace zant::native

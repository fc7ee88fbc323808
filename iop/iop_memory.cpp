/*
 * Implements the IOP's address space outside the fast RAM path, together with the heap and the
 * sound DMA that work on RAM. The slow accessors take a physical address and try the scratchpad,
 * then the SPU2 registers, then the I/O registers, where a narrow write becomes a masked write of
 * the whole word. Setting a DMA channel's start bit either moves the data at once or arms a
 * transfer drained through fetchAutoDmaBlock, and finished transfers queue an interrupt in
 * pending_. Heap blocks, block writes and DMA into RAM share marks_, while pageWrites_ counts the
 * writes by page.
 */
#include "iop/iop_memory.h"

#include <algorithm>
#include <cstring>

namespace zant::iop::detail {

namespace {

// The subtraction is unsigned, so an address below the base wraps to a huge value and one
// comparison checks both ends.
bool inScratch(uint32_t p) { return p - IopMemory::kScratchBase < IopMemory::kScratchBytes; }
bool inSpu2(uint32_t p) { return p - IopMemory::kSpu2Base < IopMemory::kSpu2Bytes; }
// Everything past RAM that neither window claims is treated as an I/O register.
bool inIoWindow(uint32_t p) { return p >= IopMemory::kRamBytes && !inScratch(p) && !inSpu2(p); }

// The DMA channel register at p: core 0 or 1 and the register (0 MADR, 1 BCR,
// 2 CHCR), or core -1.
struct DmaRegister {
  int core = -1;
  uint32_t reg = 0;
};
DmaRegister dmaRegister(uint32_t p) {
  // Twelve bytes hold three registers of four bytes each, so offset 8 gives register 2.
  if (p - IopMemory::kDmaChannel4 < 12) return {0, (p - IopMemory::kDmaChannel4) >> 2};
  if (p - IopMemory::kDmaChannel7 < 12) return {1, (p - IopMemory::kDmaChannel7) >> 2};
  return {};
}

// Works for any multiple other than zero, not just powers of two: 17 to a multiple of 16 gives 32.
// The 64-bit sum keeps sizes near 4 GiB from wrapping.
uint64_t roundUp(uint64_t value, uint64_t multiple) { return (value + multiple - 1) / multiple * multiple; }

bool ramRangeValid(uint32_t address, uint32_t length, bool hasBuffer) {
  // A null buffer is accepted only with a length of 0.
  if (!hasBuffer && length != 0) return false;
  const uint32_t p = physicalIopAddress(address);
  // Testing p first keeps the subtraction from wrapping, and comparing against the room left
  // avoids a sum that could. The address just past RAM is valid for length 0 only.
  return p <= IopMemory::kRamBytes && length <= IopMemory::kRamBytes - p;
}

}  // namespace

IopMemory::IopMemory()
    : ram_(std::make_unique<uint8_t[]>(kRamBytes)), marks_(std::make_unique<uint8_t[]>(kRamBytes)), spu2_(*this) {}

IopMemory::~IopMemory() = default;

// --- Reads ---

uint8_t IopMemory::readSlow8(uint32_t p) const {
  if (inScratch(p)) return scratch_[p - kScratchBase];
  // SPU2 registers are 16 bits wide, so a byte read fetches the register around it, and an odd
  // address takes the upper half.
  if (inSpu2(p)) return static_cast<uint8_t>(spu2_.readRegister(p & ~1u) >> ((p & 1) * 8));
  return static_cast<uint8_t>(readIoRegister(p & ~3u) >> ((p & 3) * 8));
}

uint16_t IopMemory::readSlow16(uint32_t p) const {
  if ((p & 1) == 0 && inSpu2(p)) return spu2_.readRegister(p);
  // Any offset but 3 keeps both bytes inside one 32-bit register, so a single read and a shift are
  // enough.
  if ((p & 3) != 3 && inIoWindow(p)) return static_cast<uint16_t>(readIoRegister(p & ~3u) >> ((p & 3) * 8));
  // The remaining cases, such as an access across the edge of a window, are put together from
  // bytes, lowest first.
  return static_cast<uint16_t>(read8(p) | (read8(p + 1) << 8));
}

uint32_t IopMemory::readSlow32(uint32_t p) const {
  if ((p & 3) == 0) {
    if (inScratch(p)) return zant::bytes::load32(scratch_ + (p - kScratchBase));
    if (inSpu2(p)) return spu2_.readRegister(p) | (static_cast<uint32_t>(spu2_.readRegister(p + 2)) << 16);
    if (inIoWindow(p)) return readIoRegister(p);
  } else if ((p & 1) == 0 && inSpu2(p) && inSpu2(p + 3)) {
    // An address halfway into a word still covers two whole SPU2 registers, and the test on p + 3
    // keeps the second one inside the window.
    return spu2_.readRegister(p) | (static_cast<uint32_t>(spu2_.readRegister(p + 2)) << 16);
  }
  return read8(p) | (read8(p + 1) << 8) | (read8(p + 2) << 16) | (static_cast<uint32_t>(read8(p + 3)) << 24);
}

uint32_t IopMemory::readIoRegister(uint32_t p) const {
  if (p == kInterruptStatus) return iStat_;
  if (p == kInterruptMask) return iMask_;
  if (p == kInterruptControl) return iCtrl_;
  if (const DmaRegister r = dmaRegister(p); r.core >= 0) {
    const Spu2DmaChannel& c = channels_[r.core];
    return r.reg == 0 ? c.address : r.reg == 1 ? c.blockControl : c.control;
  }
  // Uses find so that a read adds no entry; a register that was never written reads as 0.
  const auto it = registers_.find(p);
  return it == registers_.end() ? 0 : it->second;
}

// --- Writes ---

void IopMemory::writeSlow8(uint32_t p, uint8_t value) {
  if (inScratch(p)) {
    scratch_[p - kScratchBase] = value;
  } else if (inSpu2(p)) {
    const uint32_t shift = (p & 1) * 8;
    const uint16_t old = spu2_.readRegister(p & ~1u);
    // The SPU2 takes whole registers only, so the other byte is read first and written back
    // unchanged.
    spu2_.writeRegister(p & ~1u, static_cast<uint16_t>((old & ~(0xFFu << shift)) | (value << shift)));
  } else {
    const uint32_t shift = (p & 3) * 8;
    const uint32_t mask = 0xFFu << shift;
    const uint32_t word = (readIoRegister(p & ~3u) & ~mask) | (static_cast<uint32_t>(value) << shift);
    // The mask tells writeIoRegister which bits the guest really wrote. Merging the word alone is
    // not enough where a write has side effects, as with the interrupt status or a DMA start bit.
    writeIoRegister(p & ~3u, word, mask);
  }
}

void IopMemory::writeSlow16(uint32_t p, uint16_t value) {
  if ((p & 1) == 0 && inSpu2(p)) {
    // One register write, so that whatever the SPU2 does on a write happens once and with the full
    // value.
    spu2_.writeRegister(p, value);
    return;
  }
  write8(p, static_cast<uint8_t>(value));
  write8(p + 1, static_cast<uint8_t>(value >> 8));
}

void IopMemory::writeSlow32(uint32_t p, uint32_t value) {
  if ((p & 3) != 0) {
    for (uint32_t i = 0; i < 4; ++i) write8(p + i, static_cast<uint8_t>(value >> (i * 8)));
  } else if (inScratch(p)) {
    zant::bytes::store32(scratch_ + (p - kScratchBase), value);
  } else if (inSpu2(p)) {
    spu2_.writeRegister(p, static_cast<uint16_t>(value));
    spu2_.writeRegister(p + 2, static_cast<uint16_t>(value >> 16));
  } else {
    writeIoRegister(p, value, 0xFFFFFFFF);
  }
}

void IopMemory::writeIoRegister(uint32_t p, uint32_t value, uint32_t mask) {
  if (p == kInterruptStatus) {
    // Writing 0 to a status bit clears it and writing 1 keeps it: status 5 written with 0xFFFFFFFE
    // becomes 4. Bits outside the mask are forced to 1 here and so survive a narrow write.
    iStat_ &= value | ~mask;
  } else if (p == kInterruptMask) {
    iMask_ = (iMask_ & ~mask) | (value & mask);
  } else if (p == kInterruptControl) {
    iCtrl_ = ((iCtrl_ & ~mask) | (value & mask)) & 1;
  } else if (const DmaRegister r = dmaRegister(p); r.core >= 0) {
    Spu2DmaChannel& c = channels_[r.core];
    uint32_t& field = r.reg == 0 ? c.address : r.reg == 1 ? c.blockControl : c.control;
    field = (field & ~mask) | (value & mask);
    c.address &= 0x00FFFFFF;
    // Looks at the bits written, not at the stored field, so a byte write elsewhere in the control
    // register does not start a running channel again.
    if (r.reg == 2 && (value & mask & kDmaStart) != 0) startSpu2Dma(r.core);
  } else {
    uint32_t& slot = registers_[p];
    slot = (slot & ~mask) | (value & mask);
  }
}

// --- Sound DMA ---

void IopMemory::startSpu2Dma(int core) {
  Spu2DmaChannel& c = channels_[core];
  const bool autoDma = spu2_.autoDmaBit(core);
  spu2_.setDmaStatus(core, autoDma);
  // The upper half of the block control is the number of blocks and the lower half their size in
  // words, with 0 taken as 1. 0x00040010 means 4 blocks of 16 words, 256 bytes. The largest
  // product needs more than 32 bits.
  const uint64_t blockCount = c.blockControl < 0x10000 ? 1 : c.blockControl >> 16;
  const uint64_t blockWords = (c.blockControl & 0xFFFF) == 0 ? 1 : c.blockControl & 0xFFFF;
  const uint64_t bytes = blockCount * blockWords * 4;

  if ((c.control & kDmaFromMemory) != 0 && autoDma) {
    // Nothing is copied yet. The start bit stays set, and fetchAutoDmaBlock takes the data piece
    // by piece and clears the bit at the end.
    c.remaining = static_cast<uint32_t>(std::min<uint64_t>(bytes, kRamBytes));
    spu2_.trace(core ? "autodma starts, core 1: at, bytes" : "autodma starts, core 0: at, bytes", c.address,
                c.remaining);
    return;
  }

  const uint32_t a = c.address & 0x1FFFFF;
  // Counts 16-bit words and cuts the transfer at the end of RAM: from 0x1FFFF0, 64 bytes shrink to
  // the 8 words that remain.
  const uint32_t words = kRamBytes - a < bytes ? 0x100000 - a / 2 : static_cast<uint32_t>(bytes / 2);
  if (transferWords_.size() < words) transferWords_.resize(words);
  // An odd start cut at the end of RAM reaches one byte past it: that byte
  // is neither read nor written.
  const uint32_t inRam = std::min(words * 2, kRamBytes - a);
  if ((c.control & kDmaFromMemory) != 0) {
    // The buffer is reused between transfers, so clearing it keeps old data out of a last word
    // that RAM fills only by half.
    std::memset(transferWords_.data(), 0, words * 2);
    std::memcpy(transferWords_.data(), ram_.get() + a, inRam);
    spu2_.dmaWrite(core, transferWords_.data(), words);
  } else {
    spu2_.dmaRead(core, transferWords_.data(), words);
    std::memcpy(ram_.get() + a, transferWords_.data(), inRam);
    // The copy goes straight into RAM, so the marks and page counts have to be brought up to date
    // by hand.
    std::memset(marks_.get() + a, 1, inRam);
    noteWritten(a, inRam);
  }
  // The data has moved by now, so the guest sees a stopped channel with its address past the
  // transfer before the queued interrupt is handled.
  c.control &= ~kDmaStart;
  c.address = (c.address + words * 2) & 0xFFFFFF;
  // The second value grows with the transfer: one for each 16-bit word, but at least 64.
  pending_.push_back({core ? kInterruptDma7 : kInterruptDma4, std::max<uint64_t>(64, words)});
}

bool IopMemory::fetchAutoDmaBlock(int core, uint8_t* destination) {
  Spu2DmaChannel& c = channels_[core & 1];
  // Without a started channel and a full block left, the answer is false and destination is not
  // touched.
  if ((c.control & kDmaStart) == 0 || c.remaining < kAutoDmaBlock) return false;
  const uint32_t offset = c.address & 0x1FFFFF;
  if (offset > kRamBytes - kAutoDmaBlock) {
    // A block that would run past the end of RAM is delivered as zeros, but the address and the
    // remaining count move on as usual.
    std::memset(destination, 0, kAutoDmaBlock);
  } else {
    std::memcpy(destination, ram_.get() + offset, kAutoDmaBlock);
  }
  c.remaining -= kAutoDmaBlock;
  c.address = (c.address + kAutoDmaBlock) & 0xFFFFFF;
  // A rest smaller than one block is dropped: the channel stops now, although this call still
  // delivered its block and answers true.
  if (c.remaining >= kAutoDmaBlock) return true;
  spu2_.trace(core ? "autodma done, core 1: at" : "autodma done, core 0: at", c.address, 0);
  c.control &= ~kDmaStart;
  c.remaining = 0;
  pending_.push_back({core ? kInterruptDma7 : kInterruptDma4, 0});
  return true;
}

void IopMemory::raiseSpu2Interrupt() { pending_.push_back({kInterruptSpu2, 0}); }

// --- Blocks ---

bool IopMemory::readBlock(uint32_t address, void* destination, uint32_t length) const {
  // A range that leaves RAM is refused as a whole, so no part of it is copied.
  if (!ramRangeValid(address, length, destination != nullptr)) return false;
  if (length != 0) std::memcpy(destination, ram_.get() + physicalIopAddress(address), length);
  return true;
}

bool IopMemory::writeBlock(uint32_t address, const void* source, uint32_t length) {
  if (!ramRangeValid(address, length, source != nullptr)) return false;
  if (length == 0) return true;
  const uint32_t p = physicalIopAddress(address);
  std::memcpy(ram_.get() + p, source, length);
  std::memset(marks_.get() + p, 1, length);
  noteWritten(p, length);
  return true;
}

bool IopMemory::zeroBlock(uint32_t address, uint32_t length) {
  if (!ramRangeValid(address, length, true)) return false;
  const uint32_t p = physicalIopAddress(address);
  std::memset(ram_.get() + p, 0, length);
  std::memset(marks_.get() + p, 1, length);
  noteWritten(p, length);
  return true;
}

std::string IopMemory::readString(uint32_t address, uint32_t maxLength) const {
  std::string text;
  for (uint32_t i = 0; i < maxLength; ++i) {
    // Goes through read8, so the string may also lie outside RAM.
    const uint8_t byte = read8(address + i);
    if (byte == 0) break;
    text.push_back(static_cast<char>(byte));
  }
  return text;
}

bool IopMemory::isRangeMarked(uint32_t address, uint32_t length) const {
  if (!ramRangeValid(address, length, true)) return false;
  // No unmarked (zero) byte in the range; memchr scans a disc read's 2 MiB in
  // wide steps.
  return std::memchr(marks_.get() + physicalIopAddress(address), 0, length) == nullptr;
}

// --- Heap ---

bool IopMemory::overlapsBlock(uint64_t start, uint64_t size) const {
  for (const IopBlock& b : blocks_) {
    // Ends are exclusive, so blocks that only touch do not overlap.
    if (start < uint64_t{b.start} + b.size && b.start < start + size) return true;
  }
  return false;
}

// Each successful path of allocate ends here, which keeps blocks_, marks_ and freed_ in step. The
// block's old contents are not cleared.
void IopMemory::recordBlock(uint32_t start, uint32_t size) {
  blocks_.push_back({start, size, true});
  std::memset(marks_.get() + start, 1, size);
  takeFromFreed(start, size);
}

// The lowest aligned place inside space that free released below the
// high-water mark, or 0. Without a free there is none, and every block goes
// where the high-water rule puts it.
uint32_t IopMemory::reuseFreedSpace(uint32_t size, uint32_t alignment) const {
  for (const FreeRange& r : freed_) {
    // free keeps the list sorted by start, so the first fit is the lowest. Space above the mark is
    // left to the search in allocate.
    const uint64_t end = std::min(r.end, highWater_);
    const uint64_t candidate = roundUp(r.start, alignment);
    if (candidate + size <= end) return static_cast<uint32_t>(candidate);
  }
  return 0;
}

void IopMemory::takeFromFreed(uint32_t start, uint32_t size) {
  const uint32_t end = start + size;
  std::vector<FreeRange> kept;
  kept.reserve(freed_.size() + 1);
  for (const FreeRange& r : freed_) {
    if (r.end <= start || end <= r.start) {
      kept.push_back(r);
      continue;
    }
    // What sticks out on either side stays free: taking 0x120 to 0x140 from 0x100 to 0x200 leaves
    // 0x100 to 0x120 and 0x140 to 0x200.
    if (r.start < start) kept.push_back({r.start, start});
    if (end < r.end) kept.push_back({end, r.end});
  }
  freed_ = std::move(kept);
}

// Tries the fixed place if one is given, otherwise released space and then the space from
// highWater_ up. Sizes are rounded up to 16 bytes, with 0 counting as 16, and 0 is the answer when
// nothing fits.
uint32_t IopMemory::allocate(uint32_t size, uint32_t alignment, const uint32_t* fixed) {
  const uint64_t granules = size == 0 ? 16 : roundUp(size, 16);
  // Has to come before the narrowing below, which would turn a size near 4 GiB into a small one.
  if (granules > kHeapEnd) return 0;
  const uint32_t bytes = static_cast<uint32_t>(granules);

  if (fixed != nullptr) {
    // A segment address places the block at its physical address and is
    // answered as given.
    const uint32_t f = physicalIopAddress(*fixed);
    if (f < kHeapStart || uint64_t{f} + bytes > kHeapEnd || overlapsBlock(f, bytes)) return 0;
    // A fixed block leaves highWater_ alone, so it can lie above the mark, and the search below
    // has to step over it.
    recordBlock(f, bytes);
    return *fixed;
  }

  const uint32_t align = std::max<uint32_t>(alignment, 4);
  if (const uint32_t reused = reuseFreedSpace(bytes, align); reused != 0) {
    recordBlock(reused, bytes);
    return reused;
  }
  uint64_t candidate = roundUp(highWater_, align);
  for (size_t i = 0; i < blocks_.size();) {
    const IopBlock& b = blocks_[i];
    if (candidate < uint64_t{b.start} + b.size && b.start < candidate + bytes) {
      candidate = roundUp(uint64_t{b.start} + b.size, align);
      // blocks_ is in order of allocation, not of address, so after a jump the blocks already
      // passed must be checked again. The loop ends because candidate only rises.
      i = 0;
    } else {
      ++i;
    }
  }
  if (candidate > kHeapEnd || candidate + bytes > kHeapEnd) return 0;
  const uint32_t start = static_cast<uint32_t>(candidate);
  recordBlock(start, bytes);
  // free does not lower this mark; released space below it comes back through reuseFreedSpace.
  highWater_ = std::max(highWater_, start + bytes);
  return start;
}

bool IopMemory::free(uint32_t address) {
  const uint32_t p = physicalIopAddress(address);
  // Only the exact start of a block frees it, while findBlock accepts any address inside.
  const auto it = std::find_if(blocks_.begin(), blocks_.end(), [&](const IopBlock& b) { return b.start == p; });
  if (it == blocks_.end()) return false;
  // Copied out because erasing makes the iterator invalid.
  const IopBlock block = *it;
  blocks_.erase(it);
  std::memset(marks_.get() + block.start, 0, block.size);

  // Merge with the released space on either side; space still covered by a
  // block never enters the list.
  FreeRange range{block.start, block.start + block.size};
  std::vector<FreeRange> merged;
  merged.reserve(freed_.size() + 1);
  for (const FreeRange& r : freed_) {
    // The comparisons are strict, so ranges that merely touch are joined too. Left apart, two
    // neighbours could not serve a request larger than either.
    if (r.end < range.start || range.end < r.start) {
      merged.push_back(r);
    } else {
      range.start = std::min(range.start, r.start);
      range.end = std::max(range.end, r.end);
    }
  }
  merged.push_back(range);
  std::sort(merged.begin(), merged.end(), [](const FreeRange& a, const FreeRange& b) { return a.start < b.start; });
  freed_ = std::move(merged);
  return true;
}

IopBlock IopMemory::findBlock(uint32_t address) const {
  // Blocks are kept by physical address; the answer keeps the caller's
  // segment, so a KSEG0 pointer finds its block and gets a KSEG0 start.
  const uint32_t p = physicalIopAddress(address);
  for (const IopBlock& b : blocks_) {
    // address - p is the segment part: 0x80012345 has the physical address 0x12345, so 0x80000000
    // is added to the start.
    if (b.start <= p && p - b.start < b.size) return IopBlock{b.start + (address - p), b.size, true};
  }
  return {};
}

void IopMemory::noteWritten(uint32_t p, uint32_t length) {
  // With a length of 0 the last page below would be computed from p - 1, which wraps when p is 0.
  if (length == 0) return;
  // A write across a page boundary counts once in each page it touches.
  for (uint32_t page = p >> kWritePageShift; page <= (p + length - 1) >> kWritePageShift; ++page) ++pageWrites_[page];
}

// Both ends are inclusive and widened to whole pages, so the sum can also change through a write
// near the range but outside it.
uint64_t IopMemory::writesIn(uint32_t first, uint32_t last) const {
  uint64_t sum = 0;
  for (uint32_t page = first >> kWritePageShift; page <= last >> kWritePageShift; ++page) sum += pageWrites_[page];
  return sum;
}

void IopMemory::reset() {
  noteWritten(0, kRamBytes);  // the counts only grow: a cleared RAM is a write
  std::memset(ram_.get(), 0, kRamBytes);
  std::memset(marks_.get(), 0, kRamBytes);
  std::memset(scratch_, 0, sizeof scratch_);
  registers_.clear();
  blocks_.clear();
  freed_.clear();
  // Interrupts queued before the reset must not arrive after it.
  pending_.clear();
  // The mark may fall back to the start only because the block list and the released ranges are
  // emptied as well.
  highWater_ = kHeapStart;
  iStat_ = 0;
  iMask_ = 0;
  iCtrl_ = 1;
  spu2_.reset();
  channels_[0] = Spu2DmaChannel{};
  channels_[1] = Spu2DmaChannel{};
}

}  // namespace zant::iop::detail

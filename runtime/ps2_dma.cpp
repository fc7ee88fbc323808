// The DMA controller (VIF0, VIF1, GIF in normal and chain mode; the two
// scratchpad channels) and the GIF submission path.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "gs/gs_worker_services.h"
#include "runtime/ps2_memory.h"

namespace {

// Both limits are tested before each tag, so a chain that loops back on itself still ends. The
// last transfer before the test may carry the buffer somewhat past the byte limit.
constexpr uint32_t kChainTagLimit = 0x100000;
constexpr size_t kChainByteLimit = 0x10000000;
// Packets of at least this size (32 KiB) are given to the worker as whole buffers through
// pushBuffer; smaller ones go through push as a pointer and a size.
constexpr uint32_t kMoveThreshold = 0x8000;

// One bit per channel slot (bits 12-15 of the channel base): each channel
// reports a cut-off chain once.
constinit std::atomic<uint32_t> cutOffReported{0};

bool inScratchpad(uint32_t address, uint32_t& offset) {
  // The unsigned subtraction tests both ends at once: an address below 0x70000000 wraps to a huge
  // value and fails.
  if (address - 0x70000000u < PS2Memory::kScratchpadSize) {
    offset = address - 0x70000000u;
    return true;
  }
  // The same test with bit 31 dropped, so 0xF0000010 gives offset 0x10 just as 0x70000010 does.
  if ((address & 0x80000000u) && (address & 0x7FFFFFFFu) - 0x70000000u < PS2Memory::kScratchpadSize) {
    offset = (address & 0x7FFFFFFFu) - 0x70000000u;
    return true;
  }
  return false;
}

// Appends len bytes from mem at offset, wrapping to offset 0 at the end;
// stops early when a piece would be empty.
void appendWrapping(std::vector<uint8_t>& out, const uint8_t* mem, uint32_t memSize, uint32_t offset, uint64_t len) {
  // For 0x20 bytes starting 0x10 before the end, the first piece is the last 0x10 bytes and the
  // second the first 0x10. An offset at or past the end copies nothing.
  while (len > 0) {
    const uint64_t avail = offset < memSize ? memSize - offset : 0;
    const uint64_t piece = std::min(avail, len);
    if (piece == 0) break;
    out.insert(out.end(), mem + offset, mem + offset + piece);
    len -= piece;
    offset = 0;
  }
}

// The number is also the channel's bit in the status register, which is why the scratchpad
// channels are 8 and 9.
uint32_t channelOfBase(uint32_t base) {
  switch (base) {
    case PS2Memory::kDmaVif0: return 0;
    case PS2Memory::kDmaVif1: return 1;
    case PS2Memory::kDmaGif: return 2;
    case PS2Memory::kDmaSprFrom: return 8;
    case PS2Memory::kDmaSprTo: return 9;
    default: return ~0u;
  }
}

// Indexed by channel number; the order must agree with channelOfBase.
constexpr uint32_t kChannelBase[3] = {PS2Memory::kDmaVif0, PS2Memory::kDmaVif1, PS2Memory::kDmaGif};

}  // namespace

// ---------------------------------------------------------------------------
// Buffer pool and the pending-signal record

PacketPool::PacketPool() { spares_.reserve(kMaxSpares); }

PacketPool& PacketPool::instance() {
  static PacketPool pool;
  return pool;
}

// With no spare the caller gets a vector without storage that grows as it is filled. total_ must
// stay the sum of the spares' capacities, so the buffer's share is taken off here.
std::vector<uint8_t> PacketPool::acquire() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (spares_.empty()) return {};
  std::vector<uint8_t> buffer = std::move(spares_.back());
  spares_.pop_back();
  total_ -= buffer.capacity();
  return buffer;
}

// The caller's vector ends up empty and without storage either way: the storage joins the spares
// if all limits allow it, or is freed.
void PacketPool::recycle(std::vector<uint8_t>& buffer) {
  buffer.clear();
  const uint64_t capacity = buffer.capacity();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (capacity >= 1 && capacity <= kMaxBuffer && spares_.size() < kMaxSpares && total_ + capacity <= kMaxTotal) {
      total_ += capacity;
      spares_.push_back(std::move(buffer));
      buffer = std::vector<uint8_t>();
      return;
    }
  }
  // clear() alone would keep the storage; the swap frees it, and does so after the lock is
  // released.
  std::vector<uint8_t>().swap(buffer);
}

size_t PacketPool::spareCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return spares_.size();
}

uint64_t PacketPool::spareCapacity() {
  std::lock_guard<std::mutex> lock(mutex_);
  return total_;
}

PendingGifSignal& PendingGifSignal::instance() {
  static PendingGifSignal record;
  return record;
}

// Keeps one scan result, identified by the buffer's address and size, so that a chain scanned
// while it was gathered is not scanned again when its queue is processed. A new record replaces
// the previous one.
void PendingGifSignal::set(const uint8_t* data, size_t size, bool signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  data_ = data;
  size_ = size;
  signal_ = signal;
}

// A match uses the record up. Without a match the record stays and the caller has to scan the
// packet itself.
bool PendingGifSignal::take(const uint8_t* data, size_t size, bool& signal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!data_ || data_ != data || size_ != size) return false;
  signal = signal_;
  data_ = nullptr;
  size_ = 0;
  signal_ = false;
  return true;
}

// Needed before a buffer is recycled: the pool may hand the same address to the next chain, and an
// old record of equal size would then match the wrong contents.
void PendingGifSignal::forget(const uint8_t* data) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (data_ && data_ == data) {
    data_ = nullptr;
    size_ = 0;
    signal_ = false;
  }
}

// ---------------------------------------------------------------------------
// Status and interrupts

void PS2Memory::setChannelStatus(uint32_t channel) {
  uint32_t& d = ioEntry(kDStat);
  d |= 1u << channel;
  // Bits 16-25 are the masks for status bits 0-9, and bit 31 tells whether any channel has both.
  // With channel 2 finished and bit 18 set, bit 2 survives the AND and bit 31 goes on.
  if ((d >> 16) & d & 0x3FF)
    d |= 0x80000000u;
  else
    d &= ~0x80000000u;
}

void PS2Memory::queueDmaInterrupt(uint32_t channel) {
  std::lock_guard<std::mutex> lock(mutex);
  pendingInterrupts.push_back(channel);
  // Changed under the same lock as the list, so that the count and the list's length move
  // together.
  ps2_runtime::pendingDmaInterrupts.fetch_add(1);
}

void PS2Memory::takePendingInterrupts(std::vector<uint32_t>& into) {
  into.clear();
  // The empty case returns without taking the lock; an interrupt queued just afterwards is left
  // for the next call.
  if (ps2_runtime::pendingDmaInterrupts.load() == 0) return;
  std::lock_guard<std::mutex> lock(mutex);
  // Swapping also passes the caller's cleared storage to the list, so both vectors keep their
  // capacity from call to call.
  into.swap(pendingInterrupts);
  ps2_runtime::pendingDmaInterrupts.fetch_sub(static_cast<uint32_t>(into.size()));
}

// ---------------------------------------------------------------------------
// Channel start

void PS2Memory::startChannel(uint32_t address, uint32_t chcr) {
  uint32_t dctrl;
  // A stored control value with bit 0 clear blocks the start before it is even counted; when no
  // stored value is found, the start goes ahead.
  if (storedIORegister(kDCtrl, dctrl) && !(dctrl & 1)) return;
  dmaStarts.fetch_add(1, std::memory_order_relaxed);
  const uint32_t base = address & ~0xFFu;
  const uint32_t madr = ioEntry(base + kMadr);
  const uint32_t qwc = ioEntry(base + kQwc);
  if (base == kDmaSprFrom || base == kDmaSprTo) {
    if (transferScratchpad(base, chcr)) return;
  }
  if (base != kDmaVif0 && base != kDmaVif1 && base != kDmaGif) return;
  // Of the three queue channels, only VIF0 runs without GS memory.
  if (!gsMemory && base != kDmaVif0) return;
  // Bits 2-3 select the mode: 1 walks a chain, and any other value is treated as a normal
  // transfer.
  if (((chcr >> 2) & 3) == 1)
    walkChain(base, chcr);
  else
    queueNormalTransfer(base, madr, qwc);
  // Without a batcher the GIF packet stays queued until a later start processes the queues.
  if (base == kDmaGif && !gifBatcher) return;
  processDmaQueues();
}

// Copies no data: the packet records the address and count, and memory is read when the queue is
// processed. Its empty `bytes` is what tells it from a chain packet there.
void PS2Memory::queueNormalTransfer(uint32_t channelBase, uint32_t guestAddress, uint32_t qwc) {
  if (qwc == 0) return;
  std::vector<DmaPacket>& queue =
      channelBase == kDmaVif0 ? vif0Queue : channelBase == kDmaVif1 ? vif1Queue : gifQueue;
  DmaPacket packet;
  uint32_t offset;
  packet.fromScratchpad = inScratchpad(guestAddress, offset);
  packet.guestAddress = guestAddress;
  packet.qwc = qwc;
  queue.push_back(std::move(packet));
}

// Gathers the data of a whole chain into one pooled buffer, writes the state at the walk's end
// back to the registers and queues the buffer as a single packet. Each tag decides where its data
// lies, where the next tag is and whether the chain ends. When the VU1 worker is another thread,
// GIF and VIF1 data is also scanned for a signal or finish on the way, and the answer is left in
// PendingGifSignal.
void PS2Memory::walkChain(uint32_t base, uint32_t chcr) {
  const bool vif = base == kDmaVif0 || base == kDmaVif1;
  uint32_t t = ioEntry(base + kTadr);
  uint32_t asr0 = ioEntry(base + kAsr0);
  uint32_t asr1 = ioEntry(base + kAsr1);
  // The depth of the call stack, whose two return addresses are asr0 and asr1.
  uint32_t asp = (chcr >> 4) & 3;
  // With this bit set, a tag that has its interrupt bit set ends the chain after its data.
  const bool tie = chcr & 0x80;
  const bool tte = vif && (chcr & 0x40);

  PacketPool& pool = PacketPool::instance();
  std::vector<uint8_t> buffer = pool.acquire();
  const bool separate = Vu1Worker::instance().isOtherThread();
  const bool scanGif = separate && base == kDmaGif;
  const bool scanVif1 = separate && base == kDmaVif1;
  GifSignalScan gifScan;
  size_t vifScanned = 0;
  bool vifFound = false;

  uint32_t tags = 0;
  bool anyTag = false;
  uint32_t lastTagHigh = 0;
  bool cutOff = false;

  for (;;) {
    if (tags >= kChainTagLimit || buffer.size() >= kChainByteLimit) {
      cutOff = true;
      break;
    }
    const uint8_t* tagBytes;
    uint32_t offset;
    if (inScratchpad(t, offset)) {
      // A tag must lie wholly inside its memory. One that does not ends the walk, and what was
      // gathered before it is still queued.
      if (offset + 16 > kScratchpadSize) break;
      tagBytes = scratchpad + offset;
    } else {
      uint32_t p;
      try {
        p = translate(t);
      } catch (const std::runtime_error&) {
        break;
      }
      if (p >= kRdramSize || p + 16 > kRdramSize) break;
      tagBytes = rdram + p;
    }
    uint64_t tag, upper;
    std::memcpy(&tag, tagBytes, 8);
    std::memcpy(&upper, tagBytes + 8, 8);
    ++tags;
    anyTag = true;
    lastTagHigh = static_cast<uint32_t>(tag >> 16) & 0xFFFF;

    // Bits 0-15 count the data in 16-byte units, bits 28-30 are the tag's kind, bit 31 is its
    // interrupt bit and bits 32-62 are an address.
    const uint32_t q = static_cast<uint32_t>(tag & 0xFFFF);
    const uint32_t id = static_cast<uint32_t>(tag >> 28) & 7;
    const bool irq = (tag >> 31) & 1;
    const uint32_t addr = static_cast<uint32_t>(tag >> 32) & 0x7FFFFFFFu;

    // By default the data follows the tag directly; only the REF kinds point elsewhere.
    uint32_t data = t + 16;
    uint32_t next = t;  // an ending tag leaves the address at itself
    bool end = false;
    switch (id) {
      case 0:  // REFE
        data = addr;
        // The end flag stops the walk, but the stored tag address still moves past this tag,
        // unlike with END.
        next = t + 16;
        end = true;
        break;
      case 1:  // CNT
        // A tag at 0x1000 with a count of 2 has its data at 0x1010 to 0x1030 and the next tag at
        // 0x1030.
        next = t + 16 + 16 * q;
        break;
      case 2:  // NEXT
        next = addr;
        break;
      case 3:  // REF
      case 4:  // REFS
        data = addr;
        next = t + 16;
        break;
      case 5: {  // CALL
        // The return address lies behind the CALL tag's own data. At depth 2 no address is saved,
        // but the jump is still taken.
        const uint32_t ret = t + 16 + 16 * q;
        if (asp == 0) {
          asr0 = ret;
          asp = 1;
        } else if (asp == 1) {
          asr1 = ret;
          asp = 2;
        }
        next = addr;
        break;
      }
      case 6:  // RET
        // Returns to the most recently saved address; with nothing saved, RET ends the chain like
        // END.
        if (asp >= 2) {
          next = asr1;
          asp = 1;
        } else if (asp == 1) {
          next = asr0;
          asp = 0;
        } else {
          end = true;
        }
        break;
      default:  // END
        end = true;
        break;
    }

    // The tag's upper half goes in front of its data, and also when the count is 0.
    if (tte) buffer.insert(buffer.end(), tagBytes + 8, tagBytes + 16);
    if (q != 0) {
      uint32_t dataOffset;
      if (inScratchpad(data, dataOffset))
        appendWrapping(buffer, scratchpad, kScratchpadSize, dataOffset, uint64_t(16) * q);
      else
        appendWrapping(buffer, rdram, kRdramSize, translate(data), uint64_t(16) * q);
    }
    if (scanGif) {
      // The buffer may move as it grows, so its address is passed afresh each time. The last
      // argument is true only for the final call after the walk.
      scanGifForSignal(gifScan, buffer.data(), static_cast<uint32_t>(buffer.size()), false);
    } else if (scanVif1 && !vifFound) {
      const size_t whole = buffer.size() & ~size_t(7);
      if (whole > vifScanned) {
        // Starts 8 bytes before the end of the last scan, so the last unit already seen is looked
        // at together with the new ones. With 0x40 bytes scanned and 0x68 present, the scan covers
        // 0x38 to 0x68.
        const size_t from = vifScanned >= 8 ? vifScanned - 8 : 0;
        vifFound = gifHasSignalOrFinish(buffer.data() + from, static_cast<uint32_t>(whole - from));
        vifScanned = whole;
      }
    }

    t = next;
    if (end || (tie && irq)) break;
  }

  if (cutOff) {
    const uint32_t bit = 1u << ((base >> 12) & 0xF);
    // fetch_or returns the bits as they were before, so just the first cut-off on a channel
    // prints.
    if (!(cutOffReported.fetch_or(bit) & bit)) {
      std::fprintf(stderr, "[dma] chain on channel 0x%08x cut off after %d tags and %zu bytes: it has no end\n",
                   base, static_cast<int>(tags), buffer.size());
    }
  }

  storeIORegister(base + kTadr, t);
  storeIORegister(base + kAsr0, asr0);
  storeIORegister(base + kAsr1, asr1);
  const uint32_t high = anyTag ? lastTagHigh : (chcr >> 16);
  // The mask 0xFFCF clears bits 4-5 for the new call depth and keeps the start bit 0x100, which
  // completeChannel clears once the packet has been processed.
  storeIORegister(base + kChcr, (chcr & 0xFFCFu) | (asp << 4) | (high << 16));

  PendingGifSignal& signal = PendingGifSignal::instance();
  // The signal must be recorded before the move: moving the vector keeps its data address, under
  // which the queue later finds the record, but leaves `buffer` without it.
  if (!buffer.empty()) {
    if (scanGif) {
      scanGifForSignal(gifScan, buffer.data(), static_cast<uint32_t>(buffer.size()), true);
      signal.set(buffer.data(), buffer.size(), gifScan.found);
    } else if (scanVif1) {
      signal.set(buffer.data(), buffer.size(), vifFound);
    }
    DmaPacket packet;
    packet.bytes = std::move(buffer);
    (base == kDmaVif0 ? vif0Queue : base == kDmaVif1 ? vif1Queue : gifQueue).push_back(std::move(packet));
    return;
  }
  signal.forget(buffer.data());
  pool.recycle(buffer);
}

// ---------------------------------------------------------------------------
// Scratchpad channels

bool PS2Memory::transferScratchpad(uint32_t channelBase, uint32_t chcr) {
  if (channelBase != kDmaSprFrom && channelBase != kDmaSprTo) return false;
  // Handles mode 0 only; a refusal at this point or at the range check leaves memory and registers
  // as they were.
  if (((chcr >> 2) & 3) != 0) return false;
  const uint32_t n = 16 * (ioValue(channelBase + kQwc) & 0xFFFF);
  const uint32_t m = ioValue(channelBase + kMadr) & 0x7FFFFFF0u;
  uint32_t s = ioValue(channelBase + kSadr) & 0x3FF0;

  uint8_t* memorySide;
  bool toRdram = false;
  const uint8_t* vuBase = nullptr;
  uint32_t rdramOffset = 0;
  uint32_t offset, windowSize;
  // A VU memory window is tried first, and main memory is used when there is none.
  if (uint8_t* base = vuWindow(m & 0x1FFFFFF0u, n, offset, windowSize)) {
    vuBase = base;
    memorySide = base + offset;
  } else {
    const uint32_t p = translate(m);
    // Written as a subtraction because p is already known to be below the size, so nothing can
    // wrap.
    if (p >= kRdramSize || n > kRdramSize - p) return false;
    toRdram = true;
    rdramOffset = p;
    memorySide = rdram + p;
  }

  const bool fromScratchpad = channelBase == kDmaSprFrom;
  const uint32_t startSadr = s;
  uint32_t done = 0;
  while (done < n) {
    // The scratchpad side wraps at its end while the memory side runs on: from 0x3FF0, 0x20 bytes
    // are copied as two pieces of 0x10.
    const uint32_t piece = std::min(kScratchpadSize - s, n - done);
    if (fromScratchpad) {
      std::memcpy(memorySide + done, scratchpad + s, piece);
      // The written range may hold guest code, so it is reported for each piece.
      if (toRdram)
        markCodeModified(rdramOffset + done, piece);
      else if (vuBase == vu1Code)
        vu1MicrocodeWrites.fetch_add(1);
    } else {
      std::memcpy(scratchpad + s, memorySide + done, piece);
    }
    done += piece;
    s = (s + piece) & 0x3FFF;
  }
  // VU0's decode cache trusts the microcode while its counter stands still:
  // a transfer into its micro memory must move the counter too.
  if (fromScratchpad && n != 0 && vuBase && vuBase == vu0Code) vu0MicrocodeWrites.fetch_add(1);

  // The registers are left as after a finished transfer: addresses advanced, count 0 and start bit
  // clear. A scratchpad address of 0x3FF0 plus 0x20 bytes wraps to 0x10. Status and interrupt
  // follow once these values are in place.
  storeIORegister(channelBase + kMadr, (m + n) & 0x7FFFFFF0u);
  storeIORegister(channelBase + kQwc, 0);
  storeIORegister(channelBase + kSadr, (startSadr + n) & 0x3FF0);
  storeIORegister(channelBase + kChcr, ioValue(channelBase + kChcr) & ~0x100u);
  const uint32_t channel = channelOfBase(channelBase);
  setChannelStatus(channel);
  queueDmaInterrupt(channel);
  return true;
}

// ---------------------------------------------------------------------------
// Queue processing

template <typename Fn>
void PS2Memory::forEachNormalPiece(const DmaPacket& packet, uint64_t length, Fn&& fn) {
  const uint8_t* mem;
  uint32_t memSize;
  uint32_t offset = 0;
  if (packet.fromScratchpad) {
    // Called for the offset alone; the flag was set from the same address when the packet was
    // queued.
    inScratchpad(packet.guestAddress, offset);
    mem = scratchpad;
    memSize = kScratchpadSize;
  } else {
    // An address that cannot be translated has nothing to read: the packet
    // delivers nothing, and the queues are still drained and completed.
    try {
      offset = translate(packet.guestAddress);
    } catch (const std::runtime_error&) {
      return;
    }
    mem = rdram;
    memSize = kRdramSize;
  }
  while (length > 0) {
    const uint64_t avail = offset < memSize ? memSize - offset : 0;
    const uint32_t piece = static_cast<uint32_t>(std::min(avail, length));
    if (piece == 0) break;
    // The callback gets a pointer into guest memory and not a copy, so it sees the contents as
    // they are now.
    fn(mem + offset, piece);
    length -= piece;
    offset = 0;
  }
}

void PS2Memory::recyclePackets(std::vector<DmaPacket>& queue) {
  PendingGifSignal& signal = PendingGifSignal::instance();
  PacketPool& pool = PacketPool::instance();
  for (DmaPacket& packet : queue) {
    signal.forget(packet.bytes.data());
    // Normal packets have no storage to give back.
    if (packet.bytes.capacity() != 0) pool.recycle(packet.bytes);
  }
  queue.clear();
}

// Delivers the packets in queue order. With the worker on another thread, chain packets are pushed
// to it and a signal or finish inside one is awaited; otherwise, and for normal transfers, the
// data goes through submitGif.
void PS2Memory::processGifQueue(std::vector<DmaPacket>& queue, bool separate) {
  Vu1Worker& worker = Vu1Worker::instance();
  for (DmaPacket& packet : queue) {
    if (!packet.bytes.empty()) {
      const uint32_t size = static_cast<uint32_t>(packet.bytes.size());
      if (separate && size >= 16) {
        bool found = false;
        // Asked before the push, because pushBuffer is given the vector itself and the record is
        // found by the buffer's address.
        if (PendingGifSignal::instance().take(packet.bytes.data(), packet.bytes.size(), found)) {
          if (size < kMoveThreshold)
            worker.push(Vu1Worker::Path3Packet, packet.bytes.data(), size);
          else
            worker.pushBuffer(Vu1Worker::Path3Packet, packet.bytes);
        } else {
          GifSignalScan scan;
          if (size < kMoveThreshold) {
            worker.push(Vu1Worker::Path3Packet, packet.bytes.data(), size);
            scanGifForSignal(scan, packet.bytes.data(), size, true);
          } else {
            // The scan comes first here because pushBuffer may leave nothing in the vector to
            // read.
            scanGifForSignal(scan, packet.bytes.data(), size, true);
            worker.pushBuffer(Vu1Worker::Path3Packet, packet.bytes);
          }
          found = scan.found;
        }
        // Waits only after the push, since the worker cannot reach the signal before it has the
        // packet.
        if (found) GsWorker::instance().awaitSignalFinish();
      } else {
        submitGif(3, packet.bytes.data(), size, false, false);
      }
    } else if (packet.qwc != 0) {
      const uint64_t length = std::min<uint64_t>(uint64_t(16) * packet.qwc, 0xFFFFFFFFull);
      forEachNormalPiece(packet, length, [this](const uint8_t* piece, uint32_t size) {
        if (size >= 16) submitGif(3, piece, size, false, false);
      });
    }
  }
  recyclePackets(queue);
}

void PS2Memory::processVifQueue(std::vector<DmaPacket>& queue, bool vif1, bool separate) {
  Vu1Worker& worker = Vu1Worker::instance();
  for (DmaPacket& packet : queue) {
    if (!packet.bytes.empty()) {
      const uint32_t size = static_cast<uint32_t>(packet.bytes.size());
      if (!vif1) {
        Vif0::process(*this, packet.bytes.data(), size);
      } else if (separate) {
        bool found = false;
        // Falls back to a full scan when the chain walk left no matching record.
        if (!PendingGifSignal::instance().take(packet.bytes.data(), packet.bytes.size(), found))
          found = gifHasSignalOrFinish(packet.bytes.data(), size);
        if (size < kMoveThreshold)
          worker.push(Vu1Worker::Vif1Data, packet.bytes.data(), size);
        else
          worker.pushBuffer(Vu1Worker::Vif1Data, packet.bytes);
        if (found) GsWorker::instance().awaitSignalFinish();
      } else {
        Vif1::process(*this, packet.bytes.data(), size);
      }
    } else if (packet.qwc != 0) {
      forEachNormalPiece(packet, uint64_t(16) * packet.qwc, [this, vif1](const uint8_t* piece, uint32_t size) {
        if (vif1)
          Vif1::process(*this, piece, size);
        else
          Vif0::process(*this, piece, size);
      });
    }
  }
  recyclePackets(queue);
}

// Takes only channels 0 to 2, the range of kChannelBase; the scratchpad channels finish inside
// transferScratchpad.
void PS2Memory::completeChannel(uint32_t channel) {
  setChannelStatus(channel);
  queueDmaInterrupt(channel);
  const uint32_t base = kChannelBase[channel];
  uint32_t& chcr = ioEntry(base + kChcr);
  chcr &= ~0x100u;
  storeIORegister(base + kQwc, 0);
}

void PS2Memory::processDmaQueues() {
  // Counts the 16-byte units waiting for the GIF, capped at 16, and shows them in bits 24-28 of
  // the status register before the queues are drained. Packets of 10 and 20 units add up to 30 and
  // are stored as 16.
  uint64_t fqc = 0;
  for (const DmaPacket& packet : gifQueue) {
    fqc += packet.bytes.empty() ? packet.qwc : packet.bytes.size() / 16;
    if (fqc >= 16) break;
  }
  if (fqc > 16) fqc = 16;
  if (fqc != 0) {
    uint32_t& gifStat = ioEntry(kGifStat);
    gifStat = (gifStat & ~(0x1Fu << 24)) | static_cast<uint32_t>(fqc << 24);
  }

  const bool separate = Vu1Worker::instance().isOtherThread();

  // Each queue is taken out before it is worked on, so that a transfer its
  // consumers start meanwhile queues behind it instead of into the loop; the
  // storage goes back afterwards so that the queues keep their capacity.
  auto drain = [](std::vector<DmaPacket>& queue, auto&& work) {
    std::vector<DmaPacket> taken;
    taken.swap(queue);
    // Noted before the work, which empties the list.
    const bool any = !taken.empty();
    work(taken);
    // If something was queued meanwhile, that list stays and the old storage is dropped.
    if (queue.empty()) queue.swap(taken);
    return any;
  };
  const bool gifDone = drain(gifQueue, [&](std::vector<DmaPacket>& q) { processGifQueue(q, separate); });
  const bool vif0Done = drain(vif0Queue, [&](std::vector<DmaPacket>& q) { processVifQueue(q, false, separate); });
  const bool vif1Done = drain(vif1Queue, [&](std::vector<DmaPacket>& q) { processVifQueue(q, true, separate); });

  // Flushed before the channels are completed, so the interrupts are queued after the batch has
  // gone out.
  if (gifBatcher && !separate) gifBatcher->flush();

  // Interrupts are queued in this fixed order, GIF, VIF0, VIF1, and only for queues that held a
  // packet.
  if (gifDone) completeChannel(2);
  if (vif0Done) completeChannel(0);
  if (vif1Done) completeChannel(1);
}

// ---------------------------------------------------------------------------
// GIF submission

void PS2Memory::submitGif(uint8_t path, const uint8_t* data, uint32_t size, bool flush, bool fromDirectHl) {
  // Fewer than 16 bytes cannot hold a GIF tag.
  if (!data || size < 16) return;
  if (path == 3 && Vu1Worker::instance().isOtherThread()) {
    // Returns before the mask and the deferred list are looked at, so neither is touched on this
    // route.
    Vu1Worker::instance().pushPath3(data, size);
    return;
  }
  if (ps2_runtime::gifWildPrimitiveBudget.load(std::memory_order_relaxed) > 0) gifDiagnostics(path, data, size);
  if (path == 3) {
    if (path3Masked) {
      // Copied, because the caller's memory may change before the mask is lifted.
      deferredPath3.emplace_back(data, data + size);
      return;
    }
    // Packets held back earlier go out ahead of this one, which keeps PATH3 in order.
    flushDeferredPath3(false);
  }
  if (gifBatcher) {
    // With nothing waiting, the data can go straight to the sink. Otherwise it must join the batch
    // behind the earlier packets before the flush.
    if (flush && gifBatcher->empty()) {
      if (gifBatcher->sink) gifBatcher->sink(data, size);
      return;
    }
    gifBatcher->add(path, data, size, fromDirectHl);
    if (flush) gifBatcher->flush();
    return;
  }
  if (directGifSink) directGifSink(data, size);
}

void PS2Memory::flushDeferredPath3(bool flushBatch) {
  if (path3Masked) return;
  if (!deferredPath3.empty()) {
    // Taken out first: a sink that submits again must not see the list half sent.
    std::vector<std::vector<uint8_t>> held;
    held.swap(deferredPath3);
    for (const std::vector<uint8_t>& packet : held) {
      if (packet.size() < 16) continue;
      if (gifBatcher)
        gifBatcher->add(3, packet.data(), static_cast<uint32_t>(packet.size()), false);
      else if (directGifSink)
        directGifSink(packet.data(), static_cast<uint32_t>(packet.size()));
    }
  }
  // Runs even when no packet was held back, so a caller can use it to push out the batch alone.
  if (gifBatcher && flushBatch) gifBatcher->flush();
}

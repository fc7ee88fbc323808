// The VIF0 and VIF1 command processors: VIF codes from DMA packets and FIFO
// writes into register changes, microcode (MPG), unpacked data (UNPACK),
// microprogram starts and GIF path-2 traffic (DIRECT, DIRECTHL).

#include "vu/vif.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "gs/gs_worker_services.h"
#include "platform/bytes.h"
#include "runtime/ps2_memory.h"
#include "vu/vif_unpack.h"

namespace Vif1 {
constinit std::atomic<int32_t> traceBudget{0};
}  // namespace Vif1

namespace {

enum Command : uint32_t {
  NOP = 0x00,
  STCYCL = 0x01,
  OFFSET = 0x02,
  BASE = 0x03,
  ITOP = 0x04,
  STMOD = 0x05,
  MSKPATH3 = 0x06,
  MARK = 0x07,
  FLUSHE = 0x10,
  FLUSH = 0x11,
  FLUSHA = 0x13,
  MSCAL = 0x14,
  MSCALF = 0x15,
  MSCNT = 0x17,
  STMASK = 0x20,
  STROW = 0x30,
  STCOL = 0x31,
  MPG = 0x4A,
  DIRECT = 0x50,
  DIRECTHL = 0x51,
};

constexpr uint32_t kStatMark = 0x40;
constexpr uint32_t kStatDbf = 0x80;
constexpr uint32_t kStatInt = 0x800;
constexpr uint64_t kHeldPacketLimit = 65536;

using zant::bytes::load32;
using zant::bytes::load64;

inline uint32_t commandOf(uint32_t code) { return (code >> 24) & 0x7F; }
inline uint32_t immOf(uint32_t code) { return code & 0xFFFF; }
inline uint32_t numOf(uint32_t code) { return (code >> 16) & 0xFF; }
inline bool isUnpack(uint32_t cmd) { return (cmd & 0x60) == 0x60; }

// One VIF and the unit it feeds.
struct Unit {
  PS2Memory& memory;
  bool vif1;
  VifRegisters& regs;
  VifHeldCommand& held;
  uint8_t* micro;
  uint32_t microSize;
  uint8_t* data;
  uint32_t dataSize;
  uint32_t addressMask;
  std::atomic<uint64_t>& microcodeWrites;
};

Unit vif0Unit(PS2Memory& m) {
  return {m, false, m.vif0Regs, m.vif0Held, m.vu0Code, PS2Memory::kVu0Size, m.vu0Data, PS2Memory::kVu0Size,
          0xFF, m.vu0MicrocodeWrites};
}
Unit vif1Unit(PS2Memory& m) {
  return {m, true, m.vif1Regs, m.vif1Held, m.vu1Code, PS2Memory::kVu1Size, m.vu1Data, PS2Memory::kVu1Size,
          0x3FF, m.vu1MicrocodeWrites};
}

// ---------------------------------------------------------------------------
// GIF tags as DIRECT reads them

struct GifTag {
  uint64_t lo;
  uint64_t hi;
  uint32_t nloop() const { return uint32_t(lo & 0x7FFF); }
  uint32_t flg() const { return uint32_t(lo >> 58) & 3; }
  uint32_t nreg() const {
    const uint32_t n = uint32_t(lo >> 60);
    return n ? n : 16;
  }
  uint32_t prim() const { return uint32_t(lo >> 47) & 0x7FF; }
  // Bytes of data after the tag.
  uint64_t dataBytes() const {
    switch (flg()) {
      case 0: return uint64_t(nloop()) * nreg() * 16;
      case 1: return (uint64_t(nloop()) * nreg() * 8 + 15) & ~uint64_t(15);
      default: return uint64_t(nloop()) * 16;
    }
  }
};

inline GifTag tagAt(const uint8_t* p) { return {load64(p), load64(p + 8)}; }

// ---------------------------------------------------------------------------
// Trace

const char* commandName(uint32_t cmd) {
  if (isUnpack(cmd)) return "UNPACK";
  switch (cmd) {
    case STCYCL: return "STCYCL";
    case OFFSET: return "OFFSET";
    case BASE: return "BASE";
    case ITOP: return "ITOP";
    case STMOD: return "STMOD";
    case MSKPATH3: return "MSKPATH3";
    case MARK: return "MARK";
    case FLUSHE: return "FLUSHE";
    case FLUSH: return "FLUSH";
    case FLUSHA: return "FLUSHA";
    case MSCAL: return "MSCAL";
    case MSCALF: return "MSCALF";
    case MSCNT: return "MSCNT";
    case STMASK: return "STMASK";
    case STROW: return "STROW";
    case STCOL: return "STCOL";
    case MPG: return "MPG";
    case DIRECT: return "DIRECT";
    case DIRECTHL: return "DIRECTHL";
    default: return "?";
  }
}

// Takes one command from the trace budget; true when it is to be printed.
bool takeTraceLine() {
  int32_t budget = Vif1::traceBudget.load(std::memory_order_relaxed);
  while (budget > 0) {
    if (Vif1::traceBudget.compare_exchange_weak(budget, budget - 1, std::memory_order_relaxed)) return true;
  }
  return false;
}

[[gnu::cold]] void traceDirectListing(const uint8_t* p, uint64_t bytes) {
  uint64_t off = 0;
  while (bytes - off >= 16) {
    const GifTag tag = tagAt(p + off);
    const uint64_t after = bytes - off - 16;
    const uint32_t nloop = tag.nloop(), nreg = tag.nreg();
    if (tag.flg() >= 2) {
      std::fprintf(stderr, "[vif1]     image %u qwords (%u here)\n", nloop,
                   static_cast<unsigned>(std::min<uint64_t>(nloop, after / 16)));
    } else if (tag.flg() == 1) {
      std::fprintf(stderr, "[vif1]     reglist nloop=%u nreg=%u\n", nloop, nreg);
    } else if (nreg == 1 && (tag.hi & 0xF) == 0xE) {
      for (uint32_t k = 0; k < nloop && 16 * uint64_t(k + 1) <= after; ++k) {
        const uint8_t* q = p + off + 16 + 16 * uint64_t(k);
        std::fprintf(stderr, "[vif1]     reg 0x%02x = 0x%016llx\n", q[8],
                     static_cast<unsigned long long>(load64(q)));
      }
    } else {
      std::fprintf(stderr, "[vif1]     packed nloop=%u nreg=%u regs=0x%llx prim=0x%x (tag %016llx %016llx)\n", nloop,
                   nreg, static_cast<unsigned long long>(tag.hi), tag.prim(), static_cast<unsigned long long>(tag.lo),
                   static_cast<unsigned long long>(tag.hi));
    }
    const uint64_t step = 16 + tag.dataBytes();
    if (step > bytes - off) break;
    off += step;
  }
}

[[gnu::cold]] void traceCommand(const PS2Memory& m, const uint8_t* data, uint32_t size, uint32_t at, uint32_t code) {
  const uint32_t cmd = commandOf(code);
  std::fprintf(stderr, "[vif1] +%06x %s%s imm=0x%x num=%u\n", at, commandName(cmd),
               (code & 0x80000000u) ? " (irq)" : "", immOf(code), numOf(code));
  if (cmd != DIRECT && cmd != DIRECTHL) return;
  const uint32_t imm = immOf(code);
  const uint64_t requested = imm ? imm : 65536;
  const uint64_t available = (size - at - 4) / 16;
  const uint64_t taken = std::min(requested, available);
  const uint64_t image = std::min<uint64_t>(taken, m.vif1Direct.pendingImageQwords);
  traceDirectListing(data + at + 4 + 16 * image, 16 * (taken - image));
}

// ---------------------------------------------------------------------------
// DIRECT and DIRECTHL

// The DIRECT steps for `qwords` quadwords of one command's data: the part
// owed to a pending IMAGE first, then whole GIF packets as one path-2
// packet, the start of a cut PACKED or REGLIST packet kept for later.
// `owedAfter` is what the command still brings after these qwords (a DIRECT
// held across buffers): a packet whose rest lies in it is kept whatever its
// kind, so the command's data is cut into packets as if it had come in one
// piece.
void directData(PS2Memory& m, const uint8_t* p, uint32_t qwords, bool directHl, uint32_t owedAfter) {
  Vif1DirectState& d = m.vif1Direct;
  if (qwords == 0) return;
  if (d.pendingImageQwords != 0) {
    const uint32_t n = std::min(qwords, d.pendingImageQwords);
    Vif1::forwardImageData(m, p, n);
    p += 16 * size_t(n);
    qwords -= n;
    if (qwords == 0) return;
  }

  const uint8_t* bytes = p;
  uint64_t size = 16 * uint64_t(qwords);
  // The start of a packet waits in the store: the new data joins it. The
  // store's storage is taken over (swapped), so a packet that keeps growing
  // over many small pieces is not copied again each time.
  std::vector<uint8_t>& joined = d.scratch;
  const bool joining = !d.partialPacket.empty();
  if (joining) {
    joined.swap(d.partialPacket);
    d.partialPacket.clear();
    joined.insert(joined.end(), p, p + size);
    bytes = joined.data();
    size = joined.size();
  }

  // Whole packets go out; a cut PACKED or REGLIST packet that lacks at most
  // 64 KiB past the command's data is kept from its tag on.
  const uint64_t coming = 16 * uint64_t(owedAfter);
  uint64_t off = 0, sendEnd = size;
  while (size - off >= 16) {
    const GifTag tag = tagAt(bytes + off);
    const uint64_t end = off + 16 + tag.dataBytes();
    if (end > size) {
      const uint64_t lacking = end - size;
      const uint32_t flg = tag.flg();
      if ((flg <= 1 && lacking <= kHeldPacketLimit + coming) || (flg == 3 && lacking <= coming)) sendEnd = off;
      break;
    }
    off = end;
  }

  if (sendEnd != 0) m.submitGif(2, bytes, static_cast<uint32_t>(sendEnd), true, directHl);

  // An IMAGE packet cut by the end of the sent bytes leaves its rest owed.
  off = 0;
  while (sendEnd - off >= 16) {
    const GifTag tag = tagAt(bytes + off);
    const uint64_t end = off + 16 + tag.dataBytes();
    const uint32_t flg = tag.flg();
    if (flg == 3) break;
    if (end > sendEnd) {
      if (flg == 2) {
        const uint64_t lacking = (end - sendEnd) / 16;
        if (lacking != 0) {
          d.pendingImageQwords = static_cast<uint32_t>(lacking);
          d.pendingImageDirectHl = directHl;
        }
      }
      break;
    }
    off = end;
  }

  if (sendEnd < size) {
    if (joining && sendEnd == 0) {
      joined.swap(d.partialPacket);  // all of it stays: hand the storage back
    } else {
      d.partialPacket.assign(bytes + sendEnd, bytes + size);
    }
  }
}

// Begins a DIRECT at `pos` (just after its code word): the qwords present
// are sent; a command cut by the end of the buffer is held. Returns the new
// position, or `size` when the command is held.
uint32_t beginDirect(PS2Memory& m, uint32_t code, const uint8_t* data, uint32_t size, uint32_t pos) {
  const uint32_t imm = immOf(code);
  const uint32_t requested = imm ? imm : 65536;
  const uint32_t available = (size - pos) / 16;
  const uint32_t taken = std::min(requested, available);
  const bool directHl = commandOf(code) == DIRECTHL;
  directData(m, data + pos, taken, directHl, requested - taken);
  pos += 16 * taken;
  if (requested == taken) return pos;
  VifHeldCommand& held = m.vif1Held;
  held.code = code;
  held.directQwords = requested - taken;
  held.have = size - pos;
  std::memcpy(held.bytes, data + pos, held.have);
  m.vif1Direct.continuationArmed = m.vif1Direct.pendingImageQwords != 0;
  return size;
}

// Continues a held DIRECT with the next bytes. False when it is still held
// (every byte taken).
bool continueDirect(PS2Memory& m, const uint8_t* data, uint32_t size, uint32_t& pos) {
  VifHeldCommand& held = m.vif1Held;
  const bool directHl = commandOf(held.code) == DIRECTHL;
  if (held.have != 0) {
    // A quadword cut between two buffers.
    const uint32_t take = std::min(16 - held.have, size - pos);
    std::memcpy(held.bytes + held.have, data + pos, take);
    held.have += take;
    pos += take;
    if (held.have < 16) return false;
    held.have = 0;
    --held.directQwords;
    directData(m, held.bytes, 1, directHl, held.directQwords);
  }
  const uint32_t taken = std::min(held.directQwords, (size - pos) / 16);
  directData(m, data + pos, taken, directHl, held.directQwords - taken);
  pos += 16 * taken;
  held.directQwords -= taken;
  if (held.directQwords != 0) {
    held.have = size - pos;
    std::memcpy(held.bytes, data + pos, held.have);
    pos = size;
    m.vif1Direct.continuationArmed = m.vif1Direct.pendingImageQwords != 0;
    return false;
  }
  held.clear();
  m.vif1Direct.continuationArmed = false;
  return true;
}

// ---------------------------------------------------------------------------
// Waiting for VU1

// The console's VIF1 waits for VU1 before it loads microcode, starts or
// continues a microprogram, or passes a FLUSH code: a microprogram that spent
// its call's budget is run on to its end first, so that neither its results
// nor its XGKICK packet are cut off by what comes next.
inline void finishVu1(PS2Memory& m) {
  if (m.vu1FinishCallback) m.vu1FinishCallback();
}

// ---------------------------------------------------------------------------
// Commands with data

// Data bytes after the code word of STMASK, STROW, STCOL, MPG and UNPACK; 0
// for every other command.
uint32_t commandDataBytes(const Unit& u, uint32_t code) {
  const uint32_t cmd = commandOf(code);
  if (isUnpack(cmd)) return vifUnpackBlockBytes(u.regs, static_cast<uint8_t>(cmd), static_cast<uint8_t>(numOf(code)));
  switch (cmd) {
    case STMASK: return 4;
    case STROW:
    case STCOL: return 16;
    case MPG: {
      const uint32_t num = numOf(code);
      return (num ? num : 256) * 8;
    }
    default: return 0;
  }
}

// Carries out a command whose data (`bytes` of it) is all at `p`.
void runDataCommand(Unit& u, uint32_t code, const uint8_t* p, uint32_t bytes) {
  const uint32_t cmd = commandOf(code);
  VifRegisters& r = u.regs;
  if (isUnpack(cmd)) {
    if (!u.data) return;
    uint32_t pos = 0;
    vifUnpack(r, u.data, u.dataSize, u.addressMask, u.vif1, static_cast<uint8_t>(cmd),
              static_cast<uint16_t>(immOf(code)), static_cast<uint8_t>(numOf(code)), p, pos, bytes);
    return;
  }
  switch (cmd) {
    case STMASK: r.mask = load32(p); break;
    case STROW:
      for (int i = 0; i < 4; ++i) r.row[i] = load32(p + 4 * i);
      break;
    case STCOL:
      for (int i = 0; i < 4; ++i) r.col[i] = load32(p + 4 * i);
      break;
    case MPG: {
      // VIF0 wraps the address within its 512 instructions; VIF1 takes all
      // of IMM, and past the end of micro memory copies nothing.
      const uint32_t address = u.vif1 ? immOf(code) * 8 : (immOf(code) & 0x1FF) * 8;
      if (u.vif1) finishVu1(u.memory);
      if (!u.micro || address >= u.microSize) break;
      std::memcpy(u.micro + address, p, std::min(bytes, u.microSize - address));
      u.microcodeWrites.fetch_add(1);
      break;
    }
    default: break;
  }
}

// Continues a held command with the next bytes. False when it is still held.
bool continueHeld(PS2Memory& m, Unit& u, const uint8_t* data, uint32_t size, uint32_t& pos) {
  VifHeldCommand& held = u.held;
  if (held.needed == 0) return continueDirect(m, data, size, pos);
  const uint32_t take = std::min(held.needed - held.have, size - pos);
  std::memcpy(held.bytes + held.have, data + pos, take);
  held.have += take;
  pos += take;
  if (held.have < held.needed) return false;
  const uint32_t code = held.code, bytes = held.needed;
  held.clear();
  runDataCommand(u, code, held.bytes, bytes);
  return true;
}

// VIF1's double buffer: TOP and ITOP take TOPS and ITOPS, TOPS moves to the
// other half.
void swapDoubleBuffer(VifRegisters& r) {
  r.top = r.tops & 0x3FF;
  r.itop = r.itops & 0x3FF;
  r.tops = ((r.stat & kStatDbf) ? r.base : r.base + r.ofst) & 0x3FF;
  r.stat ^= kStatDbf;
}

void run(PS2Memory& m, Unit u, const uint8_t* data, uint32_t size) {
  uint32_t pos = 0;
  if (u.held.active() && !continueHeld(m, u, data, size, pos)) return;

  VifRegisters& r = u.regs;
  while (size - pos >= 4) {
    const uint32_t at = pos;
    const uint32_t code = load32(data + pos);
    pos += 4;
    const uint32_t cmd = commandOf(code);
    const uint32_t imm = immOf(code);
    r.code = code;
    r.num = numOf(code);
    if (code & 0x80000000u) r.stat |= kStatInt;
    if (u.vif1 && cmd != NOP && Vif1::traceBudget.load(std::memory_order_relaxed) > 0 && takeTraceLine())
      traceCommand(m, data, size, at, code);

    if (const uint32_t need = commandDataBytes(u, code); need != 0) {
      if (size - pos >= need) {
        runDataCommand(u, code, data + pos, need);
        pos += need;
        continue;
      }
      // The data runs on into the next buffer.
      u.held.code = code;
      u.held.needed = need;
      u.held.have = size - pos;
      std::memcpy(u.held.bytes, data + pos, u.held.have);
      return;
    }

    switch (cmd) {
      case STCYCL: r.cycle = imm; break;
      case ITOP: r.itops = imm & 0x3FF; break;
      case STMOD: r.mode = imm & 3; break;
      case MARK:
        r.mark = imm;
        r.stat |= kStatMark;
        break;
      default: break;
    }
    if (!u.vif1) continue;

    switch (cmd) {
      case OFFSET:
        r.ofst = imm & 0x3FF;
        r.tops = r.base & 0x3FF;
        r.stat &= ~kStatDbf;
        break;
      case BASE: r.base = imm & 0x3FF; break;
      case FLUSHE:
      case FLUSH:
      case FLUSHA: finishVu1(m); break;
      case MSKPATH3: {
        const bool was = m.path3Masked;
        m.path3Masked = (imm & 0x8000) != 0;
        if (was && !m.path3Masked) m.flushDeferredPath3(true);
        break;
      }
      case MSCAL:
      case MSCALF:
        finishVu1(m);
        swapDoubleBuffer(r);
        if (m.vu1StartCallback) m.vu1StartCallback(imm * 8, r.top, r.itop);
        break;
      case MSCNT:
        finishVu1(m);
        swapDoubleBuffer(r);
        if (m.vu1ContinueCallback) m.vu1ContinueCallback(r.top, r.itop);
        break;
      case DIRECT:
      case DIRECTHL: pos = beginDirect(m, code, data, size, pos); break;
      default: break;
    }
  }
}

}  // namespace

namespace Vif0 {

void process(PS2Memory& memory, const uint8_t* data, uint32_t size) {
  if (!data || size == 0) return;
  run(memory, vif0Unit(memory), data, size);
}

}  // namespace Vif0

namespace Vif1 {

void process(PS2Memory& memory, const uint8_t* data, uint32_t size) {
  if (size == 0) return;
  Vu1Worker& worker = Vu1Worker::instance();
  if (worker.isOtherThread()) {
    if (!data) return;
    worker.push(Vu1Worker::Vif1Data, data, size);
    if (gifHasSignalOrFinish(data, size)) GsWorker::instance().awaitSignalFinish();
    return;
  }
  if (!data) return;
  run(memory, vif1Unit(memory), data, size);
}

void forwardImageData(PS2Memory& memory, const uint8_t* data, uint32_t qwords) {
  Vif1DirectState& d = memory.vif1Direct;
  if (qwords == 0) return;
  if (traceBudget.load(std::memory_order_relaxed) > 0)
    std::fprintf(stderr, "[vif1]     image data, %u of %u qwords\n", qwords, d.pendingImageQwords);
  std::vector<uint8_t>& packet = d.scratch;
  packet.resize(16 * (size_t(qwords) + 1));
  const uint64_t lo = uint64_t(qwords & 0x7FFF) | (qwords == d.pendingImageQwords ? 0x8000ull : 0) | (2ull << 58);
  const uint64_t hi = 0;
  std::memcpy(packet.data(), &lo, 8);
  std::memcpy(packet.data() + 8, &hi, 8);
  std::memcpy(packet.data() + 16, data, 16 * size_t(qwords));
  memory.submitGif(2, packet.data(), static_cast<uint32_t>(packet.size()), true, d.pendingImageDirectHl);
  d.pendingImageQwords -= std::min(qwords, d.pendingImageQwords);
  if (d.pendingImageQwords == 0) {
    d.pendingImageDirectHl = false;
    d.continuationArmed = false;
  }
}

}  // namespace Vif1

// "[gif]" diagnostics of the GIF submission, printed only while the run loop
// has armed the wild-primitive budget (ZANT_GIF_TRACE).

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/ps2_memory.h"

namespace ps2_runtime {
// At zero no wild primitive is reported; each report takes one from it.
constinit std::atomic<int32_t> gifWildPrimitiveBudget{0};
}

namespace {

// One counter per path. A short packet sets its own path's counter to 2, so the next two packets
// there are shown.
constinit std::atomic<int32_t> nextPacketDumps[4] = {0, 0, 0, 0};
constinit std::atomic<int32_t> shortPacketBudget{48};

// The 16-byte tag that heads each block of GIF data: the low half holds the loop count, format and
// register count, the high half the register descriptors, four bits each.
struct GifTag {
  uint32_t nloop;
  uint32_t prim;
  uint32_t flg;
  uint32_t nreg;  // 1-16
  uint64_t regs;

  static GifTag read(const uint8_t* q) {
    uint64_t lo, hi;
    std::memcpy(&lo, q, 8);
    std::memcpy(&hi, q + 8, 8);
    GifTag t;
    t.nloop = static_cast<uint32_t>(lo & 0x7FFF);
    t.prim = static_cast<uint32_t>(lo >> 47) & 0x7FF;
    t.flg = static_cast<uint32_t>(lo >> 58) & 3;
    t.nreg = static_cast<uint32_t>(lo >> 60);
    // The field has four bits, so sixteen registers are stored as 0. This also keeps the modulo in
    // reg from dividing by zero.
    if (t.nreg == 0) t.nreg = 16;
    t.regs = hi;
    return t;
  }

  // Packed data takes a quadword per register, register lists put two in one, rounded up, and
  // image data counts quadwords directly. With nloop 3 and nreg 5 that is 15, 8 and 3.
  uint64_t dataQwords() const {
    const uint64_t n = uint64_t(nloop) * nreg;
    if (flg == 0) return n;
    if (flg == 1) return (n + 1) / 2;
    return nloop;
  }

  // The descriptors repeat on every loop: with nreg 3, item 4 uses descriptor 1, bits 4 to 7.
  uint32_t reg(uint64_t i) const { return static_cast<uint32_t>(regs >> (4 * (i % nreg))) & 0xF; }
};

void printQuadwords(const uint8_t* data, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t w[4];
    std::memcpy(w, data + 16 * i, 16);
    std::fprintf(stderr, "[gif]   %3u: %08x %08x %08x %08x\n", i, w[0], w[1], w[2], w[3]);
  }
}

}  // namespace

void PS2Memory::gifDiagnostics(uint8_t path, const uint8_t* data, uint32_t size) {
  const uint32_t total = size / 16;
  const bool inRdram = rdram && data >= rdram && data < rdram + kRdramSize;

  // Wild primitives (paths 2 and 3).
  if (path == 2 || path == 3) {
    for (uint32_t pos = 0; pos < total;) {
      const uint8_t* tagPtr = data + 16 * uint64_t(pos);
      const GifTag tag = GifTag::read(tagPtr);
      const uint64_t need = tag.dataQwords();
      if (tag.flg == 0) {
        // The data may run past the packet, so only quadwords that are present are read. As pos is
        // below total, the subtraction cannot wrap.
        const uint64_t avail = std::min<uint64_t>(need, total - pos - 1);
        uint32_t found = 0, minX = 0xFFFF, maxX = 0, minY = 0xFFFF, maxY = 0;
        for (uint64_t i = 0; i < avail; ++i) {
          const uint32_t r = tag.reg(i);
          // Descriptors 4 and 5 are the vertex positions XYZF2 and XYZ2; packed, X is in the first
          // word and Y in the second.
          if (r != 4 && r != 5) continue;
          uint32_t w[2];
          std::memcpy(w, tagPtr + 16 * (i + 1), 8);
          const uint32_t x = w[0] & 0xFFFF, y = w[1] & 0xFFFF;
          ++found;
          minX = std::min(minX, x);
          maxX = std::max(maxX, x);
          minY = std::min(minY, y);
          maxY = std::max(maxY, y);
        }
        // Positions have four fraction bits, so 24000 is a span of 1500 pixels. A coordinate of
        // exactly 0 also counts as wild, and at least three vertices are needed.
        if (found > 2 && (maxX - minX > 24000 || maxY - minY > 24000 || minX == 0 || minY == 0) &&
            ps2_runtime::gifWildPrimitiveBudget.load() > 0) {
          ps2_runtime::gifWildPrimitiveBudget.fetch_sub(1);
          unsigned long long guest = ~0ull;
          if (inRdram) {
            guest = static_cast<unsigned long long>(tagPtr - rdram);
          } else if (rdram) {
            // A packet outside RDRAM may be a copy, so its first bytes are searched for there. The
            // first match is taken, which need not be the source if the same bytes occur twice.
            const size_t len = std::min<size_t>(64, data + size - tagPtr);
            if (const void* at = memmem(rdram, kRdramSize, tagPtr, len))
              guest = static_cast<unsigned long long>(static_cast<const uint8_t*>(at) - rdram);
          }
          // Sixteen registers are handled apart because shifting a 64-bit value by 64 is
          // undefined. Three registers give 0xFFF.
          const uint64_t regsMask = tag.nreg == 16 ? ~0ull : (1ull << (4 * tag.nreg)) - 1;
          std::fprintf(stderr,
                       "[gif] wild primitive path=%d guest=0x%llx nloop=%u nreg=%u regs=0x%llx prim=0x%x "
                       "x=[%.1f,%.1f] y=[%.1f,%.1f]\n",
                       path, guest, tag.nloop, tag.nreg, static_cast<unsigned long long>(tag.regs & regsMask),
                       tag.prim, minX / 16.0, maxX / 16.0, minY / 16.0, maxY / 16.0);
          const uint64_t shown = std::min<uint64_t>(avail, 4 * tag.nreg);
          for (uint64_t i = 0; i < shown; ++i) {
            uint32_t w[4];
            float f[4];
            std::memcpy(w, tagPtr + 16 * (i + 1), 16);
            std::memcpy(f, w, 16);
            std::fprintf(stderr, "[gif]   %08x %08x %08x %08x  % .5g % .5g % .5g % .5g\n", w[0], w[1], w[2], w[3],
                         f[0], f[1], f[2], f[3]);
          }
        }
      }
      const uint64_t nextPos = pos + 1 + need;
      // Compared in 64 bits before pos is narrowed, so a huge length ends the walk.
      if (nextPos >= total) break;
      pos = static_cast<uint32_t>(nextPos);
    }
  }

  // Next-packet dumps.
  if (path < 4 && nextPacketDumps[path].load() > 0) {
    // This comes before the short-packet scan, so the packet that sets the counter does not use up
    // one of its own dumps.
    nextPacketDumps[path].fetch_sub(1);
    std::fprintf(stderr, "[gif]   next packet path=%d bytes=%u\n", path, size);
    printQuadwords(data, std::min<uint32_t>(total, 4));
  }

  // Short packets: the first tag whose data runs past the packet's end.
  for (uint32_t pos = 0; pos < total;) {
    const GifTag tag = GifTag::read(data + 16 * uint64_t(pos));
    const uint64_t need = tag.dataQwords();
    const uint32_t left = total - pos - 1;
    if (need > left) {
      // A short image block on path 2 is not reported, though the walk still ends there.
      if (shortPacketBudget.load() > 0 && !(path == 2 && tag.flg >= 2)) {
        shortPacketBudget.fetch_sub(1);
        if (path < 4) nextPacketDumps[path].store(2);
        const unsigned long long guest =
            inRdram ? static_cast<unsigned long long>(data + 16 * uint64_t(pos) - rdram) : ~0ull;
        std::fprintf(stderr,
                     "[gif] short packet path=%d guest=0x%llx bytes=%u tag at qword %u: nloop=%u flg=%u nreg=%u "
                     "needs %u qwords, %u left\n",
                     path, guest, size, pos, tag.nloop, tag.flg, tag.nreg, static_cast<uint32_t>(need), left);
        printQuadwords(data, std::min<uint32_t>(total, 6));
      }
      break;
    }
    pos += 1 + static_cast<uint32_t>(need);
  }
}

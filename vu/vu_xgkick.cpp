// XGKICK: VU1 moves a GIF packet from its data memory into the unit's staging
// buffer one qword every two cycles, reading each GIF tag as it arrives, and
// hands the whole packet to GIF path 1 once the data of the EOP tag is in.

#include <algorithm>
#include <bit>
#include <cfenv>
#include <cstdio>
#include <cstring>

#include "vu/vu_core.h"
#include "vu/vu_host.h"

namespace {

// Staging offsets move in steps of 16, so this is the last one where a whole qword still fits. An
// offset of 65,536 means the buffer is full.
constexpr uint32_t kLastQwordOffset = kVuXgkickStagingBytes - 16;  // 65,520

// Data bytes that follow a GIF tag, or -1 for FLG 3.
int64_t tagDataBytes(uint64_t tagLow) {
  // NLOOP is 15 bits wide, so a PACKED tag can ask for 32,767 * 16 * 16 bytes, far more than
  // staging holds. Both callers check the length before using it.
  const uint64_t nloop = tagLow & 0x7FFF;
  const uint64_t flg = (tagLow >> 58) & 3;
  uint64_t nreg = (tagLow >> 60) & 0xF;
  // An NREG field of 0 encodes 16 registers.
  if (nreg == 0) nreg = 16;
  switch (flg) {
    case 0: return static_cast<int64_t>(nloop * nreg * 16);                 // PACKED
    // REGLIST packs two 8-byte registers per qword, so an odd count is padded to a full qword:
    // NLOOP 3 with NREG 3 gives 9, rounded up to 10, or 80 bytes.
    case 1: return static_cast<int64_t>(((nloop * nreg + 1) & ~1ull) * 8);  // REGLIST
    case 2: return static_cast<int64_t>(nloop * 16);                        // IMAGE
    default: return -1;
  }
}

constexpr bool tagEop(uint64_t tagLow) { return ((tagLow >> 15) & 1) != 0; }

}  // namespace

void VuCore::startXgkick(uint32_t qwordAddress) {
  if (unitIndex != 1 || dataMemory == nullptr || dataMemorySize < 16) return;
  xgkickPacketBytes = 0;
  xgkickCopied = 0;
  xgkickTagEnd = 0;
  // The product is taken in 64 bits so it cannot overflow before the wrap. With 16,384 bytes of
  // memory, qword address 1025 becomes byte 16.
  xgkickAddress = static_cast<uint32_t>((static_cast<uint64_t>(qwordAddress) * 16) % dataMemorySize);
  xgkickRunning = true;
  xgkickEop = false;
  // Starting with one credit lets the first stepXgkick call reach two and move a qword at once;
  // later qwords then take two calls each.
  xgkickCredit = 1;
  xgkickStartCycle = cycle;
}

// The staging offset is also the distance from the packet's start in data memory, so one number
// places both ends. The caller must keep stagingOffset + bytes within staging.
void VuCore::copyFromDataMemory(uint32_t stagingOffset, uint32_t bytes) {
  uint32_t from = static_cast<uint32_t>((static_cast<uint64_t>(xgkickAddress) + stagingOffset) % dataMemorySize);
  uint8_t* to = xgkickStaging + stagingOffset;
  while (bytes != 0) {
    const uint32_t chunk = std::min(bytes, dataMemorySize - from);
    std::memcpy(to, dataMemory + from, chunk);
    to += chunk;
    bytes -= chunk;
    from = 0;  // wrap to the beginning of data memory
  }
}

void VuCore::failXgkick(int32_t code) {
  reportError(false, static_cast<uint32_t>(code));
  xgkickRunning = false;
}

void VuCore::handOverPacket() {
  // The unit runs under round toward zero; the GS side parses under the mode
  // of the run's caller, whichever thread it happens on.
  int unitMode = -1;
  // unitMode stays -1 unless the mode is really switched, which tells the end of the function
  // whether there is anything to restore.
  if (callerRoundingMode >= 0) {
    unitMode = std::fegetround();
    if (unitMode != callerRoundingMode) {
      std::fesetround(callerRoundingMode);
    } else {
      unitMode = -1;
    }
  }

  if (const int level = vuXgkickTraceLevel(); level != 0) {
    std::fprintf(stderr, "[vu1] xgkick addr=%u bytes=%u cycle=%llu\n", static_cast<unsigned>(xgkickAddress / 16),
                 static_cast<unsigned>(xgkickPacketBytes), static_cast<unsigned long long>(cycle));
    const uint32_t qwords = xgkickPacketBytes / 16;
    const uint32_t shown = level == 2 ? qwords : std::min<uint32_t>(qwords, 40);
    for (uint32_t k = 0; k < shown; ++k) {
      uint32_t word[4];
      std::memcpy(word, xgkickStaging + k * 16, 16);
      if (level == 2) {
        std::fprintf(stderr, "[vu1] o %08x %08x %08x %08x\n", word[0], word[1], word[2], word[3]);
      } else {
        std::fprintf(stderr, "[vu1]   out %3u: %08x %08x %08x %08x  % .5g % .5g % .5g % .5g\n",
                     static_cast<unsigned>(k), word[0], word[1], word[2], word[3],
                     static_cast<double>(std::bit_cast<float>(word[0])),
                     static_cast<double>(std::bit_cast<float>(word[1])),
                     static_cast<double>(std::bit_cast<float>(word[2])),
                     static_cast<double>(std::bit_cast<float>(word[3])));
      }
    }
  }

  const VuHostBindings& host = vuHost();
  // An owner takes precedence; gifSink is used only when there is no owner.
  if (owner != nullptr) {
    if (host.submitPath1 != nullptr) host.submitPath1(owner, xgkickStaging, xgkickPacketBytes);
  } else if (gifSink != nullptr) {
    if (host.processGifPacket != nullptr) host.processGifPacket(gifSink, xgkickStaging, xgkickPacketBytes);
  }

  if (unitMode >= 0) std::fesetround(unitMode);
}

void VuCore::stepXgkick() {
  if (!xgkickRunning || dataMemory == nullptr || dataMemorySize == 0) return;
  xgkickCredit += 1;
  while (xgkickCredit >= 2 && xgkickRunning) {
    xgkickCredit -= 2;
    const uint32_t c = xgkickCopied;
    // Checked before the copy, so a packet that has filled staging without reaching EOP faults
    // instead of writing past the end.
    if (c > kLastQwordOffset) {
      failXgkick(kVuFaultXgkickSize);
      return;
    }
    copyFromDataMemory(c, 16);
    xgkickCopied = c + 16;
    // Zero means the next qword is a GIF tag. It cannot be mistaken for a real end, which is at
    // least 16.
    if (xgkickTagEnd == 0) {
      uint64_t tag;
      std::memcpy(&tag, xgkickStaging + c, 8);
      const int64_t length = tagDataBytes(tag);
      if (length < 0) {
        failXgkick(kVuFaultXgkickTag);
        return;
      }
      // The subtraction cannot underflow because c is at most 65,520. At that offset only a tag
      // with no data fits.
      if (static_cast<uint64_t>(length) + 16 > kVuXgkickStagingBytes - c) {
        failXgkick(kVuFaultXgkickSize);
        return;
      }
      xgkickTagEnd = c + 16 + static_cast<uint32_t>(length);
      xgkickEop = tagEop(tag);
      if (xgkickEop) xgkickPacketBytes = xgkickTagEnd;
    }
    // A tag without data ends at its own qword, so it is completed in the same step that read it.
    if (xgkickCopied >= xgkickTagEnd) {
      if (xgkickEop) {
        handOverPacket();
        xgkickRunning = false;
      } else {
        xgkickTagEnd = 0;
        xgkickEop = false;
      }
    }
  }
}

// Qwords still to move until the transfer hands over or faults, the faulting
// qword included.
uint32_t VuCore::xgkickQwordsToFinish() const {
  // This walks the tags ahead on local copies, leaving the transfer state untouched. It must apply
  // the same limits and fault checks as stepXgkick, since drainPipelines turns the count into
  // cycles.
  uint32_t offset = xgkickCopied;
  uint32_t tagEnd = xgkickTagEnd;
  bool eop = xgkickEop;
  uint32_t n = 0;
  for (;;) {
    if (tagEnd != 0) {
      n += (tagEnd - offset) / 16;
      offset = tagEnd;
      if (eop) return n;
      tagEnd = 0;
      continue;
    }
    n += 1;  // the tag qword (or the qword whose copy faults)
    if (offset > kLastQwordOffset) return n;
    uint64_t tag;
    uint8_t bytes[8];
    for (unsigned k = 0; k < 8; ++k) {
      // Tags ahead are not in staging yet, so they are read from data memory, wrapping at each
      // byte.
      bytes[k] = dataMemory[(static_cast<uint64_t>(xgkickAddress) + offset + k) % dataMemorySize];
    }
    std::memcpy(&tag, bytes, 8);
    const int64_t length = tagDataBytes(tag);
    if (length < 0 || static_cast<uint64_t>(length) + 16 > kVuXgkickStagingBytes - offset) return n;
    tagEnd = offset + 16 + static_cast<uint32_t>(length);
    eop = tagEop(tag);
    offset += 16;
    if (offset >= tagEnd) {
      if (eop) return n;
      tagEnd = 0;
    }
  }
}

void VuCore::drainPipelines() {
  for (;;) {
    if (!hasPendingWork()) return;
    const bool onlyTransfer = xgkickRunning && !qResult.pending && !pResults[0].pending && !pResults[1].pending &&
                              flagSlotsInUse == 0 && vfSlotsInUse == 0 && viSlotsInUse == 0 && accSlotsInUse == 0;
    if (onlyTransfer && unitIndex == 1 && dataMemory != nullptr && dataMemorySize != 0) {
      // Each step adds one credit and a qword costs two, so n qwords take 2n minus the credit in
      // hand: 7 qwords with credit 1 need 13 steps.
      const uint64_t needed = 2ull * xgkickQwordsToFinish() - xgkickCredit;
      if (needed > 1) {
        // The last step is left to the ordinary path below, so the handover or fault happens after
        // cycle has caught up.
        uint64_t remaining = needed - 1;
        while (remaining != 0 && xgkickRunning) {
          const uint32_t left = xgkickTagEnd != 0 ? (xgkickTagEnd - xgkickCopied) / 16 : 0;
          // Bulk copying stops one qword short of the tag's end, because stepXgkick must handle
          // that boundary. Each qword uses two steps and leaves the credit unchanged: with 6 left
          // and 11 steps remaining, g is 5 and one step remains.
          const uint64_t g = left != 0 ? std::min<uint64_t>(left - 1, remaining / 2) : 0;
          if (g > 0) {
            copyFromDataMemory(xgkickCopied, static_cast<uint32_t>(g * 16));
            xgkickCopied += static_cast<uint32_t>(g * 16);
            remaining -= 2 * g;
          } else {
            stepXgkick();
            remaining -= 1;
          }
        }
        cycle += needed - 1;
      }
    }
    ++cycle;
    reportedCycle = cycle;
    tickPipelines();
    if (xgkickRunning) stepXgkick();
  }
}

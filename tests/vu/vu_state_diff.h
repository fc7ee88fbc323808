#pragma once

// The state of two units compared as precompiled code must match the
// interpreter: every register, flag, pool entry and ready cycle, the
// scoreboard, the cycle, pc, branch and end state, the transfer in progress
// and the pair count (precompiled and interpreted together). What the region
// contract lets differ is not compared as raw numbers: write sequence numbers
// only have to say which lanes of a pending write are still its newest, so a
// pending entry is compared by its live lanes, and each side's newest numbers
// must stay below its next one.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "vu/vu_core.h"

namespace vudiff {

class Differences {
 public:
  template <typename T>
  void same(const char* what, const T& a, const T& b) {
    if (!(a == b)) {
      std::ostringstream s;
      s << what << ": " << +a << " vs " << +b;
      list.push_back(s.str());
    }
  }
  void bytes(const char* what, const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    for (size_t k = 0; k < n; ++k) {
      if (x[k] != y[k]) {
        std::ostringstream s;
        s << what << " differ from byte " << k;
        list.push_back(s.str());
        return;
      }
    }
  }
  std::vector<std::string> list;
};

// Lanes of a pending write whose newest write it still is.
inline uint8_t liveLanes(const uint64_t writers[4], uint64_t sequence, uint8_t mask) {
  uint8_t live = 0;
  for (unsigned f = 0; f < 4; ++f) {
    if ((mask & (8u >> f)) != 0 && writers[f] == sequence) live |= static_cast<uint8_t>(8u >> f);
  }
  return live;
}

inline void newestBelowNext(Differences& d, const char* side, const VuCore& u) {
  uint64_t newest = 0;
  for (const auto& row : u.vfLastWriter) {
    for (uint64_t s : row) newest = s > newest ? s : newest;
  }
  for (uint64_t s : u.viLastWriter) newest = s > newest ? s : newest;
  for (uint64_t s : u.accLastWriter) newest = s > newest ? s : newest;
  if (newest > u.writeSequence) d.list.push_back(std::string(side) + ": a newest write above the next sequence number");
}

// What the compared code may do differently besides sequence numbers.
// Programs: the write-back places pending VF and VI writes in slots of its
// own choosing and leaves none for ACC, a ready cycle already passed means
// ready whatever its value, and `currentUpperWord` (meaningful only inside
// an upper instruction) is not kept.
enum class Allow : uint8_t { Regions, Programs };

struct PendingWrite {
  uint8_t reg;
  uint64_t ready;
  uint8_t live;
  uint32_t value[4];
  bool operator==(const PendingWrite&) const = default;
  auto operator<=>(const PendingWrite&) const = default;
};

inline std::vector<PendingWrite> pendingVf(const VuCore& u) {
  std::vector<PendingWrite> out;
  for (unsigned k = 0; k < 16; ++k) {
    if ((u.vfSlotsInUse & (1u << k)) == 0) continue;
    const VuVfWrite& e = u.vfWriteBack[k];
    PendingWrite w{e.reg, e.readyCycle, liveLanes(u.vfLastWriter[e.reg & 31], e.sequence, e.laneMask), {}};
    for (unsigned f = 0; f < 4; ++f) w.value[f] = (w.live & (8u >> f)) != 0 ? e.value[f] : 0;
    out.push_back(w);
  }
  std::sort(out.begin(), out.end());
  return out;
}

inline std::vector<PendingWrite> pendingVi(const VuCore& u) {
  std::vector<PendingWrite> out;
  for (unsigned k = 0; k < 8; ++k) {
    if ((u.viSlotsInUse & (1u << k)) == 0) continue;
    const VuViWrite& e = u.viWriteBack[k];
    const bool live = u.viLastWriter[e.reg & 15] == e.sequence;
    out.push_back(PendingWrite{e.reg, e.readyCycle, static_cast<uint8_t>(live ? 1 : 0), {live ? e.value & 0xFFFFu : 0u}});
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Ready cycles with every one already passed read as the current cycle.
template <size_t n>
std::vector<uint64_t> readiness(const uint64_t (&ready)[n], uint64_t cycle) {
  std::vector<uint64_t> out(ready, ready + n);
  for (uint64_t& r : out) r = r < cycle ? cycle : r;
  return out;
}

inline std::vector<std::string> differences(const VuCore& a, const VuCore& b, Allow allow = Allow::Regions) {
  Differences d;
  d.bytes("register block", &a.registerBlock(), &b.registerBlock(), sizeof(VuRegisterBlock));
  d.same("cycle", a.cycle, b.cycle);
  d.same("pairs run", a.nativePairs + a.fallbackPairs, b.nativePairs + b.fallbackPairs);
  d.same("stopRequested", a.stopRequested, b.stopRequested);
  d.same("runOpen", a.runOpen, b.runOpen);
  d.same("clipShadow", a.clipShadow, b.clipShadow);
  d.same("viBackupValid", a.viBackupValid, b.viBackupValid);
  if (allow == Allow::Programs) {
    d.same("flag slots", a.flagSlotsInUse != 0, b.flagSlotsInUse != 0);
    d.same("Q pending", a.qResult.pending, b.qResult.pending);
    d.same("XGKICK running", a.xgkickRunning, b.xgkickRunning);
    if (pendingVf(a) != pendingVf(b)) d.list.push_back("pending VF writes");
    if (pendingVi(a) != pendingVi(b)) d.list.push_back("pending VI writes");
    for (unsigned r = 1; r < 32; ++r) {
      if (readiness(a.vfReadyCycle[r], a.cycle) != readiness(b.vfReadyCycle[r], b.cycle)) {
        d.list.push_back("VF ready cycles of VF" + std::to_string(r));
      }
    }
    if (readiness(a.viReadyCycle, a.cycle) != readiness(b.viReadyCycle, b.cycle)) d.list.push_back("VI ready cycles");
    return d.list;
  }
  d.same("deferredStopD", a.deferredStopD, b.deferredStopD);
  d.same("deferredStopT", a.deferredStopT, b.deferredStopT);
  d.same("efuBusyUntil", a.efuBusyUntil, b.efuBusyUntil);
  d.same("currentUpperWord", a.currentUpperWord, b.currentUpperWord);
  if (a.viBackupValid && b.viBackupValid) {
    d.same("viBackupRegister", a.viBackupRegister, b.viBackupRegister);
    d.same("viBackupValue", a.viBackupValue, b.viBackupValue);
  }

  d.same("flag slots", a.flagSlotsInUse, b.flagSlotsInUse);
  for (unsigned k = 0; k < 8; ++k) {
    if ((a.flagSlotsInUse & b.flagSlotsInUse & (1u << k)) == 0) continue;
    const VuFlagEntry& x = a.flagPipeline[k];
    const VuFlagEntry& y = b.flagPipeline[k];
    d.same("flag ready", x.readyCycle, y.readyCycle);
    d.same("flag issue", x.issueCycle, y.issueCycle);
    d.same("flag writes MAC", x.writesMac, y.writesMac);
    d.same("flag writes status", x.writesStatus, y.writesStatus);
    d.same("flag writes sticky", x.writesSticky, y.writesSticky);
    d.same("flag writes clip", x.writesClip, y.writesClip);
    if (x.writesMac) d.same("flag MAC", x.mac, y.mac);
    if (x.writesStatus || x.writesSticky) d.same("flag status", x.statusBits, y.statusBits);
    if (x.writesStatus) d.same("flag product", x.productBits, y.productBits);
    if (x.writesClip) d.same("flag clip", x.clip, y.clip);
  }
  auto scalar = [&](const char* what, const VuScalarResult& x, const VuScalarResult& y) {
    d.same(what, x.pending, y.pending);
    if (!x.pending || !y.pending) return;
    d.same(what, x.readyCycle, y.readyCycle);
    d.same(what, x.value, y.value);
    d.same(what, x.statusBits, y.statusBits);
  };
  scalar("Q result", a.qResult, b.qResult);
  scalar("P result 0", a.pResults[0], b.pResults[0]);
  scalar("P result 1", a.pResults[1], b.pResults[1]);

  // A pending write of lanes, compared by its ready cycle, its live lanes
  // and their values.
  auto laneWrite = [&](const char* what, uint64_t readyA, uint64_t readyB, uint8_t liveA, uint8_t liveB,
                       const uint32_t* valueA, const uint32_t* valueB) {
    d.same(what, readyA, readyB);
    d.same(what, liveA, liveB);
    for (unsigned f = 0; f < 4; ++f) {
      if ((liveA & (8u >> f)) != 0) d.same(what, valueA[f], valueB[f]);
    }
  };
  d.same("VF slots", a.vfSlotsInUse, b.vfSlotsInUse);
  for (unsigned k = 0; k < 16; ++k) {
    if ((a.vfSlotsInUse & b.vfSlotsInUse & (1u << k)) == 0) continue;
    const VuVfWrite& x = a.vfWriteBack[k];
    const VuVfWrite& y = b.vfWriteBack[k];
    d.same("VF write register", x.reg, y.reg);
    laneWrite("VF write", x.readyCycle, y.readyCycle, liveLanes(a.vfLastWriter[x.reg & 31], x.sequence, x.laneMask),
              liveLanes(b.vfLastWriter[y.reg & 31], y.sequence, y.laneMask), x.value, y.value);
  }
  d.same("VI slots", a.viSlotsInUse, b.viSlotsInUse);
  for (unsigned k = 0; k < 8; ++k) {
    if ((a.viSlotsInUse & b.viSlotsInUse & (1u << k)) == 0) continue;
    const VuViWrite& x = a.viWriteBack[k];
    const VuViWrite& y = b.viWriteBack[k];
    d.same("VI write register", x.reg, y.reg);
    d.same("VI write ready", x.readyCycle, y.readyCycle);
    const bool live = a.viLastWriter[x.reg] == x.sequence;
    d.same("VI write live", live, b.viLastWriter[y.reg & 15] == y.sequence);
    if (live) d.same("VI write value", x.value & 0xFFFFu, y.value & 0xFFFFu);
  }
  d.same("ACC slots", a.accSlotsInUse, b.accSlotsInUse);
  for (unsigned k = 0; k < 8; ++k) {
    if ((a.accSlotsInUse & b.accSlotsInUse & (1u << k)) == 0) continue;
    const VuAccWrite& x = a.accWriteBack[k];
    const VuAccWrite& y = b.accWriteBack[k];
    laneWrite("ACC write", x.readyCycle, y.readyCycle, liveLanes(a.accLastWriter, x.sequence, x.laneMask),
              liveLanes(b.accLastWriter, y.sequence, y.laneMask), x.value, y.value);
  }
  d.bytes("VF ready cycles", a.vfReadyCycle, b.vfReadyCycle, sizeof a.vfReadyCycle);
  d.bytes("VI ready cycles", a.viReadyCycle, b.viReadyCycle, sizeof a.viReadyCycle);
  d.bytes("ACC ready cycles", a.accReadyCycle, b.accReadyCycle, sizeof a.accReadyCycle);
  newestBelowNext(d, "first", a);
  newestBelowNext(d, "second", b);

  d.same("XGKICK running", a.xgkickRunning, b.xgkickRunning);
  d.same("XGKICK address", a.xgkickAddress, b.xgkickAddress);
  d.same("XGKICK packet bytes", a.xgkickPacketBytes, b.xgkickPacketBytes);
  d.same("XGKICK copied", a.xgkickCopied, b.xgkickCopied);
  d.same("XGKICK tag end", a.xgkickTagEnd, b.xgkickTagEnd);
  d.same("XGKICK credit", a.xgkickCredit, b.xgkickCredit);
  d.same("XGKICK start", a.xgkickStartCycle, b.xgkickStartCycle);
  d.same("XGKICK end of packet", a.xgkickEop, b.xgkickEop);
  d.bytes("XGKICK staging", a.xgkickStaging, b.xgkickStaging, a.xgkickCopied < b.xgkickCopied ? a.xgkickCopied : b.xgkickCopied);
  return d.list;
}

}  // namespace vudiff

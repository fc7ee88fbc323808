#pragma once

// Decoded form of one vector-unit instruction pair: what each half reads,
// writes and waits for, and how long its results take. The executors read the
// instruction words themselves; this is the timing view of a pair.

#include <cstdint>

#include "vu/vu_regions.h"

// Lane masks follow the destination field: x = 8, y = 4, z = 2, w = 1.
constexpr uint8_t fieldMaskBit(unsigned field) { return static_cast<uint8_t>(1u << (3u - field)); }

enum class VuUnitClass : uint8_t {
  None = 0,
  Fmac = 1,
  LoadStore = 2,
  Fdiv = 3,
  Efu = 4,
  Integer = 5,
  Branch = 6,
  Xgkick = 7,
};

struct VuRegRead {
  uint8_t reg;
  uint8_t mask;
};

// One half of a pair. All zero when the half does nothing.
struct VuOpInfo {
  VuRegRead reads[2];
  uint8_t readCount;
  uint8_t writeReg;   // VF register written; 0 for none (VF0 is never recorded)
  uint8_t writeMask;
  uint16_t viReads;   // bit r: VI r read (bit 0 never set)
  uint16_t viWrites;  // bit r: VI r written (bit 0 never set)
  uint8_t accReads;
  uint8_t accWrites;
  uint8_t latency;
  uint8_t viLatency;  // 0: `latency` applies to the VI result too
  VuUnitClass unitClass;
  bool waitsQ;
  bool waitsP;
  bool integerViWrite;
  bool reserved;

  // A zero mask records nothing; a listed register takes the mask OR-ed in; a
  // third register is not recorded.
  constexpr void addRead(uint8_t reg, uint8_t mask) {
    if (mask == 0) return;
    for (unsigned k = 0; k < readCount; ++k) {
      if (reads[k].reg == reg) {
        reads[k].mask = static_cast<uint8_t>(reads[k].mask | mask);
        return;
      }
    }
    if (readCount < 2) {
      reads[readCount] = VuRegRead{reg, mask};
      ++readCount;
    }
  }
};

// The empty halves the execution loop passes over: the upper NOP forms
// (second-table NOP by its low eleven bits) and the lower NOP word or 0.
constexpr bool vuUpperEmpty(uint32_t upperWord) {
  const uint32_t low = upperWord & 0x7FF;
  return low == 0x2FF || low == 0x33C;
}
constexpr bool vuLowerEmpty(uint32_t lowerWord) { return lowerWord == 0x8000033Cu || lowerWord == 0; }

class VuCore;
struct VuDecodedPair;

// How one pair went: issued, issued and ended the microprogram, or not
// issued (the budget ran out first, or the unit stopped).
enum class VuPairOutcome : uint8_t { Issued, Ended, NotIssued };

// The whole of one pair in a runner made for its shape (see VuPairPlan::run),
// up to the run's cycle limit.
using VuPairRunner = VuPairOutcome (*)(VuCore& unit, const VuDecodedPair& pair, uint64_t limit, uint32_t microSize);

// The upper executor's handler of one upper word (the row it dispatches to).
using VuUpperHandler = void (*)(VuCore& unit, uint32_t word);

// The handler of one lower word: what the lower executor does with it, on
// the run's data memory and sinks; the common instructions have one of their
// own, the rest go through the executor. Defined with the executor.
using VuLowerHandler = void (*)(VuCore& unit, uint32_t word);
VuLowerHandler vuLowerHandler(uint32_t word);

// How a pair runs, worked out when it is decoded: everything about it that
// neither the registers nor the cycle decide, so that issuing it needs no
// decoding and no table look-up. It lives in the decode-cache entry, so it is
// replaced exactly when the entry is.
struct VuPairPlan {
  enum Form : uint8_t { Reserved, Plain, IBit, Hazard };
  // How the issue test runs: no operand and no unit to wait for (the pair
  // issues at once), the VF/VI/ACC operands only, or the full rule of the
  // lower half's unit (FDIV, EFU, XGKICK, Q and P waits).
  enum Ready : uint8_t { Now, Operands, Units };
  // Which results become write-backs.
  static constexpr uint8_t kUpperVf = 1, kLowerVf = 2, kAcc = 4, kVi = 8;
  // The end-test inputs of the pair.
  static constexpr uint8_t kD = 1, kT = 2, kE = 4;

  VuUpperHandler upper;  // null for an empty upper half (its NOP words)
  uint32_t iValue;       // I bit: the lower word through the operand clamp
  VuRegRead vfReads[4];  // the VF operands of both halves, one per register
  uint16_t viReads;      // bit r: VI r read (bit 0 never set)
  uint16_t viReadyWrites;  // bit r: VI r gets a new ready cycle (bit 0 never set)
  uint8_t vfReadCount;
  uint8_t accReads;
  Form form;
  Ready ready;
  VuLowerHandler lower;  // null when the lower half does not run (empty, the I bit, WAITQ, WAITP)
  uint8_t hazardReg;   // Hazard: the upper destination the lower half touches
  uint8_t writeBacks;  // kUpperVf ... kVi
  uint8_t upperDest;   // VF register (0: none) with its lanes and latency
  uint8_t upperMask;
  uint8_t upperLatency;
  uint8_t lowerDest;   // the delayed lower VF result (kLowerVf)
  uint8_t lowerMask;
  uint8_t lowerLatency;
  uint8_t lowerReadyDest;  // the lower VF destination whose ready cycles move (0: none)
  uint8_t accMask;
  uint8_t viReg;       // the VI register written (kVi)
  uint8_t viLatency;
  bool keepsViBackup;  // the VI result stays hidden from the next pair's branch
  uint8_t endBits;     // kD, kT, kE
  bool branch;         // the lower half is a branch
  // The pair's own runner when its shape has one (an upper instruction of
  // the four-lane families with its VF or ACC result, beside a lower half
  // that writes no VF register and waits for no unit); null: the general
  // steps.
  VuPairRunner run;
};

// One decode-cache entry.
struct VuDecodedPair {
  uint32_t lowerWord;
  uint32_t upperWord;
  VuOpInfo lower;  // all zero when the I bit is set
  VuOpInfo upper;
  bool iBit;
  bool eBit;
  bool dBit;
  bool tBit;
  // The VF register the upper half writes when the lower half reads or writes
  // it too; else 0.
  uint8_t lowerTouchesUpperDest;
  // The VF register the upper half writes when the lower half writes it too;
  // else 0.
  uint8_t bothWriteSameRegister;
  VuPairPlan plan;
};

// Upper word: `latency` 4 and class FMAC for every instruction, reserved ones
// included.
VuOpInfo decodeUpperInstruction(uint32_t word);

// Lower word for the unit with this index (0: VU0, 1: VU1).
VuOpInfo decodeLowerInstruction(uint32_t word, uint8_t unitIndex);

// Both halves, the pair markers and the plan, from the two words.
VuDecodedPair decodeVuPair(uint32_t lowerWord, uint32_t upperWord, uint8_t unitIndex);

// The runner of a decoded pair (its plan made), or null when its shape has
// none. Defined with the upper executor.
VuPairRunner vuPairRunner(const VuDecodedPair& pair);

// The handler the upper executor runs `word` with; null for the empty words
// (the NOP forms the execution loop passes over). Defined with the executor.
VuUpperHandler vuUpperHandler(uint32_t word);

// A timed run: a straight stretch of pairs from one pc (no end, D or T bit,
// no XGKICK, EFU or P wait, no pair of precompiled code after the first; a
// branch only with its delay slot, which ends the run) whose timing is worked out once, for an entry at which the first
// pair has issued, every operand the run reads from outside has landed by
// the cycle its reader issues at, and nothing older lands on a register the
// run writes after the run first writes one. The execution loop runs it with
// every result written straight to its register: what the per-pair steps
// would still hold in the pools at the run's end (the VF results of its last
// cycles) goes into them then, with the ready cycles the steps would have
// left. Flag, Q and P results take their usual way through the pools, but
// for flag entries and Q results that land inside the run where no pair can
// see when they do: those land at once (kStepFlagsNow, kStepQNow).
struct VuPairRun {
  static constexpr unsigned kMaxPairs = 16;
  static constexpr unsigned kMaxReads = 16;
  static constexpr unsigned kMaxRows = 24;
  static constexpr unsigned kMaxTails = 8;
  struct Read {  // VF lanes read from outside, landed by `by`
    uint8_t reg, mask, by;
  };
  struct Row {  // VF lanes whose ready cycle is entry + `at` at the end
    uint8_t reg, mask, at;
  };
  struct Tail {  // a VF result of pair `pair` still on its way at the end
    uint8_t pair, reg, mask, lands;
  };
  // Lanes of a register with a result still on its way at the end hold
  // what the steps would have landed by then: the register as it was before
  // or after pair `pair`, taken then and put back at the end.
  struct Keep {
    uint8_t pair, reg, mask;
    bool after;
  };
  static constexpr unsigned kMaxKeeps = 8;
  // What a pair's step does besides running its halves.
  static constexpr uint8_t kStepTail = 1;       // a VF register is taken before or after it (tails, keeps)
  static constexpr uint8_t kStepIBit = 2;       // the I bit: the lower word goes to I
  static constexpr uint8_t kStepVi = 4;         // a VI result, landing sign-extended before the next pair
  static constexpr uint8_t kStepFlagsNow = 8;   // its flag entry (MAC and status, or clip) lands at once
  static constexpr uint8_t kStepBackup = 16;    // its VI result stays hidden from the next branch (here or after)
  static constexpr uint8_t kStepFlagsLater = 32;  // its upper half's flag entry does not land at once
  static constexpr uint8_t kStepConst = 64;     // it may write VF0: VF0 and VI0 are put back after it
  static constexpr uint8_t kStepQNow = 128;     // its Q result lands at once (no reader sees it land)
  // What the step of a pair does besides running its halves and moving the
  // cycle on (and, where flag entries land at once, kStepFlagsLater).
  static constexpr uint8_t kStepWork = kStepTail | kStepIBit | kStepVi | kStepBackup | kStepConst | kStepQNow;
  uint8_t count;         // pairs
  // Issue cycle of each pair, from the first's; [count] is the last pair's
  // closing cycle.
  uint8_t issue[kMaxPairs + 1];
  uint8_t gap[kMaxPairs];    // issue[k + 1] - issue[k]: the cycles after pair k
  uint8_t steps[kMaxPairs];  // kStep...
  // Bit k: something the run put into the pools may fall due between pair
  // k's issue and the next one's (or pair k's closing cycle); [0] with the
  // MAC and status entries landing at once, [1] with them pooled.
  uint16_t dueAfter[2];
  // No pair reads the MAC or status flags: with no flag entry on its way at
  // entry, those landing inside the run are written at once (in issue order,
  // which is their landing order).
  bool flagsNow;
  uint8_t readCount, rowCount, tailCount;
  bool usesQ;            // an FDIV instruction or WAITQ: no Q result may be on its way
  bool qNow;             // every Q result of the run lands at once (kStepQNow for all)
  bool branch;           // the last pair but one is a branch, which reads its own pc
  uint8_t firstVfWrite, firstViWrite, firstAccWrite;  // cycle of the first write of each kind
  uint32_t vfWritten;    // bit r: VF r written
  uint16_t viWritten;    // bit r: VI r written
  uint8_t accWritten;    // ACC lanes written
  uint16_t viOutside;    // VI registers read from outside, landed by `viBy`
  uint8_t viBy;
  uint8_t accOutside;    // ACC lanes read from outside, landed by `accBy`
  uint8_t accBy;
  uint8_t viAt[16];      // VI r written: its ready cycle at the end, from entry
  uint8_t accRowCount;
  Row accRows[4];        // the same for ACC (no register)
  Read reads[kMaxReads];
  Row rows[kMaxRows];
  Tail tails[kMaxTails];
  uint8_t keepCount;
  Keep keeps[kMaxKeeps];  // by pair, those taken before it first
  // Entered again at its own end (a loop whose body it is), the run finds
  // what it left itself standing for an entry: its first pair need not
  // stall, its results still on their way land before it writes their
  // registers again, and what it reads from outside, where it wrote it
  // itself, has landed by its readers' cycles. What came from before it was
  // settled at its first entry.
  bool again;
};

// The run from `pairs[0]` over at most `available` decoded pairs (`regions`
// the precompiled code bound to the same pairs); false when fewer than two
// pairs make one.
bool buildVuPairRun(const VuDecodedPair* pairs, const VuRegionFunction* regions, uint32_t available, VuPairRun& run);

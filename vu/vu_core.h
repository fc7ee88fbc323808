#pragma once

// One vector unit (VU0 or VU1): its register block, the pipeline and timing
// state shared by the interpreter and precompiled code, the decode cache and
// the binding of precompiled regions, the XGKICK transfer in progress, and the
// memories and sinks of the current run. The object owns no heap memory and
// is never copied; it is large (the decode cache with its timed runs and the
// 64 KiB staging buffer), so it lives inside the runtime object or on the
// heap.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "vu/vu_decode.h"
#include "vu/vu_float.h"
#include "vu/vu_pipeline.h"
#include "vu/vu_programs.h"
#include "vu/vu_regions.h"

class PS2Memory;
class GsFrontEnd;
struct VuRunRound;

// The architectural and control registers, laid out byte for byte as the
// 664-byte capture state file (little-endian; floats held as their bits).
struct VuRegisterBlock {
  uint32_t vf[32][4];  // VF0-VF31: x, y, z, w
  uint32_t vi[16];     // low 16 bits used; pipeline results sign-extended
  uint32_t acc[4];
  uint32_t q;
  uint32_t p;
  uint32_t i;
  uint32_t r;
  uint32_t pc;      // byte address of the current pair
  uint32_t mac;     // 16 bits
  uint32_t clip;    // 24 bits
  uint32_t status;  // 12 bits
  uint64_t reportedCycle;
  bool endPending;
  bool stopAfterDelaySlot;
  bool dBitEnabled;
  bool tBitEnabled;
  bool stoppedByD;
  bool stoppedByT;
  uint8_t reserved638[2];
  uint32_t top;
  uint32_t itop;
  bool branchPending;
  uint8_t reserved649[3];
  uint32_t branchTarget;
  uint32_t branchDelay;
  uint32_t reserved660;
};

static_assert(sizeof(bool) == 1);
static_assert(std::is_standard_layout_v<VuRegisterBlock>);
static_assert(std::is_trivially_copyable_v<VuRegisterBlock>);
static_assert(sizeof(VuRegisterBlock) == 664);
static_assert(offsetof(VuRegisterBlock, vf) == 0);
static_assert(offsetof(VuRegisterBlock, vi) == 512);
static_assert(offsetof(VuRegisterBlock, acc) == 576);
static_assert(offsetof(VuRegisterBlock, q) == 592);
static_assert(offsetof(VuRegisterBlock, p) == 596);
static_assert(offsetof(VuRegisterBlock, i) == 600);
static_assert(offsetof(VuRegisterBlock, r) == 604);
static_assert(offsetof(VuRegisterBlock, pc) == 608);
static_assert(offsetof(VuRegisterBlock, mac) == 612);
static_assert(offsetof(VuRegisterBlock, clip) == 616);
static_assert(offsetof(VuRegisterBlock, status) == 620);
static_assert(offsetof(VuRegisterBlock, reportedCycle) == 624);
static_assert(offsetof(VuRegisterBlock, endPending) == 632);
static_assert(offsetof(VuRegisterBlock, stopAfterDelaySlot) == 633);
static_assert(offsetof(VuRegisterBlock, dBitEnabled) == 634);
static_assert(offsetof(VuRegisterBlock, tBitEnabled) == 635);
static_assert(offsetof(VuRegisterBlock, stoppedByD) == 636);
static_assert(offsetof(VuRegisterBlock, stoppedByT) == 637);
static_assert(offsetof(VuRegisterBlock, reserved638) == 638);
static_assert(offsetof(VuRegisterBlock, top) == 640);
static_assert(offsetof(VuRegisterBlock, itop) == 644);
static_assert(offsetof(VuRegisterBlock, branchPending) == 648);
static_assert(offsetof(VuRegisterBlock, reserved649) == 649);
static_assert(offsetof(VuRegisterBlock, branchTarget) == 652);
static_assert(offsetof(VuRegisterBlock, branchDelay) == 656);
static_assert(offsetof(VuRegisterBlock, reserved660) == 660);

// Count of VU1 resets over the process: part of the key of cached program
// lookups, so a VU1 reset makes them stale.
extern std::atomic<uint64_t> vu1ResetGeneration;

inline constexpr unsigned kVuPairSlots = 2048;
inline constexpr uint32_t kVuXgkickStagingBytes = 65536;

// The register block is the unit's first base, so the registers are members
// of the unit (core.vf, core.pc, ...) and the block is one contiguous record.
class VuCore : public VuRegisterBlock {
 public:
  explicit VuCore(uint8_t unitIndex);
  VuCore(const VuCore&) = delete;
  VuCore& operator=(const VuCore&) = delete;

  // State and lifecycle.
  void reset();
  uint32_t pcMask() const { return unitIndex == 1 ? 0x3FFFu : 0x0FFFu; }
  void saveViBackup(uint8_t reg, uint32_t value) {
    if (reg == 0) return;
    viBackupValue = value;
    viBackupRegister = reg;
    viBackupValid = true;
  }
  VuRegisterBlock& registerBlock() { return *this; }
  const VuRegisterBlock& registerBlock() const { return *this; }

  // Microprogram start and run. A run lasts until the microprogram has ended
  // (drained), the budget of unit cycles is spent (the unit stays where it
  // is, for a later `execute` to continue) or the unit stopped on a fault.
  void startMicroprogram(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                         GsFrontEnd* gs, PS2Memory* owner, uint32_t startPc, uint32_t top, uint32_t itop,
                         uint32_t budget);
  void execute(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize, GsFrontEnd* gs,
               PS2Memory* owner, uint32_t budget);
  // Runs an open microprogram (one whose last run spent its budget) on until
  // it has ended or stopped, `budget` cycles per run, at most `cycleCap`
  // cycles in all; true when it is no longer open.
  bool finishMicroprogram(const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                          GsFrontEnd* gs, PS2Memory* owner, uint32_t budget, uint64_t cycleCap);

  // The executors. Results go straight into the registers; the execution
  // loop turns them into delayed write-backs.
  void executeUpper(uint32_t word);
  void executeLower(uint32_t word, uint8_t* data, uint32_t dataSize, GsFrontEnd* gs, PS2Memory* owner,
                    uint32_t upperWord);
  void runEntryUpper(const VuDecodedPair& entry) { executeUpper(entry.upperWord); }
  // The four-lane path of the add, subtract, multiply and multiply-add
  // families: true when it ran the instruction; false, with nothing changed,
  // when an enabled field is not plainly in range.
  bool tryFourLane(uint32_t word, VuArithKind kind, VuSecondOperand second, bool toAcc);
  // The same for one form known at compile time (Add..Msub), with its
  // broadcast field (-1: from the word) and whether its mask is xyzw known
  // too. Defined, and inlined, in the upper executor's source only.
  template <VuArithKind kind, VuSecondOperand second, bool toAcc, int lane = -1, bool full = false>
  [[gnu::always_inline]] inline bool fourLaneForm(uint32_t word);
  // The handler of one such word (its row of the upper executor's table, and
  // its mask xyzw or not): the four-lane form, else the per-field path.
  template <VuArithKind kind, VuSecondOperand second, bool toAcc, int lane, bool full>
  static void fourLaneRow(VuCore& unit, uint32_t word);
  // The handler of a CLIP word.
  static void clipRow(VuCore& unit, uint32_t word);
  // The runner of a pair whose upper half is of those families (see
  // VuPairPlan::run): the steps of the general path, with the upper result
  // queued straight from the four-lane pass; where the pass gives way, the
  // general path.
  template <VuArithKind kind, VuSecondOperand second, bool toAcc>
  static VuPairOutcome fourLanePair(VuCore& unit, const VuDecodedPair& pair, uint64_t limit, uint32_t microSize);
  void runEntryLower(const VuDecodedPair& entry) {
    executeLower(entry.lowerWord, dataMemory, dataMemorySize, gifSink, owner, entry.upperWord);
  }

  // Works the ring of due cycles out afresh from the pools (see `dueRing`).
  void resyncDueRing();

  // Runs `first` (a program found at pc) and the programs it chains to by the
  // pc each returns, on one frame; true when the microprogram ended inside
  // them, false when they handed back to the interpreter at the unit's pc.
  bool runPrecompiledProgram(const uint64_t* micro, uint32_t microSize, uint64_t cycleLimit, VuProgramFunction first);

  // Binding of the decode cache and the precompiled regions to micro memory.
  void bindRegions(const uint8_t* micro, uint32_t size, PS2Memory* bindOwner, uint64_t writeCounter);

  // Fault report: one line on standard error and in the runtime log; stops
  // the unit. `word` is the instruction word or a negative fault code.
  void reportError(bool upper, uint32_t word);

  // Decoding of the pair at `offset` (a multiple of 8 whose 8 bytes lie in
  // the micro memory). Changes nothing.
  VuDecodedPair decodePair(const uint8_t* micro, uint32_t offset) const;

  // Pipelines and operand timing.
  void clearPipelines();
  void tickPipelines();
  void advanceCycles(uint64_t target);
  // The earliest ready cycle of anything pending (UINT64_MAX when nothing is).
  uint64_t nextLandingCycle() const;
  uint64_t operandReadyCycle(const VuDecodedPair& pair) const;
  void markIssued(const VuDecodedPair& pair);
  VuFlagEntry* allocFlagEntry(uint64_t groupCycle);
  // Queue register results that land `latency` cycles from now (ACC: one
  // cycle); a full pool reports its code and drops the result (false).
  bool scheduleVfWrite(uint8_t reg, uint8_t laneMask, const uint32_t value[4], uint32_t latency);
  bool scheduleViWrite(uint8_t reg, uint32_t value, uint32_t latency);
  bool scheduleAccWrite(uint8_t laneMask, const uint32_t value[4]);
  void pushClipFlag(uint32_t judgementBits);
  void setClipFlag(uint32_t value);
  void setStatusFlag(uint16_t value);
  uint64_t scheduleQ(float value, uint32_t latency, uint32_t statusBits);
  // scheduleQ of a value already through the operand clamp (inline, in
  // vu_hot.h, for the sources of the executors).
  void scheduleClampedQ(uint32_t valueBits, uint32_t latency, uint32_t statusBits);
  void scheduleP(float value, uint32_t latency);
  // For a fused region: retires at once the flag, VF and VI results that fall
  // due within the next four cycles, in the order of the cycle steps; a VF
  // lane or VI register is written only when its newest write is the entry's
  // and the entry lands no later than the region's own first write to it
  // (cycle offsets from now; the region's span where it writes none). Every
  // retired entry frees its slot. The cycle does not move.
  void retireAhead(const uint8_t firstVfWrite[32][4], const uint8_t firstViWrite[16]);
  // The cycle steps of precompiled code, the interpreter's own: one cycle
  // (`cycle` + 1, `reportedCycle`, what falls due retired, a running transfer
  // moved on), or every cycle up to a target. They find what is due through
  // the ring of due cycles that the schedule operations keep, so pools filled
  // otherwise must go through `resyncDueRing` first (the execution loop
  // resyncs after every call of precompiled code).
  void stepCycle();
  void advanceTo(uint64_t target);
  bool readyForProgram() const;
  bool hasPendingWork() const;

  // Floating-point model: operands through the clamp.
  float clampedVf(unsigned reg, unsigned field) const { return clampVuFloat(vf[reg][field]); }
  double clampedVfDouble(unsigned reg, unsigned field) const { return clampVuFloatToDouble(vf[reg][field]); }
  float clampedAcc(unsigned field) const { return clampVuFloat(acc[field]); }
  double clampedAccDouble(unsigned field) const { return clampVuFloatToDouble(acc[field]); }
  float clampedQ() const { return clampVuFloat(q); }
  float clampedI() const { return clampVuFloat(i); }
  // Classification of one result field of the upper instruction `word`,
  // recomputed from the clamped operands; may replace the result. The forms
  // without a word take `currentUpperWord`.
  VuFieldFlags classifyField(uint32_t word, unsigned field, float& result) const;
  VuFieldFlags classifyField(unsigned field, float& result) const {
    return classifyField(currentUpperWord, field, result);
  }
  // Product flag bits of one field of a multiply-add or OPMSUB.
  VuFieldFlags productFlags(uint32_t word, unsigned field) const;
  VuFieldFlags productFlags(unsigned field) const { return productFlags(currentUpperWord, field); }
  // Posts the flag entry of an arithmetic upper instruction (nothing for an
  // empty mask); a full group reports the upper fault -1.
  void postUpperFlags(uint8_t destMask, const VuFieldFlags flags[4], uint32_t productBits);

  // XGKICK transfer and the end of a microprogram.
  void startXgkick(uint32_t qwordAddress);
  void stepXgkick();
  void drainPipelines();

  // --- Members (the register block is the base above). ---
  VuRegionFunction regionFunctions[kVuPairSlots]{};
  // The region table the binder looks pairs up in (the generated one).
  const VuRegionRecord* regionTable = nullptr;
  uint32_t regionCount = 0;
  // The program table lookups search (the generated one).
  VuProgramTableView programTable{};
  bool nativeEnabled = true;
  // The interpreter runs each pair from its plan (VuPairPlan); off, from the
  // decoded fields themselves: the reference the plans are checked against.
  bool pairPlans = true;
  // With plans, straight stretches of pairs run as timed runs (VuPairRun)
  // where their entry allows; off, every pair takes its own steps.
  bool timedRuns = true;
  // Pairs issued inside timed runs (also counted in fallbackPairs).
  uint64_t runPairs{};
  uint64_t nativePairs{};
  uint64_t fallbackPairs{};
  uint8_t unitIndex{};

  VuDecodedPair decodeCache[kVuPairSlots]{};
  // The timed run from each pair, worked out the first time the loop reaches
  // it and dropped with the decode-cache entries it spans.
  VuPairRun pairRuns[kVuPairSlots]{};
  static constexpr uint8_t kRunUnknown = 0, kRunNone = 1, kRunReady = 2;
  uint8_t pairRunState[kVuPairSlots]{};
  const uint8_t* boundMicrocode{};
  PS2Memory* boundOwner{};
  uint32_t boundMicrocodeSize{};
  uint64_t boundWriteCounter{};
  bool bindingValid{};

  VuFlagEntry flagPipeline[8]{};
  VuScalarResult qResult{};
  VuScalarResult pResults[2]{};
  VuVfWrite vfWriteBack[16]{};
  VuViWrite viWriteBack[8]{};
  VuAccWrite accWriteBack[8]{};
  uint32_t flagSlotsInUse{};
  uint32_t vfSlotsInUse{};
  uint32_t viSlotsInUse{};
  uint32_t accSlotsInUse{};

  alignas(16) uint8_t xgkickStaging[kVuXgkickStagingBytes]{};
  uint32_t xgkickAddress{};
  uint32_t xgkickPacketBytes{};
  uint32_t xgkickCopied{};
  uint32_t xgkickTagEnd{};
  uint32_t xgkickCredit{};
  uint64_t xgkickStartCycle{};
  bool xgkickRunning{};
  bool xgkickEop{};

  uint64_t vfReadyCycle[32][4]{};
  uint64_t viReadyCycle[16]{};
  uint64_t accReadyCycle[4]{};
  uint64_t vfLastWriter[32][4]{};
  uint64_t viLastWriter[16]{};
  uint64_t accLastWriter[4]{};

  uint64_t cycle{};
  uint64_t writeSequence{};
  uint64_t efuBusyUntil{};
  uint32_t clipShadow{};
  uint32_t currentUpperWord{};
  uint32_t viBackupValue{};
  uint8_t viBackupRegister{};
  bool viBackupValid{};

  uint8_t* dataMemory{};
  uint32_t dataMemorySize{};
  GsFrontEnd* gifSink{};
  PS2Memory* owner{};
  // The owner's microcode write counter of this unit for the current run
  // (null without one): what bound region code guards with.
  const std::atomic<uint64_t>* ownerWrites{};
  bool stopRequested{};
  // Inside a timed run, for the pair being issued: its MAC and status entry,
  // or its clip entry, lands at once instead of four cycles on
  // (VuPairRun::kStepFlagsNow).
  bool flagsAtOnce{};
  // The same for Q results (VuPairRun::kStepQNow, VuPairRun::qNow).
  bool qAtOnce{};
  bool deferredStopD{};
  bool deferredStopT{};

  // The host rounding mode that was in force when the current run started
  // (kept by VuRunRounding), or -1 outside a run: work handed to the GS side
  // runs under it.
  int callerRoundingMode = -1;

  // The last run ended on its budget with the microprogram neither ended nor
  // stopped: a later run is owed to finish it.
  bool runOpen = false;

 private:
  using PairOutcome = VuPairOutcome;
  // Cycles (mod 64) at which some pending result may be due: a bit is set
  // for every result the interpreter queues (no latency reaches 64), and
  // cleared when its cycle has been retired. Extra bits only cost a
  // retirement pass; so that no bit is missing, the ring is worked out afresh
  // from the pools at the start of a run and after precompiled code ran
  // (which fills the pools itself). When a pending result is already past
  // its cycle the ring cannot stand for it and every cycle is retired.
  // Beside each bit, the pools with something due then (kDue* bits), so a
  // retirement pass visits only those. A result queued for a cycle the ring
  // cannot stand for (not ahead, or 64 or more ahead) leaves the ring inexact.
  uint64_t dueRing = 0;
  bool dueRingExact = false;
  uint8_t dueKinds[64]{};
  static constexpr uint8_t kDueFlags = 1, kDueScalars = 2, kDueVf = 4, kDueVi = 8, kDueAcc = 16;
  void markDue(uint64_t ready, uint8_t kinds) {
    dueRing |= 1ull << (ready & 63);
    dueKinds[ready & 63] |= kinds;
    if (ready - cycle - 1 >= 63) dueRingExact = false;
  }
  void landUpperFlags(uint32_t macValue, uint32_t statusBits, uint32_t productBits);
  void landUpperStatus(uint32_t macValue, uint32_t landed);
  void queueClip(uint32_t judgementBits);
  void landFlags(uint64_t c);
  void landScalars(uint64_t c);
  void landVf(uint64_t c);
  void landVi(uint64_t c);
  void landAcc(uint64_t c);
  void interpretedTick();
  bool queueVf(uint8_t reg, uint8_t laneMask, const uint32_t value[4], uint32_t latency);
  bool queueVi(uint8_t reg, uint32_t value, uint32_t latency);
  bool queueAcc(uint8_t laneMask, const uint32_t value[4]);
  void postFlags(uint32_t macValue, uint32_t statusBits, uint32_t productBits);
  void fillUpperFlags(int slot, uint32_t macValue, uint32_t statusBits, uint32_t productBits);
  void fillVfWrite(int slot, uint64_t ready, uint8_t reg, uint8_t laneMask, const uint32_t value[4]);
  void noteIssued(const VuDecodedPair& pair);
  void notePlanIssued(const VuPairPlan& plan);
  void notePlanViIssued(const VuPairPlan& plan);
  uint64_t planReadsReady(const VuPairPlan& plan) const;
  bool planOperandsLate(const VuPairPlan& plan) const;
  uint64_t readsReadyCycle(const VuDecodedPair& entry) const;
  uint64_t issueReadyFrom(const VuDecodedPair& entry, uint64_t reads) const;
  uint64_t issueReadyCycle(const VuDecodedPair& entry) const;
  bool operandsReadyFrom(const VuDecodedPair& entry, uint64_t reads) const;
  void interpretedCycle();
  void interpretedAdvance(uint64_t target);
  void stallTo(uint64_t target);
  void runAdvance(uint64_t target);
  PairOutcome interpretPair(const VuDecodedPair& entry, uint64_t limit, uint32_t microSize);
  PairOutcome runPlan(const VuDecodedPair& entry, uint64_t limit, uint32_t microSize);
  PairOutcome runPlanOutOfLine(const VuDecodedPair& entry, uint64_t limit, uint32_t microSize);
  const VuPairRun* pairRunAt(uint32_t index);
  bool runMayEnter(const VuPairRun& run, uint64_t limit) const;
  void landFlagsBeforeRun(unsigned runCycles);
  PairOutcome runTimed(uint32_t index, const VuPairRun& run, uint64_t limit, uint32_t microSize);
  void enterRound(VuRunRound& round);
  bool endRound(VuRunRound& round);
  void settleRunTails(VuRunRound& round);
  template <bool flagsNow>
  void runRound(VuRunRound& round);
  void runWorkStep(VuRunRound& round, unsigned k, uint8_t step);
  void advanceInRun(uint64_t target);
  bool stallUntilIssue(const VuDecodedPair& entry, uint64_t reads, uint64_t limit);
  bool stallForPlan(const VuDecodedPair& entry, const VuPairPlan& plan, uint64_t limit);
  void keepConstantRegisters();
  PairOutcome closePair(uint8_t endBits, bool branch, uint32_t microSize);
  void upperArithmetic(uint32_t word, VuArithKind kind, VuSecondOperand second, bool toAcc);
  void upperMinMax(uint32_t word, VuSecondOperand second, bool max);
  void upperSecondTable(uint32_t word, uint32_t index);
  void lowerSpecial(uint32_t word, uint8_t* data, uint32_t dataSize, PS2Memory* runOwner);
  VuRegionFunction lookupRegion(const uint8_t* micro, uint32_t size, uint32_t pairIndex) const;
  void sampleRegionTable();
  // Every kRegionSampleStride-th record's first pair of the table sampled
  // last, so a lookup's binary search starts inside a short stretch of the
  // table instead of reaching across all of it.
  static constexpr uint32_t kRegionSamples = 64;
  uint64_t regionSample[kRegionSamples]{};
  uint32_t regionSampleStride = 1;
  uint32_t regionSampleCount = 0;
  const VuRegionRecord* sampledTable = nullptr;
  uint32_t sampledCount = 0;

  void handOverPacket();
  void failXgkick(int32_t code);
  void copyFromDataMemory(uint32_t stagingOffset, uint32_t bytes);
  uint32_t xgkickQwordsToFinish() const;
};

#pragma once

// What the two skinning bodies share (guest 0x1aea74 and 0x1af040): both
// routines upload a VU0 microprogram through a VIF0 chain, unpack each batch
// of a model part's vertices into VU0 data memory through a second chain,
// run the program, and move the previous batch's results out through the
// scratchpad. Here: the routines' records, the state checks with the
// overflow bound, the routine around the program (groups, batches,
// checkpoints, finish), the chain and its unpack, the DMA effects, the flag
// rules the programs' host forms share, and the host float mode of a run.

#include <cstdint>

#include "native/native_call.h"

namespace zant::native {

// The microprogram packet a routine is known to upload: the digest handed
// over at start-up (SHA-1 and length; an empty digest matches nothing), and
// the guest bytes that last matched it. Later calls compare the guest bytes
// with that copy and hash again only when they differ; the bytes that last
// failed are kept too, so that a packet of another kind is not hashed at
// every call. One per routine, kept for the process, used on the game
// thread alone.
inline constexpr uint32_t kMaxSkinPacketBytes = 816;
struct KnownSkinPacket {
  char sha1[41];     // 40 lower-case hexadecimal digits, or "" while none is known
  uint32_t length;
  bool verified;     // `bytes` hold guest bytes that matched the digest
  bool refused;      // `refusedBytes` hold guest bytes that did not
  uint64_t digestsComputed;  // how often guest bytes were hashed
  uint8_t bytes[kMaxSkinPacketBytes];
  uint8_t refusedBytes[kMaxSkinPacketBytes];

  // A new digest (null or "" for none); the kept copies are dropped.
  void set(const char* sha1Hex, uint32_t lengthBytes);
  // The digest of the `lengthBytes` bytes at `packet` (null: none known).
  void setDigestOf(const uint8_t* packet, uint32_t lengthBytes);
  // True when the `lengthBytes` bytes at `guest` are the known packet; on a
  // match they are what `bytes` holds afterwards.
  bool matches(const uint8_t* guest, uint32_t lengthBytes);
};

// The known packets of the map routine (0x1aea74) and the colour routine
// (0x1af040).
KnownSkinPacket& knownSkinPositionColourMapPacket();
KnownSkinPacket& knownSkinPositionColourPacket();

// One record per skinning routine.
struct SkinProgramDescriptor {
  uint32_t routine;        // guest address of the replaced routine
  uint32_t chain;          // the routine's 48-byte VIF0 chain, rewritten for every batch
  uint32_t packet;         // the microprogram packet
  uint32_t packetLength;   // its length in bytes
  KnownSkinPacket* expected;  // the packet it is known to upload, with the bytes verified against it
  int32_t mapScaleOffset;  // offset from gp of the map scale float (0: none)
};

// What `checkSkinState` found, for the body.
struct SkinCheckResult {
  uint32_t sp;
  uint32_t frame;        // sp - frameBytes
  uint32_t part;         // a0
  uint32_t results;      // a1, its low bits kept
  uint32_t matrices;     // a2
  uint32_t stream;
  bool squaredLight;
  uint32_t groupCount;
  uint32_t r3;           // VIF0's w row
  uint32_t total;        // vertices of all groups
  bool trackUnderflow;   // the sticky US bit is still clear
};

// The decline texts of the checks, in their order.
namespace skin_reasons {
inline constexpr const char* kDmaOff = "the DMA controller is off or VU0 is said to be running";
inline constexpr const char* kNoStickyFlags = "the status has not the sticky zero and sign flags yet";
inline constexpr const char* kVif0Setting = "VIF0's cycle, mode or mask are not the usual ones";
inline constexpr const char* kRowNaN = "VIF0's row is not a number";
inline constexpr const char* kPacket = "the packet with the microprogram is not the one known";
inline constexpr const char* kStack = "the stack is not in main memory";
inline constexpr const char* kPart = "the part is not in memory";
inline constexpr const char* kStream = "the stream is not in main memory";
inline constexpr const char* kGroupCount = "no groups, or too many to be true";
inline constexpr const char* kStreamRunsOut = "the stream runs out of main memory";
inline constexpr const char* kVertexCount = "a group with no vertices, or too many to be true";
inline constexpr const char* kMatrix = "a matrix is not in memory";
inline constexpr const char* kTooManyVertices = "too many vertices to be true";
inline constexpr const char* kResults = "the results are not in main memory";
inline constexpr const char* kOverlap = "the results lie over what they are made from";
inline constexpr const char* kWindow = "the window's limits in VU0's memory are not numbers";
inline constexpr const char* kOverflow = "numbers large enough to overflow, with the sticky overflow flag still clear";
}  // namespace skin_reasons

// DMA and VIF0 register addresses the routines write.
namespace skin_io {
inline constexpr uint32_t kD0Chcr = 0x10008000, kD0Madr = 0x10008010, kD0Qwc = 0x10008020, kD0Tadr = 0x10008030,
                          kD0Asr0 = 0x10008040, kD0Asr1 = 0x10008050;
inline constexpr uint32_t kD8Chcr = 0x1000D000, kD8Madr = 0x1000D010, kD8Qwc = 0x1000D020, kD8Sadr = 0x1000D080;
inline constexpr uint32_t kD9Chcr = 0x1000D400, kD9Madr = 0x1000D410, kD9Qwc = 0x1000D420, kD9Sadr = 0x1000D480;
inline constexpr uint32_t kDCtrl = 0x1000E000, kDStat = 0x1000E010;
inline constexpr uint32_t kVu0DataBase = 0x11004000;
}  // namespace skin_io

// The checks, in order: true with `result` filled, or false after the
// call's decline with the first failing check's text, nothing written.
bool checkSkinState(const SkinProgramDescriptor& descriptor, const R5900Context* ctx, NativeCall* call,
                    SkinCheckResult& result, uint32_t frameBytes, uint32_t bytesPerVertex);

// The largest absolute value of n signed 16-bit values at p (32768 for
// -32768), 0 for n = 0.
uint32_t maxAbsHalfword(const uint8_t* p, uint32_t n);

// The MAC bits of lanes x, y, z of a subtraction `result` = `minuend` -
// `subtrahend` already computed (all as bits, operands as the program used
// them); `statusBits` gets Z 1, S 2, U 4, O 8 for any lane with that bit.
uint32_t vuSubtractFlags(const uint32_t minuend[4], const uint32_t subtrahend[4], const uint32_t result[4],
                         uint32_t& statusBits);

// Sets `flag` when a lane in `laneMask` (bit 0 x .. bit 3 w) of `result` =
// `addend` + `factor1` x `factor2` underflowed: both factors non-zero and
// their single product zero, or a zero result of a non-zero exact value.
void vuMaddUnderflow(bool& flag, const float addend[4], const float factor1[4], const float factor2[4],
                     const float result[4], uint32_t laneMask);

// D_STAT's status bit of channel c with the pending bit, and the interrupt
// (after the DMA start is counted).
void finishDmaChannel(NativeCall* call, uint32_t channel);

// The end of a VIF0 chain at tag address t (`upper` the CHCR's upper half).
void finishVif0Chain(NativeCall* call, uint32_t tagAddress, uint32_t upper, bool lastTagIsEnd);
// q quadwords of VU0 data memory at EE address a to the scratchpad's start.
void toScratchpadFromVu0(NativeCall* call, uint32_t address, uint32_t quadwords);
// q quadwords from the scratchpad's start to main memory at a.
void fromScratchpadToMain(NativeCall* call, uint32_t address, uint32_t quadwords);

// The input bases of a routine's batch in VU0 data memory (quadwords).
struct SkinBases {
  uint32_t pos, nrm, wt, out;
};

// A batch's chain at the descriptor's address: three REF/REFE tags with the
// unpack codes of m entries from the positions G, the normals H and the
// weights d (m a multiple of 8, at most 48).
void writeSkinBatchChain(uint8_t* rdram, uint32_t chain, const SkinBases& bases, uint32_t m, uint32_t g, uint32_t h,
                         uint32_t d);
// What VIF0 makes of that chain under CYCLE 0x0101, MODE 0 and MASK byte
// 0x40: m positions and normals (x, y, z sign-extended, w = R3) and m
// weights (four bytes zero-extended) in VU0 data memory; CODE and NUM as
// the last UNPACK leaves them.
void unpackSkinBatch(NativeCall* call, const SkinBases& bases, uint32_t m, uint32_t g, uint32_t h, uint32_t d,
                     uint32_t r3);

// What tells the two routines apart around their programs: their records,
// batch sizes and VU0 bases, where the previous batch's results reach main
// memory, the program's two forms, the loop-head writer and the exits.
struct SkinRoutine {
  SkinProgramDescriptor descriptor;
  SkinBases bases;
  uint32_t batch;             // vertices of a batch at most
  uint32_t perVertex;         // result quadwords of a vertex
  uint32_t microBytes;        // the program's bytes from packet offset 16
  uint32_t endTag;            // packet offset of the upload chain's END tag
  bool resultsOutBeforeRun;   // fromSPR before the run (else after it)
  uint32_t v0PerVertexAtA;    // v0 at checkpoint A: this times the batch's count
  uint32_t headA, branchA, headB, branchB, finalJump;
  void (*full)(R5900Context* ctx, uint8_t* vu0Data, uint32_t n);
  void (*plain)(R5900Context* ctx, uint8_t* vu0Data, uint32_t n);  // the short form
  // The loop-head registers: the batch's count, the group's vertices left,
  // the groups left, the result quadwords written, the next positions,
  // normals and weights, the last-batch flag, a1 and a2 at entry, the frame
  // and the squared-light flag.
  void (*resume)(R5900Context* ctx, uint32_t n, uint32_t remaining, uint32_t groupsLeft, uint32_t written,
                 uint32_t positions, uint32_t normals, uint32_t weights, bool lastBatch, uint64_t entryA1,
                 uint64_t entryA2, uint32_t frame, bool squaredLight);
};

// The routine's work after its checks passed (and after the map routine's
// own first steps): the set-up with the program's upload, every group and
// batch with its chain, unpack, run and moves out, the checkpoints, and
// the finish. True, as a body returns.
bool runSkinRoutine(const SkinRoutine& routine, const SkinCheckResult& check, uint8_t* rdram, R5900Context* ctx,
                    NativeCall* call);

// What every run of a program leaves besides its vertices' registers: vi1
// to vi7 after n vertices, then `leaveVu0AfterRun`.
void finishSkinRun(R5900Context* ctx, const SkinBases& bases, uint32_t perVertex, uint32_t n, uint32_t stopPc);

// Float steps of the programs' host forms, on bits (run in the vector unit's
// float mode). Divide flags: I 0x10, D 0x20.
// Q = 1 / w: a w of exponent 0 gives the largest value of its sign and D.
uint32_t vuDivide(uint32_t w, uint32_t& flags);
// Q = s / sqrt(r): an r of exponent 0 gives the largest value of s's sign,
// with I when s's exponent is 0 too, else D; a negative r gives I.
uint32_t vuReciprocalRoot(uint32_t s, uint32_t r, uint32_t& flags);
// Truncation toward zero, saturating (FTOI0), and of x times 16 (FTOI4).
uint32_t vuFloatToInt0(uint32_t x);
uint32_t vuFloatToInt4(uint32_t x);
// Sign-and-magnitude order of the bits (-0 below +0); equal bits give b.
uint32_t vuMax(uint32_t a, uint32_t b);
uint32_t vuMin(uint32_t a, uint32_t b);
// The status word after a run: the old sticky bits kept, the overflow and
// underflow found, the divide flags of the run (sticky) and of the last
// divide, and the Z, S, U, O summary s of the last flag-setting step.
uint32_t vuStatusAfterRun(uint32_t old, bool overflow, bool underflow, uint32_t runDivideFlags,
                          uint32_t lastDivideFlags, uint32_t s);
// What a run that ends at its E bit leaves besides the program's own
// registers: R's exponent that of 1.0 in all four lanes, the clip flag's
// second copy, the run-state word's bits 8 to 15 alone, both stop pcs,
// vf0 and vi0.
void leaveVu0AfterRun(R5900Context* ctx, uint32_t stopPc);

// Runs fn(arg) with the host in the vector unit's float mode (MXCSR 0xFFC0:
// exceptions masked, round toward zero, flush to zero, denormals as zero)
// and puts the caller's mode back before it returns.
void runInVuFloatMode(void (*fn)(void*), void* arg);

}  // namespace zant::native

// The tree walk engine and the two node tests.

#include "native/tree_walk.h"

#include <cstring>

#include "native/body_memory.h"
#include "native/guest_float.h"
#include "native/packet_builder.h"

namespace zant::native {

// Walks a tree of nodes depth first and gathers the triangles of those that pass a test into a
// list in the scratchpad. The stack, query, count word and root are checked first; the engine then
// loops over steps instead of recursing, yet writes the guest's frame for each level, so guest
// code can take over at a checkpoint. A child it cannot take is handed to the guest function,
// which may start another engine run; this counter, one per host thread, bounds that nesting.
// Other native bodies enter through callTreeWalk, which tells by the pc whether the walk finished.
constinit thread_local uint32_t treeWalkDepth = 0;

namespace {

enum Gpr { kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kT4 = 12, kT5 = 13, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19,
           kGp = 28, kSp = 29, kRa = 31 };

// Destination masks in the MAC order (x = bit 3).
constexpr uint32_t kX = 0x8;
constexpr uint32_t kXyz = 0xe;

using namespace guestfp;

// Flag-setting VU0 lane operations, four lanes at a time: the sticky zero
// and sign bits gather every result's written lanes; MAC and the current
// bits are the last operation's.
using vu0::Lanes;

struct LaneFlags {
  __m128i zero = _mm_setzero_si128();
  __m128i sign = _mm_setzero_si128();
  Lanes last = _mm_setzero_si128();  // the last result and its lanes
  uint32_t lastDest = 0;

  // A result whose lanes in `mask` (all ones per written lane) were written.
  void note(Lanes r, __m128i mask) {
    // A lane counts as zero when its exponent bits are all clear, whatever its sign or fraction,
    // so 0x80000000 raises both the zero and the sign bit. Lanes outside the mask raise neither.
    zero = _mm_or_si128(zero, _mm_and_si128(mask, _mm_cmpeq_epi32(_mm_and_si128(r, _mm_set1_epi32(0x7f800000)),
                                                                  _mm_setzero_si128())));
    sign = _mm_or_si128(sign, _mm_and_si128(mask, r));
  }
  void noteLast(Lanes r, __m128i mask, uint32_t dest) {
    note(r, mask);
    last = r;
    lastDest = dest;
  }
  void writeTo(R5900Context* ctx) const {
    vu0::Flags flags{0, 0, 0};
    flags.sticky = (_mm_movemask_ps(_mm_castsi128_ps(sign)) != 0 ? 2u : 0u) |
                   (_mm_movemask_epi8(zero) != 0 ? 1u : 0u);
    flags.note(vu0::macOf(last, lastDest));
    flags.writeTo(ctx);
  }
};

inline __m128i xyzMask() { return _mm_set_epi32(0, -1, -1, -1); }
inline __m128i xMask() { return _mm_set_epi32(0, 0, 0, -1); }
// Operands and result are all clamped because the VU has no infinities or NaNs, while the host's
// subtraction can yield both.
inline Lanes sub(Lanes a, Lanes b) {
  return vu0::clamp(_mm_castps_si128(_mm_sub_ps(_mm_castsi128_ps(vu0::clamp(a)), _mm_castsi128_ps(vu0::clamp(b)))));
}
// The written lanes of `value` over `old`.
inline Lanes merge(Lanes old, Lanes value, __m128i mask) {
  return _mm_or_si128(_mm_and_si128(mask, value), _mm_andnot_si128(mask, old));
}
inline Lanes reg(const R5900Context* ctx, int n) { return vu0::load(&ctx->vf[n]); }
inline void setReg(R5900Context* ctx, int n, Lanes v) { vu0::store(&ctx->vf[n], v); }
// An xyz operation into vf[n] (or ACC for n = -1), flag-setting.
inline Lanes xyzInto(R5900Context* ctx, int n, Lanes value, LaneFlags& flags) {
  Reg128* d = n < 0 ? &ctx->vu0_acc : &ctx->vf[n];
  // The register keeps its old w, and the returned value carries that w too. The flags are taken
  // from the fresh result, with w masked out.
  const Lanes merged = merge(vu0::load(d), value, xyzMask());
  vu0::store(d, merged);
  flags.noteLast(value, xyzMask(), kXyz);
  return merged;
}
// An x-only scalar operation into a register's x lane.
inline void xInto(Reg128& d, uint32_t value, LaneFlags& flags) {
  d.u32[0] = value;
  flags.noteLast(_mm_cvtsi32_si128(static_cast<int>(value)), xMask(), kX);
}

void setFpr(R5900Context* ctx, int n, uint32_t b) { ctx->f[n] = value(b); }

// A word the walk reads through a guest pointer: the scratchpad window (with
// or without bit 31), 0 for any other special address, else RDRAM, 0 past
// its end.
uint32_t guestWord(const NativeCall& call, uint32_t address) {
  const uint32_t plain = address & 0x7fffffffu;
  // The unsigned subtraction makes an address below the window wrap to a huge number, so one
  // comparison tests both ends. 0xf0000010 loses bit 31 and reads scratchpad offset 0x10; the
  // limit 0x3ffc lets the last whole word of the 16 KB through.
  if (plain - 0x70000000u <= 0x3ffcu) return readAt<uint32_t>(call.scratchpad, plain - 0x70000000u);
  if (ps2_runtime::isSpecialAddress(address)) return 0;
  const uint32_t offset = address & 0x1ffffffu;
  return offset <= 0x2000000u - 4 ? readAt<uint32_t>(call.rdram, offset) : 0;
}

uint8_t* mainPointer(const NativeCall& call, uint32_t address, uint32_t size) {
  return inMainMemory(address, size) ? call.rdram + mainOffset(address) : nullptr;
}

// n more triangles fit in the list after `count` of them.
bool listHasRoom(int32_t n, int32_t count) {
  if (n <= 0) return true;
  const auto un = static_cast<uint32_t>(n);
  // The first test keeps the subtraction from wrapping. A negative count turns into a huge
  // unsigned number and is refused, so no entry is written ahead of the list.
  return un <= kTreeListEntries && static_cast<uint32_t>(count) <= kTreeListEntries - un;
}

// The yield check after a nested walk returned to its parent: true = leave
// now (pc is then the return point). The call is marked to end through the
// scheduler for the check only; when the check lets the walk go on, the mark
// is what it was, so a walk that ran to its end returns to its caller as the
// recompiled walk does.
bool returnCheck(NativeCall& call) {
  const bool before = call.yieldRequested;
  call.yieldRequested = true;
  const bool leave =
      call.callGuest != nullptr ? call.callGuest(&call, 0, kCallCheckpoint) : call.addCycles(&call, 8);
  if (!leave) call.yieldRequested = before;
  return leave;
}

// The depth counter held for one engine run, given back on every way out.
struct DepthHold {
  DepthHold() { ++treeWalkDepth; }
  ~DepthHold() { --treeWalkDepth; }
  // A copy would lower the counter a second time when it is destroyed.
  DepthHold(const DepthHold&) = delete;
  DepthHold& operator=(const DepthHold&) = delete;
};

}  // namespace

const uint8_t* checkTreeNode(const NativeCall& call, const uint8_t* stack, const uint8_t* count, uint32_t address) {
  // A null child is no node (the word read may also have failed).
  if (address == 0 || (address & 15) != 0) return nullptr;
  const uint8_t* head = mainPointer(call, address, 28);
  if (head == nullptr) return nullptr;
  const auto c = readAt<int32_t>(head, 24);
  // The child count is capped before it is multiplied, so the size cannot overflow. The child
  // pointers follow the 28-byte head: three children make 28 + 12 = 40 bytes, and the whole of it
  // must lie in main memory.
  if (c > static_cast<int32_t>(kTreeListEntries)) return nullptr;
  const uint32_t size = 28 + 4 * static_cast<uint32_t>(c > 0 ? c : 0);
  if (!inMainMemory(address, size)) return nullptr;
  // The engine reads the node again after it has written frames and the count word, so the node
  // must not share bytes with them.
  if (rangesMeet(head, size, stack, kTreeStackArea) || rangesMeet(head, size, count, 4)) return nullptr;
  return head;
}

const char* checkTreeWalk(const TreeWalkConfig& config, const R5900Context* ctx, const NativeCall& call,
                          TreeWalkViews& views) {
  // The engine takes its hold on the counter only after this check, so the number seen here is
  // that of the runs already under way on this thread.
  if (treeWalkDepth >= kTreeMaxNestedWalks) return "walks handed on inside walks, eight deep";
  const uint32_t sp = gpr32(ctx, kSp);
  const uint32_t query = gpr32(ctx, kA1);
  const uint32_t count = gpr32(ctx, kGp) + static_cast<uint32_t>(config.countOffset);
  // The frames hold 64-bit registers, hence the stack's 8-byte alignment. A misaligned address
  // becomes a null view and is refused together with those outside main memory.
  views.stack = (sp & 7) == 0 ? mainPointer(call, sp - kTreeStackArea, kTreeStackArea) : nullptr;
  views.query = (query & 15) == 0 ? mainPointer(call, query, 48) : nullptr;
  views.count = (count & 3) == 0 ? mainPointer(call, count, 4) : nullptr;
  if (views.stack == nullptr || views.query == nullptr || views.count == nullptr)
    return "the stack, the query or the count outside main memory, or not aligned";
  if (rangesMeet(views.stack, kTreeStackArea, views.query, 48) || rangesMeet(views.stack, kTreeStackArea, views.count, 4) ||
      rangesMeet(views.query, 48, views.count, 4))
    return "the stack, the query and the count are not apart";
  views.root = checkTreeNode(call, views.stack, views.count, gpr32(ctx, kA0));
  if (views.root == nullptr) return "the node outside main memory, not aligned, or where the walk writes";
  if (!listHasRoom(readAt<int32_t>(views.root, 16), readAt<int32_t>(views.count)))
    return "the list of triangles would leave the scratchpad";
  return nullptr;
}

// Returns 0 when the segment touches the node's sphere and 1 when the node can be skipped. It
// projects the centre on the segment and, if the foot lies between the ends, compares its squared
// distance with the squared radius; otherwise it tests both ends. For ends (0,0,0) and (10,0,0),
// centre (5,3,0) and radius 3, t = 50 / 100 = 0.5, the foot is (0,-3,0) from the centre, and 9 <=
// 9 is a hit.
uint32_t segmentNodeTest(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t*) {
  Reg128* vf = ctx->vf;
  const uint32_t radius = readAt<uint32_t>(node, 12);
  const uint32_t f0 = mul(radius, radius);
  setFpr(ctx, 0, f0);
  const Lanes p0 = vu0::load(query + 16), p1 = vu0::load(query + 32), c = vu0::load(node);
  setReg(ctx, 5, p0);
  setReg(ctx, 6, p1);
  setReg(ctx, 4, c);

  LaneFlags flags;
  const Lanes d = xyzInto(ctx, 8, sub(p1, p0), flags);
  const Lanes cp0 = xyzInto(ctx, 7, sub(c, p0), flags);
  const Lanes cp1 = sub(c, p1);
  xyzInto(ctx, 13, cp1, flags);
  const Lanes dd = xyzInto(ctx, 10, vu0::mul(d, d), flags);
  const Lanes p0c = xyzInto(ctx, 1, sub(p0, c), flags);
  const Lanes cc0 = xyzInto(ctx, 12, vu0::mul(cp0, cp0), flags);
  const Lanes cd = xyzInto(ctx, 9, vu0::mul(cp0, d), flags);
  const Lanes cc1 = xyzInto(ctx, 13, vu0::mul(cp1, cp1), flags);
  // The eight sums into x, the four registers side by side: (vf10, vf9,
  // vf12, vf13) x + y, then + z; the last one written is vf13's.
  __m128 r0 = _mm_castsi128_ps(dd), r1 = _mm_castsi128_ps(cd), r2 = _mm_castsi128_ps(cc0),
         r3 = _mm_castsi128_ps(cc1);
  // Turned this way, lane 0 holds the segment's squared length, lane 1 the projection, lane 2 the
  // start's squared distance from the centre and lane 3 the end's; sums keeps that order.
  _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
  const Lanes sumY = vu0::add(_mm_castps_si128(r0), _mm_castps_si128(r1));
  const Lanes sumZ = vu0::add(sumY, _mm_castps_si128(r2));
  flags.note(sumY, _mm_set1_epi32(-1));
  // The MAC flags must come from vf13's sum, the last one written, so its lane is spread over all
  // four. The plain note after it adds to the sticky bits and leaves that last result alone.
  flags.noteLast(_mm_shuffle_epi32(sumZ, 0xff), _mm_set1_epi32(-1), kX);
  flags.note(sumZ, _mm_set1_epi32(-1));
  uint32_t sums[4];
  vu0::store(sums, sumZ);
  vf[10].u32[0] = sums[0];
  vf[9].u32[0] = sums[1];
  vf[12].u32[0] = sums[2];
  vf[13].u32[0] = sums[3];

  const uint32_t q = divideQ(sums[1], sums[0]);
  ctx->vu0_q = value(q);
  xInto(vf[31], add(vf[0].u32[0], q), flags);
  const uint32_t t = vf[31].u32[0];
  setFpr(ctx, 1, 0);
  setFpr(ctx, 2, kOne);
  setFpr(ctx, 3, sums[2]);
  setFpr(ctx, 4, sums[3]);
  ctx->r[kT5] = vf[13];

  bool middle = false;
  Lanes acc{};
  // The accumulator is written as soon as t is above zero, even when t then proves to be 1 or
  // more, so its contents and the flags depend on this first test alone. Adding vf0, whose xyz are
  // zero, still sets flags.
  if (compareKey(t) >= 1) {
    acc = xyzInto(ctx, -1, vu0::add(p0c, reg(ctx, 0)), flags);
    middle = compareKey(t) < static_cast<int32_t>(kOne);
  }
  uint32_t result;
  uint32_t vi1 = 0;
  if (middle) {
    const Lanes closest = vu0::add(acc, vu0::mul(d, _mm_set1_epi32(static_cast<int>(t))));
    xyzInto(ctx, 11, closest, flags);
    const Lanes squares = xyzInto(ctx, 11, vu0::mul(closest, closest), flags);
    xInto(vf[1], add(vf[0].u32[3], vf[0].u32[0]), flags);
    xInto(ctx->vu0_acc, add(vu0::lane(squares, 0), vu0::lane(squares, 1)), flags);
    xInto(vf[1], madd(ctx->vu0_acc.u32[0], vf[1].u32[0], vu0::lane(squares, 2)), flags);
    ctx->r[kT4] = vf[1];
    const uint32_t f5 = vf[1].u32[0];
    setFpr(ctx, 5, f5);
    const bool hit = lessEqual(f5, f0);
    // After a miss the condition bit comes from the start's distance instead, but the result stays
    // 1.
    ctx->fcr31 = withCompare(ctx->fcr31, hit || lessEqual(sums[2], f0));
    result = hit ? 0 : 1;
  } else {
    ctx->r[kT4] = vf[31];
    setFpr(ctx, 5, t);
    const bool startWithin = lessEqual(sums[2], f0);
    const bool endWithin = lessEqual(sums[3], f0);
    ctx->fcr31 = withCompare(ctx->fcr31, endWithin);
    result = startWithin || endWithin ? 0 : 1;
    vi1 = 1 + (endWithin && !startWithin ? 1 : 0);
  }
  ctx->vi[1] = static_cast<uint16_t>(vi1);
  setGpr64(ctx, kV0, result);
  flags.writeTo(ctx);
  return result;
}

// Returns 0 when the query's sphere touches the node's, else 1. Squares are compared, so no root
// is needed: centres (3,4,0) apart give 9 + 16 = 25, and radii 2 and 3 give 5 * 5 = 25, which
// counts as a hit because equality passes.
uint32_t sphereNodeTest(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t*) {
  Reg128* vf = ctx->vf;
  const uint32_t f0 = readAt<uint32_t>(node, 12);
  const uint32_t f3 = readAt<uint32_t>(query, 32);
  setFpr(ctx, 0, f0);
  setFpr(ctx, 3, f3);
  const uint32_t sum = add(f0, f3);
  const uint32_t f1 = mul(sum, sum);
  setFpr(ctx, 1, f1);
  const Lanes q = vu0::load(query + 16), c = vu0::load(node);
  setReg(ctx, 4, q);
  setReg(ctx, 5, c);

  LaneFlags flags;
  const Lanes apart = sub(q, c);
  xyzInto(ctx, 6, apart, flags);
  const Lanes squares = xyzInto(ctx, 6, vu0::mul(apart, apart), flags);
  // vf1.x = 0 + 1 (vf0.x + vf0.w), ACC.x = sq.x + sq.y, vf1.x = ACC.x + vf1.x sq.z:
  // three x-only results, each register written once.
  const uint32_t one = add(vf[0].u32[0], vf[0].u32[3]);
  const uint32_t partial = add(vu0::lane(squares, 0), vu0::lane(squares, 1));
  const uint32_t f2 = madd(partial, one, vu0::lane(squares, 2));
  const Lanes xs = _mm_set_epi32(0, static_cast<int>(f2), static_cast<int>(partial), static_cast<int>(one));
  // The three x results sit side by side in one vector so that a single note gathers their sticky
  // bits; the MAC flags then come from the last one alone.
  flags.note(xs, _mm_set_epi32(0, -1, -1, -1));
  flags.noteLast(_mm_cvtsi32_si128(static_cast<int>(f2)), xMask(), kX);
  const Lanes vf1 = merge(reg(ctx, 1), _mm_cvtsi32_si128(static_cast<int>(f2)), xMask());
  vu0::store(&ctx->vf[1], vf1);
  vu0::store(&ctx->vu0_acc, merge(vu0::load(&ctx->vu0_acc), _mm_cvtsi32_si128(static_cast<int>(partial)), xMask()));
  vu0::store(&ctx->r[kT4], vf1);
  setFpr(ctx, 2, f2);
  const bool hit = lessEqual(f2, f1);
  ctx->fcr31 = withCompare(ctx->fcr31, hit);
  const uint32_t result = hit ? 0 : 1;
  setGpr64(ctx, kV0, result);
  setGpr64(ctx, kV1, result);
  flags.writeTo(ctx);
  return result;
}

// Runs as a loop over four steps. Entering a level saves its frame, tests the node and lists its
// triangles; the next-child step goes down a level or hands the child to the guest; the return
// step restores the frame and comes back to the parent. A result of true means only that the call
// was not declined: the walk may have finished or stopped at a checkpoint, and the pc tells which.
// If given, returned becomes 1 once a nested walk has come back.
bool runTreeWalk(const TreeWalkConfig& config, R5900Context* ctx, NativeCall& call, TreeNodeTest test,
                 uint8_t* returned) {
  TreeWalkViews views;
  if (const char* reason = checkTreeWalk(config, ctx, call, views)) {
    call.decline(&call, reason);
    return false;
  }
  const DepthHold hold;
  const uint32_t u = config.walk + config.commonPart;
  const uint32_t sp0 = gpr32(ctx, kSp);
  uint8_t* const countWord = views.count;
  uint32_t level = 0;
  const uint8_t* node = views.root;

  // The frame of a level: 48 bytes from sp0 - 48 (level + 1).
  auto frameOf = [&](uint32_t l) { return views.stack + kTreeStackArea - kTreeFrameSize * (l + 1); };

  enum class Step { kEnter, kReturn, kAfterChild, kNextChild };
  Step step = Step::kEnter;
  for (;;) {
    switch (step) {
      case Step::kEnter: {
        uint8_t* frame = frameOf(level);
        setGpr64(ctx, kSp, sext32(sp0 - kTreeFrameSize * (level + 1)));
        // Each saved register is stored before it is given its new value, as the frame must hold
        // the caller's.
        writeAt<uint64_t>(frame, 0, gpr64(ctx, kS0));
        setGpr64(ctx, kS0, gpr64(ctx, kA0));
        writeAt<uint64_t>(frame, 24, gpr64(ctx, kS3));
        setGpr64(ctx, kS3, gpr64(ctx, kA1));
        writeAt<uint64_t>(frame, 8, gpr64(ctx, kS1));
        setGpr64(ctx, kV0, sext32(gpr32(ctx, kS3) + 16));
        writeAt<uint64_t>(frame, 16, gpr64(ctx, kS2));
        writeAt<uint64_t>(frame, 32, gpr64(ctx, kRa));
        ctx->in_delay_slot = false;

        if (test(ctx, node, views.query, frame) != 0) {
          step = Step::kReturn;
          break;
        }
        const auto n = readAt<int32_t>(node, 16);
        setGpr64(ctx, kV0, sext32(static_cast<uint32_t>(n)));
        ctx->branch_pc = u + 12;
        setGpr64(ctx, kA1, 0);
        if (n > 0) {
          // The list entries; the registers and the count word as each
          // iteration leaves them are written at the loop's end or at a leave.
          const uint32_t first = readAt<uint32_t>(node, 20);
          const uint32_t count0 = readAt<uint32_t>(countWord);
          // Sets in one go what k passes of the guest's loop leave behind. With 5 entries before
          // and k = 3, the last index is 7, the count word becomes 8, v1 is 28 and a0 is 240, the
          // offset of the next 80-byte triangle.
          auto registersAfter = [&](int32_t k) {
            const uint32_t last = count0 + static_cast<uint32_t>(k) - 1;
            writeAt<uint32_t>(countWord, 0, last + 1);
            setGpr64(ctx, kV1, sext32(last * 4));
            setGpr64(ctx, kA1, sext32(static_cast<uint32_t>(k)));
            setGpr64(ctx, kAt, sext32(kTreeListAddress + last * 4));
            setGpr64(ctx, kV0, k < n ? 1 : 0);
            ctx->branch_pc = u + 76;
            setGpr64(ctx, kA0, sext32(80 * static_cast<uint32_t>(k)));
          };
          uint8_t* list = call.scratchpad;
          for (int32_t k = 1;; ++k) {
            const uint32_t entry = count0 + static_cast<uint32_t>(k) - 1;
            // Room for all n entries was checked before this level was entered. The third triangle
            // of a node whose first is at 0x100000 is listed as 0x1000a0.
            writeAt<uint32_t>(list, (entry * 4) & 0x3fffu, first + 80 * static_cast<uint32_t>(k - 1));
            if (k == n) {
              registersAfter(k);
              break;
            }
            // Only a pass that loops back is charged, so the last one leaves the loop above
            // without a checkpoint. A stop resumes at the loop head with k passes done.
            if (charge(call, 32)) {
              registersAfter(k);
              ctx->pc = u + 24;
              return true;
            }
          }
        }
        const auto c = readAt<int32_t>(node, 24);
        setGpr64(ctx, kV0, sext32(static_cast<uint32_t>(c)));
        ctx->branch_pc = u + 88;
        setGpr64(ctx, kS2, 0);
        if (c <= 0) {
          step = Step::kReturn;
          break;
        }
        // The next-child step adds 4 before it reads at s0 + 8 + s1, so starting from 16 makes the
        // first read fall at offset 28, right behind the head.
        setGpr64(ctx, kS1, 16);
        setGpr64(ctx, kV0, sext32(gpr32(ctx, kS0) + 16));
        step = Step::kNextChild;
        break;
      }

      case Step::kAfterChild: {
        // The count is read through the restored s0, not through node, which still points at the
        // child when a level has just returned.
        const auto c = static_cast<int32_t>(guestWord(call, gpr32(ctx, kS0) + 24));
        setGpr64(ctx, kV0, sext32(gpr32(ctx, kS0) + gpr32(ctx, kS1)));
        ctx->branch_pc = u + 132;
        if (static_cast<int32_t>(gpr32(ctx, kS2)) >= c) {
          step = Step::kReturn;
          break;
        }
        if (charge(call, 32)) {
          ctx->pc = u + 104;
          return true;
        }
        step = Step::kNextChild;
        break;
      }

      case Step::kNextChild: {
        setGpr64(ctx, kS1, sext32(gpr32(ctx, kS1) + 4));
        const uint32_t child = guestWord(call, gpr32(ctx, kS0) + 8 + gpr32(ctx, kS1));
        setGpr64(ctx, kA0, sext32(child));
        setGpr64(ctx, kA1, gpr64(ctx, kS3));
        setGpr64(ctx, kRa, sext32(u + 124));
        ctx->branch_pc = u + 116;
        setGpr64(ctx, kS2, sext32(gpr32(ctx, kS2) + 1));
        // A child is checked only when its turn comes, because the room left in the list depends
        // on what its elder siblings added. The level limit keeps the frames inside the stack area
        // checked at the start.
        const uint8_t* view = level + 1 < kTreeLevels ? checkTreeNode(call, views.stack, countWord, child) : nullptr;
        if (view != nullptr &&
            listHasRoom(readAt<int32_t>(view, 16), readAt<int32_t>(countWord))) {
          ++level;
          node = view;
          step = Step::kEnter;
          break;
        }
        // Handed on to the guest walk function.
        ctx->pc = config.walk;
        // The arguments and ra already stand as at the guest's call, so returning here lets the
        // guest go on from the walk's entry. If the call does come back, the engine continues at
        // the return point with its own level and frames unchanged.
        if (call.callGuest == nullptr || !call.callGuest(&call, config.walk, kCallUncharged)) return true;
        ctx->pc = u + 124;
        if (returned != nullptr) *returned = 1;
        if (returnCheck(call)) return true;
        step = Step::kAfterChild;
        break;
      }

      case Step::kReturn: {
        const uint8_t* frame = frameOf(level);
        ctx->branch_pc = u;
        setGpr64(ctx, kS0, readAt<uint64_t>(frame, 0));
        setGpr64(ctx, kS1, readAt<uint64_t>(frame, 8));
        setGpr64(ctx, kS2, readAt<uint64_t>(frame, 16));
        setGpr64(ctx, kS3, readAt<uint64_t>(frame, 24));
        setGpr64(ctx, kRa, readAt<uint64_t>(frame, 32));
        ctx->branch_pc = u + 160;
        // Gives back this level's frame: at level 0 sp is again what it was on entry, and at level
        // 1 it is the root's frame, 48 bytes lower.
        setGpr64(ctx, kSp, sext32(sp0 - kTreeFrameSize * level));
        ctx->pc = gpr32(ctx, kRa);
        if (level == 0) return true;
        --level;
        ctx->pc = u + 124;
        if (returned != nullptr) *returned = 1;
        if (returnCheck(call)) return true;
        step = Step::kAfterChild;
        break;
      }
    }
  }
}

// Returns true only when the walk has run to its end and the caller may go on. On false the caller
// must leave at once, with the pc as it stands. Before the call, ra must hold returnAddress and
// a0, a1, sp and gp must be set as for the guest's walk.
bool callTreeWalk(const TreeWalkConfig& config, TreeNodeTest test, uint32_t returnAddress, R5900Context* ctx,
                  NativeCall& call) {
  TreeWalkViews views;
  if (checkTreeWalk(config, ctx, call, views) != nullptr) {
    // Not declined: the guest walk runs instead.
    if (call.callGuest == nullptr) {
      ctx->pc = config.walk;
      return false;
    }
    return call.callGuest(&call, config.walk, kCallPlain);
  }
  ctx->pc = config.walk;
  if (charge(call, 8)) return false;
  uint8_t returned = 0;
  runTreeWalk(config, ctx, call, test, &returned);
  // The engine's own result does not separate a finished walk from a stopped one. Only a finished
  // walk has put the caller's ra in the pc.
  if (ctx->pc != returnAddress) return false;
  if (returned == 0) return true;
  // Once a nested walk has returned, the return to this caller gets a yield check too; a walk that
  // never went down a level goes without one.
  return !returnCheck(call);
}

}  // namespace zant::native

// The tree walk engine and the two node tests.

#include "native/tree_walk.h"

#include <cstring>

#include "native/body_memory.h"
#include "native/guest_float.h"
#include "native/packet_builder.h"

namespace zant::native {

constinit thread_local uint32_t treeWalkDepth = 0;

namespace {

enum Gpr { kAt = 1, kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kT4 = 12, kT5 = 13, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19,
           kGp = 28, kSp = 29, kRa = 31 };

// Destination masks in the MAC order (x = bit 3).
constexpr uint32_t kX = 0x8;
constexpr uint32_t kXyz = 0xe;

using namespace guestfp;

// One flag-setting VU0 lane operation's MAC over its written lanes.
uint32_t macOf(const Reg128& v, uint32_t dest) {
  uint32_t zero = 0, sign = 0;
  for (int i = 0; i < 4; ++i) {
    const uint32_t bit = 1u << (3 - i);
    if ((dest & bit) == 0) continue;
    if ((v.u32[i] & kExponent) == 0) zero |= bit;
    if ((v.u32[i] & kSign) != 0) sign |= bit;
  }
  return (sign << 4) | zero;
}

// d.lanes = a op b over xyz, flags noted.
template <typename Op>
void lanesXyz(Reg128& d, const Reg128& a, const Reg128& b, vu0::Flags& flags, Op op) {
  const Reg128 x = a, y = b;  // d may be a or b
  for (int i = 0; i < 3; ++i) d.u32[i] = op(x.u32[i], y.u32[i]);
  flags.note(macOf(d, kXyz));
}
void setX(Reg128& d, uint32_t value, vu0::Flags& flags) {
  d.u32[0] = value;
  flags.note(macOf(d, kX));
}

void setFpr(R5900Context* ctx, int n, uint32_t b) { ctx->f[n] = value(b); }

// A word the walk reads through a guest pointer: the scratchpad window (with
// or without bit 31), 0 for any other special address, else RDRAM, 0 past
// its end.
uint32_t guestWord(const NativeCall& call, uint32_t address) {
  const uint32_t plain = address & 0x7fffffffu;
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
  if (c > static_cast<int32_t>(kTreeListEntries)) return nullptr;
  const uint32_t size = 28 + 4 * static_cast<uint32_t>(c > 0 ? c : 0);
  if (!inMainMemory(address, size)) return nullptr;
  if (rangesMeet(head, size, stack, kTreeStackArea) || rangesMeet(head, size, count, 4)) return nullptr;
  return head;
}

const char* checkTreeWalk(const TreeWalkConfig& config, const R5900Context* ctx, const NativeCall& call,
                          TreeWalkViews& views) {
  if (treeWalkDepth >= kTreeMaxNestedWalks) return "walks handed on inside walks, eight deep";
  const uint32_t sp = gpr32(ctx, kSp);
  const uint32_t query = gpr32(ctx, kA1);
  const uint32_t count = gpr32(ctx, kGp) + static_cast<uint32_t>(config.countOffset);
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

uint32_t segmentNodeTest(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t*) {
  Reg128* vf = ctx->vf;
  Reg128& acc = ctx->vu0_acc;
  const uint32_t radius = readAt<uint32_t>(node, 12);
  const uint32_t f0 = mul(radius, radius);
  setFpr(ctx, 0, f0);
  std::memcpy(&vf[5], query + 16, 16);
  std::memcpy(&vf[6], query + 32, 16);
  std::memcpy(&vf[4], node, 16);

  vu0::Flags flags{0, 0, 0};
  lanesXyz(vf[8], vf[6], vf[5], flags, sub);
  lanesXyz(vf[7], vf[4], vf[5], flags, sub);
  lanesXyz(vf[13], vf[4], vf[6], flags, sub);
  lanesXyz(vf[10], vf[8], vf[8], flags, mul);
  lanesXyz(vf[1], vf[5], vf[4], flags, sub);
  lanesXyz(vf[12], vf[7], vf[7], flags, mul);
  lanesXyz(vf[9], vf[7], vf[8], flags, mul);
  lanesXyz(vf[13], vf[13], vf[13], flags, mul);
  for (int lane : {1, 2})
    for (int r : {10, 9, 12, 13}) setX(vf[r], add(vf[r].u32[0], vf[r].u32[lane]), flags);

  const uint32_t q = divideQ(vf[9].u32[0], vf[10].u32[0]);
  ctx->vu0_q = value(q);
  setX(vf[31], add(vf[0].u32[0], q), flags);
  const uint32_t t = vf[31].u32[0];
  setFpr(ctx, 1, 0);
  setFpr(ctx, 2, kOne);
  setFpr(ctx, 3, vf[12].u32[0]);
  setFpr(ctx, 4, vf[13].u32[0]);
  ctx->r[kT5] = vf[13];

  bool middle = false;
  if (compareKey(t) >= 1) {
    lanesXyz(acc, vf[1], vf[0], flags, add);
    middle = compareKey(t) < static_cast<int32_t>(kOne);
  }
  uint32_t result;
  uint32_t vi1 = 0;
  if (middle) {
    for (int i = 0; i < 3; ++i) vf[11].u32[i] = madd(acc.u32[i], vf[8].u32[i], t);
    flags.note(macOf(vf[11], kXyz));
    lanesXyz(vf[11], vf[11], vf[11], flags, mul);
    setX(vf[1], add(vf[0].u32[3], vf[0].u32[0]), flags);
    setX(acc, add(vf[11].u32[0], vf[11].u32[1]), flags);
    setX(vf[1], madd(acc.u32[0], vf[1].u32[0], vf[11].u32[2]), flags);
    ctx->r[kT4] = vf[1];
    const uint32_t f5 = vf[1].u32[0];
    setFpr(ctx, 5, f5);
    const bool hit = lessEqual(f5, f0);
    ctx->fcr31 = withCompare(ctx->fcr31, hit || lessEqual(vf[12].u32[0], f0));
    result = hit ? 0 : 1;
  } else {
    ctx->r[kT4] = vf[31];
    setFpr(ctx, 5, t);
    const bool startWithin = lessEqual(vf[12].u32[0], f0);
    const bool endWithin = lessEqual(vf[13].u32[0], f0);
    ctx->fcr31 = withCompare(ctx->fcr31, endWithin);
    result = startWithin || endWithin ? 0 : 1;
    vi1 = 1 + (endWithin && !startWithin ? 1 : 0);
  }
  ctx->vi[1] = static_cast<uint16_t>(vi1);
  setGpr64(ctx, kV0, result);
  flags.writeTo(ctx);
  return result;
}

uint32_t sphereNodeTest(R5900Context* ctx, const uint8_t* node, const uint8_t* query, uint8_t*) {
  Reg128* vf = ctx->vf;
  const uint32_t f0 = readAt<uint32_t>(node, 12);
  const uint32_t f3 = readAt<uint32_t>(query, 32);
  setFpr(ctx, 0, f0);
  setFpr(ctx, 3, f3);
  const uint32_t f1 = mul(add(f0, f3), add(f0, f3));
  setFpr(ctx, 1, f1);
  std::memcpy(&vf[4], query + 16, 16);
  std::memcpy(&vf[5], node, 16);

  vu0::Flags flags{0, 0, 0};
  lanesXyz(vf[6], vf[4], vf[5], flags, sub);
  lanesXyz(vf[6], vf[6], vf[6], flags, mul);
  setX(vf[1], add(vf[0].u32[0], vf[0].u32[3]), flags);
  setX(ctx->vu0_acc, add(vf[6].u32[0], vf[6].u32[1]), flags);
  setX(vf[1], madd(ctx->vu0_acc.u32[0], vf[1].u32[0], vf[6].u32[2]), flags);
  ctx->r[kT4] = vf[1];
  const uint32_t f2 = vf[1].u32[0];
  setFpr(ctx, 2, f2);
  const bool hit = lessEqual(f2, f1);
  ctx->fcr31 = withCompare(ctx->fcr31, hit);
  const uint32_t result = hit ? 0 : 1;
  setGpr64(ctx, kV0, result);
  setGpr64(ctx, kV1, result);
  flags.writeTo(ctx);
  return result;
}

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
          const uint32_t first = readAt<uint32_t>(node, 20);
          uint32_t offset = 0;
          setGpr64(ctx, kA0, 0);
          for (int32_t k = 1;; ++k) {
            const uint32_t count = readAt<uint32_t>(countWord);
            setGpr64(ctx, kV1, sext32(count * 4));
            setGpr64(ctx, kA1, sext32(static_cast<uint32_t>(k)));
            setGpr64(ctx, kAt, sext32(kTreeListAddress + count * 4));
            writeAt<uint32_t>(call.scratchpad, (count * 4) & 0x3fffu, first + offset);
            writeAt<uint32_t>(countWord, 0, count + 1);
            const bool more = k < n;
            setGpr64(ctx, kV0, more ? 1 : 0);
            ctx->branch_pc = u + 76;
            offset += 80;
            setGpr64(ctx, kA0, sext32(offset));
            if (!more) break;
            if (charge(call, 32)) {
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
        setGpr64(ctx, kS1, 16);
        setGpr64(ctx, kV0, sext32(gpr32(ctx, kS0) + 16));
        step = Step::kNextChild;
        break;
      }

      case Step::kAfterChild: {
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

}  // namespace zant::native

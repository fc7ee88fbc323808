// The animation pose (guest 0x1b2e84) on a working copy of the context:
// the checks, the entry, the slot scan, the rest pose, the groups (each
// slot evaluated through the layer function, weighted against the rest
// pose, averaged into its group by shares, every later group composed onto
// the pose), the joint matrices, the root, the attachments, the skeleton's
// call and the return, with the loop heads and the calls' returns as the
// points where it can leave. The working copy is the only state; the
// context is written back at those points and at the end.

#include "native/animation_pose.h"

#include <bit>
#include <cstring>

#include "native/animation_layer_joints.h"
#include "native/guest_float.h"
#include "native/vu0_macro.h"

#include "native/body_memory.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

enum Gpr { kA0 = 4, kA1 = 5, kGp = 28, kSp = 29 };

bool decline(NativeCall* call, const char* reason) {
  if (call->decline != nullptr) call->decline(call, reason);
  return false;
}

}  // namespace

bool poseJointCount(const NativeCall& call, uint32_t object, uint32_t& count) {
  const uint8_t* field = NativeCall::guestPointer(call, object + 212, 4);
  if (field == nullptr || ps2_runtime::isSpecialAddress(object)) return false;
  const uint32_t skeleton = readAt<uint32_t>(field);
  const uint8_t* joints = NativeCall::guestPointer(call, skeleton + 36, 4);
  if (joints == nullptr || ps2_runtime::isSpecialAddress(skeleton)) return false;
  count = readAt<uint32_t>(joints);
  return true;
}

const char* poseDeclineReason(const NativeCall& call, const R5900Context* ctx) {
  const uint32_t sp = gpr32(ctx, kSp);
  const uint32_t low = sp - kPoseStackSize;
  if (ps2_runtime::isSpecialAddress(low) || ps2_runtime::isSpecialAddress(sp - 1) ||
      NativeCall::guestPointer(call, low, kPoseStackSize) == nullptr)
    return kPoseStackText;
  uint32_t count = 0;
  if (!poseJointCount(call, gpr32(ctx, kA0), count)) return kPoseObjectText;
  if (count > kPoseScratchpadJoints) return kPoseScratchpadText;
  if (count > kPoseFrameJoints) return kPoseFrameText;
  return nullptr;
}

namespace {

enum PoseGpr { kAt = 1, kV0 = 2, kV1 = 3, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kS1 = 17,
               kS2 = 18, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22, kS7 = 23, kT8 = 24, kFp = 30, kRa = 31 };

constexpr uint32_t kPoseBlock = 0x70000000;
constexpr uint32_t kWeightThreshold = static_cast<uint32_t>(-26092);
constexpr uint32_t kRotationRows = 0x455400;
constexpr uint32_t kPlacement = 0x4572c0;

// Guest loads and stores of the run: plain main memory directly (wrapping at
// the end of the 32 MiB), everything else through guestPointer; a failed
// access reads 0 or is dropped and is only recorded.
struct GuestMemoryAccess {
  NativeCall* call;
  uint8_t* rdram;
  bool fault;

  uint8_t* plain(uint32_t address, uint32_t size) const {
    if (address >= 0xC0000000u || ps2_runtime::isSpecialAddress(address)) return nullptr;
    const uint32_t offset = address & ps2_runtime::kGuestRdramMask;
    return offset + size <= ps2_runtime::kGuestRdramSize ? rdram + offset : nullptr;
  }
  bool wraps(uint32_t address, uint32_t size) const {
    return address < 0xC0000000u && !ps2_runtime::isSpecialAddress(address) &&
           (address & ps2_runtime::kGuestRdramMask) + size > ps2_runtime::kGuestRdramSize;
  }
  void load(uint32_t address, void* out, uint32_t size) {
    if (uint8_t* p = plain(address, size)) {
      std::memcpy(out, p, size);
    } else if (wraps(address, size)) {
      for (uint32_t i = 0; i < size; ++i)
        static_cast<uint8_t*>(out)[i] = rdram[(address + i) & ps2_runtime::kGuestRdramMask];
    } else if (uint8_t* q = NativeCall::guestPointer(*call, address, size)) {
      std::memcpy(out, q, size);
    } else {
      std::memset(out, 0, size);
      fault = true;
    }
  }
  void store(uint32_t address, const void* in, uint32_t size) {
    if (uint8_t* p = plain(address, size)) {
      std::memcpy(p, in, size);
    } else if (wraps(address, size)) {
      for (uint32_t i = 0; i < size; ++i)
        rdram[(address + i) & ps2_runtime::kGuestRdramMask] = static_cast<const uint8_t*>(in)[i];
    } else if (uint8_t* q = NativeCall::guestPointer(*call, address, size)) {
      std::memcpy(q, in, size);
    } else {
      fault = true;
    }
  }
  // A host pointer for the whole access when it needs no wrap; null when
  // the access takes the slow way.
  uint8_t* direct(uint32_t address, uint32_t size) const {
    if (uint8_t* p = plain(address, size)) return p;
    if (wraps(address, size)) return nullptr;
    return NativeCall::guestPointer(*call, address, size);
  }
  uint32_t load32(uint32_t a) {
    uint32_t v;
    load(a, &v, 4);
    return v;
  }
  uint64_t load64(uint32_t a) {
    uint64_t v;
    load(a, &v, 8);
    return v;
  }
  Reg128 load128(uint32_t a) {
    Reg128 v;
    load(a, &v, 16);
    return v;
  }
  void store32(uint32_t a, uint32_t v) { store(a, &v, 4); }
  void store64(uint32_t a, uint64_t v) { store(a, &v, 8); }
  void store128(uint32_t a, const Reg128& v) { store(a, &v, 16); }
};

// The run on the working copy.
struct PoseRun {
  R5900Context& w;
  GuestMemoryAccess memory;

  uint32_t r32(int i) const { return static_cast<uint32_t>(w.r[i].u64[0]); }
  uint64_t r64(int i) const { return w.r[i].u64[0]; }
  void set32(int i, uint32_t v) { w.r[i].u64[0] = sext32(v); }
  void set64(int i, uint64_t v) { w.r[i].u64[0] = v; }
  uint32_t fpr(int i) const { return std::bit_cast<uint32_t>(w.f[i]); }
  void setFpr(int i, uint32_t v) { w.f[i] = std::bit_cast<float>(v); }
  // A branch whose delay slot holds an instruction: its address kept, the
  // delay-slot flag clear after the slot.
  void branch(uint32_t at) {
    w.branch_pc = at;
    w.in_delay_slot = false;
  }

  void loadVf(int n, uint32_t address) { w.vf[n] = memory.load128(address); }
  // The same through a host pointer from `direct` when there is one.
  void loadVfAt(int n, uint8_t* p, uint32_t address) {
    if (p != nullptr) std::memcpy(&w.vf[n], p, 16);
    else loadVf(n, address);
  }
  void storeVfAt(int n, uint8_t* p, uint32_t address) {
    if (p == nullptr) return storeVf(n, address);
    vu0::store(p, lanes(n));
  }
  uint32_t load32At(uint8_t* p, uint32_t address) { return p != nullptr ? readAt<uint32_t>(p) : memory.load32(address); }
  void store32At(uint8_t* p, uint32_t address, uint32_t v) {
    if (p != nullptr) writeAt<uint32_t>(p, 0, v);
    else memory.store32(address, v);
  }
  void storeVf(int n, uint32_t address) {
    Reg128 q;
    vu0::store(&q, lanes(n));
    memory.store128(address, q);
  }
  // The MAC and status flags of the operations since the last write-back:
  // the last operation's MAC and current bits, the sticky bits of all.
  uint32_t mac = 0, current = 0, sticky = 0;
  bool flagsChanged = false;
  void writeFlags() {
    if (!flagsChanged) return;
    w.vu0_mac_flags = mac;
    w.vu0_status = (w.vu0_status & 0xff0u) | current | (sticky << 6);
    sticky = 0;
    flagsChanged = false;
  }
  // The VU0 operations on four lanes at once (vu0::Lanes, x first), each
  // operand and result clamped, the products and sums rounded separately;
  // the flags over the lanes of `dest`.
  vu0::Lanes lanes(int n) const {
    return n == 0 ? vu0::lanes(0, 0, 0, guestfp::kOne) : vu0::load(&w.vf[n]);
  }
  static vu0::Lanes operand(vu0::Lanes v, int bc) { return bc < 0 ? v : vu0::broadcast(v, bc); }
  static vu0::Lanes subtract(vu0::Lanes a, vu0::Lanes b) {
    return vu0::clamp(_mm_castps_si128(_mm_sub_ps(_mm_castsi128_ps(vu0::clamp(a)), _mm_castsi128_ps(vu0::clamp(b)))));
  }
  static vu0::Lanes laneMask(uint32_t dest) {
    return _mm_set_epi32((dest & 1) != 0 ? -1 : 0, (dest & 2) != 0 ? -1 : 0, (dest & 4) != 0 ? -1 : 0,
                         (dest & 8) != 0 ? -1 : 0);
  }
  void flagsOf(uint32_t dest, vu0::Lanes r) {
    mac = vu0::macOf(r, dest);
    current = ((mac & 0xf0) != 0 ? 2u : 0u) | ((mac & 0x0f) != 0 ? 1u : 0u);
    sticky |= current;
    flagsChanged = true;
  }
  // The lanes of `dest` of vf[n] (n > 0) or of ACC.
  static void writeMasked(void* to, uint32_t dest, vu0::Lanes r) {
    if (dest == 0xf) return vu0::store(to, r);
    const vu0::Lanes m = laneMask(dest);
    vu0::store(to, _mm_or_si128(_mm_and_si128(m, r), _mm_andnot_si128(m, vu0::load(to))));
  }
  void put(int fd, uint32_t dest, vu0::Lanes r) {
    flagsOf(dest, r);
    if (fd != 0) writeMasked(&w.vf[fd], dest, r);
  }
  // fd.dest = fs op ft, or with ft's lane `bc` broadcast (bc < 0: the
  // vector form).
  void add(int fd, uint32_t dest, int fs, int ft, int bc = -1) {
    put(fd, dest, vu0::add(lanes(fs), operand(lanes(ft), bc)));
  }
  void sub(int fd, uint32_t dest, int fs, int ft, int bc = -1) {
    put(fd, dest, subtract(lanes(fs), operand(lanes(ft), bc)));
  }
  void mul(int fd, uint32_t dest, int fs, int ft, int bc = -1) {
    put(fd, dest, vu0::mul(lanes(fs), operand(lanes(ft), bc)));
  }
  void mulQ(int fd, uint32_t dest, int fs) {
    const uint32_t q = std::bit_cast<uint32_t>(w.vu0_q);
    put(fd, dest, vu0::mul(lanes(fs), vu0::lanes(q, q, q, q)));
  }
  // ACC = fs times ft's lane `bc`; fd = ACC + fs times ft's lane `bc`.
  void mulAcc(int fs, int ft, int bc) {
    const vu0::Lanes r = vu0::mul(lanes(fs), operand(lanes(ft), bc));
    flagsOf(0xf, r);
    vu0::store(&w.vu0_acc, r);
  }
  void madd(int fd, int fs, int ft, int bc) { maddTo(fd, 0xf, fs, ft, bc); }
  // ACC.dest = fs + ft's lane `bc`; fd.dest = ACC + fs times ft's lane `bc`.
  void addAcc(uint32_t dest, int fs, int ft, int bc) {
    const vu0::Lanes r = vu0::add(lanes(fs), operand(lanes(ft), bc));
    flagsOf(dest, r);
    writeMasked(&w.vu0_acc, dest, r);
  }
  void maddTo(int fd, uint32_t dest, int fs, int ft, int bc) {
    put(fd, dest, vu0::add(vu0::load(&w.vu0_acc), vu0::mul(lanes(fs), operand(lanes(ft), bc))));
  }
  // The outer product pair of the cross product: ACC.xyz = fs.yzx times
  // ft.zxy, then fd.xyz = ACC - fs.yzx times ft.zxy.
  static vu0::Lanes yzx(vu0::Lanes v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 0, 2, 1)); }
  static vu0::Lanes zxy(vu0::Lanes v) { return _mm_shuffle_epi32(v, _MM_SHUFFLE(3, 1, 0, 2)); }
  void opmula(int fs, int ft) {
    const vu0::Lanes r = vu0::mul(yzx(lanes(fs)), zxy(lanes(ft)));
    flagsOf(0xe, r);
    writeMasked(&w.vu0_acc, 0xe, r);
  }
  void opmsub(int fd, int fs, int ft) {
    put(fd, 0xe, subtract(vu0::load(&w.vu0_acc), vu0::mul(yzx(lanes(fs)), zxy(lanes(ft)))));
  }
  void mr32(int ft, int fs) { vu0::store(&w.vf[ft], _mm_shuffle_epi32(lanes(fs), _MM_SHUFFLE(0, 3, 2, 1))); }
  // Rows i of vf12 to vf15 = ((vf4 m.x + vf5 m.y) + vf6 m.z) + vf7 m.w with
  // m the rows vf8 to vf11, through ACC (which ends as the last row's third
  // step).
  void multiplyRows() {
    for (int i = 0; i < 4; ++i) {
      const vu0::Lanes m = lanes(8 + i);
      vu0::Lanes acc = vu0::mul(lanes(4), vu0::broadcast(m, 0));
      flagsOf(0xf, acc);
      for (int k = 1; k < 3; ++k) {
        acc = vu0::add(acc, vu0::mul(lanes(4 + k), vu0::broadcast(m, k)));
        flagsOf(0xf, acc);
      }
      vu0::store(&w.vu0_acc, acc);
      const vu0::Lanes row = vu0::add(acc, vu0::mul(lanes(7), vu0::broadcast(m, 3)));
      flagsOf(0xf, row);
      vu0::store(&w.vf[12 + i], row);
    }
  }

  bool left = false;  // a group stage stopped at a checkpoint
  bool checkpoint(uint32_t head) {
    w.pc = head;
    return memory.call->addCycles(memory.call, 32);
  }
};

// The rest pose: record j of block 0 = (0, 0, 0, 1), (0, 0, 0, 0) for s5
// joints from v1, 32 cycles before every pass after the first.
bool poseFillIdentity(PoseRun& run) {
  const Reg128 zero{};
  for (;;) {
    run.setFpr(0, 0);
    run.setFpr(1, run.r32(kAt));
    run.storeVf(0, run.r32(kV1));
    run.set32(kV0, run.r32(kV1) + 16);
    run.memory.store128(run.r32(kV0), zero);
    run.set32(kS5, run.r32(kS5) - 1);
    run.set32(kV1, run.r32(kV1) + 32);
    run.branch(0x1b2fa0);
    if (run.r64(kS5) == 0) break;
    if (run.checkpoint(0x1b2f6c)) return false;
  }
  return true;
}

// The zero and sign bits a result lane adds to the sticky flags.
inline uint32_t stickyOf(uint32_t r) {
  return ((r & guestfp::kExponent) == 0 ? 1u : 0u) | (r >> 31 << 1);
}

// The joint loop: one matrix per joint from record v1 and matrix a0, a1
// joints; false when it left at its loop head. A pass is worked out in
// locals, lane by lane for the lanes each operation writes; the sticky
// flags gather every written lane, MAC and the current flags are the last
// operation's (row 2's w).
bool poseJointMatrices(PoseRun& run) {
  using namespace guestfp;
  R5900Context& w = run.w;
  for (;;) {
    const uint32_t a0 = run.r32(kA0), v1 = run.r32(kV1);
    uint8_t* record = run.memory.direct(v1, 32);
    uint8_t* matrix = run.memory.direct(a0, 64);
    run.set32(kV0, kRotationRows);
    run.loadVf(7, kRotationRows);
    run.loadVfAt(4, record, v1);
    const uint32_t* c = w.vf[7].u32;
    uint32_t q[4];
    std::memcpy(q, w.vf[4].u32, 16);
    uint32_t sticky = 0;
    uint32_t sq[4];
    for (int i = 0; i < 4; ++i) sticky |= stickyOf(sq[i] = mul(q[i], q[i]));
    const uint32_t s1 = add(sq[0], sq[1]), s2 = add(s1, sq[2]), s3 = add(s2, sq[3]);
    sticky |= stickyOf(s1) | stickyOf(s2) | stickyOf(s3);
    const uint32_t qv = reciprocalRootQ(kOne, s3);
    uint32_t n[4];
    for (int i = 0; i < 4; ++i) sticky |= stickyOf(n[i] = mul(q[i], qv));
    uint32_t d[3], x2[3], w2[3];
    for (int i = 0; i < 3; ++i) sticky |= stickyOf(d[i] = add(n[i], n[i]));
    for (int i = 0; i < 3; ++i) sticky |= stickyOf(x2[i] = mul(d[i], n[0]));
    const uint32_t yy = mul(d[1], n[1]), zy = mul(d[2], n[1]), zz = mul(d[2], n[2]);
    sticky |= stickyOf(yy) | stickyOf(zy) | stickyOf(zz);
    for (int i = 0; i < 3; ++i) sticky |= stickyOf(w2[i] = mul(d[i], n[3]));
    // Row 0.
    const uint32_t r9z = sub(x2[2], w2[1]);
    const uint32_t r8a = add(yy, zz), r8y = sub(c[1], r8a), r8z = add(w2[2], x2[1]), r8w = add(c[3], r9z);
    const uint32_t cc = add(c[3], c[3]);
    // Row 1.
    const uint32_t r10y = sub(x2[1], w2[2]), r10a = add(zz, x2[0]), r10z = sub(c[2], r10a);
    const uint32_t r11x = add(w2[0], zy), r10w = add(c[3], r11x);
    // Row 2.
    const uint32_t r12y = add(w2[1], x2[2]), r12z = sub(zy, w2[0]);
    const uint32_t r13a = add(x2[0], yy), r13x = sub(c[0], r13a), r12w = add(c[3], r13x);
    for (uint32_t r : {r9z, r8a, r8y, r8z, r8w, cc, r10y, r10a, r10z, r11x, r10w, r12y, r12z, r13a, r13x, r12w})
      sticky |= stickyOf(r);

    w.vu0_q = std::bit_cast<float>(qv);
    std::memcpy(w.vf[1].u32, n, 16);
    std::memcpy(w.vf[2].u32, d, 12);
    std::memcpy(w.vf[3].u32, x2, 12);
    w.vf[4].u32[1] = yy;
    w.vf[4].u32[2] = zy;
    w.vf[5].u32[0] = s3;
    w.vf[5].u32[1] = sq[1];
    w.vf[5].u32[2] = zz;
    w.vf[5].u32[3] = sq[3];
    std::memcpy(w.vf[6].u32, w2, 12);
    const uint32_t row0[4] = {r8y, r8z, r8w, cc}, row1[4] = {r10y, r10z, r10w, cc}, row2[4] = {r12y, r12z, r12w, cc};
    std::memcpy(w.vf[8].u32, row0, 16);
    w.vf[9].u32[2] = r9z;
    std::memcpy(w.vf[10].u32, row1, 16);
    w.vf[11].u32[0] = r11x;
    std::memcpy(w.vf[12].u32, row2, 16);
    w.vf[13].u32[0] = r13x;
    run.mac = stickyOf(cc) == 0 ? 0 : ((cc & guestfp::kExponent) == 0 ? 1u : 0u) | (cc >> 31 << 4);
    run.current = stickyOf(cc);
    run.sticky |= sticky;
    run.flagsChanged = true;

    run.storeVfAt(1, record, v1);
    run.storeVfAt(0, matrix != nullptr ? matrix + 48 : nullptr, a0 + 48);
    run.storeVfAt(8, matrix, a0);
    run.storeVfAt(10, matrix != nullptr ? matrix + 16 : nullptr, a0 + 16);
    run.storeVfAt(12, matrix != nullptr ? matrix + 32 : nullptr, a0 + 32);
    run.setFpr(3, run.load32At(record != nullptr ? record + 16 : nullptr, v1 + 16));
    run.setFpr(2, run.load32At(record != nullptr ? record + 20 : nullptr, v1 + 20));
    run.setFpr(1, run.load32At(record != nullptr ? record + 24 : nullptr, v1 + 24));
    run.set32(kAt, kOne);
    run.setFpr(0, kOne);
    for (int i = 0; i < 4; ++i)
      run.store32At(matrix != nullptr ? matrix + 48 + 4 * i : nullptr, a0 + 48 + 4 * i, run.fpr(3 - i));
    run.set32(kV1, v1 + 32);
    run.set32(kA1, run.r32(kA1) - 1);
    run.set32(kA0, a0 + 64);
    run.branch(0x1b39dc);
    if (run.r64(kA1) == 0) return true;
    if (run.checkpoint(0x1b3904)) return false;
  }
}

// A call from the working copy: ra, the delay slot's branch pc and pc set,
// the copy written back, the callee run; false when the call did not come
// back (the context holds what the callee left), else the copy taken again.
bool callFromCopy(PoseRun& run, R5900Context* ctx, uint32_t callee, uint32_t returnTo, uint32_t branchAt) {
  NativeCall* call = run.memory.call;
  run.set32(kRa, returnTo);
  run.branch(branchAt);
  run.w.pc = callee;
  run.writeFlags();
  *ctx = run.w;
  if (call->callGuest == nullptr || !call->callGuest(call, callee, kCallPlain)) return false;
  run.w = *ctx;
  return true;
}

// The touched joints 1 to n - 1 from record s3 on blended with the rest
// pose by f0 (vf6.x, vf6.w = 1 - f0 made before the loop or, `perJoint`, for
// every touched joint); false when it left at its head.
bool blendWithRest(PoseRun& run, uint32_t sp, bool perJoint, uint32_t head, uint32_t branchAt) {
  GuestMemoryAccess& m = run.memory;
  for (;;) {
    const uint32_t j = run.r32(kS0), record = run.r32(kS3);
    run.set32(kV0, m.load32(sp + 64 + (j << 2)));
    if (run.r64(kV0) != 0) {
      if (perJoint) run.sub(6, 0x1, 0, 6, 0);
      run.setFpr(2, 0);
      m.store32(sp + 576, 0);
      m.store32(sp + 584, 0);
      m.store32(sp + 588, run.fpr(1));
      m.store32(sp + 580, 0);
      uint8_t* p = m.direct(record, 32);
      run.loadVfAt(4, p, record);
      run.loadVf(5, sp + 576);
      run.mulAcc(4, 6, 0);
      run.madd(7, 5, 6, 3);
      run.storeVfAt(7, p, record);
      for (uint32_t k = 0; k < 3; ++k) {
        uint8_t* word = p != nullptr ? p + 16 + 4 * k : nullptr;
        run.setFpr(3, guestfp::mul(run.fpr(0), run.load32At(word, record + 16 + 4 * k)));
        run.store32At(word, record + 16 + 4 * k, run.fpr(3));
      }
    }
    run.set32(kS0, j + 1);
    run.set64(kV0, static_cast<int64_t>(run.r64(kS0)) < static_cast<int64_t>(run.r64(kS6)) ? 1 : 0);
    run.set32(kS3, record + 32);
    run.branch(branchAt);
    if (run.r64(kV0) == 0) return true;
    if (run.checkpoint(head)) {
      run.left = true;
      return false;
    }
  }
}

// 1 when register a is below register b as signed 64-bit values (SLT).
uint64_t lessThan(const PoseRun& run, int a, int b) {
  return static_cast<int64_t>(run.r64(a)) < static_cast<int64_t>(run.r64(b)) ? 1 : 0;
}

// vf4 = the rotation A at a, vf5 = the rotation B at b; their four-term dot
// product in vf7.x, through t5 and f1 compared with f0 = 0.0; when it is
// below, B becomes 0 - B (vf5, through vf8) and is stored back. `pa` and
// `pb` are host pointers for the two or null.
void turnTheShortWay(PoseRun& run, uint8_t* pa, uint32_t a, uint8_t* pb, uint32_t b) {
  run.loadVfAt(4, pa, a);
  run.loadVfAt(5, pb, b);
  run.mul(7, 0xf, 4, 5);
  run.add(7, 0x8, 7, 7, 1);
  run.add(7, 0x8, 7, 7, 2);
  run.add(7, 0x8, 7, 7, 3);
  run.w.r[kT5] = run.w.vf[7];
  run.setFpr(1, run.r32(kT5));
  run.setFpr(0, 0);
  const bool negative = guestfp::less(run.fpr(1), run.fpr(0));
  run.w.fcr31 = guestfp::withCompare(run.w.fcr31, negative);
  if (!negative) return;
  run.sub(5, 0xf, 5, 5);
  run.loadVfAt(8, pb, b);
  run.sub(5, 0xf, 5, 8);
  run.storeVfAt(5, pb, b);
}

// The quaternion product a b of the quadwords at a and b into the frame
// quadword at `out`: the two scalar-times-vector terms word by word into the
// scratch at sp + 608 and sp + 624 (each with the other operand's w) and
// added, the cross product through ACC, the dot product onto vf6.x = 1.0
// and the scalar by MUL.S and SUB.S, its word over the stored vector's w.
void quaternionProduct(PoseRun& run, uint32_t sp, uint32_t a, uint32_t b, uint32_t out) {
  GuestMemoryAccess& m = run.memory;
  // Host pointers where the accesses need no wrap (null: the slow way);
  // every access is still made in the guest's order.
  uint8_t* pa = m.direct(a, 16);
  uint8_t* pb = m.direct(b, 16);
  uint8_t* terms = m.direct(sp + 608, 32);
  uint8_t* po = m.direct(out, 16);
  auto at = [](uint8_t* p, uint32_t offset) { return p != nullptr ? p + offset : nullptr; };
  run.setFpr(1, run.load32At(at(pa, 12), a + 12));
  for (uint32_t k = 0; k < 3; ++k) {
    run.setFpr(2, run.load32At(at(pb, 4 * k), b + 4 * k));
    run.setFpr(3, guestfp::mul(run.fpr(1), run.fpr(2)));
    run.store32At(at(terms, 4 * k), sp + 608 + 4 * k, run.fpr(3));
  }
  run.setFpr(4, run.load32At(at(pb, 12), b + 12));
  run.store32At(at(terms, 12), sp + 620, run.fpr(4));
  for (uint32_t k = 0; k < 3; ++k) {
    run.setFpr(2, run.load32At(at(pa, 4 * k), a + 4 * k));
    run.setFpr(3, guestfp::mul(run.fpr(4), run.fpr(2)));
    run.store32At(at(terms, 16 + 4 * k), sp + 624 + 4 * k, run.fpr(3));
  }
  run.store32At(at(terms, 28), sp + 636, run.fpr(1));
  run.loadVfAt(1, terms, sp + 608);
  run.loadVfAt(2, at(terms, 16), sp + 624);
  run.add(3, 0xe, 1, 2);
  run.loadVfAt(10, pa, a);
  run.loadVfAt(11, pb, b);
  run.opmula(10, 11);
  run.opmsub(12, 11, 10);
  run.add(13, 0xe, 3, 12);
  run.mul(14, 0xe, 10, 11);
  run.addAcc(0x8, 14, 14, 1);
  run.maddTo(15, 0x8, 6, 14, 2);
  run.w.r[kT6] = run.w.vf[15];
  run.setFpr(5, run.r32(kT6));
  run.setFpr(3, guestfp::mul(run.fpr(1), run.fpr(4)));
  run.setFpr(3, guestfp::sub(run.fpr(3), run.fpr(5)));
  run.storeVfAt(13, po, out);
  run.store32At(at(po, 12), out + 12, run.fpr(3));
}

// A group built in block 1 composed onto the pose in block 0, joint by
// joint from 1 for the touched joints: q turned round where it points away
// from p, t moved by (p u) p*, p turned by q. False when it left at its loop
// head.
bool poseComposeGroup(PoseRun& run, uint32_t sp) {
  GuestMemoryAccess& m = run.memory;
  run.set32(kV0, m.load32(sp + 748));
  const bool first = run.r64(kV0) == 0;
  run.set64(kS0, 1);
  run.branch(0x1b3404);
  if (first) return true;
  run.set64(kV0, lessThan(run, kS0, kS6));
  const bool none = run.r64(kV0) == 0;
  run.set32(kS3, kPoseBlock);
  run.branch(0x1b3410);
  if (none) return true;
  run.set64(kS3, run.r64(kS3) | 0x20);
  run.set32(kT8, run.r32(kS3) + 0x1000);
  for (;;) {
    const uint32_t j = run.r32(kS0), p = run.r32(kS3), q = run.r32(kT8);
    run.set32(kV0, m.load32(sp + 64 + (j << 2)));
    if (run.r64(kV0) != 0) {
      uint8_t* pp = m.direct(p, 32);
      uint8_t* pq = m.direct(q, 32);
      uint8_t* scratch = m.direct(sp + 576, 112);
      auto at = [](uint8_t* ptr, uint32_t offset) { return ptr != nullptr ? ptr + offset : nullptr; };
      turnTheShortWay(run, pp, p, pq, q);
      run.loadVfAt(9, pp, p);
      run.sub(9, 0xe, 0, 9);
      run.storeVfAt(9, scratch, sp + 576);
      run.add(6, 0x8, 0, 0, 3);
      quaternionProduct(run, sp, p, q + 16, sp + 640);
      if (scratch != nullptr) {
        run.set64(kT6, readAt<uint64_t>(scratch, 64));
        run.set64(kT7, readAt<uint64_t>(scratch, 72));
        writeAt<uint64_t>(scratch, 80, run.r64(kT6));
        writeAt<uint64_t>(scratch, 88, run.r64(kT7));
      } else {
        run.set64(kT6, m.load64(sp + 640));
        run.set64(kT7, m.load64(sp + 648));
        m.store64(sp + 656, run.r64(kT6));
        m.store64(sp + 664, run.r64(kT7));
      }
      quaternionProduct(run, sp, sp + 656, sp + 576, sp + 640);
      run.loadVfAt(7, at(pp, 16), p + 16);
      run.loadVfAt(8, at(scratch, 64), sp + 640);
      run.add(7, 0xe, 7, 8);
      run.storeVfAt(7, at(pp, 16), p + 16);
      quaternionProduct(run, sp, p, q, sp + 672);
      run.loadVfAt(7, at(scratch, 96), sp + 672);
      run.storeVfAt(7, pp, p);
    }
    run.set32(kS0, j + 1);
    run.set64(kV0, lessThan(run, kS0, kS6));
    run.set32(kS3, p + 32);
    run.set32(kT8, q + 32);
    run.branch(0x1b38c4);
    if (run.r64(kV0) == 0) return true;
    if (run.checkpoint(0x1b3420)) return false;
  }
}

// One pass of the group loop up to its end test: the group's first slot
// found, evaluated into the group block through the layer function and
// weighted against the rest pose, the scan for further slots of its group
// and, for every group after the first, its composition onto the pose. False when the call did not come back; `left`
// set when a loop head asked to leave.
bool poseGroupImpl(PoseRun& run, uint32_t sp, R5900Context* ctx) {
  GuestMemoryAccess& m = run.memory;
  auto slt = [&](int a, int b) { return lessThan(run, a, b); };
  // The first slot.
  run.set32(kA3, m.load32(run.r32(kS4) + 64));
  run.set32(kV0, m.load32(sp + (run.r32(kS1) << 2)));
  run.set64(kV1, slt(kS1, kA3));
  if (run.r64(kV1) != 0) {
    const bool kept = run.r64(kV0) == 0;
    run.set32(kS5, run.r32(kS1) + 1);
    run.branch(0x1b2fd4);
    if (!kept) {
      for (;;) {
        run.set64(kV1, slt(kS5, kA3));
        run.set32(kV0, run.r32(kS5) << 2);
        run.branch(0x1b2fe4);
        if (run.r64(kV1) == 0) break;
        run.set32(kV0, sp + run.r32(kV0));
        run.set32(kV0, m.load32(run.r32(kV0)));
        if (run.r64(kV0) == 0) {
          run.set64(kS1, run.r64(kS5));
          break;
        }
        run.set32(kS5, run.r32(kS5) + 1);
        run.branch(0x1b2ff4);
        if (run.checkpoint(0x1b2fe0)) {
          run.left = true;
          return true;
        }
      }
    }
  }
  // Its evaluation.
  const uint32_t s1 = run.r32(kS1);
  run.set32(kV0, m.load32(sp + 740));
  run.set32(kV0, run.r32(kV0) - 1);
  m.store32(sp + 740, run.r32(kV0));
  run.set32(kV0, m.load32(run.r32(kS4) + 2804));
  run.set32(kT0, s1 << 2);
  run.set32(kV1, (s1 << 6) + (s1 << 3) + (s1 << 2));
  run.set32(kS2, run.r32(kV0) + run.r32(kV1));
  run.set32(kV0, m.load32(sp + 748) << 12);
  run.set32(kS3, kPoseBlock + run.r32(kV0));
  run.set64(kA0, run.r64(kS2));
  run.set64(kA1, run.r64(kS3));
  run.set32(kA2, sp + 64);
  if (!callFromCopy(run, ctx, kLayerJointsAddress, 0x1b304c, 0x1b3044)) return false;

  // Done; its share; its weight against the rest pose.
  run.set32(kV0, sp + (run.r32(kS1) << 2));
  run.set64(kV1, 1);
  m.store32(run.r32(kV0), 1);
  const uint32_t slot = run.r32(kS2);
  run.setFpr(20, m.load32(slot + 52));
  run.setFpr(0, m.load32(slot + 48));
  run.set32(kAt, guestfp::kOne);
  run.setFpr(1, guestfp::kOne);
  const bool one = guestfp::equal(run.fpr(0), run.fpr(1));
  run.w.fcr31 = guestfp::withCompare(run.w.fcr31, one);
  run.set64(kS0, 1);
  run.branch(0x1b3070);
  if (!one) {
    run.set64(kV0, slt(kS0, kS6));
    run.set32(kS3, run.r32(kS3) + 32);
    run.branch(0x1b307c);
    if (run.r64(kV0) != 0) {
      const uint32_t weight = run.fpr(0);
      run.set32(kT0, weight);
      run.w.vf[6] = run.w.r[kT0];
      run.sub(6, 0x1, 0, 6, 0);
      if (!blendWithRest(run, sp, false, 0x1b3090, 0x1b30f8)) return true;
    }
  }

  // Further slots of the group: evaluated into block 2, weighted against
  // the rest pose unless their own weight is 1.0, then averaged into the
  // group by their share of the shares so far.
  run.set32(kS5, run.r32(kS1) + 1);
  run.set32(kFp, run.r32(kS2) + 76);
  for (;;) {
    run.set32(kA3, m.load32(run.r32(kS4) + 64));
    run.set64(kV0, slt(kS5, kA3));
    const bool end = run.r64(kV0) == 0;
    run.set32(kV0, run.r32(kS5) << 2);
    run.branch(0x1b319c);
    if (end) break;
    run.set32(kV0, m.load32(sp + run.r32(kV0)));
    const bool done = run.r64(kV0) != 0;
    run.set32(kV0, m.load32(run.r32(kFp) + 72));
    run.branch(0x1b31ac);
    bool take = false;
    if (!done) {
      run.set32(kV1, m.load32(run.r32(kS2) + 72));
      take = run.r64(kV0) == run.r64(kV1);
      run.set64(kA0, run.r64(kFp));
      run.branch(0x1b31b8);
    }
    if (take) {
      run.set32(kA1, kPoseBlock);
      run.set64(kA1, run.r64(kA1) | 0x2000);
      run.set32(kA2, sp + 64);
      if (!callFromCopy(run, ctx, kLayerJointsAddress, 0x1b31e8, 0x1b31e0)) return false;
      const uint32_t fp = run.r32(kFp), first = run.r32(kS2);
      run.setFpr(0, m.load32(fp + 48));
      run.set32(kAt, guestfp::kOne);
      run.setFpr(1, guestfp::kOne);
      const bool one = guestfp::equal(run.fpr(0), run.fpr(1));
      run.w.fcr31 = guestfp::withCompare(run.w.fcr31, one);
      run.set64(kS0, 1);
      run.branch(0x1b31f8);
      if (!one) {
        run.set64(kV0, slt(kS0, kS6));
        run.setFpr(0, m.load32(first + 48));
        run.branch(0x1b3204);
        if (run.r64(kV0) != 0) {
          run.set32(kS3, kPoseBlock);
          run.set64(kS3, run.r64(kS3) | 0x2020);
          run.set32(kT0, run.fpr(0));
          run.w.vf[6] = run.w.r[kT0];
          if (!blendWithRest(run, sp, true, 0x1b321c, 0x1b3288)) return true;
        }
      }
      run.setFpr(3, m.load32(fp + 52));
      run.setFpr(20, guestfp::add(run.fpr(20), run.fpr(3)));
      run.setFpr(2, guestfp::fpuDivide(run.fpr(3), run.fpr(20)));
      run.set32(kT0, run.fpr(2));
      run.w.vf[6] = run.w.r[kT0];
      run.sub(6, 0x1, 0, 6, 0);
      run.set64(kS0, 1);
      run.set64(kV0, slt(kS0, kS6));
      const bool any = run.r64(kV0) != 0;
      run.set32(kV0, m.load32(sp + 748));
      run.branch(0x1b32b0);
      if (any) {
        run.set32(kV0, run.r32(kV0) << 12);
        run.set32(kS3, kPoseBlock + run.r32(kV0));
        run.set32(kS3, run.r32(kS3) + 32);
        run.set32(kT8, kPoseBlock);
        run.set64(kT8, run.r64(kT8) | 0x2020);
        for (;;) {
          const uint32_t j = run.r32(kS0), a = run.r32(kS3), b = run.r32(kT8);
          run.set32(kV0, m.load32(sp + 64 + (j << 2)));
          if (run.r64(kV0) != 0) {
            uint8_t* pa = m.direct(a, 32);
            uint8_t* pb = m.direct(b, 32);
            auto at = [](uint8_t* p, uint32_t offset) { return p != nullptr ? p + offset : nullptr; };
            turnTheShortWay(run, pa, a, pb, b);
            run.loadVfAt(8, at(pa, 16), a + 16);
            run.loadVfAt(9, at(pb, 16), b + 16);
            run.mulAcc(9, 6, 0);
            run.madd(10, 8, 6, 3);
            run.storeVfAt(10, at(pa, 16), a + 16);
            run.mulAcc(5, 6, 0);
            run.madd(11, 4, 6, 3);
            run.storeVfAt(11, pa, a);
          }
          run.set32(kS0, j + 1);
          run.set64(kV0, slt(kS0, kS6));
          run.set32(kS3, a + 32);
          run.set32(kT8, b + 32);
          run.branch(0x1b3384);
          if (run.r64(kV0) == 0) break;
          if (run.checkpoint(0x1b3304)) {
            run.left = true;
            return true;
          }
        }
      }
      run.set32(kV0, m.load32(sp + 740));
      run.set32(kV0, run.r32(kV0) - 1);
      m.store32(sp + 740, run.r32(kV0));
      run.set32(kV0, sp + (run.r32(kS5) << 2));
      run.set64(kV1, 1);
      m.store32(run.r32(kV0), 1);
    }
    run.set32(kS5, run.r32(kS5) + 1);
    run.set32(kFp, run.r32(kFp) + 76);
    if (run.checkpoint(0x1b3194)) {
      run.left = true;
      return true;
    }
  }
  // A later group onto the pose; the first was built in block 0.
  if (!poseComposeGroup(run, sp)) run.left = true;
  return true;
}

}  // namespace

bool poseJointLoop(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  R5900Context w = *ctx;
  PoseRun run{w, GuestMemoryAccess{call, rdram, false}};
  const bool done = poseJointMatrices(run);
  run.writeFlags();
  *ctx = w;
  return done;
}

bool nativeAnimationPose(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  if (const char* reason = poseDeclineReason(*call, ctx)) return decline(call, reason);

  R5900Context w = *ctx;
  PoseRun run{w, GuestMemoryAccess{call, rdram, false}};
  GuestMemoryAccess& m = run.memory;
  auto leave = [&] {
    run.writeFlags();
    *ctx = w;
    return true;
  };

  // The entry.
  run.set32(kSp, run.r32(kSp) - kPoseFrameSize);
  const uint32_t sp = run.r32(kSp);
  m.store64(sp + 784, run.r64(kS4));
  m.store64(sp + 792, run.r64(kS5));
  m.store64(sp + 808, run.r64(kS7));
  m.store64(sp + 752, run.r64(kS0));
  run.set64(kS4, run.r64(kA0));
  m.store64(sp + 760, run.r64(kS0 + 1));
  run.set64(kS7, run.r64(kA1));
  m.store64(sp + 768, run.r64(kS0 + 2));
  run.set64(kS5, 0);
  m.store64(sp + 776, run.r64(kS0 + 3));
  run.set32(kV0, run.r32(kA0) + 212);
  m.store64(sp + 800, run.r64(kS6));
  m.store64(sp + 816, run.r64(kFp));
  m.store64(sp + 824, run.r64(kRa));
  m.store32(sp + 832, run.fpr(20));
  m.store32(sp + 744, run.r32(kV0));
  m.store32(sp + 736, run.r32(kA2));
  m.store32(sp + 740, 0);
  run.set32(kA3, m.load32(run.r32(kA0) + 64));
  run.set32(kV1, m.load32(run.r32(kA0) + 212));
  run.set32(kS6, m.load32(run.r32(kV1) + 36));

  // The slot scan: every slot's state word 1 (none is active here).
  const bool scan = static_cast<int64_t>(run.r64(kA3)) > 0;
  run.set64(kT0, 0);
  run.branch(0x1b2ee0);
  if (scan) {
    for (;;) {
      const uint32_t s = run.r32(kT0);
      run.set32(kT1, m.load32(run.r32(kS4) + 2804));
      run.set32(kV1, s << 2);
      run.set32(kT2, sp + (s << 2));
      run.set32(kV0, (s << 6) + (s << 2) + (s << 3));
      run.set32(kV1, s << 3);
      run.set32(kT1, run.r32(kT1) + run.r32(kV0));
      run.set64(kV0, 1);
      m.store32(run.r32(kT2), 1);
      const uint32_t slot = run.r32(kT1);
      const uint32_t on = m.load32(slot + 8);
      run.set32(kV0, m.load32(slot + 12));
      run.branch(0x1b2f14);
      if (on != 0) {
        const bool second = run.r64(kV0) != 0;
        run.setFpr(0, m.load32(run.r32(kGp) + kWeightThreshold));
        run.branch(0x1b2f1c);
        if (second) {
          run.setFpr(1, m.load32(slot + 52));
          bool c = guestfp::less(run.fpr(0), run.fpr(1));
          w.fcr31 = guestfp::withCompare(w.fcr31, c);
          run.setFpr(1, m.load32(slot + 48));
          run.branch(0x1b2f2c);
          if (c) {
            c = guestfp::less(run.fpr(0), run.fpr(1));
            w.fcr31 = guestfp::withCompare(w.fcr31, c);
            run.set32(kV0, m.load32(sp + 740));
            run.branch(0x1b2f38);
            if (c) {
              m.store32(run.r32(kT2), 0);
              run.set32(kV0, run.r32(kV0) + 1);
              m.store32(sp + 740, run.r32(kV0));
            }
          }
        }
      }
      run.set32(kT0, s + 1);
      run.set64(kV0, static_cast<int64_t>(run.r64(kT0)) < static_cast<int64_t>(run.r64(kA3)) ? 1 : 0);
      if (run.r64(kV0) == 0) break;
      if (run.checkpoint(0x1b2ee8)) return leave();
    }
  }

  // The rest pose.
  const bool rest = static_cast<int64_t>(run.r64(kS6)) > 0;
  run.set64(kS5, run.r64(kS6));
  run.branch(0x1b2f5c);
  if (rest) {
    run.set32(kV1, kPoseBlock);
    run.set32(kAt, guestfp::kOne);
    if (!poseFillIdentity(run)) return leave();
  }
  // The groups: the first built in block 0, every later one in block 1 and
  // composed onto it.
  run.set32(kV0, m.load32(sp + 740));
  const bool groups = static_cast<int64_t>(run.r64(kV0)) > 0;
  run.set64(kS1, 0);
  run.branch(0x1b2fac);
  if (groups) {
    m.store32(sp + 748, 0);
    for (;;) {
      if (!poseGroupImpl(run, sp, ctx)) return true;
      if (run.left) return leave();
      run.set32(kS1, run.r32(kS1) + 1);
      run.set64(kV0, 1);
      m.store32(sp + 748, 1);
      run.set32(kV0, m.load32(sp + 740));
      if (static_cast<int64_t>(run.r64(kV0)) <= 0) break;
      if (run.checkpoint(0x1b2fb8)) return leave();
    }
  }

  // The joint matrices.
  run.set64(kA1, 1);
  run.set64(kV0, static_cast<int64_t>(run.r64(kA1)) < static_cast<int64_t>(run.r64(kS6)) ? 1 : 0);
  const bool joints = run.r64(kV0) != 0;
  run.set32(kA0, m.load32(sp + 736));
  run.branch(0x1b38ec);
  if (joints) {
    run.set32(kV1, kPoseBlock);
    run.set64(kV1, run.r64(kV1) | 0x20);
    run.set32(kA1, run.r32(kS6) - 1);
    run.set32(kA0, run.r32(kS7) + 64);
    if (!poseJointMatrices(run)) return leave();
    run.set32(kA0, m.load32(sp + 736));
  }

  // Joint 0.
  const uint32_t a0 = run.r32(kA0), s7 = run.r32(kS7);
  for (int i = 0; i < 4; ++i) w.r[kA2 + i] = m.load128(a0 + 16 * i);
  for (int i = 0; i < 4; ++i) m.store128(s7 + 16 * i, w.r[kA2 + i]);
  run.setFpr(0, m.load32(run.r32(kS4) + 116));
  run.loadVf(4, s7 + 48);
  run.set32(kT0, run.fpr(0));
  w.vf[5] = w.r[kT0];
  run.mul(4, 0xe, 4, 5, 0);
  run.storeVf(4, s7 + 48);
  run.set32(kV0, kPlacement);
  for (int i = 0; i < 4; ++i) run.loadVf(4 + i, s7 + 16 * i);
  for (int i = 0; i < 4; ++i) run.loadVf(8 + i, kPlacement + 16 * i);
  run.multiplyRows();
  for (int i = 0; i < 4; ++i) run.storeVf(12 + i, s7 + 16 * i);

  // The attachments.
  run.set32(kV0, m.load32(run.r32(kS4) + 224));
  const bool attachments = static_cast<int64_t>(run.r64(kV0)) > 0;
  run.set64(kA0, 0);
  run.branch(0x1b3a9c);
  if (attachments) {
    for (;;) {
      run.set32(kV0, m.load32(run.r32(kS4) + 228));
      run.set32(kV1, run.r32(kA0) << 7);
      run.set32(kV1, run.r32(kV0) + run.r32(kV1));
      run.set32(kV0, m.load32(run.r32(kV1)));
      run.set32(kV0, run.r32(kV0) << 6);
      run.set32(kV0, s7 + run.r32(kV0));
      run.set32(kV1, run.r32(kV1) + 64);
      const uint32_t matrix = run.r32(kV0), record = run.r32(kV1);
      for (int i = 0; i < 4; ++i) run.loadVf(4 + i, matrix + 16 * i);
      for (int i = 0; i < 4; ++i) run.loadVf(8 + i, record + 16 * i);
      run.multiplyRows();
      for (int i = 0; i < 3; ++i) run.storeVf(12 + i, matrix + 16 * i);
      run.set32(kV1, m.load32(run.r32(kS4) + 224));
      run.set32(kA0, run.r32(kA0) + 1);
      run.set64(kV1, static_cast<int64_t>(run.r64(kA0)) < static_cast<int64_t>(run.r64(kV1)) ? 1 : 0);
      run.storeVf(15, matrix + 48);
      run.branch(0x1b3b3c);
      if (run.r64(kV1) == 0) break;
      if (run.checkpoint(0x1b3aa8)) return leave();
    }
  }

  // The skeleton's call.
  run.set32(kA0, m.load32(sp + 744));
  run.set64(kA1, run.r64(kS7));
  if (!callFromCopy(run, ctx, kPoseSkeletonCallAddress, 0x1b3b50, 0x1b3b48)) return true;

  // The return.
  for (int i = 0; i < 8; ++i) run.set64(kS0 + i, m.load64(sp + 752 + 8 * i));
  run.set64(kFp, m.load64(sp + 816));
  run.set64(kRa, m.load64(sp + 824));
  run.setFpr(20, m.load32(sp + 832));
  run.set32(kSp, sp + kPoseFrameSize);
  run.branch(0x1b3b7c);
  w.pc = run.r32(kRa);
  return leave();
}

void footprintAnimationPose(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  const uint32_t sp = gpr32(ctx, kSp);
  addRange(*footprint, sp - kPoseStackSize, kPoseStackSize);
  uint32_t count = 0;
  if (poseJointCount(*call, gpr32(ctx, kA0), count) && count <= kPoseFrameJoints) {
    if (count != 0) addRange(*footprint, gpr32(ctx, kA1), 64 * count);
    addRange(*footprint, kPoseJointTableAddress, 4 * count + 4);
  }
  addRange(*footprint, gpr32(ctx, kGp) + static_cast<uint32_t>(kPoseKeptKeysOffset), 8);
}

}  // namespace zant::native

// Effect: full screen (guest 0x280cbc). Two GS packets chained into display
// list n: the first clears a square buffer and draws the frame shrunk into
// it in strips; two guest routines work on the buffer; the second adds the
// buffer back over the frame in strips, at brightness k. The body follows
// the function instruction for instruction on a snapshot of the general
// registers, written back at each checkpoint, before each guest call and at
// the end.

#include "native/effect_full_screen.h"

#include "native/body_calls.h"
#include "native/body_memory.h"
#include "native/lists_blending.h"
#include "native/native_bodies.h"

namespace zant::native {

namespace {

// Checks a full-screen effect call, then replays its guest function on a register snapshot,
// storing packets straight into guest memory. checkEffectCall works out the list, table entry and
// stack ranges before anything is written, and the body and the footprint both go through it.
// While run() works, the snapshot is current and the context is stale; restore() and snapshot()
// bridge the two around guest calls. The packet helpers share state through the builder in guest
// memory: adWrite and batch open a tag and leave its first half pending until a later batch or
// endPacket closes it. header then stamps the quadword count and reserves the next slot.
enum Gpr { kV0 = 2, kV1 = 3, kA0 = 4, kA1 = 5, kA2 = 6, kA3 = 7, kT0 = 8, kT1 = 9, kT2 = 10, kT3 = 11, kT4 = 12,
           kT5 = 13, kT6 = 14, kT7 = 15, kS0 = 16, kS1 = 17, kS2 = 18, kS3 = 19, kS4 = 20, kS5 = 21, kS6 = 22,
           kS7 = 23, kSp = 29, kFp = 30, kRa = 31 };

// S+4 holds the list's write pointer, and the words from S+8 on are the frame table, one per
// display list.
constexpr uint32_t kS = kDisplayLists;
// Builder layout as used here: +0 packet start, +4 write pointer, +8 header address, +12 quadwords
// so far (-1 = no packet open), +16 the header's top four bits, +32 address of the open tag, +40
// that tag's pending first half, +48 register writes in the open batch.
constexpr uint32_t kB = kDisplayLists + lists::kBuilder;
constexpr uint32_t kFirstRoutine = 0x1e5d3c;
constexpr uint32_t kSecondRoutine = 0x1eb20c;
// First half of a register-write tag with its count still zero; the count from B+48 is ORed in
// when the tag is closed.
constexpr uint64_t kAdTag = 0x1000000000000000ull;

inline uint64_t sx(uint32_t v) { return sext32(v); }
inline uint32_t lo32(uint64_t v) { return static_cast<uint32_t>(v); }
inline int32_t i32(uint64_t v) { return static_cast<int32_t>(v); }

}  // namespace

// The list size the checks allow for: the buffer's passes, the clear
// strips and a fixed part.
uint32_t effectListSize(int32_t passCount, int32_t size) {
  // Example: passCount 2 gives sum = 16 + (12 << 1) = 40, so passes = 1024 + 5120 = 6144; size 256
  // adds 4 strips of 24 bytes, and the result is 6144 + 96 + 8192 = 14432.
  uint32_t passes = 0;
  if (passCount > 0) {
    const int32_t m = passCount < 8 ? passCount : 8;
    uint32_t sum = 0;
    for (int32_t i = 0; i < m; ++i) {
      const uint32_t step = (8u >> i) > 1 ? (8u >> i) : 1u;
      sum += (step + 8) << i;
    }
    passes = 1024 + 128 * sum;
  }
  // Division truncates like div64, so this is the clear loop's own strip count; a negative size
  // counts as none. Even the largest size keeps the total within 32 bits.
  const int32_t strips = size / 64 > 0 ? size / 64 : 0;
  return passes + 24 * static_cast<uint32_t>(strips) + 8192;
}

// Only reads guest memory, so a refusal leaves no trace. Returns a reason, or null when the body
// may run; out.packets stays false when there is nothing to draw.
const char* checkEffectCall(const uint8_t* rdram, const R5900Context* ctx, EffectCall& out) {
  out = EffectCall{};
  const uint32_t sp = gpr32(ctx, kSp);
  // The first test rejects sp from 1 to 1023, where sp - 1024 would wrap. The last one keeps all
  // 1024 bytes inside one 32 MB image: 0x1fffc00 + 1024 is exactly 0x2000000.
  if (sp - 1 < 1023u || ps2_runtime::isSpecialAddress(sp - 1024) || ps2_runtime::isSpecialAddress(sp - 1) ||
      ((sp - 1024) & 0x1ffffffu) > 0x1fffc00u)
    return "the stack is not in main memory";
  // With k = 0 the body runs just its prologue and epilogue, so the stack is all that needs
  // checking. The comparison is 64 bits wide, as in run().
  if (gpr64(ctx, kA0) == 0) return nullptr;
  const uint32_t d = kS + 8 + 4 * gpr32(ctx, kA3);
  if (ps2_runtime::isSpecialAddress(d) || ps2_runtime::isSpecialAddress(d | 3))
    return "the frame table's entry is not in main memory";
  // endPacket stores a 16-byte tag at this address. The bound 0xfffffff1 keeps e + 15 from
  // wrapping.
  const uint32_t e = readAt<uint32_t>(rdram, d & 0x1ffffffu);
  if (e >= 0xfffffff1u || ps2_runtime::isSpecialAddress(e) || ps2_runtime::isSpecialAddress(e + 15) ||
      (e & 0x1ffffffu) + 16 > 0x2000000u)
    return "the tag the frame table's entry points at is not in main memory";
  const uint32_t p = readAt<uint32_t>(rdram, (kS + 4) & 0x1ffffffu);
  const uint32_t size = effectListSize(static_cast<int32_t>(gpr32(ctx, kA1)), static_cast<int32_t>(gpr32(ctx, kT0)));
  // The size limit comes first, then the wrap test, because p + size - 1 means nothing once the
  // sum has wrapped.
  if (size > 0x1000000u || p + size < p || ps2_runtime::isSpecialAddress(p) ||
      ps2_runtime::isSpecialAddress(p + size - 1) || (p & 0x1ffffffu) + size > 0x2000000u)
    return "the list would reach past main memory";
  const uint8_t* list = rdram + (p & 0x1ffffffu);
  const struct {
    uint32_t address, size;
  } others[] = {{sp - 1024, 1024}, {kS, 16}, {kB, 64}, {d, 4}};
  // If the list overlapped one of these, packet stores would change builder fields, the chain or
  // the saved registers that run() reads back later.
  for (const auto& o : others)
    if (rangesMeet(list, size, rdram + (o.address & 0x1ffffffu), o.size))
      return "the list lies over the builder, the frame table's entry or the stack";
  out = EffectCall{true, d, e, p, size};
  return nullptr;
}

namespace {

// Holds the low 64 bits of each general register plus hi, lo and the branch address. The upper
// halves in the context are left alone, and register 0 is not written back.
class Effect {
 public:
  Effect(uint8_t* rdram, R5900Context* ctx, NativeCall* call) : rdram_(rdram), ctx_(ctx), call_(call) { snapshot(); }

  // Returns true on every path, an early leave included; the context's pc then tells where
  // execution goes on.
  bool run();

 private:
  // The register snapshot.
  void snapshot() {
    for (int i = 0; i < 32; ++i) r_[i] = ctx_->r[i].u64[0];
    hi_ = ctx_->hi;
    lo_ = ctx_->lo;
    branch_ = ctx_->branch_pc;
  }
  void restore() {
    for (int i = 1; i < 32; ++i) ctx_->r[i].u64[0] = r_[i];
    ctx_->hi = hi_;
    ctx_->lo = lo_;
    ctx_->branch_pc = branch_;
    ctx_->in_delay_slot = false;
  }
  bool leaveAt(uint32_t pc) {
    restore();
    ctx_->pc = pc;
    return true;
  }
  // A guest call; false when the body must leave with the state it left.
  bool callFromSnapshot(uint32_t address) {
    // The routine must see its arguments, ra and sp in the context, and its results must come back
    // into the snapshot. When the call returns false the snapshot is out of date, so the caller
    // has to return without another restore().
    restore();
    ctx_->pc = address;
    if (!callGuestFunction(call_, address)) return false;
    snapshot();
    return true;
  }

  // Memory through the view: RDRAM and the scratchpad; anything else goes
  // to a scratch word.
  [[gnu::always_inline]] uint8_t* at(uint32_t address, uint32_t size) {
    // The low 25 bits select the byte, so addresses below 0x10000000 repeat every 32 MB. An access
    // that straddles the end of RDRAM takes the slow path and lands in scratch_.
    const uint32_t offset = address & 0x1ffffffu;
    if (address < 0x10000000u && offset + size <= 0x2000000u) [[likely]]
      return rdram_ + offset;
    return elsewhere(address, size);
  }
  [[gnu::noinline]] uint8_t* elsewhere(uint32_t address, uint32_t size) {
    if (address >= 0x10000000u)
      if (uint8_t* p = NativeCall::guestPointer(*call_, address, size)) return p;
    // scratch_ is 8 bytes, as wide as the largest access made through at(); a wider accessor would
    // need it enlarged.
    return reinterpret_cast<uint8_t*>(&scratch_);
  }
  // Sign extension matters: a stored 0xffffffff has to compare equal to the 64-bit -1 used as the
  // no-packet mark.
  uint64_t lw(uint64_t base, int32_t offset) { return sx(readAt<uint32_t>(at(lo32(base) + offset, 4))); }
  uint64_t ld(uint64_t base, int32_t offset) { return readAt<uint64_t>(at(lo32(base) + offset, 8)); }
  void sw(uint64_t base, int32_t offset, uint64_t v) { writeAt<uint32_t>(at(lo32(base) + offset, 4), 0, lo32(v)); }
  void sd(uint64_t base, int32_t offset, uint64_t v) { writeAt<uint64_t>(at(lo32(base) + offset, 8), 0, v); }

  uint64_t& R(int i) { return r_[i]; }
  // The builder's fields: t3 holds B, a3 B+4, t0 B+48 and t5 B+12 wherever
  // these are used, and B is always in RDRAM.
  uint64_t field(uint32_t offset) const { return sx(readAt<uint32_t>(rdram_ + kB, offset)); }
  uint64_t field64(uint32_t offset) const { return readAt<uint64_t>(rdram_ + kB, offset); }
  void setField(uint32_t offset, uint64_t v) { writeAt<uint32_t>(rdram_ + kB, offset, lo32(v)); }
  void setField64(uint32_t offset, uint64_t v) { writeAt<uint64_t>(rdram_ + kB, offset, v); }

  void adWrite(uint64_t value, uint32_t reg);
  void batch(uint64_t tag, uint64_t regs);
  void endPacket();
  void header();
  // Signed division by 64 rounding toward zero: a negative value gets 63 added before the shift,
  // so -65 becomes -2 >> 6 = -1, where a bare shift would give -2.
  static uint32_t div64(uint64_t v) {
    const uint32_t x = lo32(v);
    return static_cast<uint32_t>(static_cast<int32_t>(x + ((static_cast<uint32_t>(static_cast<int32_t>(x) >> 31)) >> 26)) >> 6);
  }
  // Moves the low 32 bits up to bits 16 to 47 and clears the rest, which places a y coordinate
  // above the x it is ORed with.
  static uint64_t high16(uint64_t v) { return (v << 32) >> 16; }
  // The target's low 28 bits go in the upper word: 0x00123450 gives 0x0012345020000000.
  static uint64_t endTagTo(uint64_t target) { return ((target & 0x0fffffffu) << 32) | 0x20000000u; }

  uint8_t* rdram_;
  R5900Context* ctx_;
  NativeCall* call_;
  uint64_t r_[32];
  uint64_t hi_, lo_;
  uint32_t branch_;
  uint64_t scratch_ = 0;
};

// Appends one 16-byte register write, the value first and the register number after it.
// Consecutive calls share a tag; B+48 = 0 means a new one is needed. a1 and a2 end up as the guest
// code leaves them.
void Effect::adWrite(uint64_t value, uint32_t reg) {
  // Locals in place of a1 and a2 until the end: the stores cannot change
  // them then.
  if (field(48) == 0) {
    const uint64_t open = field(32);
    // The previous tag needs no count ORed in here, because B+48 is zero on this path.
    if (open != 0) sd(open, 0, field64(40));
    const uint64_t c = field(4);
    setField(32, c);
    setField64(40, kAdTag);
    sd(c, 8, 14);
    setField(4, lo32(c) + 16);
    setField(12, lo32(field(12)) + 1);
  }
  const uint64_t c = field(4);
  sd(c, 8, reg);
  setField(48, lo32(field(48)) + 1);
  setField(4, lo32(c) + 16);
  const uint64_t count = sx(lo32(field(12)) + 1);
  setField(12, count);
  sd(c, 0, value);
  R(kA1) = count;
  R(kA2) = c;
}

// a1 holds the batch's quadwords (Q + 1) on entry.
void Effect::batch(uint64_t tag, uint64_t regs) {
  R(kA2) = field(32);
  if (R(kA2) != 0) {
    R(kV0) = field(48);
    R(kS6) = field64(40);
    R(kV0) |= R(kS6);
    sd(R(kA2), 0, R(kV0));
    setField(48, 0);
  }
  R(kA2) = field(4);
  setField64(40, tag);
  setField(32, R(kA2));
  sd(R(kA2), 8, regs);
  R(kV0) = sx(lo32(field(12)) + lo32(R(kA1)));
  setField(12, R(kV0));
  R(kA1) = sx(lo32(R(kA1)) << 4);
  R(kA1) = sx(lo32(R(kA2)) + lo32(R(kA1)));
  setField(4, R(kA1));
  R(kA2) = sx(lo32(R(kA2)) + 16);
}

// Links the chain and closes the last tag. Needs s1 at the frame table's entry, S+4 still at this
// packet's start and a tag open at B+32. The tag the entry points at gets the packet's address,
// and 0x8000 marks the final batch.
void Effect::endPacket() {
  R(kV0) = sx(kS);
  R(kA1) = lw(R(kS1), 0);
  R(kA0) = lw(R(kV0), 4);
  R(kV1) = 0x0fffffff;
  R(kT1) = 0x20000000;
  R(kA0) = endTagTo(R(kA0));
  sd(R(kA1), 0, R(kA0));
  sd(R(kA1), 8, 0);
  R(kA1) = field(48) | 0x8000;
  R(kV1) = field64(40);
  R(kA1) |= R(kV1);
  R(kA0) = field(32);
  sd(R(kA0), 0, R(kA1));
  setField64(40, 0);
  setField(48, 0);
  setField(32, 0);
}

// The header at B+8, when a packet is open, and 16 bytes reserved after.
void Effect::header() {
  R(kA0) = field(12);
  R(kA1) = ~uint64_t{0};
  // B+12 is -1 once a header has been written, so a second call without a new packet does nothing.
  if (R(kA0) == R(kA1)) return;
  R(kA2) = field(8);
  const uint32_t count = lo32(R(kA0));
  R(kV1) = sx(lo32(field(16)) & 15) << 28;
  R(kV1) = sx(lo32(R(kV1)));
  // Keeps bits 16 to 25 of the word already in memory; the count fills the low 16 bits and B+16
  // the top four. With B+16 = 1 and a count of 0x60, the new bits are 0x10000060.
  R(kA1) = sx((lo32(lw(R(kA2), 0)) & 0x03ff0000u) | (count & 0xffffu) | lo32(R(kV1)));
  sw(R(kA2), 0, R(kA1));
  sw(R(kA2), 8, 0);
  R(kV1) = count != 0 ? sx(0x50000000u | count) : 0;
  sw(R(kA2), 12, R(kV1));
  R(kA1) = ~uint64_t{0};
  setField(12, R(kA1));
  R(kA1) = field(4);
  setField(8, R(kA1));
  R(kA1) = sx(lo32(R(kA1)) + 16);
  setField(4, R(kA1));
}

bool Effect::run() {
  // Prologue.
  R(kSp) = sx(lo32(R(kSp)) - 96);
  // sp, and s further down, are local copies that stay in use after the two guest calls, so the
  // body relies on the routines returning with sp and s5 unchanged.
  const uint64_t sp = R(kSp);
  R(kT2) = R(kA1);
  sd(sp, 56, R(kS5));
  R(kS5) = R(kT0);
  sd(sp, 72, R(kS7));
  R(kS7) = R(kA2);
  sd(sp, 16, R(kS0));
  sd(sp, 24, R(kS1));
  sd(sp, 32, R(kS2));
  sd(sp, 40, R(kS3));
  sd(sp, 48, R(kS4));
  sd(sp, 64, R(kS6));
  sd(sp, 80, R(kFp));
  sd(sp, 88, R(kRa));
  // k and the list number are kept in the frame because a0 and a3 are reused; both are loaded
  // again after the guest routines have run.
  sw(sp, 0, R(kA0));
  branch_ = 0x280cf8;
  sw(sp, 4, R(kA3));
  if (R(kA0) != 0) {
    const uint32_t s = lo32(R(kS5));
    // The first packet at P.
    R(kA1) = ~uint64_t{0};
    R(kT0) = sx(kS);
    R(kA0) = lw(R(kT0), 4);
    R(kV0) = sx(kB);
    R(kT3) = R(kV0);
    R(kT4) = R(kV0);
    R(kS0) = kAdTag;
    R(kA2) = sx(lo32(R(kA0)) + 16);
    R(kT7) = 14;
    // This -1 is replaced by 0 a few steps on, then by 2 for the tag and the first register write,
    // which are stored inline rather than through adWrite.
    sw(R(kV0), 12, R(kA1));
    sw(R(kV0), 16, 1);
    R(kV1) = lo32(R(kS5)) >> 31;
    sw(R(kV0), 4, R(kA2));
    R(kT6) = sx(kB + 4);
    sw(R(kV0), 12, 0);
    R(kT5) = sx(kB + 12);
    sw(R(kV0), 48, 0);
    R(kA3) = sx(s + 63);
    sw(R(kV0), 0, R(kA0));
    R(kA1) = R(kS5);
    sw(R(kV0), 8, R(kA0));
    if (static_cast<int64_t>(R(kS5)) < 0) R(kA1) = R(kA3);
    sw(R(kV0), 32, 0);
    R(kT1) = 77;
    sd(R(kV0), 40, 0);
    R(kA3) = static_cast<int64_t>(R(kS5)) < 0 ? 1 : 0;
    sw(R(kV0), 32, R(kA2));
    R(kA3) = sx(s + lo32(R(kA3)));
    sd(R(kV0), 40, R(kS0));
    R(kT0) = sx(kB + 48);
    sd(R(kA0), 24, R(kT7));
    R(kA1) = sx(static_cast<uint32_t>(i32(R(kA1)) >> 6));
    // Buffer width in units of 64 pixels from bit 16 up, with the buffer's base below it: size 256
    // gives 4 << 16 = 0x40000.
    R(kV1) = sx(lo32(R(kA1)) << 16) | R(kS7);
    sd(R(kA0), 32, R(kV1));
    R(kV1) = 0x4d;
    sd(R(kA0), 40, R(kV1));
    R(kA2) = sx(lo32(R(kA0)) + 48);
    sw(R(kV0), 4, R(kA2));
    sw(R(kV0), 12, 2);
    sw(R(kV0), 48, 1);
    R(kA3) = sx(static_cast<uint32_t>(i32(R(kA3)) >> 1));
    // The square is centred on 2048, with s1 as its low edge and s2 as its high edge in both axes.
    // The two halves round differently so that odd sizes fit: 255 gives 1921 and 2176, exactly 255
    // apart.
    R(kS1) = sx(2048u - lo32(R(kA3)));
    R(kV1) = sx(s + 1);
    R(kA3) = lo32(R(kV1)) >> 31;
    R(kV1) = sx(static_cast<uint32_t>(static_cast<int32_t>(lo32(R(kV1)) + lo32(R(kA3))) >> 1));
    R(kS2) = sx(lo32(R(kV1)) + 2048);
    R(kS3) = R(kS5);
    R(kS4) = R(kS5);
    // The square's scissor, offset, test and sprite primitive.
    R(kA3) = sx(kB + 4);
    R(kV1) = sx(s - 1);
    // The limits are inclusive, hence size - 1 for both x and y: 256 gives 0x00ff000000ff0000.
    R(kA1) = R(kV1) << 48;
    R(kV1) = (R(kV1) << 16) | R(kA1);
    adWrite(R(kV1), 0x41);
    // Coordinates carry four fraction bits. Using the low edge as the offset maps it to pixel 0;
    // for size 256 that is 1920 * 16 = 0x7800 in both halves.
    R(kT6) = sx(lo32(R(kS1)) << 4);
    R(kV1) = (R(kT6) << 32) | R(kT6);
    adWrite(R(kV1), 0x19);
    R(kV1) = 0x31001;
    adWrite(R(kV1), 0x48);
    R(kT4) = sx(div64(R(kS5)));
    R(kS0) = R(kS1);
    R(kV1) = 0x206;
    adWrite(R(kV1), 0x00);
    // Clear strips.
    R(kV1) = uint64_t{lo32(R(kT4))} | 0x3400000000000000ull;
    R(kT1) = 0x441;
    R(kV0) = sx(lo32(R(kT4)) << 4);
    // Each strip takes 24 bytes, rounded up to whole quadwords, plus one for the tag: 3 strips
    // give (72 + 15) >> 4 = 5, then 6.
    R(kA1) = sx(((lo32(R(kT4)) << 3) + lo32(R(kV0)) + 15) >> 4);
    R(kA1) = sx(lo32(R(kA1)) + 1);
    batch(R(kV1), R(kT1));
    // Sizes below 64 have no strips; the loop tests its counter only after the first pass, so it
    // must be skipped for them.
    if (static_cast<int64_t>(R(kT4)) > 0) {
      R(kV1) = high16(sx(lo32(R(kS1)) << 4));
      R(kT1) = high16(sx(lo32(R(kS2)) << 4));
      R(kT7) = R(kT4);
      for (;;) {
        sd(R(kA2), 0, 0);
        R(kA1) = uint64_t{lo32(R(kS0)) << 4};
        R(kV0) = R(kV1) | R(kA1);
        sd(R(kA2), 8, R(kV0));
        R(kA1) = sx(lo32(R(kA1)) + 1024);
        R(kV0) = R(kT1) | R(kA1);
        sd(R(kA2), 16, R(kV0));
        R(kS0) = sx(lo32(R(kS0)) + 64);
        R(kT7) = sx(lo32(R(kT7)) - 1);
        branch_ = 0x281154;
        R(kA2) = sx(lo32(R(kA2)) + 24);
        if (R(kT7) == 0) break;
        // A checkpoint between strips: the loop keeps all its state in the snapshot, so the guest
        // code can carry on from the loop head. State held in a C++ local would be lost here.
        if (charge(*call_, 32)) return leaveAt(0x28111c);
      }
    }
    // The frame shrunk into the square.
    adWrite(R(kV1) = 1, 0x15);
    R(kV1) = 0x13a0000e6ull;
    R(kA1) = 0x3a0000e6;
    adWrite(R(kV1), 0x4f);
    R(kV1) = 0x3082b;
    adWrite(R(kV1), 0x48);
    R(kV1) = 0x8000000044ull;
    adWrite(R(kV1), 0x43);
    R(kV1) = 0x6a8028a00ull;
    adWrite(R(kV1), 0x07);
    R(kV1) = 0x356;
    adWrite(R(kV1), 0x00);
    R(kV1) = 0x540000000000000aull;
    R(kT1) = 0x43431;
    // Ten strips of five 8-byte values are 400 bytes, or 25 quadwords; the tag makes 26.
    R(kA1) = 26;
    batch(R(kV1), R(kT1));
    R(kV1) = sx(s << 4);
    R(kA1) = 10;
    {
      // Strip width in sixteenths of a pixel: size 256 gives 4096 / 10 = 409 in lo and 6 in hi.
      const int32_t n = i32(R(kV1));
      lo_ = sx(static_cast<uint32_t>(n / 10));
      hi_ = sx(static_cast<uint32_t>(n % 10));
    }
    R(kFp) = lo_;
    R(kT2) = 0x80808080;
    // Texture coordinates in sixteenths, starting half a texel in (8). Each strip advances by
    // 1024, or 64 texels, so ten strips span 640 across, and 7688 - 8 is 480 rows.
    R(kA0) = 0x80008;
    R(kT4) = sx((7688u << 16) | 1032u);
    R(kV1) = high16(sx(lo32(R(kS1)) << 4));
    R(kT1) = high16(sx(lo32(R(kS2)) << 4));
    R(kS0) = R(kT6);
    R(kT7) = 10;
    for (;;) {
      sd(R(kA2), 0, R(kT2));
      sd(R(kA2), 8, R(kA0));
      R(kV0) = R(kV1) | R(kS0);
      sd(R(kA2), 16, R(kV0));
      sd(R(kA2), 24, R(kT4));
      R(kA1) = sx(lo32(R(kS0)) + lo32(R(kFp)));
      R(kV0) = R(kT1) | R(kA1);
      sd(R(kA2), 32, R(kV0));
      R(kA0) = sx(lo32(R(kA0)) + 1024);
      R(kT4) = sx(lo32(R(kT4)) + 1024);
      // One strip's right edge becomes the next one's left edge, so no gap can open between them.
      R(kS0) = R(kA1);
      R(kT7) = sx(lo32(R(kT7)) - 1);
      branch_ = 0x281608;
      R(kA2) = sx(lo32(R(kA2)) + 40);
      if (R(kT7) == 0) break;
      if (charge(*call_, 32)) return leaveAt(0x2815ac);
    }
    // The first packet ended; the two routines.
    R(kA0) = lw(sp, 4);
    R(kV0) = sx(kS);
    R(kA0) = sx(lo32(R(kA0)) << 2);
    R(kS6) = sx(lo32(R(kV0)) + lo32(R(kA0)));
    R(kS1) = sx(lo32(R(kS6)) + 8);
    endPacket();
    const int64_t square = static_cast<int64_t>(i32(R(kS3))) * i32(R(kS4));
    lo_ = sx(static_cast<uint32_t>(square));
    hi_ = sx(static_cast<uint32_t>(static_cast<uint64_t>(square) >> 32));
    R(kV0) = lo_;
    // Has to be read before header(), which sets B+12 to -1.
    const bool opened = lw(R(kT5), 0) != ~uint64_t{0};
    header();
    if (opened) R(kV0) = lo_;
    R(kV1) = sx(kB);
    R(kT3) = lw(R(kV1), 8);
    // header() left B+8 at the slot reserved after the packet. The table entry now names that
    // slot, and the list pointer moves 16 bytes past it.
    sw(R(kS1), 0, R(kT3));
    R(kS2) = sx(lo32(R(kT3)) + 16);
    R(kV1) = sx(kS);
    sw(R(kV1), 4, R(kS2));
    R(kA0) = sx(lo32(R(kT3)) + 32);
    R(kA1) = R(kS7);
    R(kA3) = R(kS7);
    // Size squared times 4 bytes, rounded up to 8192-byte pages and added to the buffer's base:
    // size 256 takes 262144 bytes, so the result is base + 32, the first page after the square.
    R(kA2) = sx(static_cast<uint32_t>(static_cast<int32_t>((lo32(R(kV0)) << 2) + 8191) >> 13));
    R(kA2) = sx(lo32(R(kS7)) + lo32(R(kA2)));
    R(kT0) = 8;
    R(kT1) = 8;
    branch_ = 0x28177c;
    R(kRa) = 0x281784;
    if (!callFromSnapshot(kFirstRoutine)) return true;
    R(kA0) = R(kS2);
    R(kA1) = R(kV0);
    branch_ = 0x281788;
    R(kRa) = 0x281790;
    if (!callFromSnapshot(kSecondRoutine)) return true;
    // The second packet at E2 + 16.
    const uint64_t e2 = R(kV0);
    R(kT3) = sx(kB);
    R(kV1) = sx(kS);
    R(kA0) = lw(R(kV1), 4);
    R(kA2) = sx(lo32(R(kS2)) - 16);
    R(kA1) = 0x20000000;
    // Fills the slot reserved after the first packet with a link to whatever S+4 holds now that
    // the routines have run.
    R(kA0) = endTagTo(R(kA0));
    sd(R(kA2), 0, R(kA0));
    sd(R(kA2), 8, 0);
    sw(R(kS1), 0, e2);
    R(kA0) = sx(lo32(e2) + 16);
    sw(R(kV1), 4, R(kA0));
    sw(R(kT3), 8, R(kA0));
    sw(R(kT3), 0, R(kA0));
    sw(R(kT3), 16, 1);
    R(kA1) = sx(lo32(e2) + 32);
    sw(R(kT3), 4, R(kA1));
    sw(R(kT3), 12, 0);
    // B+48 is 0 although B+32 already names a tag at E2 + 32. The first adWrite therefore opens
    // its tag at that same address and counts it, taking B+12 from 0 to 2.
    sw(R(kT3), 48, 0);
    sw(R(kT3), 32, R(kA1));
    sd(R(kT3), 40, kAdTag);
    R(kA2) = 14;
    sd(e2, 40, R(kA2));
    R(kA3) = sx(kB + 4);
    R(kT0) = sx(kB + 48);
    R(kT5) = sx(kB + 12);
    adWrite(0, 0x3b);
    R(kV1) = 0x13a0000e6ull;
    R(kA1) = 0x3a0000e6;
    adWrite(R(kV1), 0x4f);
    R(kV1) = 0xa0050;
    adWrite(R(kV1), 0x4d);
    R(kA1) = 0x027f0000;
    R(kV1) = 0x1df0000027f0000ull;
    adWrite(R(kV1), 0x41);
    R(kV1) = 0x710000006c00ull;
    adWrite(R(kV1), 0x19);
    R(kV1) = 0x33001;
    adWrite(R(kV1), 0x48);
    R(kV1) = 0x8000000048ull;
    adWrite(R(kV1), 0x43);
    R(kA1) = sx(div64(R(kS5)) << 14);
    // The base counts 8192-byte pages while this field counts 256-byte blocks, hence the shift by
    // 5: page 320 becomes block 10240.
    R(kV1) = sx(lo32(R(kS7)) << 5) | R(kA1) | 0x20000000u | 0x200000000ull;
    R(kA1) = 0x200000000ull;
    adWrite(R(kV1), 0x07);
    R(kV1) = 0x356;
    adWrite(R(kV1), 0x00);
    // Additive strips.
    R(kV1) = 0x540000000000000aull;
    R(kT1) = 0x43431;
    R(kA1) = 26;
    batch(R(kV1), R(kT1));
    R(kT4) = R(kA1);
    R(kV1) = sx(s << 4);
    R(kA1) = 10;
    {
      const int32_t n = i32(R(kV1));
      lo_ = sx(static_cast<uint32_t>(n / 10));
      hi_ = sx(static_cast<uint32_t>(n % 10));
    }
    R(kFp) = lo_;
    R(kA1) = lw(sp, 0);
    // Repeats k in the three low bytes under a top byte of 0xff: k = 0x40 gives 0xff404040. The
    // bytes stay equal only while k fits in 8 bits.
    R(kT2) = R(kA1) | sx(lo32(R(kA1)) << 8);
    R(kV1) = sx(lo32(R(kA1)) << 16);
    R(kT2) |= R(kV1) | 0xff000000u;
    R(kV1) = sx(((s << 4) + 8) << 16);
    R(kA1) = 0x8ef00000u;
    R(kT6) = 0xffff71000000ull;
    R(kT1) = 0xffff8ef00000ull;
    // Equals the 0x6c00 in the offset written above, so the first strip starts at screen x = 0.
    // Each strip stretches a tenth of the square over 64 pixels.
    R(kA0) = 1728 * 16;
    R(kS0) = 0;
    R(kT7) = 10;
    for (;;) {
      sd(R(kA2), 0, R(kT2));
      R(kV0) = 0x80000;
      R(kA1) = sx(lo32(R(kS0)) + 8) | R(kV0);
      sd(R(kA2), 8, R(kA1));
      R(kA1) = R(kA0) | R(kT6);
      sd(R(kA2), 16, R(kA1));
      R(kS0) = sx(lo32(R(kS0)) + lo32(R(kFp)));
      R(kA1) = sx(lo32(R(kS0)) + 8) | R(kV1);
      sd(R(kA2), 24, R(kA1));
      R(kA1) = sx(lo32(R(kA0)) + 1024) | R(kT1);
      sd(R(kA2), 32, R(kA1));
      R(kA0) = sx(lo32(R(kA0)) + 1024);
      R(kT7) = sx(lo32(R(kT7)) - 1);
      branch_ = 0x281ea8;
      R(kA2) = sx(lo32(R(kA2)) + 40);
      if (R(kT7) == 0) break;
      if (charge(*call_, 32)) return leaveAt(0x281e18);
    }
    R(kV1) = 0x50000;
    adWrite(R(kV1), 0x48);
    // The value both packets wrote to register 0x4f earlier, now without bit 32.
    R(kT2) = 0x3a0000e6;
    adWrite(R(kT2), 0x4f);
    endPacket();
    header();
    R(kV1) = lw(R(kT3), 8);
    // Leaves the entry at a free tag slot and S+4 just past it, the same state checkEffectCall
    // expects on entry, so another packet can be chained on.
    sw(R(kS1), 0, R(kV1));
    R(kA1) = sx(lo32(R(kV1)) + 16);
    R(kA0) = sx(kS);
    sw(R(kA0), 4, R(kA1));
    R(kA2) = R(kV1);
    R(kV0) = R(kT3);
    R(kA0) = sx(lo32(lw(sp, 4)) << 2);
    R(kA0) = sx(lo32(R(kV0)) + lo32(R(kA0)));
    R(kT0) = sx(kB + 12);
    R(kT5) = R(kT3);
    R(kT6) = sx(kB + 4);
    R(kT7) = sx(kB + 48);
  }
  // Epilogue.
  R(kS0) = ld(sp, 16);
  R(kS1) = ld(sp, 24);
  R(kS2) = ld(sp, 32);
  R(kS3) = ld(sp, 40);
  R(kS4) = ld(sp, 48);
  R(kS5) = ld(sp, 56);
  R(kS6) = ld(sp, 64);
  R(kS7) = ld(sp, 72);
  R(kFp) = ld(sp, 80);
  R(kRa) = ld(sp, 88);
  branch_ = 0x28213c;
  R(kSp) = sx(lo32(sp) + 96);
  restore();
  ctx_->pc = lo32(R(kRa));
  return true;
}

}  // namespace

bool nativeEffectFullScreen(uint8_t* rdram, R5900Context* ctx, NativeCall* call) {
  EffectCall checked;
  // The check comes before Effect is built, so a declined call leaves the registers and memory as
  // they were.
  if (const char* reason = checkEffectCall(rdram, ctx, checked)) return declineAndFail(call, reason);
  Effect effect(rdram, ctx, call);
  return effect.run();
}

void footprintEffectFullScreen(R5900Context* ctx, NativeCall* call, Footprint* footprint) {
  // Added before the check because the stack frame is written even when no packets are built. The
  // body's own frame takes 96 of these bytes.
  addRange(*footprint, gpr32(ctx, kSp) - 1024, 1024);
  EffectCall checked;
  if (checkEffectCall(call->rdram, ctx, checked) != nullptr || !checked.packets) return;
  addRange(*footprint, kS, 16);
  addRange(*footprint, kB, 64);
  addRange(*footprint, checked.entry, 4);
  addRange(*footprint, checked.endTag, 16);
  if (checked.listSize != 0) addRange(*footprint, checked.list, checked.listSize);
}

}  // namespace zant::native

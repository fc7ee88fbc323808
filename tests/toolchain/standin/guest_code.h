/*
 * Defines the guest state and runtime interface that translated code is compiled against.
 * Translated functions keep guest registers in R5900Context and pass control by writing pc and
 * calling PS2Runtime, whose false result sends them back to their caller. The inline memory
 * helpers map any address into the 32 MB of RAM by masking, while isSpecialAddress picks out the
 * ranges that are not plain RAM. The write watch pairs a cheap inline test with an out-of-line
 * report.
 */
#pragma once

// Temporary stand-in of the runtime's guest-code contract for the toolchain's
// own tests, with the same names and shapes; it goes when the runtime's own
// contract is in the tree.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "runtime/function_table.h"

// All members view the same 16 bytes, with lane 0 lowest in memory. On a little-endian host,
// u64[0] = 0x0000000200000001 reads as u32[0] = 1 and u32[1] = 2.
union alignas(16) Reg128 {
  unsigned __int128 u128;
  uint64_t u64[2];
  int64_t s64[2];
  uint32_t u32[4];
  int32_t s32[4];
  uint16_t u16[8];
  int16_t s16[8];
  uint8_t u8[16];
  int8_t s8[16];
  float f[4];
};

// reset() clears this with memset, so members must stay plain data; a std::string or vector here
// would be corrupted.
struct alignas(16) R5900Context {
  Reg128 r[32];
  // Also the resume point: a translated function switches on it at entry to choose where to start.
  uint32_t pc;
  // hi1 and lo1 serve as the upper halves when HI or LO is handled as a 128-bit value.
  uint64_t hi, lo, hi1, lo1;
  // Held in bits, not bytes: MTSAB with register value 3 and immediate 1 stores (3 ^ 1) * 8 = 16.
  uint32_t sa;
  Reg128 vf[32];
  uint16_t vi[16];
  float vu0_q, vu0_p, vu0_i;
  Reg128 vu0_r, vu0_acc;
  uint32_t vu0_status, vu0_mac_flags, vu0_clip_flags, vu0_clip_flags2, vu0_cmsar0, vu0_vpu_stat, vu0_tpc,
      vu0_fbrst, vu0_itop, vu0_pc;
  // The names overlay cop0[] by position, so their order is the register number: cop0_status is
  // cop0[12] and cop0_epc is cop0[14]. Removing a reserved field would shift all that follow.
  union {
    uint32_t cop0[32];
    struct {
      uint32_t cop0_index, cop0_random, cop0_entrylo0, cop0_entrylo1, cop0_context, cop0_pagemask, cop0_wired,
          cop0_reserved7, cop0_badvaddr, cop0_count, cop0_entryhi, cop0_compare, cop0_status, cop0_cause,
          cop0_epc, cop0_prid, cop0_config, cop0_reserved17, cop0_reserved18, cop0_reserved19, cop0_reserved20,
          cop0_reserved21, cop0_reserved22, cop0_badpaddr, cop0_debug, cop0_perf, cop0_reserved26,
          cop0_reserved27, cop0_taglo, cop0_taghi, cop0_error_epc, cop0_reserved31;
    };
  };
  uint32_t link_state[2];
  // Translated code sets this and branch_pc before a delay-slot instruction and clears it
  // afterwards. branch_pc has meaning only while this is true.
  bool in_delay_slot;
  uint32_t branch_pc;
  float f[32];
  float fpu_acc;
  uint32_t fcr31;

  R5900Context() { reset(); }
  void reset();
  void enterException(uint32_t code, bool refill);
};

enum class GuestBranchKind : int32_t { DirectJump = 0, DirectCall = 1, IndirectJump = 2, IndirectCall = 3, Return = 4 };

class GuestScheduler {
 public:
  virtual ~GuestScheduler() = default;
  // Asked with 8 cycles on each callGuest and with 32 on a backward branch in translated code.
  virtual bool shouldYield(uint32_t cycles) = 0;
};

class PS2Runtime {
 public:
  static bool callGuest(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t source,
                        uint32_t returnAddress, GuestBranchKind kind, const char* op);
  static bool handleSyscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t encoded);
  static void vu0CallMicroProgram(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t startAddress);
  static void vu0CallMicroProgramThunk(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                       uint32_t startAddress);
  GuestFunction lookupFunction(uint32_t pc);
  GuestScheduler* scheduler() const { return scheduler_.get(); }
  // Takes ownership and destroys the previous scheduler, so pointers obtained earlier from
  // scheduler() become invalid. Passing null turns yielding off.
  void setScheduler(std::unique_ptr<GuestScheduler> s) { scheduler_ = std::move(s); }

  static uint8_t guestRead8(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address);
  static uint16_t guestRead16(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address);
  static uint32_t guestRead32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address);
  static uint64_t guestRead64(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address);
  static Reg128 guestRead128(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address);
  static void guestWrite8(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint8_t value);
  static void guestWrite16(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint16_t value);
  static void guestWrite32(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint32_t value);
  static void guestWrite64(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, uint64_t value);
  static void guestWrite128(PS2Runtime*, uint8_t*, R5900Context*, uint32_t address, const uint8_t* value);

  // Stand-in only: what the slow path and the syscall entry saw.
  struct SlowAccess {
    bool write;
    uint32_t size;
    uint32_t address;
    // Zero for reads; for writes the value widened to 64 bits, or the low half of a 128-bit one.
    uint64_t value;
  };
  std::vector<SlowAccess> slowAccesses;
  std::vector<uint32_t> syscalls;
  // Looked at only after a callee returns, so it does not interrupt a function that is running.
  bool stopRequested = false;

 private:
  std::unique_ptr<GuestScheduler> scheduler_;
};

namespace ps2_runtime {

inline constexpr uint32_t kGuestRdramSize = 0x2000000u;
// Size minus one, which works as a wrap-around mask only because the size is a power of two.
inline constexpr uint32_t kGuestRdramMask = 0x1FFFFFFu;

constexpr bool isSpecialAddress(uint32_t a) {
  // Must precede the fold below, which would otherwise turn 0xC0000000 into address 0, plain RAM.
  if (a >= 0xC0000000u) return true;
  // Folds the cached and uncached kernel windows onto physical addresses: 0xB0001000 becomes
  // 0x10001000.
  const uint32_t b = a >= 0x80000000u ? (a & 0x1FFFFFFFu) : a;
  // Each unsigned subtraction tests both ends of a range at once. For b = 0x1000, b - 0x10000000
  // wraps to 0xF0001000, which is not below 0x10000.
  return (b - 0x1FC00000u < 0x400000u) || (b - 0x70000000u < 0x4000u) || (b - 0x10000000u < 0x10000u) ||
         (b - 0x12000000u < 0x2000u) || (b - 0x11004000u < 0x8000u);
}

template <typename T>
inline T readGuestValue(const uint8_t* rdram, uint32_t address) {
  const uint32_t o = address & kGuestRdramMask;
  T value;
  // memcpy allows unaligned addresses, but the value must end inside RAM. A 4-byte read at
  // 0x1FFFFFC still fits; one at 0x1FFFFFE takes the byte loop and reads offsets 0x1FFFFFE,
  // 0x1FFFFFF, 0 and 1.
  if (o <= kGuestRdramSize - sizeof(T)) {
    std::memcpy(&value, rdram + o, sizeof(T));
    return value;
  }
  uint8_t bytes[sizeof(T)];
  for (uint32_t i = 0; i < sizeof(T); ++i) bytes[i] = rdram[(o + i) & kGuestRdramMask];
  std::memcpy(&value, bytes, sizeof(T));
  return value;
}

template <typename T>
inline void writeGuestValue(uint8_t* rdram, uint32_t address, const T& value) {
  const uint32_t o = address & kGuestRdramMask;
  // Splits at the end of RAM exactly as readGuestValue does, so a wrapped write reads back
  // unchanged.
  if (o <= kGuestRdramSize - sizeof(T)) {
    std::memcpy(rdram + o, &value, sizeof(T));
    return;
  }
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &value, sizeof(T));
  for (uint32_t i = 0; i < sizeof(T); ++i) rdram[(o + i) & kGuestRdramMask] = bytes[i];
}

inline uint8_t readGuest8(const uint8_t* rdram, uint32_t a) { return rdram[a & kGuestRdramMask]; }
inline uint16_t readGuest16(const uint8_t* rdram, uint32_t a) { return readGuestValue<uint16_t>(rdram, a); }
inline uint32_t readGuest32(const uint8_t* rdram, uint32_t a) { return readGuestValue<uint32_t>(rdram, a); }
inline uint64_t readGuest64(const uint8_t* rdram, uint32_t a) { return readGuestValue<uint64_t>(rdram, a); }
inline Reg128 readGuest128(const uint8_t* rdram, uint32_t a) { return readGuestValue<Reg128>(rdram, a); }
inline void writeGuest8(uint8_t* rdram, uint32_t a, uint8_t v) { rdram[a & kGuestRdramMask] = v; }
inline void writeGuest16(uint8_t* rdram, uint32_t a, uint16_t v) { writeGuestValue(rdram, a, v); }
inline void writeGuest32(uint8_t* rdram, uint32_t a, uint32_t v) { writeGuestValue(rdram, a, v); }
inline void writeGuest64(uint8_t* rdram, uint32_t a, uint64_t v) { writeGuestValue(rdram, a, v); }
inline void writeGuest128(uint8_t* rdram, uint32_t a, const Reg128& v) { writeGuestValue(rdram, a, v); }

bool checkYield(PS2Runtime* runtime, uint32_t cycles);
void raiseGuestException(PS2Runtime* runtime, R5900Context* ctx, uint32_t code);
void raiseBreak(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);
void clearLinkState(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_runtime

namespace zant::debug {

extern constinit std::atomic<uint32_t> watchStart;
extern constinit std::atomic<uint32_t> watchSize;

// A size of zero means no watch and costs a single load. The address is reduced to a RAM offset
// but watchStart is not, so watchStart must already be an offset: 0x80001000 would never match.
inline bool writeTouchesWatch(uint32_t address, uint32_t size) {
  const uint32_t length = watchSize.load(std::memory_order_relaxed);
  if (length == 0) return false;
  const uint32_t offset = address & 0x1FFFFFFu;
  const uint32_t start = watchStart.load(std::memory_order_relaxed);
  // Overlap of half-open ranges: with 4 bytes watched at 0x1000, a 4-byte write at 0x0FFC ends
  // just before them, while one at 0x0FFD touches them.
  return offset < start + length && offset + size > start;
}

void reportWatchedWrite(uint32_t address, uint32_t size, uint64_t low, uint64_t high, const char* tag,
                        const R5900Context* ctx);

}  // namespace zant::debug

#pragma once

// The Emotion Engine's register state as recompiled code sees it. Every guest
// function receives one; the runtime owns the main one, every guest thread and
// every host-requested guest call has its own. The record is trivially
// copyable: contexts are copied whole.

#include <cstddef>
#include <cstdint>
#include <type_traits>

// One 128-bit register, seen in every lane width. Lane 0 is the least
// significant (little-endian, as in guest memory).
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
static_assert(sizeof(Reg128) == 16);

struct alignas(16) R5900Context {
  // General registers; the MIPS value of a register is its low 64 bits, the
  // multimedia instructions use all 128. r[0] is never written.
  Reg128 r[32];
  uint32_t pc;
  uint64_t hi;
  uint64_t lo;
  uint64_t hi1;  // pipeline-1 forms (MULT1, DIV1, ...)
  uint64_t lo1;
  uint32_t sa;  // funnel-shift amount (QFSRV)

  // VU0 macro-mode state.
  Reg128 vf[32];  // four floats each; vf[0] reads (0, 0, 0, 1.0)
  uint16_t vi[16];
  float vu0_q;
  float vu0_p;
  float vu0_i;
  Reg128 vu0_r;    // R in all four lanes
  Reg128 vu0_acc;  // the accumulator (four floats)
  uint32_t vu0_status;
  uint32_t vu0_mac_flags;
  uint32_t vu0_clip_flags;
  uint32_t vu0_clip_flags2;  // second copy of the clipping flags
  uint32_t vu0_cmsar0;       // micro-program start of VCALLMSR
  uint32_t vu0_vpu_stat;     // bit 0 busy, 1 D-bit stop, 2 T-bit stop; bits 8-15 VU1
  uint32_t vu0_tpc;
  uint32_t vu0_fbrst;  // as last written: bits 2, 3, 10, 11 (mask 0xC0C)
  uint32_t vu0_itop;
  uint32_t vu0_pc;  // start of the next micro call, the end address after one

  // COP0, in register-number order; cop0[n] is register n (MFC0/MTC0).
  union {
    uint32_t cop0[32];
    struct {
      uint32_t cop0_index;      // 0
      uint32_t cop0_random;     // 1: 47 after reset, the last of the 48 TLB entries
      uint32_t cop0_entrylo0;   // 2
      uint32_t cop0_entrylo1;   // 3
      uint32_t cop0_context;    // 4
      uint32_t cop0_pagemask;   // 5
      uint32_t cop0_wired;      // 6
      uint32_t cop0_reserved7;  // 7
      uint32_t cop0_badvaddr;   // 8
      uint32_t cop0_count;      // 9
      uint32_t cop0_entryhi;    // 10
      uint32_t cop0_compare;    // 11
      uint32_t cop0_status;     // 12
      uint32_t cop0_cause;      // 13
      uint32_t cop0_epc;        // 14
      uint32_t cop0_prid;       // 15
      uint32_t cop0_config;     // 16
      uint32_t cop0_reserved17;
      uint32_t cop0_reserved18;
      uint32_t cop0_reserved19;
      uint32_t cop0_reserved20;
      uint32_t cop0_reserved21;
      uint32_t cop0_reserved22;
      uint32_t cop0_badpaddr;  // 23
      uint32_t cop0_debug;     // 24
      uint32_t cop0_perf;      // 25
      uint32_t cop0_reserved26;
      uint32_t cop0_reserved27;
      uint32_t cop0_taglo;  // 28
      uint32_t cop0_taghi;  // 29
      uint32_t cop0_error_epc;  // 30
      uint32_t cop0_reserved31;
    };
  };

  uint32_t link_state[2];  // load-linked state; cleared by the ERET sequence
  bool in_delay_slot;      // set while a branch delay slot executes
  uint32_t branch_pc;      // the branch of that delay slot

  // FPU (COP1).
  float f[32];
  float fpu_acc;
  uint32_t fcr31;  // bit 23: compare condition

  // Status, Cause and PRId bits the runtime uses.
  static constexpr uint32_t kStatusIe = 0x1;
  static constexpr uint32_t kStatusExl = 0x2;
  static constexpr uint32_t kStatusErl = 0x4;
  static constexpr uint32_t kStatusEie = 0x10000;
  static constexpr uint32_t kStatusBev = 0x400000;
  static constexpr uint32_t kCauseBd = 0x80000000u;
  static constexpr uint32_t kCauseExcCodeMask = 0x1Fu << 2;
  static constexpr uint32_t kPrid = 0x2E20;

  // Exception vectors: boot (Status.BEV), TLB refill and the general one.
  static constexpr uint32_t kBootExceptionVector = 0xBFC00200u;
  static constexpr uint32_t kRefillVector = 0x80000000u;
  static constexpr uint32_t kGeneralExceptionVector = 0x80000180u;

  R5900Context() { reset(); }

  // Every byte 0, then Q = 1.0, vf[0] = (0, 0, 0, 1.0), Random = 47,
  // Status = IE | EIE, PRId = 0x2E20.
  void reset();

  // Records exception `code` in COP0: EPC (the branch when in a delay slot),
  // Cause.ExcCode and Cause.BD (every other Cause bit kept), Status.EXL; leaves
  // the delay slot and puts pc at the vector. Never throws.
  void enterException(uint32_t code, bool refill);

  // Sets the low 64 bits of GPR n and keeps the high 64 bits.
  void setGpr64(uint32_t n, uint64_t value) { r[n].u64[0] = value; }
};

static_assert(std::is_trivially_copyable_v<R5900Context>);
static_assert(std::is_standard_layout_v<R5900Context>);
static_assert(offsetof(R5900Context, r) == 0);
static_assert(offsetof(R5900Context, pc) == 512);
static_assert(offsetof(R5900Context, cop0_status) == offsetof(R5900Context, cop0) + 12 * 4);
static_assert(offsetof(R5900Context, cop0_error_epc) == offsetof(R5900Context, cop0) + 30 * 4);
static_assert(offsetof(R5900Context, vu0_cmsar0) == offsetof(R5900Context, vu0_clip_flags2) + 4);
static_assert(offsetof(R5900Context, vu0_vpu_stat) == offsetof(R5900Context, vu0_cmsar0) + 4);
// The native layer's records store the context whole and give its size;
// a change of the layout changes what their readers must expect.
static_assert(sizeof(R5900Context) == 1472);

// The low 32 bits of r[n] for 1 <= n <= 31; 0 for register 0 and any other n.
inline uint32_t readGpr32(const R5900Context* ctx, uint32_t n) {
  return (n >= 1 && n <= 31) ? ctx->r[n].u32[0] : 0u;
}

#pragma once

// The IOP's processor: the register context of one IOP thread or guest call,
// and the interpreter of the R3000 instruction set (MIPS I with coprocessor 0)
// that runs one instruction of it per call, or a stretch of them per call,
// with the load delay, the branch delay slot and the R3000 exceptions. Game
// thread only.

#include <cstdint>
#include <optional>

#include "iop/iop_memory.h"

namespace zant::iop::detail {

struct IopCpuState {
  uint32_t gpr[32] = {};  // r0 is forced to 0 after every instruction
  uint32_t hi = 0;
  uint32_t lo = 0;
  uint32_t pc = 0;
  uint32_t cop0[32] = {};
  uint32_t loadDelayRegister = 0;
  uint32_t loadDelayValue = 0;
  bool loadDelayPending = false;
  bool inDelaySlot = false;  // the next instruction is a taken branch's slot
  uint32_t branchTarget = 0;
  bool halted = false;
  bool yieldRequested = false;
  bool exceptionRaised = false;
};

namespace iop_reg {
inline constexpr int kV0 = 2;
inline constexpr int kA0 = 4;
inline constexpr int kA1 = 5;
inline constexpr int kA2 = 6;
inline constexpr int kA3 = 7;
inline constexpr int kGp = 28;
inline constexpr int kSp = 29;
inline constexpr int kRa = 31;
}  // namespace iop_reg

namespace iop_cop0 {
inline constexpr int kBadVAddr = 8;
inline constexpr int kStatus = 12;
inline constexpr int kCause = 13;
inline constexpr int kEpc = 14;
inline constexpr uint32_t kStatusBev = 1u << 22;
inline constexpr uint32_t kCauseBranchDelay = 1u << 31;
}  // namespace iop_cop0

// Exception codes the interpreter and the emulation core raise.
enum IopException : uint32_t {
  kIopInterrupt = 0,
  kIopAddressLoad = 4,
  kIopAddressStore = 5,
  kIopSyscall = 8,
  kIopBreakpoint = 9,
  kIopReservedInstruction = 10,
  kIopOverflow = 12,
};

inline constexpr uint32_t kIopGeneralVector = 0x80000080;
inline constexpr uint32_t kIopBootVector = 0xBFC00180;

// Executes the instruction at pc; true unless the context is halted after it.
bool interpretIopInstruction(IopMemory& memory, IopCpuState& state);

// The same through the general road only: every access, RAM included,
// goes through the memory's windowed accessors and one switch dispatches.
// The reference the fast road is checked against.
bool interpretIopInstructionGeneral(IopMemory& memory, IopCpuState& state);

// Runs up to `limit` instructions from pc exactly as that many calls of
// interpretIopInstruction would, with pc and the delay state held in host
// registers across them, and returns how many ran. It stops before any
// instruction it leaves to the single step: one that raises an exception,
// any coprocessor-0 instruction, an access or fetch outside RAM, and an
// import-stub pair (`jr ra` followed by `addiu zero, zero, n`). So nothing in
// a block changes Status, Cause or the I/O registers, raises an interrupt
// or halts; a caller that checks for interrupts before each instruction
// needs to check once before the block.
uint64_t runIopBlock(IopMemory& memory, IopCpuState& state, uint64_t limit);

// Enters an exception: EPC, Cause, BadVAddr (address errors only), the
// Status push; drops the delay state. Returns the new pc (the vector).
uint32_t raiseIopException(IopMemory& memory, IopCpuState& state, uint32_t code, uint32_t faultingPc,
                           bool inDelaySlot, std::optional<uint32_t> badAddress = std::nullopt);

}  // namespace zant::iop::detail

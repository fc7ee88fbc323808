// One step of an IOP thread or guest call: a pending interrupt, one R3000
// instruction, or an import stub answered natively by the library its table
// names (else by a loaded module's export); and guest calls run on fresh
// register states with a return sentinel and an instruction budget.

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include "iop/iop_emulator_impl.h"
#include "platform/ascii.h"

namespace zant::iop::detail {

namespace {

using namespace iop_reg;

enum class ImportRoute : uint8_t {
  kSysmem,
  kCdvdman,
  kLoadcore,
  kThreads,
  kSemaphores,
  kEvents,
  kSifcmd,
  kIntrman,
  kSecrman,
  kModload,
  kIoman,
  kSifman,
  kVblank,
  kTimrman,
  kDmacman,
  kStdio,
  kSysclib,
  kHeaplib,
};

// The libraries answered natively, in the order they are matched. A row
// whose handler declines either ends the call unanswered without a word
// (`declineEndsCall`) or goes on to the exports of the loaded modules.
struct ImportRow {
  std::string_view library;
  ImportRoute route;
  bool declineEndsCall;
};

constexpr std::array<ImportRow, 19> kImportRows = {{
    {"sysmem", ImportRoute::kSysmem, false},
    {"cdvdman", ImportRoute::kCdvdman, false},
    {"loadcore", ImportRoute::kLoadcore, false},
    {"thbase", ImportRoute::kThreads, true},
    {"threadman", ImportRoute::kThreads, true},
    {"thsemap", ImportRoute::kSemaphores, true},
    {"thevent", ImportRoute::kEvents, true},
    {"sifcmd", ImportRoute::kSifcmd, true},
    {"intrman", ImportRoute::kIntrman, false},
    {"secrman", ImportRoute::kSecrman, false},
    {"modload", ImportRoute::kModload, false},
    {"ioman", ImportRoute::kIoman, false},
    {"sifman", ImportRoute::kSifman, true},
    {"vblank", ImportRoute::kVblank, false},
    {"timrman", ImportRoute::kTimrman, false},
    {"dmacman", ImportRoute::kDmacman, false},
    {"stdio", ImportRoute::kStdio, false},
    {"sysclib", ImportRoute::kSysclib, true},
    {"heaplib", ImportRoute::kHeaplib, false},
}};

bool answerZero(IopCpuState& state) {
  state.gpr[kV0] = 0;
  return true;
}

}  // namespace

// The common step inline: an ordinary instruction in RAM with no trace, no
// interrupt to take and no import stub at pc. Everything else goes the full
// way (stepSlow), which repeats the checks in their order.
inline bool IopEmulator::Impl::stepFast(IopCpuState& state) {
  const uint32_t pc = state.pc;
  if (state.halted || physicalIopAddress(pc) >= IopMemory::kRamBytes || pcTraceCount != 0 ||
      interruptDue(state) || memory.read32(pc) == kIopStubReturn) [[unlikely]] {
    return stepSlow(state);
  }
  const bool running = interpretIopInstruction(memory, state);
  if (!memory.pendingInterrupts().empty()) [[unlikely]] collectTimedEventRequests();
  countStep();
  return running;
}

bool IopEmulator::Impl::step(IopCpuState& state) { return stepFast(state); }

// One cycle and one instruction. The two counters are stored one by one: a
// combined 16-byte store would stall the loop's next 8-byte read of
// `instructions` (no store forwarding into its upper half).
inline void IopEmulator::Impl::countStep() {
  ++cycles;
  asm("" : "+m"(cycles));
  ++instructions;
}

bool IopEmulator::Impl::interruptDue(const IopCpuState& state) const {
  return (state.cop0[iop_cop0::kStatus] & 3u) == 1u && memory.interruptControl() != 0 &&
         (memory.interruptStatus() & memory.interruptMask()) != 0;
}

bool IopEmulator::Impl::stepSlow(IopCpuState& state) {
  if (state.halted) return false;
  const uint32_t pc = state.pc;
  if (pc == kThreadExit || pc == kGuestCallReturn) {
    state.halted = true;
    return false;
  }
  if (physicalIopAddress(pc) >= IopMemory::kRamBytes) {
    char line[64];
    std::snprintf(line, sizeof line, "[IOP] execution outside RAM pc=0x%" PRIx32, pc);
    host.log(3, line);
    state.halted = true;
    return false;
  }
  if (pcTraceCount != 0) tracePc(state);

  if (interruptDue(state)) {
    state.cop0[iop_cop0::kCause] |= 0x400u;
    raiseIopException(memory, state, kIopInterrupt, pc, false);
    return true;
  }

  if (memory.read32(pc) == kIopStubReturn && (memory.read32(pc + 4) & 0xFFFF0000u) == kIopStubOrdinal) {
    const IopImportStub stub = findImportStub(pc);
    if (stub.found) {
      const int result = dispatchImport(stub, state);
      countStep();
      if (result == 1) return true;
      state.pc = state.gpr[kRa];
      state.inDelaySlot = false;
      return !state.halted;
    }
  }

  const bool running = interpretIopInstruction(memory, state);
  if (!memory.pendingInterrupts().empty()) collectTimedEventRequests();
  countStep();
  return running;
}

IopImportStub IopEmulator::Impl::findImportStub(uint32_t pc) {
  // The decoder's answer for p depends on the span of RAM it read, from its
  // table's header (the whole window when none was found) to the stub's end:
  // while no RAM page of that span was written, the answer kept is its answer.
  const uint32_t p = physicalIopAddress(pc);
  const uint32_t last = std::min<uint32_t>(p + 7, IopMemory::kRamBytes - 1);
  auto [entry, added] = importStubs.try_emplace(p);
  CachedImportStub& cached = entry->second;
  if (added || memory.writesIn(cached.first, last) != cached.writes) {
    cached.stub = decodeIopImportStub(memory, pc, &cached.first);
    cached.writes = memory.writesIn(cached.first, last);
  }
  return cached.stub;
}

int IopEmulator::Impl::dispatchImport(const IopImportStub& stub, IopCpuState& state) {
  if (importTraceCount != 0) {
    --importTraceCount;
    char line[192];
    std::snprintf(line, sizeof line,
                  "[IOP] call %s:%u a0=0x%" PRIx32 " a1=0x%" PRIx32 " a2=0x%" PRIx32 " a3=0x%" PRIx32 " ra=0x%" PRIx32,
                  stub.library.c_str(), stub.ordinal, state.gpr[kA0], state.gpr[kA1], state.gpr[kA2], state.gpr[kA3],
                  state.gpr[kRa]);
    host.log(1, line);
  }

  IopImportCall call{cycles, *this};
  const uint16_t ordinal = stub.ordinal;
  for (const ImportRow& row : kImportRows) {
    if (!zant::ascii::equalIgnoringCase(stub.library, row.library)) continue;
    bool answered = false;
    switch (row.route) {
      case ImportRoute::kSysmem:
        answered = sysmemLibrary->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kCdvdman:
        answered = cdvd->handleImport(ordinal, state, call);
        if (answered) {
          if (const std::optional<IopCallbackRequest> callback = cdvd->takeCallback()) queueCallback(*callback);
        }
        break;
      case ImportRoute::kLoadcore:
        answered = loadcoreLibrary->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kThreads:
        answered = kernel->dispatchThreadImport(ordinal, state, call);
        break;
      case ImportRoute::kSemaphores:
        answered = kernel->dispatchSemaphoreImport(ordinal, state, call);
        break;
      case ImportRoute::kEvents:
        answered = kernel->dispatchEventImport(ordinal, state, call);
        break;
      case ImportRoute::kSifcmd:
        answered = rpcBridge->dispatchSifCmdImport(ordinal, state, call);
        break;
      case ImportRoute::kIntrman:
        answered = intrman->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kSecrman:
        // The handlers registered through ordinals 4 and 5 are not kept.
        answered = (ordinal == 4 || ordinal == 5) && answerZero(state);
        break;
      case ImportRoute::kModload:
        answered = ordinal == 13 && answerZero(state);
        break;
      case ImportRoute::kIoman:
        answered = ioman->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kSifman:
        answered = rpcBridge->dispatchSifmanImport(ordinal, state, call);
        break;
      case ImportRoute::kVblank:
        answered = vblankLibrary->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kTimrman:
        answered = timers->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kDmacman:
        answered = answerZero(state);
        break;
      case ImportRoute::kStdio:
        answered = stdioLibrary->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kSysclib:
        answered = sysclibLibrary->handleImport(ordinal, state, call);
        break;
      case ImportRoute::kHeaplib:
        answered = heaplibLibrary->handleImport(ordinal, state, call);
        break;
    }
    if (answered) return 0;
    if (row.declineEndsCall) return 2;
    break;  // no later row has the same name
  }

  if (const uint32_t entry = exportTable->resolveExport(stub.library, ordinal, stub.version)) {
    state.pc = entry;
    state.inDelaySlot = false;
    return 1;
  }
  char line[160];
  std::snprintf(line, sizeof line, "[IOP] unhandled import %s:%u version=0x%x pc=0x%" PRIx32, stub.library.c_str(),
                ordinal, stub.version, state.pc);
  host.log(2, line);
  state.gpr[kV0] = 0;
  return 2;
}

uint32_t IopEmulator::Impl::callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                      uint32_t gp, uint32_t budget) {
  const uint32_t depth = guestCallDepth++;
  struct DepthScope {
    uint32_t& depth;
    ~DepthScope() { --depth; }
  } scope{guestCallDepth};

  IopCpuState state;
  state.pc = entry;
  state.gpr[kA0] = a0;
  state.gpr[kA1] = a1;
  state.gpr[kA2] = a2;
  state.gpr[kA3] = a3;
  state.gpr[kGp] = gp;
  state.gpr[kRa] = kGuestCallReturn;
  if (depth < kFixedStackDepths) {
    state.gpr[kSp] = kGuestStackTop - depth * kGuestStackStep;
  } else if (currentCpu && currentCpu->gpr[kSp] > 0x1F0040) {
    state.gpr[kSp] = (currentCpu->gpr[kSp] - 64) & ~15u;
  } else {
    state.gpr[kSp] = 0x1EFFE0;
  }
  runGuestCall(state, budget);
  return state.gpr[kV0];
}

uint64_t IopEmulator::Impl::runGuestCall(IopCpuState& state, uint64_t budget) {
  struct CpuScope {
    IopCpuState*& current;
    IopCpuState* saved;
    ~CpuScope() { current = saved; }
  } scope{currentCpu, currentCpu};
  currentCpu = &state;
  const uint64_t start = instructions;
  // Set when the last block stopped before an instruction it leaves to the
  // step: nothing has changed since, so the step takes it at once.
  bool stepNext = false;
  while (!state.halted && !state.yieldRequested && instructions - start < budget) {
    if (stepNext || !runBlock(state, budget - (instructions - start), stepNext)) {
      stepNext = false;
      if (!stepFast(state)) break;
    }
    if (!timedBusy && !timedInterrupts.empty()) deliverDueInterrupts();
    if (!callbacksBusy && !pendingCallbacks.empty()) runDueCallbacks();
  }
  return instructions - start;
}

// A stretch of steps as one block, where each of them would be an ordinary
// instruction in RAM: no trace, no interrupt due (a block changes nothing
// that could make one due) and no device interrupt to collect. The block is
// cut where the loop above would deliver a timed interrupt or run a queued
// callback after a step, so those happen after the same instruction as they
// would step by step. False when no instruction ran; `stoppedShort` tells
// whether the block ended before its limit (none of those is due then).
bool IopEmulator::Impl::runBlock(IopCpuState& state, uint64_t limit, bool& stoppedShort) {
  if (pcTraceCount != 0 || interruptDue(state) || !memory.pendingInterrupts().empty()) return false;
  // After the k-th step of the block the cycle count is cycles + k.
  const auto until = [&](uint64_t due) { limit = std::min(limit, due > cycles ? due - cycles : 1); };
  if (!timedBusy) {
    for (const auto& [number, due] : timedInterrupts) until(due);
  }
  if (!callbacksBusy && !pendingCallbacks.empty()) until(pendingCallbacks.begin()->first);
  const uint64_t ran = runIopBlock(memory, state, limit);
  cycles += ran;
  instructions += ran;
  stoppedShort = ran < limit;
  return ran != 0;
}

void IopEmulator::Impl::tracePc(const IopCpuState& state) {
  const uint32_t physical = physicalIopAddress(state.pc);
  if (physical < pcTraceLow || physical >= pcTraceHigh) return;
  --pcTraceCount;
  char line[224];
  std::snprintf(line, sizeof line,
                "[IOP pc] 0x%" PRIx32 " a0=0x%" PRIx32 " a1=0x%" PRIx32 " a2=0x%" PRIx32 " a3=0x%" PRIx32
                " v0=0x%" PRIx32 " sp=0x%" PRIx32 " ra=0x%" PRIx32 " depth=%" PRIu32,
                physical, state.gpr[kA0], state.gpr[kA1], state.gpr[kA2], state.gpr[kA3], state.gpr[kV0],
                state.gpr[kSp], state.gpr[kRa], guestCallDepth);
  host.log(1, line);
}

}  // namespace zant::iop::detail

/*
 * Loads an IOP image, builds a context that enters it as a call would, and interprets it until it
 * returns. The run loop relies on ra holding the sentinel: the code's last jump through ra brings
 * pc to the address the loop watches.
 */
#include "tests/support/iop_fixture.h"

#include <stdexcept>

namespace zant::test {

using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopMemory;

void loadIopFixture(IopMemory& memory, const IopFixtureImage& image) {
  if (!memory.writeBlock(image.base, image.bytes, static_cast<uint32_t>(image.size))) {
    throw std::runtime_error("IOP fixture image does not fit in IOP RAM");
  }
}

IopRun runIopToSentinel(IopMemory& memory, IopCpuState& state, uint64_t limit) {
  IopRun run;
  while (run.instructions < limit && !state.halted) {
    if (state.pc == kIopReturnSentinel && !state.inDelaySlot) {
      run.returned = true;
      break;
    }
    // The sentinel is outside RAM, where every block stops.
    const uint64_t ran = zant::iop::detail::runIopBlock(memory, state, limit - run.instructions);
    // A block may run nothing; one instruction is then interpreted and counted, so the loop still
    // moves towards the limit.
    run.instructions += ran;
    if (ran != 0) continue;
    ++run.instructions;
    zant::iop::detail::interpretIopInstruction(memory, state);
  }
  return run;
}

IopCpuState iopCallState(uint32_t entry, uint32_t stack) {
  IopCpuState state;
  state.pc = entry;
  state.gpr[zant::iop::detail::iop_reg::kSp] = stack;
  state.gpr[zant::iop::detail::iop_reg::kRa] = kIopReturnSentinel;
  return state;
}

}  // namespace zant::test

#pragma once

// IOP code built at build time from assembly or C (zant_iop_fixture in
// tests/iop/CMakeLists.txt) as an image for a fixed address, and a loop
// that runs the interpreter on it until the code returns to a sentinel.

#include <cstddef>
#include <cstdint>

#include "iop/iop_cpu.h"

namespace zant::test {

struct IopFixtureImage {
  uint32_t base = 0;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
};

// Copies the image to its address in IOP RAM.
void loadIopFixture(zant::iop::detail::IopMemory& memory, const IopFixtureImage& image);

// The return address a fixture's code is called with; running stops when pc
// reaches it. Outside RAM, so code never lives there.
inline constexpr uint32_t kIopReturnSentinel = 0x1FFFFF00;

struct IopRun {
  uint64_t instructions = 0;
  bool returned = false;  // pc reached the sentinel (else the limit or a halt ended the run)
};

// Interprets from state.pc until pc is the sentinel, the context halts or
// `limit` instructions have run.
IopRun runIopToSentinel(zant::iop::detail::IopMemory& memory, zant::iop::detail::IopCpuState& state,
                        uint64_t limit = 10'000'000);

// A context calling `entry` with the stack at `stack` and ra = the sentinel.
zant::iop::detail::IopCpuState iopCallState(uint32_t entry, uint32_t stack = 0x1FFF00);

}  // namespace zant::test

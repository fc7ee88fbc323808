/*
 * Runs one set of routines twice, natively through host_routines_main and as a fixture image on
 * the emulated IOP CPU, then compares the sixteen result words, the host's run supplying the
 * expected values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "routines.h"
#include "tests/support/iop_fixture.h"

extern "C" {
extern uint32_t host_routine_results[16];
void host_routines_main(void);
}

namespace {

using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopMemory;
namespace sym = iop_fixture_routines::symbols;

TEST(IopRoutines, CompiledCodeLeavesTheHostsResults) {
  host_routines_main();
  // Fixed values are checked on the host run first: the loop at the end uses these words as its
  // reference, so an error common to both runs would otherwise go unnoticed.
  ASSERT_EQ(host_routine_results[1], 0xCBF43926u);  // the CRC-32 check value
  ASSERT_EQ(host_routine_results[5], 1u);
  ASSERT_EQ(host_routine_results[10], 0xC0DEC0DEu);

  auto memory = std::make_unique<IopMemory>();
  zant::test::loadIopFixture(*memory, iop_fixture_routines::kImage);
  IopCpuState state = zant::test::iopCallState(sym::routines_main);
  const zant::test::IopRun run = zant::test::runIopToSentinel(*memory, state);
  ASSERT_TRUE(run.returned) << "after " << run.instructions << " instructions, pc 0x" << std::hex << state.pc;
  EXPECT_FALSE(state.exceptionRaised);
  EXPECT_GT(run.instructions, 100000u);

  uint32_t results[16];
  ASSERT_TRUE(memory->readBlock(sym::routine_results, results, sizeof results));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(results[i], host_routine_results[i]) << "result " << i;
}

}  // namespace

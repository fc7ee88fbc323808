// intrman and ioman: the handler table with the mask mirrored into I_MASK,
// the global enable, guest calls under a budget, deliveries, and the driver
// table with its init and deinit calls.

#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "iop/iop_intrman.h"
#include "tests/support/iop_service_doubles.h"

namespace zant::test {
namespace {

using namespace zant::iop::detail;
using namespace zant::iop::detail::iop_reg;

// Both libraries share one memory, and the guest calls they make are recorded by the caller's
// executor. `executor` and `answered` are references into `caller`, and both libraries are built
// on `memory`, so `caller` and `memory` must stay declared ahead of their users.
class IntrmanTest : public ::testing::Test {
 protected:
  uint32_t call(IopImportHandler& library, uint16_t ordinal, std::initializer_list<uint32_t> args = {},
                uint32_t gp = 0) {
    IopCpuState state;
    // A new state per call carries no register over from the call before; gp is set because the
    // libraries keep it for guest code they run later.
    state.gpr[kGp] = gp;
    return caller(library, ordinal, state, args);
  }
  // A device structure at `device` named `name` with init and deinit.
  void device(uint32_t device, const std::string& name, uint32_t init, uint32_t deinit) {
    const uint32_t nameAddress = device + 0x40;
    // A name has 0x40 bytes, its zero included, before it meets this table. The two words end at
    // +0x88, so devices 0x100 apart don't overlap.
    const uint32_t operations = device + 0x80;
    memory.writeBlock(nameAddress, name.c_str(), static_cast<uint32_t>(name.size() + 1));
    memory.write32(device, nameAddress);
    memory.write32(device + 16, operations);
    memory.write32(operations, init);
    memory.write32(operations + 4, deinit);
  }

  ImportCaller caller;
  RecordingExecutor& executor = caller.executor;
  const bool& answered = caller.answered;
  IopMemory memory;
  NativeIopIntrman intrman{memory};
  IopIoman ioman{memory};
};

TEST_F(IntrmanTest, HandlersMaskAndDeliveries) {
  // The delivery below passes no gp, so the 0x7000 seen there has to come from this registration.
  EXPECT_EQ(call(intrman, 4, {9, 0, 0x3000, 0x44}, 0x7000), 0u);
  EXPECT_EQ(call(intrman, 4, {40, 0, 0x3100, 0x45}, 0x7100), 0u);
  intrman.deliverInterrupt(9, executor);  // not enabled yet
  EXPECT_FALSE(intrman.delivered());

  EXPECT_EQ(call(intrman, 6, {9}), 0u);
  EXPECT_EQ(call(intrman, 6, {40}), 0u);
  EXPECT_EQ(memory.interruptMask(), 1u << 9);  // 40 is above the register
  intrman.deliverInterrupt(9, executor);
  // Number 40 has no bit in the 32-bit mask, yet its handler runs, so the enable can't be read
  // back from the register alone.
  intrman.deliverInterrupt(40, executor);
  ASSERT_EQ(executor.calls.size(), 2u);
  EXPECT_EQ(executor.calls[0].entry, 0x3000u);
  EXPECT_EQ(executor.calls[0].args[0], 0x44u);
  EXPECT_EQ(executor.calls[0].gp, 0x7000u);
  EXPECT_EQ(executor.calls[0].budget, 100000u);
  EXPECT_EQ(executor.calls[1].entry, 0x3100u);

  memory.write32(0x2000, 0xAAAA);
  EXPECT_EQ(call(intrman, 7, {9, 0}), 0u);  // a1 = 0 writes nothing
  EXPECT_EQ(memory.read32(0x2000), 0xAAAAu);
  EXPECT_EQ(memory.interruptMask(), 0u);
  call(intrman, 6, {9});
  EXPECT_EQ(call(intrman, 7, {9, 0x2000}), 0u);
  EXPECT_EQ(memory.read32(0x2000), 9u);
  intrman.deliverInterrupt(9, executor);
  EXPECT_FALSE(intrman.delivered());

  // 40 was never disabled through ordinal 7, so the delivery fails for want of the handler that
  // ordinal 5 took out.
  call(intrman, 5, {40});
  intrman.deliverInterrupt(40, executor);
  EXPECT_FALSE(intrman.delivered());
  EXPECT_EQ(executor.calls.size(), 2u);
  call(intrman, 4, {10, 0, 0, 0});  // a handler without a function
  call(intrman, 6, {10});
  intrman.deliverInterrupt(10, executor);
  EXPECT_FALSE(intrman.delivered());

  intrman.reset();
  EXPECT_TRUE(intrman.handlers().empty());
}

TEST_F(IntrmanTest, GlobalEnableAndCallsWithInterruptsHeld) {
  EXPECT_EQ(memory.interruptControl(), 1u);
  call(intrman, 8);
  EXPECT_EQ(memory.interruptControl(), 0u);
  call(intrman, 9);
  EXPECT_EQ(memory.interruptControl(), 1u);
  // Ordinal 17 stores the previous control value, 1, at the address and clears the control.
  // Ordinal 18 takes a value back: 5 counts as on and is stored as 1.
  EXPECT_EQ(call(intrman, 17, {0x2000}), 0u);
  EXPECT_EQ(memory.read32(0x2000), 1u);
  EXPECT_EQ(memory.interruptControl(), 0u);
  call(intrman, 17, {0});
  call(intrman, 18, {5});
  EXPECT_EQ(memory.interruptControl(), 1u);
  call(intrman, 18, {0});
  EXPECT_EQ(memory.interruptControl(), 0u);

  executor.results = {0x99};
  // a0 is the function and the rest move down one place: 1, 2 and 3 arrive as args 0 to 2, and the
  // fourth is 0. The function's 0x99 becomes the answer, and it runs under the caller's gp.
  EXPECT_EQ(call(intrman, 14, {0x5000, 1, 2, 3}, 0x6000), 0x99u);
  ASSERT_EQ(executor.calls.size(), 1u);
  const RecordingExecutor::Call& c = executor.calls[0];
  EXPECT_EQ(c.entry, 0x5000u);
  EXPECT_EQ(c.args[0], 1u);
  EXPECT_EQ(c.args[1], 2u);
  EXPECT_EQ(c.args[2], 3u);
  EXPECT_EQ(c.args[3], 0u);
  EXPECT_EQ(c.gp, 0x6000u);
  EXPECT_EQ(c.budget, 100000u);
  EXPECT_EQ(call(intrman, 14, {0, 1, 2, 3}), 0u);
  EXPECT_EQ(executor.calls.size(), 1u);

  for (uint16_t ordinal : {3, 15, 16, 23, 24, 25, 28, 30}) EXPECT_EQ(call(intrman, ordinal), 0u) << ordinal;
  // An ordinal left unanswered shows as 0xDEAD with `answered` false, which sets it apart from the
  // plain 0 of the list above.
  for (uint16_t ordinal : {2, 10, 13, 19, 22, 26, 27, 29, 31}) {
    EXPECT_EQ(call(intrman, ordinal), 0xDEADu);
    EXPECT_FALSE(answered) << ordinal;
  }
}

TEST_F(IntrmanTest, DriversAreAddedAfterTheirInitAndRemovedAfterDeinit) {
  device(0x8000, "cdrom", 0x3000, 0x3004);
  device(0x8100, "bad", 0x3100, 0);
  device(0x8200, "plain", 0, 0);
  device(0x8300, "", 0, 0);
  memory.write32(0x8400, 0x9000);  // no operations table

  // One result per guest call, in order: 0 for cdrom's init, -5 for bad's. plain has no init and
  // takes none, which is why three additions leave two calls.
  executor.results = {0, static_cast<uint32_t>(-5)};
  EXPECT_EQ(call(ioman, 20, {0x8000}, 0x7000), 0u);
  EXPECT_EQ(call(ioman, 20, {0x8100}, 0x7000), 0xFFFFFFFFu);  // init answered -5
  EXPECT_EQ(call(ioman, 20, {0x8200}, 0x7100), 0u);
  ASSERT_EQ(ioman.drivers().size(), 2u);
  EXPECT_EQ(ioman.drivers()[0].name, "cdrom");
  EXPECT_EQ(ioman.drivers()[1].name, "plain");
  ASSERT_EQ(executor.calls.size(), 2u);
  EXPECT_EQ(executor.calls[0].entry, 0x3000u);
  EXPECT_EQ(executor.calls[0].args[0], 0x8000u);
  EXPECT_EQ(executor.calls[0].gp, 0x7000u);
  EXPECT_EQ(call(ioman, 20, {0x8300}), 0xFFFFFFFFu);
  EXPECT_EQ(call(ioman, 20, {0x8400}), 0xFFFFFFFFu);
  EXPECT_EQ(call(ioman, 20, {0}), 0xFFFFFFFFu);

  memory.writeBlock(0x2000, "CDROM", 6);
  EXPECT_EQ(call(ioman, 21, {0x2000}), 0xFFFFFFFFu);  // names are byte-exact
  memory.writeBlock(0x2000, "cdrom", 6);
  EXPECT_EQ(call(ioman, 21, {0x2000}), 0u);
  ASSERT_EQ(executor.calls.size(), 3u);
  EXPECT_EQ(executor.calls[2].entry, 0x3004u);
  EXPECT_EQ(executor.calls[2].args[0], 0x8000u);
  // gp is the one given when the driver was added; the removal itself was called with 0.
  EXPECT_EQ(executor.calls[2].gp, 0x7000u);
  EXPECT_EQ(call(ioman, 21, {0x2000}), 0xFFFFFFFFu);
  memory.writeBlock(0x2000, "plain", 6);
  EXPECT_EQ(call(ioman, 21, {0x2000}), 0u);  // no deinit to call
  EXPECT_EQ(executor.calls.size(), 3u);
  EXPECT_TRUE(ioman.drivers().empty());

  // The table was emptied above, so devices 0 to 15 fill its sixteen places and number 16 is
  // refused.
  for (uint32_t i = 0; i < 17; ++i) {
    const uint32_t at = 0xA000 + 0x100 * i;
    device(at, "dev" + std::to_string(i), 0, 0);
    EXPECT_EQ(call(ioman, 20, {at}), i < 16 ? 0u : 0xFFFFFFFFu) << i;
  }
  call(ioman, 22, {0});
  EXPECT_FALSE(answered);
  ioman.reset();
  EXPECT_TRUE(ioman.drivers().empty());
}

}  // namespace
}  // namespace zant::test

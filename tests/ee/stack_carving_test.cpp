// Carving guest stacks in the last MiB of RDRAM: below the recorded thread
// stacks with a guard gap, never in the RPC descriptor slots, never below
// the floor.

#include <gtest/gtest.h>

#include <vector>

#include "runtime/guest_stack_carving.h"

namespace {

// Drives guest_stack::carve through a table of cases, one named test per row, with 0x1F00000 as
// the floor throughout. Each row gives a starting top, the recorded stacks, a size and an
// alignment, and the single test body checks either the carved block or the failure report. The
// starting top is passed as a variable because carve moves it down on success, so a later carve
// would continue below the block.
constexpr uint32_t kGap = guest_stack::kGuardGap;

struct CarveCase {
  const char* name;
  uint32_t top;
  std::vector<GuestStackRange> recorded;
  uint32_t need;
  uint32_t alignment;
  bool ok;
  uint32_t low;      // the block's start = the new top
  uint32_t sp;       // old (adjusted) top - 16
  // Read only when ok is false; low and sp are read only when it is true.
  bool blocked;      // a failure names a recorded stack
  GuestStackRange blocking;
};

class Carving : public ::testing::TestWithParam<CarveCase> {};

TEST_P(Carving, Blocks) {
  const CarveCase& c = GetParam();
  uint32_t top = c.top;
  guest_stack::Carve out;
  EXPECT_EQ(guest_stack::carve(top, 0x1F00000, c.recorded, c.need, c.alignment, out), c.ok);
  if (c.ok) {
    EXPECT_EQ(out.low, c.low) << std::hex << out.low;
    EXPECT_EQ(out.sp, c.sp) << std::hex << out.sp;
    EXPECT_EQ(top, c.low);
    // Never the RPC slots, never a recorded stack.
    const uint32_t high = out.sp + 16;
    // Ranges are half-open, so a block may end exactly where the slots begin or start exactly
    // where they end.
    EXPECT_TRUE(high <= guest_stack::kRpcSlotsLow || out.low >= guest_stack::kRpcSlotsHigh);
    for (const GuestStackRange& r : c.recorded) EXPECT_FALSE(guest_stack::overlaps(out.low, high, r));
  } else {
    EXPECT_EQ(top, c.top) << "a failure leaves the top alone";
    EXPECT_EQ(out.blocked, c.blocked);
    if (c.blocked) {
      EXPECT_EQ(out.blocking.low, c.blocking.low);
      EXPECT_EQ(out.blocking.high, c.blocking.high);
    }
  }
}

const GuestStackRange kInitial{0x1FF0000, 0x2000000};
// Ends where kInitial begins, so the two leave no space between them and a block has to go below
// both.
const GuestStackRange kMain{0x1FE0000, 0x1FF0000};

// SkipsTheRpcSlots: 0x1F21000 - 0x4000 = 0x1F1D000 would land in the slots, so the block ends at
// 0x1F10000 instead. RoundedDownToTheAlignment: 0x1FFFFF0 - 0x10 = 0x1FFFFE0 rounds down to
// 0x1FF0000, while sp still comes from the top, so the block exceeds the request. BelowTheFloor:
// 0x1F03000 - 0x4000 = 0x1EFF000 fails with no stack to blame. TooLarge guards against 32-bit
// wraparound, where the subtraction would give 0x2000001.
INSTANTIATE_TEST_SUITE_P(
    Cases, Carving,
    ::testing::Values(
        CarveCase{"NothingRecorded", 0x2000000, {}, 0x4000, 16, true, 0x1FFC000, 0x1FFFFF0, false, {}},
        CarveCase{"BelowThread1sInitialStack", 0x2000000, {kInitial}, 0x4000, 16, true, 0x1FEF000 - 0x4000,
                  0x1FEF000 - 16, false, {}},
        CarveCase{"BelowTheLowestOfSeveral", 0x2000000, {kInitial, kMain}, 0x4000, 16, true,
                  0x1FE0000 - kGap - 0x4000, 0x1FE0000 - kGap - 16, false, {}},
        CarveCase{"AStackOutsideTheRegionDoesNotCount", 0x2000000, {{0x400000, 0x410000}}, 0x4000, 16, true,
                  0x1FFC000, 0x1FFFFF0, false, {}},
        CarveCase{"AlreadyBelowTheStacks", 0x1F80000, {kInitial, kMain}, 0x4000, 16, true, 0x1F7C000, 0x1F7FFF0,
                  false, {}},
        CarveCase{"SkipsTheRpcSlots", 0x1F21000, {}, 0x4000, 16, true, 0x1F0C000, 0x1F0FFF0, false, {}},
        CarveCase{"EndsAtTheRpcSlots", 0x1F24000, {}, 0x4000, 16, true, 0x1F20000, 0x1F23FF0, false, {}},
        CarveCase{"StartsBelowTheRpcSlots", 0x1F10000, {}, 0x4000, 16, true, 0x1F0C000, 0x1F0FFF0, false, {}},
        CarveCase{"TopAboveRdramCountsAsItsEnd", 0x3000000, {}, 0x10, 16, true, 0x1FFFFF0, 0x1FFFFF0, false, {}},
        CarveCase{"RoundedDownToTheAlignment", 0x1FFFFF0, {}, 0x10, 0x10000, true, 0x1FF0000, 0x1FFFFE0, false,
                  {}},
        CarveCase{"BelowTheFloor", 0x1F03000, {}, 0x4000, 16, false, 0, 0, false, {}},
        CarveCase{"NoRoomBelowARecordedStack", 0x2000000, {kInitial, {0x1F00000, 0x1F08000}}, 0x4000, 16, false, 0,
                  0, true, {0x1F00000, 0x1F08000}},
        CarveCase{"TooLarge", 0x2000000, {}, 0xFFFFFFFF, 16, false, 0, 0, false, {}}),
    [](const ::testing::TestParamInfo<CarveCase>& info) { return std::string(info.param.name); });

}  // namespace

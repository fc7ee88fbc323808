#pragma once

// A runtime with its scheduler on a fake clock and a scripted IOP side, for
// the tests of the EE side of the SIF.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "ee/ps2_sif_commands.h"
#include "tests/support/scheduler_fixture.h"
#include "tests/support/iop_double.h"

namespace zant::test {

class SifTest : public SchedulerTest {
 public:
  void SetUp() override {
    SchedulerTest::SetUp();
    iop = ScriptedIopFactory::latest();
    ASSERT_NE(iop, nullptr);
    ps2_stubs::resetSifStateLocked();
    define(kProgramBase, [](uint8_t*, R5900Context* c, PS2Runtime*) { c->pc = 0; });
    startAt(kProgramBase);
  }

  // Calls a stub on thread 1's context with the given arguments; v0.
  int32_t call(GuestFunction f, uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    R5900Context& c = prepare(a0, a1, a2, a3);
    f(rdram, &c, runtime.get());
    EXPECT_EQ(c.r[2].u64[1], 0u) << "v0's upper half";
    EXPECT_EQ(c.r[2].s64[0], c.r[2].s32[0]) << "v0 sign-extended";
    return c.r[2].s32[0];
  }
  R5900Context& prepare(uint32_t a0 = 0, uint32_t a1 = 0, uint32_t a2 = 0, uint32_t a3 = 0) {
    R5900Context& c = bindThread1();
    ee_context::setGpr32(c, 4, a0);
    ee_context::setGpr32(c, 5, a1);
    ee_context::setGpr32(c, 6, a2);
    ee_context::setGpr32(c, 7, a3);
    c.r[2] = Reg128{};
    c.r[2].u64[1] = 0xDEADBEEFull;  // must be cleared by the call
    return c;
  }
  void pokeString(uint32_t address, const std::string& text) {
    std::memcpy(rdram + address, text.c_str(), text.size() + 1);
  }

  ScriptedIopFactory factory;  // constructed before SetUp builds the runtime
  ScriptedIop* iop = nullptr;
};

}  // namespace zant::test

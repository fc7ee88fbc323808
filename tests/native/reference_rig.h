#pragma once

// The translated reference add_index (tests/native/guest/references.S), a
// body of the tests' own that stands for it exactly or with one planted
// fault, and slot 0 of the native layer set up for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tests/native/add_index_body.h"
#include "native/native_check.h"
#include "native/native_registry.h"
#include "tests/native/native_test_rig.h"

namespace zant::test {

using namespace zant::native;

constexpr uint32_t kWords = 0x00180000;  // add_index's words
constexpr uint32_t kReturn = 0x00300000;
constexpr uint32_t kSp = 0x001F0000;

class ReferenceTest : public NativeCallTest {
 public:
  void SetUp() override {
    NativeCallTest::SetUp();
    native::testing::resetConfiguration();
    native::testing::resetLeaveGenerator();
    zt_native_refs::installFunctionTable();
    fault = Fault::kNone;
    address = entryOf("add_index");
    NativeSettings& s = nativeSettings();
    s.runtime = runtime.get();
    s.prefix = "SKORVANHEL2_NATIVE";
  }
  void TearDown() override {
    for (uint32_t i = 0; i < zt_native_refs::kFunctionCount; ++i)
      for (uint32_t pc = zt_native_refs::kFunctions[i].entry; pc < zt_native_refs::kFunctions[i].end; pc += 4)
        PS2Runtime::setFunction(pc, nullptr);
    native::testing::resetConfiguration();
    NativeCallTest::TearDown();
  }

  // Slot 0 in check mode for add_index with `body` (the test's own by default).
  NativeSlot& install(NativeBody body = &addIndexBody, FootprintFunction footprint = &addIndexFootprint) {
    dispatchSettings.mode = kModeCheck;
    NativeSlot& s = installAt(0, "add_index", body, footprint);
    s.enabled = true;
    return s;
  }
  // Slot `index` for the reference `name` on its full trampoline, with its
  // switches clear; the slots fill up to it.
  NativeSlot& installAt(uint32_t index, const char* name, NativeBody body, FootprintFunction footprint) {
    const uint32_t at = entryOf(name);
    NativeSlot& s = slots[index];
    s = NativeSlot{};
    s.callee = NativeCallee{at, body == &identityBody ? "(stand-in)" : name == std::string("add_index") ? "add index" : name,
                            body, footprint};
    s.recompiled = translated(name).function;
    s.identity = body == &identityBody;
    slotsFilled = std::max(slotsFilled, index + 1);
    PS2Runtime::setFunction(at, fullTrampolines[index]);
    return s;
  }

  // One call of add_index over `count` words 100, 200, ...; the words and
  // v0 are checked against what the reference computes.
  void callOnce(uint32_t count) {
    setUpCall(count);
    runCall(count);
  }
  // The words and registers of the call, and the call with its checks.
  void setUpCall(uint32_t count) {
    for (uint32_t i = 0; i < count; ++i) poke32(kWords + 4 * i, 100 * (i + 1));
    poke32(kWords + 4 * count + 64, 0);
    ctx->pc = address;
    setGpr64(ctx, 31, kReturn);
    setGpr64(ctx, 29, kSp);
    setGpr64(ctx, 4, kWords);
    setGpr64(ctx, 5, count);
  }
  void runCall(uint32_t count) {
    runtime->lookupFunction(address)(rdram, ctx, runtime.get());
    if (ctx->pc != kReturn) return;  // left in the middle
    uint32_t expectedSum = 0;
    for (uint32_t i = 0; i < count; ++i) expectedSum += 100 * (i + 1) + i;
    EXPECT_EQ(gpr32(ctx, 2), expectedSum) << "the game goes on with the reference's result";
    for (uint32_t i = 0; i < count; ++i) EXPECT_EQ(peek32(kWords + 4 * i), 100 * (i + 1) + i) << i;
    EXPECT_EQ(peek32(kWords + 4 * count + 64), 0u);
  }

  uint32_t address = 0;
};

}  // namespace zant::test

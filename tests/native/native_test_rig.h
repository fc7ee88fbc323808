#pragma once

// A runtime with memory and a scripted scheduler, and a live NativeCall for
// one slot on it.

#include "native/native_call.h"
#include "native/native_slot.h"
#include "runtime/guest_thread_state.h"
#include "tests/support/contract_fixture.h"

namespace zant::test {

class NativeCallTest : public ContractTest {
 public:
  void SetUp() override {
    ContractTest::SetUp();
    scheduler = &installScheduler();
    native::clearIoRegisterCache();
    slot = native::NativeSlot{};
    context = native::NativeCallContext{runtime.get(), &slot, ctx, nullptr, 0, 0};
    native::prepareCall(call, context);
    guestThreadState.unwinding = false;
  }
  void TearDown() override {
    guestThreadState.unwinding = false;
    native::clearIoRegisterCache();
    ContractTest::TearDown();
  }

  SchedulerDouble* scheduler = nullptr;
  native::NativeSlot slot{};
  native::NativeCallContext context;
  native::NativeCall call{};
};

}  // namespace zant::test

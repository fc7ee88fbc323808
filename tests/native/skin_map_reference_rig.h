#pragma once

// The rig of the map body's tests against its translated reference
// (guest/skin_map.S): a runtime with the real VIF0 and the VU0 interpreter,
// so that the reference's chains go through the DMA controller and
// Vif0::process and its VCALLMS runs our own map microprogram; the body
// and the reference from one start state, and the differences of their
// ends: every context word, main memory, the scratchpad, VU0 data and
// micro memory, VIF0's registers, the DMA registers and counters, and the
// cycle charges.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "native/native_bodies.h"
#include "native/native_call.h"
#include "native/native_check.h"
#include "native/native_dispatch.h"
#include "native/native_registry.h"
#include "native/native_slot.h"
#include "runtime/guest_thread_state.h"
#include "runtime/ps2_runtime.h"
#include "tests/native/body_test_rig.h"
#include "tests/native/skin_map_program.h"
#include "tests/support/guest_doubles.h"
#include "vu/vif_services.h"
#include "vu/vu_calls.h"

namespace zant::test {

// Everything a call of the routine can change.
struct SkinMapEnd {
  GuestEnd guest;
  std::vector<uint8_t> vu0Data, vu0Code;
  VifRegisters vif0{};
  std::vector<PS2Memory::StoredRegister> io;
  uint64_t dmaStarts = 0, codeWrites = 0;
};

class SkinMapReferenceRig : public ::testing::Test {
 public:
  static constexpr uint32_t kRoutine = 0x1aea74;

  void SetUp() override {
    ASSERT_EQ(ps2_runtime::vu0MicroprogramStart.load(), &vuInterpretStart);
    runtime = std::make_unique<PS2Runtime>();
    ASSERT_TRUE(runtime->memory.initialize());
    auto owned = std::make_unique<SchedulerDouble>();
    scheduler = owned.get();
    runtime->setScheduler(std::move(owned));
    rdram = runtime->memory.rdram;
    scratchpad = runtime->memory.scratchpad;
    ctx = &runtime->mainContext;
    native::clearIoRegisterCache();
    context = native::NativeCallContext{runtime.get(), &slot, ctx, nullptr, 0, 0};
    native::prepareCall(call, context);
    guestThreadState.unwinding = false;
    installFunctionTable();
  }
  void TearDown() override {
    guestThreadState.unwinding = false;
    for (uint32_t pc = kRoutine; pc < kRoutine + 0x5cc; pc += 4) PS2Runtime::setFunction(pc, nullptr);
    native::clearIoRegisterCache();
    std::vector<uint32_t> drop;
    runtime->memory.takePendingInterrupts(drop);
  }
  // Puts the translated reference in the function table (the suite's).
  virtual void installFunctionTable() = 0;

  void capture(SkinMapEnd& end) const {
    end.guest.ctx = *ctx;
    end.guest.rdram.assign(rdram, rdram + ps2_runtime::kGuestRdramSize);
    end.guest.scratchpad.assign(scratchpad, scratchpad + 0x4000);
    const PS2Memory& m = runtime->memory;
    end.vu0Data.assign(m.vu0Data, m.vu0Data + PS2Memory::kVu0Size);
    end.vu0Code.assign(m.vu0Code, m.vu0Code + PS2Memory::kVu0Size);
    end.vif0 = m.vif0Regs;
    m.listIORegisters(end.io);
    end.dmaStarts = m.dmaStarts.load();
    end.codeWrites = m.vu0MicrocodeWrites.load();
  }
  void restore(const SkinMapEnd& end) {
    *ctx = end.guest.ctx;
    std::memcpy(rdram, end.guest.rdram.data(), end.guest.rdram.size());
    std::memcpy(scratchpad, end.guest.scratchpad.data(), end.guest.scratchpad.size());
    PS2Memory& m = runtime->memory;
    std::memcpy(m.vu0Data, end.vu0Data.data(), end.vu0Data.size());
    std::memcpy(m.vu0Code, end.vu0Code.data(), end.vu0Code.size());
    m.vif0Regs = end.vif0;
    m.clearIORegisters();
    for (const PS2Memory::StoredRegister& r : end.io) m.storeIORegister(r.address, r.value);
    m.dmaStarts.store(end.dmaStarts);
    m.vu0MicrocodeWrites.store(end.codeWrites);
    std::vector<uint32_t> drop;
    m.takePendingInterrupts(drop);
    guestThreadState.unwinding = false;
  }

  static std::string differences(const SkinMapEnd& body, const SkinMapEnd& reference) {
    std::string out = BodyTest::differences(body.guest, reference.guest);
    appendBlockDifferences(out, "VU0 data", body.vu0Data.data(), reference.vu0Data.data(), body.vu0Data.size(),
                           false);
    appendBlockDifferences(out, "VU0 code", body.vu0Code.data(), reference.vu0Code.data(), body.vu0Code.size(),
                           false);
    appendBlockDifferences(out, "VIF0", reinterpret_cast<const uint8_t*>(&body.vif0),
                           reinterpret_cast<const uint8_t*>(&reference.vif0), sizeof(VifRegisters), false);
    auto registers = [](const std::vector<PS2Memory::StoredRegister>& list) {
      std::string text;
      char item[40];
      for (const PS2Memory::StoredRegister& r : list) {
        std::snprintf(item, sizeof item, " %08x=%08x", r.address, r.value);
        text += item;
      }
      return text;
    };
    if (registers(body.io) != registers(reference.io))
      out += "\n  registers: body" + registers(body.io) + "\n  reference" + registers(reference.io);
    if (body.dmaStarts != reference.dmaStarts)
      out += "\n  DMA starts: body " + std::to_string(body.dmaStarts) + " reference " +
             std::to_string(reference.dmaStarts);
    if (body.codeWrites != reference.codeWrites) out += "\n  VU0 code writes differ";
    return out;
  }

  bool runBody() {
    slot = native::NativeSlot{};
    call.yieldRequested = false;
    scheduler->charges.clear();
    const bool done = native::nativeSkinPositionColourMap(rdram, ctx, &call);
    declined = slot.declineReasons[0].text != nullptr ? slot.declineReasons[0].text : "";
    return done;
  }
  // The reference from the routine's entry, or from the context's pc after
  // a leave, to its return to `returnPc` at `sp`.
  int runReference() {
    ctx->pc = kRoutine;
    return resumeReference(static_cast<uint32_t>(ctx->r[31].u64[0]), static_cast<uint32_t>(ctx->r[29].u64[0]));
  }
  int resumeReference(uint32_t returnPc, uint32_t sp) {
    return native::runOriginal(rdram, ctx, runtime.get(), runtime->lookupFunction(ctx->pc), returnPc, sp, nullptr,
                               true);
  }

  // Body and reference from the current state; the differences of their
  // ends, the body's end in `bodyEnd`.
  std::string bodyAgainstReference(SkinMapEnd* bodyEnd = nullptr) {
    SkinMapEnd start, mine, theirs;
    capture(start);
    const std::deque<bool> answers = scheduler->answers;
    if (!runBody()) return "the body declined: " + declined;
    capture(mine);
    const std::vector<uint32_t> bodyCharges = scheduler->charges;
    restore(start);
    scheduler->charges.clear();
    scheduler->answers = answers;
    runReference();
    capture(theirs);
    if (bodyEnd != nullptr) *bodyEnd = mine;
    std::string out = differences(mine, theirs);
    if (bodyCharges != scheduler->charges) out += "\n  the cycle charges differ";
    return out;
  }

  // One call through check mode with every call checked, deep and followed
  // by a leave test; what check mode printed, and the slot's counters.
  native::NativeSlot throughCheckMode(std::string& printed) {
    native::testing::resetConfiguration();
    native::testing::resetLeaveGenerator();
    native::NativeSettings& settings = native::nativeSettings();
    settings.runtime = runtime.get();
    settings.prefix = "SKORVANHEL2_NATIVE";
    settings.deep = 1;
    settings.yieldEvery = 1;
    native::dispatchSettings.mode = native::kModeCheck;
    native::dispatchSettings.checkEvery = 1;
    const GuestFunction reference = runtime->lookupFunction(kRoutine);
    native::NativeSlot& checked = native::slots[0];
    checked = native::NativeSlot{};
    checked.callee = native::NativeCallee{kRoutine, "under check", &native::nativeSkinPositionColourMap,
                                          &native::footprintSkinPositionColourMap};
    checked.recompiled = reference;
    checked.enabled = true;
    native::slotsFilled = 1;
    PS2Runtime::setFunction(kRoutine, native::fullTrampolines[0]);
    ::testing::internal::CaptureStderr();
    ctx->pc = kRoutine;
    native::fullTrampolines[0](rdram, ctx, runtime.get());
    printed = ::testing::internal::GetCapturedStderr();
    const native::NativeSlot out = checked;
    PS2Runtime::setFunction(kRoutine, reference);
    native::testing::resetConfiguration();
    return out;
  }

  std::unique_ptr<PS2Runtime> runtime;
  SchedulerDouble* scheduler = nullptr;
  uint8_t* rdram = nullptr;
  uint8_t* scratchpad = nullptr;
  R5900Context* ctx = nullptr;
  native::NativeSlot slot{};
  native::NativeCallContext context;
  native::NativeCall call{};
  std::string declined;
};

}  // namespace zant::test

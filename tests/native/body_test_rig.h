#pragma once

// The rig of the native bodies' tests: a live call on a runtime whose
// function table holds the translated reference functions, a body and its
// reference run from the same start state, and the differences of the two
// ends (every context word, main memory and the scratchpad) as text.

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "native/native_bodies.h"
#include "native/native_check.h"
#include "native/native_dispatch.h"
#include "native/native_registry.h"
#include "runtime/ps2_runtime.h"
#include "tests/native/native_test_rig.h"

namespace zant::test {

// The sentinel return address of the calls a test makes.
inline constexpr uint32_t kTestReturn = 0x100010;

// Guest state a call can change.
struct GuestEnd {
  R5900Context ctx;
  std::vector<uint8_t> rdram;
  std::vector<uint8_t> scratchpad;
};

// What `BodyTest::runBodyInFloatMode` puts in the call's DMA-start
// operation: the host float mode noted, then the operation it replaced.
struct FloatModeProbe {
  static void countDmaStart(native::NativeCall* c) {
    seen->push_back(_mm_getcsr());
    next(c);
  }
  static inline std::vector<unsigned>* seen = nullptr;
  static inline void (*next)(native::NativeCall*) = nullptr;
};

class BodyTest : public NativeCallTest {
 public:
  void SetUp() override {
    NativeCallTest::SetUp();
    scratchpad = runtime->memory.scratchpad;
  }

  void capture(GuestEnd& end) const {
    end.ctx = *ctx;
    end.rdram.assign(rdram, rdram + ps2_runtime::kGuestRdramSize);
    end.scratchpad.assign(scratchpad, scratchpad + 0x4000);
  }
  void restore(const GuestEnd& end) {
    *ctx = end.ctx;
    std::memcpy(rdram, end.rdram.data(), end.rdram.size());
    std::memcpy(scratchpad, end.scratchpad.data(), end.scratchpad.size());
  }

  // Runs the body with the live call; the decline reason, when it declined,
  // is in `declined`.
  bool runBody(native::NativeBody body) {
    slot = native::NativeSlot{};
    call.yieldRequested = false;
    scheduler->charges.clear();
    const bool done = body(rdram, ctx, &call);
    declined = slot.declineReasons[0].text != nullptr ? slot.declineReasons[0].text : "";
    return done;
  }

  // Runs the body with the host float mode (MXCSR) set to `csr` around the
  // call; `modes` gets the mode at each of the call's DMA starts (for the
  // skinning bodies, the points between their microprogram runs) and, last,
  // the mode the body returned in.
  bool runBodyInFloatMode(native::NativeBody body, unsigned csr, std::vector<unsigned>& modes) {
    using Probe = FloatModeProbe;
    Probe::seen = &modes;
    Probe::next = call.countDmaStart;
    call.countDmaStart = &Probe::countDmaStart;
    const unsigned caller = _mm_getcsr();
    _mm_setcsr(csr);
    const bool done = runBody(body);
    modes.push_back(_mm_getcsr());
    _mm_setcsr(caller);
    call.countDmaStart = Probe::next;
    return done;
  }

  // Runs the reference function at `entry` (the function table's) to its
  // return to the caller's ra and sp, resuming it between entries.
  int runReference(uint32_t entry) {
    ctx->pc = entry;
    return native::runOriginal(rdram, ctx, runtime.get(), runtime->lookupFunction(entry), gpr(31), gpr(29),
                               nullptr, true);
  }
  // Resumes the reference code from the context's pc (after a leave).
  int resumeReference(uint32_t returnPc, uint32_t sp) {
    return native::runOriginal(rdram, ctx, runtime.get(), runtime->lookupFunction(ctx->pc), returnPc, sp,
                               nullptr, true);
  }

  // A word at a guest address of main memory or the scratchpad.
  void putWord(uint32_t address, uint32_t value) {
    uint8_t* p = native::NativeCall::guestPointer(call, address, 4);
    ASSERT_NE(p, nullptr) << std::hex << address;
    std::memcpy(p, &value, 4);
  }

  uint32_t gpr(int i) const { return static_cast<uint32_t>(ctx->r[i].u64[0]); }
  void setGpr(int i, uint64_t value) { ctx->r[i].u64[0] = value; }

  // The differences of two ends as text, empty when equal.
  static std::string differences(const GuestEnd& body, const GuestEnd& reference);

  // Runs the body and the reference from the current state and returns the
  // differences of their ends; `bodyEnd` keeps the body's end.
  std::string bodyAgainstReference(native::NativeBody body, uint32_t entry, GuestEnd* bodyEnd = nullptr) {
    GuestEnd start, mine, theirs;
    capture(start);
    const bool done = runBody(body);
    if (!done) return "the body declined: " + declined;
    capture(mine);
    const std::vector<uint32_t> bodyCharges = scheduler->charges;
    restore(start);
    scheduler->charges.clear();
    runReference(entry);
    capture(theirs);
    if (bodyEnd != nullptr) *bodyEnd = mine;
    std::string out = differences(mine, theirs);
    if (bodyCharges != scheduler->charges) out += "\n  the cycle charges differ";
    return out;
  }

  // Every charge of the body in turn answers leave: the body must stop where
  // the reference stops, and the reference, resumed at the body's stop,
  // must end the call as the uninterrupted body does (the caller's sp is
  // `sp`). The pcs of the stops; the state is put back at the end.
  std::vector<uint32_t> leaveAtEveryCharge(native::NativeBody body, uint32_t entry, uint32_t sp) {
    GuestEnd start, whole;
    capture(start);
    std::vector<uint32_t> pcs;
    if (!runBody(body)) {
      ADD_FAILURE() << "the body declined: " << declined;
      return pcs;
    }
    capture(whole);
    const size_t charges = scheduler->charges.size();
    for (size_t k = 1; k <= charges; ++k) {
      SCOPED_TRACE(k);
      restore(start);
      std::deque<bool> answers(k - 1, false);
      answers.push_back(true);
      scheduler->answers = answers;
      EXPECT_TRUE(runBody(body));
      GuestEnd left, referenceLeft, finished;
      capture(left);
      pcs.push_back(ctx->pc);
      restore(start);
      scheduler->answers = answers;
      runReference(entry);
      capture(referenceLeft);
      EXPECT_EQ(differences(left, referenceLeft), "");
      restore(left);
      guestThreadState.unwinding = false;
      scheduler->answers.clear();
      resumeReference(kTestReturn, sp);
      capture(finished);
      EXPECT_EQ(differences(finished, whole), "");
    }
    restore(start);
    return pcs;
  }

  // One call of the function at `address` through check mode with every
  // call checked, every check deep and followed by a leave test: the body
  // on a dry run against the function table's reference. What check mode
  // printed, and the slot's counters.
  struct Checked {
    std::string printed;
    native::NativeSlot slot;
  };
  Checked throughCheckMode(uint32_t address, native::NativeBody body, native::FootprintFunction footprint) {
    native::testing::resetConfiguration();
    native::testing::resetLeaveGenerator();
    native::NativeSettings& settings = native::nativeSettings();
    settings.runtime = runtime.get();
    settings.prefix = "SKORVANHEL2_NATIVE";
    settings.deep = 1;
    settings.yieldEvery = 1;
    native::dispatchSettings.mode = native::kModeCheck;
    native::dispatchSettings.checkEvery = 1;
    const GuestFunction reference = runtime->lookupFunction(address);
    native::NativeSlot& checked = native::slots[0];
    checked = native::NativeSlot{};
    checked.callee = native::NativeCallee{address, "under check", body, footprint};
    checked.recompiled = reference;
    checked.enabled = true;
    native::slotsFilled = 1;
    PS2Runtime::setFunction(address, native::fullTrampolines[0]);
    ::testing::internal::CaptureStderr();
    ctx->pc = address;
    native::fullTrampolines[0](rdram, ctx, runtime.get());
    Checked out{::testing::internal::GetCapturedStderr(), checked};
    PS2Runtime::setFunction(address, reference);
    native::testing::resetConfiguration();
    return out;
  }

  uint8_t* scratchpad = nullptr;
  std::string declined;
};

inline std::string describeContextWord(size_t offset) {
  char text[64];
  const size_t vf = offsetof(R5900Context, vf);
  if (offset < 512) {
    std::snprintf(text, sizeof text, "r[%zu]+%zu", offset / 16, offset % 16);
  } else if (offset >= vf && offset < vf + 512) {
    std::snprintf(text, sizeof text, "vf[%zu]+%zu", (offset - vf) / 16, (offset - vf) % 16);
  } else if (offset >= offsetof(R5900Context, cop0) && offset < offsetof(R5900Context, cop0) + 128) {
    std::snprintf(text, sizeof text, "cop0[%zu]", (offset - offsetof(R5900Context, cop0)) / 4);
  } else if (offset >= offsetof(R5900Context, f) && offset < offsetof(R5900Context, f) + 128) {
    std::snprintf(text, sizeof text, "f[%zu]", (offset - offsetof(R5900Context, f)) / 4);
  } else {
    const struct {
      size_t at;
      const char* name;
    } named[] = {{offsetof(R5900Context, pc), "pc"},
                 {offsetof(R5900Context, hi), "hi"},
                 {offsetof(R5900Context, lo), "lo"},
                 {offsetof(R5900Context, vu0_acc), "acc"},
                 {offsetof(R5900Context, vu0_status), "status"},
                 {offsetof(R5900Context, vu0_mac_flags), "mac"},
                 {offsetof(R5900Context, in_delay_slot), "in_delay_slot"},
                 {offsetof(R5900Context, branch_pc), "branch_pc"}};
    const char* name = "context";
    size_t at = 0;
    for (const auto& n : named)
      if (n.at <= offset && n.at >= at) {
        at = n.at;
        name = n.name;
      }
    std::snprintf(text, sizeof text, "%s+%zu", name, offset - at);
  }
  return text;
}

inline void appendBlockDifferences(std::string& out, const char* label, const uint8_t* a, const uint8_t* b, size_t size,
                                   bool context) {
  if (std::memcmp(a, b, size) == 0) return;
  size_t shown = 0, count = 0;
  for (size_t i = 0; i + 4 <= size; i += 4) {
    uint32_t x, y;
    std::memcpy(&x, a + i, 4);
    std::memcpy(&y, b + i, 4);
    if (x == y) continue;
    ++count;
    if (shown++ >= 8) continue;
    char line[128];
    std::snprintf(line, sizeof line, "\n  %s %s: body %08x reference %08x", label,
                  context ? describeContextWord(i).c_str() : std::to_string(i).c_str(), x, y);
    out += line;
  }
  out += "\n  " + std::string(label) + ": " + std::to_string(count) + " words differ";
}

inline std::string BodyTest::differences(const GuestEnd& body, const GuestEnd& reference) {
  std::string out;
  appendBlockDifferences(out, "ctx", reinterpret_cast<const uint8_t*>(&body.ctx),
                         reinterpret_cast<const uint8_t*>(&reference.ctx), sizeof(R5900Context), true);
  appendBlockDifferences(out, "main memory", body.rdram.data(), reference.rdram.data(), body.rdram.size(), false);
  appendBlockDifferences(out, "scratchpad", body.scratchpad.data(), reference.scratchpad.data(),
                         body.scratchpad.size(), false);
  return out;
}

}  // namespace zant::test

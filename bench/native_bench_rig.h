#pragma once

// What the native bodies' benchmarks share: a runtime whose scheduler counts
// the cycles charged and never asks for a yield (the body and the reference
// pay for it alike), one call prepared on the main context, and small
// writers of guest memory and registers.

#include <bit>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "native/native_call.h"
#include "native/native_slot.h"
#include "runtime/guest_scheduler.h"
#include "runtime/ps2_runtime.h"

namespace zant::bench {

inline uint32_t bits(float f) { return std::bit_cast<uint32_t>(f); }

class CountingScheduler : public GuestScheduler {
 public:
  bool shouldYield(uint32_t cycles) override {
    charged += cycles;
    return false;
  }
  void raiseInterrupt(uint32_t, uint32_t) override {}
  uint64_t frameCount() const override { return 0; }
  void requestShutdown() override {}
  uint64_t charged = 0;
};

struct NativeBenchRig {
  NativeBenchRig() {
    runtime = std::make_unique<PS2Runtime>();
    runtime->memory.initialize();
    runtime->setScheduler(std::make_unique<CountingScheduler>());
    rdram = runtime->memory.rdram;
    ctx = &runtime->mainContext;
    slot = zant::native::NativeSlot{};
    context = zant::native::NativeCallContext{runtime.get(), &slot, ctx, nullptr, 0, 0};
    zant::native::prepareCall(call, context);
  }
  void poke32(uint32_t a, uint32_t v) { std::memcpy(rdram + a, &v, 4); }
  void poke64(uint32_t a, uint64_t v) { std::memcpy(rdram + a, &v, 8); }
  void pokeFloats(uint32_t a, std::initializer_list<float> values) {
    for (float v : values) {
      poke32(a, bits(v));
      a += 4;
    }
  }
  void set(int r, uint64_t v) { ctx->r[r].u64[0] = v; }

  std::unique_ptr<PS2Runtime> runtime;
  uint8_t* rdram = nullptr;
  R5900Context* ctx = nullptr;
  zant::native::NativeSlot slot{};
  zant::native::NativeCallContext context;
  zant::native::NativeCall call{};
};

}  // namespace zant::bench

#pragma once

// The small loop the toolchain's tests run translated programs in, standing
// in for the scheduler: it looks the function for pc up in the table, calls
// it and continues at the pc it leaves, until pc reaches a sentinel return
// address or the program has raised BREAK. A scheduler double charges the
// cycles of yield checks and guest calls and asks for a yield at the end of
// every slice, so loops also return here and are resumed through the table.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/toolchain/runtime_api.h"
#include "tests/toolchain/translator/elf_file.h"

namespace zt {

// Charges cycles; true once per `slice` cycles. While the native checker's
// budget is installed it only counts into the budget, as the scheduler does.
class SliceScheduler : public GuestScheduler {
 public:
  explicit SliceScheduler(uint64_t slice) : slice_(slice), next_(slice) {}
  bool shouldYield(uint32_t cycles) override;
  void raiseInterrupt(uint32_t controller, uint32_t cause) override;
  uint64_t frameCount() const override { return 0; }
  uint64_t cycleCount() const override { return cycles; }
  void requestShutdown() override { shutdownRequested = true; }

  uint64_t cycles = 0;
  uint64_t yields = 0;
  uint64_t interrupts = 0;
  bool shutdownRequested = false;

 private:
  uint64_t slice_;
  uint64_t next_;
};

enum class Ended { Sentinel, Break, MissingFunction, DispatchLimit };

struct RunResult {
  Ended ended = Ended::DispatchLimit;
  uint64_t dispatches = 0;  // functions called by the loop
};

// A return address no translated code lives at.
inline constexpr uint32_t kSentinel = 0x00000040u;

class GuestMachine {
 public:
  // A runtime with initialised guest memory; `slice`: cycles between two
  // yields (0: never yield).
  explicit GuestMachine(uint64_t slice = 4096);
  ~GuestMachine();

  // Empties the function table and fills it with one program's functions.
  static void installProgram(void (*installFunctionTable)());
  // Zeroes RDRAM and copies the ELF's loadable segments into it.
  void load(const zant::xlate::ElfFile& elf);

  // Runs from pc; ra holds the sentinel and sp 0x1FFFFF0 as the runtime
  // gives the main thread.
  RunResult run(uint32_t pc, uint64_t maxDispatches = 10'000'000);
  // Continues from the context as it is.
  RunResult resume(uint64_t maxDispatches = 10'000'000);

  bool breakRaised() const;

  uint8_t* rdram() { return rdram_; }
  uint32_t read32(uint32_t offset) const;
  void write32(uint32_t offset, uint32_t value);

  R5900Context ctx;
  std::unique_ptr<PS2Runtime> runtime;
  SliceScheduler* scheduler = nullptr;

 private:
  uint8_t* rdram_ = nullptr;
};

}  // namespace zt

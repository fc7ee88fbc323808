#pragma once

// Recording stand-ins for the IOP core's services: import handlers that
// answer chosen ordinals, a kernel with scripted ready threads, export tables
// with chosen entries and an interrupt manager that lists its deliveries.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "iop/iop_services.h"

namespace zant::test {

using zant::iop::detail::IopCallbackRequest;
using zant::iop::detail::IopCpuState;
using zant::iop::detail::IopGuestExecutor;
using zant::iop::detail::IopImportCall;

// A guest executor that runs nothing: it records each call and answers the
// next of `results` (0 once they are used up); `onCall` runs first.
class RecordingExecutor : public IopGuestExecutor {
 public:
  struct Call {
    uint32_t entry = 0;
    uint32_t args[4] = {};
    uint32_t gp = 0;
    uint32_t budget = 0;
  };
  std::vector<Call> calls;
  std::vector<uint32_t> results;
  std::function<void(const Call&)> onCall;

  uint32_t callGuest(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp) override {
    return callGuestWithBudget(entry, a0, a1, a2, a3, gp, 2000000);
  }
  uint32_t callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t gp,
                               uint32_t budget) override;
};

// Calls an import handler as the core's dispatch would: the arguments in
// a0.., v0 preset to 0xDEAD (so that a declined call shows), the IOP cycle
// `now` and the recording executor; `answered` keeps the handler's answer.
// `handle` is (ordinal, state, call) -> bool, or a library.
struct ImportCaller {
  RecordingExecutor executor;
  bool answered = false;

  template <typename Handle>
  uint32_t operator()(Handle&& handle, uint16_t ordinal, IopCpuState& state, std::initializer_list<uint32_t> args,
                      uint64_t now = 0) {
    int r = 4;
    for (uint32_t a : args) state.gpr[r++] = a;
    state.gpr[2] = 0xDEAD;
    IopImportCall call{now, executor};
    if constexpr (std::is_base_of_v<zant::iop::detail::IopImportHandler, std::remove_cvref_t<Handle>>) {
      answered = handle.handleImport(ordinal, state, call);
    } else {
      answered = handle(ordinal, state, call);
    }
    return state.gpr[2];
  }
};

// One answered-or-declined import call as a handler saw it.
struct SeenImport {
  uint16_t ordinal = 0;
  uint32_t a0 = 0;
  uint32_t sp = 0;
  uint64_t cycle = 0;
};

// Answers the ordinals in `answers` (ordinal -> v0) and declines the rest;
// every call is recorded first, and `onCall` runs before the answer.
class ImportRecorder {
 public:
  std::map<uint16_t, uint32_t> answers;
  std::vector<SeenImport> seen;
  std::function<void(IopCpuState&, IopImportCall&)> onCall;

  bool handle(uint16_t ordinal, IopCpuState& state, IopImportCall& call);
};

class RecordingLibrary : public zant::iop::detail::IopCdvdService {
 public:
  ImportRecorder imports;
  // Handed out once after the next answered call.
  std::optional<IopCallbackRequest> callback;
  int resets = 0;

  bool handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override {
    return imports.handle(ordinal, state, call);
  }
  std::optional<IopCallbackRequest> takeCallback() override { return std::exchange(callback, std::nullopt); }
  void reset() override { ++resets; }
};

class RecordingKernel : public zant::iop::detail::IopKernel {
 public:
  // Threads offered in turn while not halted.
  std::vector<IopCpuState*> ready;
  uint64_t wakeCycle = zant::iop::detail::kIopNoEvent;
  std::vector<uint32_t> endedSlices;  // pc of the thread when its slice ended
  ImportRecorder threadImports;
  int resets = 0;

  IopCpuState* pickNextThread(uint64_t) override;
  uint64_t nextWakeCycle() const override { return wakeCycle; }
  void endSlice(IopCpuState& thread, uint32_t) override { endedSlices.push_back(thread.pc); }
  bool dispatchThreadImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override {
    return threadImports.handle(ordinal, state, call);
  }
  void reset() override { ++resets; }
};

class RecordingExports : public zant::iop::detail::IopExportRegistry {
 public:
  std::map<std::pair<std::string, uint16_t>, uint32_t> entries;
  mutable std::vector<std::pair<std::string, uint16_t>> lookups;

  uint32_t resolveExport(std::string_view library, uint16_t ordinal, uint16_t) const override;
};

class RecordingIntrman : public zant::iop::detail::IopIntrman {
 public:
  std::vector<std::pair<uint32_t, uint64_t>> delivered;  // {number, cycle}
  const uint64_t* clock = nullptr;                       // the core's cycle count, when set

  void deliverInterrupt(uint32_t number, IopGuestExecutor&) override {
    delivered.emplace_back(number, clock ? *clock : 0);
  }
};

}  // namespace zant::test

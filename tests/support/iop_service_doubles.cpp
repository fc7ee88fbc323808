/*
 * Plays the import, guest-call, thread and export sides for IOP service tests, answering from data
 * the test sets.
 */
#include "tests/support/iop_service_doubles.h"

namespace zant::test {

bool ImportRecorder::handle(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  seen.push_back({ordinal, state.gpr[4], state.gpr[29], call.cycle});
  const auto it = answers.find(ordinal);
  if (it == answers.end()) return false;
  if (onCall) onCall(state, call);
  // Written after onCall, so the scripted answer wins over anything the callback puts in this
  // register.
  state.gpr[2] = it->second;
  return true;
}

uint32_t RecordingExecutor::callGuestWithBudget(uint32_t entry, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3,
                                                uint32_t gp, uint32_t budget) {
  calls.push_back({entry, {a0, a1, a2, a3}, gp, budget});
  // Runs before results is checked, so the callback can still queue this call's result. Results
  // are used front first: {5, 7} gives 5, 7, then 0.
  if (onCall) onCall(calls.back());
  if (results.empty()) return 0;
  const uint32_t result = results.front();
  results.erase(results.begin());
  return result;
}

// The order of ready is the priority, and it is not rotated: the first thread is picked again
// until it halts.
IopCpuState* RecordingKernel::pickNextThread(uint64_t) {
  for (IopCpuState* thread : ready)
    if (!thread->halted) return thread;
  return nullptr;
}

uint32_t RecordingExports::resolveExport(std::string_view library, uint16_t ordinal, uint16_t) const {
  lookups.emplace_back(std::string(library), ordinal);
  const auto it = entries.find({std::string(library), ordinal});
  return it == entries.end() ? 0 : it->second;
}

}  // namespace zant::test

#include "platform/steps.h"

#include <atomic>

namespace zant::platform {
namespace {
std::atomic<StepHook> stepHook{nullptr};
}  // namespace

// The pointer is loaded once, so a hook cleared by another thread after the test is still called
// validly.
void stepReached(const char* step) {
  if (const StepHook hook = stepHook.load(std::memory_order_acquire)) hook(step);
}

namespace testing {
void setStepHook(StepHook hook) { stepHook.store(hook, std::memory_order_release); }
}  // namespace testing

}  // namespace zant::platform

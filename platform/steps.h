#pragma once

// Named points between the steps of the program's file-changing work: an
// install's moves, a save's swap, a settings file's replace. Nothing happens
// at them unless a test has set a hook, which may end the process there to
// show that the next start puts right whatever the work left half done.
namespace zant::platform {

using StepHook = void (*)(const char* step);

// Tells the hook, when one is set, that the named point has been reached.
void stepReached(const char* step);

namespace testing {
// Sets (or, with null, clears) the hook for the whole process.
void setStepHook(StepHook hook);
}  // namespace testing

}  // namespace zant::platform

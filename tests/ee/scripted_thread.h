#pragma once

// A guest thread that runs host-written steps one after another, in the form
// of recompiled code: one function at the entry and at its resume point. A
// step may park the thread (a frame wait, a parked read, a paced picture) and
// the next step runs when the thread resumes; after the last the run stops.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <vector>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "runtime/ps2_runtime.h"
#include "tests/support/scheduler_kernel.h"

namespace zant::test {

inline constexpr uint32_t kScriptEntry = kProgramBase + 0x400;

using Step = std::function<void(uint8_t*, R5900Context*, PS2Runtime*)>;
inline std::vector<Step> gSteps;
inline size_t gNext = 0;

// Register at kScriptEntry and kScriptEntry + 4.
inline void script(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  c->pc = kScriptEntry + 4;
  if (gNext == gSteps.size()) {
    rt->requestStop();
    c->pc = 0;
    return;
  }
  gSteps[gNext++](rdram, c, rt);
}

// A step that parks the thread until the vertical-blank count reaches `frame`.
inline Step waitUntil(uint64_t frame) {
  return [frame](uint8_t*, R5900Context*, PS2Runtime* rt) { rt->eeScheduler()->blockOnValue(frame - 1, 0, nullptr); };
}

// Calls a stub with the argument words (a0 first) on the context.
inline void callOn(void (*stub)(uint8_t*, R5900Context*, PS2Runtime*), R5900Context* c, uint8_t* rdram,
                   PS2Runtime* rt, std::initializer_list<uint32_t> args) {
  int i = 4;
  for (uint32_t a : args) ee_context::setGpr32(*c, i++, a);
  stub(rdram, c, rt);
}

}  // namespace zant::test

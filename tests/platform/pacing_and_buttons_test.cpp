#include <gtest/gtest.h>

#include <set>

#include "platform/frame_pacer.h"
#include "platform/gamepad_buttons.h"

namespace p = zant::platform;

TEST(FramePacer, WaitsOnlyTheRestOfThePeriod) {
  struct Case {
    const char* name;
    int fps;
    double start, end;  // the frame ends (after drawing and the swap) at `end`
    double wait;
  };
  const Case cases[] = {
      {"quick frame waits the rest", 60, 0.0, 0.005, 1.0 / 60 - 0.005},
      {"frame exactly one period", 60, 1.0, 1.0 + 1.0 / 60, 0.0},
      {"late frame waits nothing", 60, 0.0, 0.030, 0.0},
      {"30 per second", 30, 2.0, 2.010, 1.0 / 30 - 0.010},
      {"no target", 0, 0.0, 0.001, 0.0},
      {"negative target", -5, 0.0, 0.001, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    p::FramePacer pacer;
    pacer.setTargetFps(c.fps);
    pacer.start(c.start);
    EXPECT_NEAR(pacer.waitNeeded(c.end), c.wait, 1e-12);
  }
}

TEST(FramePacer, FrameTimeRunsFromOneFrameEndToTheNext) {
  p::FramePacer pacer;
  pacer.setTargetFps(60);
  pacer.start(10.0);
  EXPECT_EQ(pacer.frameTime(), 0.0f);
  // Frame 1: drawn in 4 ms, then waits to the end of its period.
  double wait = pacer.waitNeeded(10.004);
  pacer.frameDone(10.004 + wait);
  EXPECT_NEAR(pacer.frameTime(), 1.0 / 60, 1e-6);
  // Frame 2 overruns: no wait, and the next frame counts from its real end.
  EXPECT_EQ(pacer.waitNeeded(10.004 + wait + 0.050), 0.0);
  pacer.frameDone(10.004 + wait + 0.050);
  EXPECT_NEAR(pacer.frameTime(), 0.050, 1e-6);
  EXPECT_NEAR(pacer.waitNeeded(10.004 + wait + 0.051), 1.0 / 60 - 0.001, 1e-9);
}

TEST(GamepadButtons, MappedButtonsBecomeTheProgramsNumbers) {
  // The window library's mapped order: A, B, X, Y, LB, RB, back, start, guide,
  // left thumb, right thumb, d-pad up, right, down, left.
  const int want[] = {
      p::kGamepadButtonRightFaceDown,  p::kGamepadButtonRightFaceRight, p::kGamepadButtonRightFaceLeft,
      p::kGamepadButtonRightFaceUp,    p::kGamepadButtonLeftTrigger1,   p::kGamepadButtonRightTrigger1,
      p::kGamepadButtonMiddleLeft,     p::kGamepadButtonMiddleRight,    p::kGamepadButtonMiddle,
      p::kGamepadButtonLeftThumb,      p::kGamepadButtonRightThumb,     p::kGamepadButtonLeftFaceUp,
      p::kGamepadButtonLeftFaceRight,  p::kGamepadButtonLeftFaceDown,   p::kGamepadButtonLeftFaceLeft,
  };
  std::set<int> seen;
  for (int mapped = 0; mapped < 15; ++mapped) {
    EXPECT_EQ(p::gamepadButtonFromMapped(mapped), want[mapped]) << mapped;
    seen.insert(p::gamepadButtonFromMapped(mapped));
  }
  EXPECT_EQ(seen.size(), 15u);  // no two share a number
  EXPECT_EQ(p::kGamepadButtonLeftThumb, 16);
  EXPECT_EQ(p::kGamepadButtonRightThumb, 17);
  for (int other : {-1, 15, 100}) EXPECT_EQ(p::gamepadButtonFromMapped(other), p::kGamepadButtonUnknown);
}

TEST(GamepadButtons, TriggersCountAsPressedAboveOneTenth) {
  const struct {
    float axis;
    bool pressed;
  } cases[] = {{-1.0f, false}, {0.0f, false}, {0.1f, false}, {0.1001f, true}, {1.0f, true}};
  for (const auto& c : cases) EXPECT_EQ(p::triggerPressed(c.axis), c.pressed) << c.axis;
}

#pragma once

namespace zant::platform {

// Paces frames to a target rate on a clock in seconds. A frame lasts from the
// end of the previous one to the end of this one; when it came in under the
// target's period, the caller waits the rest.
class FramePacer {
 public:
  // fps 0 or less: no pacing.
  void setTargetFps(int fps) { period_ = fps > 0 ? 1.0 / fps : 0.0; }
  // The clock reading the first frame counts from.
  void start(double now) {
    last_ = now;
    frameTime_ = 0.0f;
  }
  // Seconds still to wait for the frame that is ending at `now` (0 when none).
  double waitNeeded(double now) const {
    double left = period_ - (now - last_);
    return left > 0.0 ? left : 0.0;
  }
  // The frame has ended (after any wait) at `now`.
  void frameDone(double now) {
    frameTime_ = float(now - last_);
    last_ = now;
  }
  float frameTime() const { return frameTime_; }

 private:
  double period_ = 0.0;
  double last_ = 0.0;
  float frameTime_ = 0.0f;
};

}  // namespace zant::platform

/*
 * Keeps one presented-frame record behind a mutex and copies it in and out whole, so a reader
 * cannot see half an update; the fence is a separate atomic outside that lock.
 */
#include "gpu/gs_gpu_present.h"

#include <mutex>

namespace GSGpu {

namespace {
std::mutex& presentedMutex() {
  static std::mutex m;
  return m;
}
PresentedFrame& presented() {
  static PresentedFrame f;
  return f;
}
}  // namespace

constinit std::atomic<void*> pendingGlFence{nullptr};

PresentedFrame presentedFrame() {
  std::lock_guard<std::mutex> lock(presentedMutex());
  return presented();
}

void publishPresentedFrame(uint32_t id, int width, int height) {
  std::lock_guard<std::mutex> lock(presentedMutex());
  PresentedFrame& f = presented();
  // Stepped under the lock, so two publishers cannot produce the same number.
  ++f.sequence;
  f.id = id;
  f.width = width;
  f.height = height;
}

void publishPresentedFrame(const PresentedFrame& frame) {
  std::lock_guard<std::mutex> lock(presentedMutex());
  presented() = frame;
}

}  // namespace GSGpu

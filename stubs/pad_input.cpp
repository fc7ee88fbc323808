/*
 * Passes pad polls to the source held in one atomic pointer; the release store pairs with the
 * acquire loads, so a source set up before binding is seen complete.
 */
#include "stubs/pad_input.h"

#include <atomic>

namespace zant::input {

namespace {
constinit std::atomic<HostPadSource*> boundSource{nullptr};
}

void bindHostPadSource(HostPadSource* source) { boundSource.store(source, std::memory_order_release); }

uint16_t pollPad(uint8_t* data) {
  if (HostPadSource* s = boundSource.load(std::memory_order_acquire)) return s->pollPad(data);
  return uint16_t(data[2] | (data[3] << 8));
}

int activeDevice() {
  const HostPadSource* s = boundSource.load(std::memory_order_acquire);
  return s ? s->activeDevice() : -2;
}

}  // namespace zant::input

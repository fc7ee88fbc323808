#pragma once

// The host pad as the pad library sees it, scripted by the test: the pad it
// delivers (pressed buttons as 1 bits, the four stick bytes), the device it
// names and how often it was polled. Bound while the object lives.

#include <cstdint>

#include "stubs/pad_input.h"

namespace zant::test {

class HostPadDouble : public zant::input::HostPadSource {
 public:
  HostPadDouble() { zant::input::bindHostPadSource(this); }
  ~HostPadDouble() override { zant::input::bindHostPadSource(nullptr); }
  HostPadDouble(const HostPadDouble&) = delete;
  HostPadDouble& operator=(const HostPadDouble&) = delete;

  uint16_t pollPad(uint8_t* data) override {
    ++polls;
    const auto word = uint16_t(~pressed);
    data[2] = uint8_t(word & 0xFF);
    data[3] = uint8_t(word >> 8);
    data[4] = rightX;
    data[5] = rightY;
    data[6] = leftX;
    data[7] = leftY;
    return word;
  }
  int activeDevice() const override { return device; }

  uint16_t pressed = 0;  // 1 bits held
  uint8_t rightX = 0x80, rightY = 0x80, leftX = 0x80, leftY = 0x80;
  int device = -1;
  int polls = 0;
};

}  // namespace zant::test

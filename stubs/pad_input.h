#pragma once

// Where the pad library meets the host's input: the host pad is read through
// a bound source. The host input binds its own when it starts; until then
// (and in tests, which bind a scriptable double) nothing is bound and a poll
// leaves the pad neutral.

#include <cstdint>

namespace zant::input {

class HostPadSource {
 public:
  virtual ~HostPadSource() = default;
  // Writes bytes 2 to 7 of the 8-byte pad data (button word active-low, then
  // right X, right Y, left X, left Y) and answers the button word.
  virtual uint16_t pollPad(uint8_t* data) = 0;
  // -2 before the first poll, -1 keyboard and mouse, 0 to 3 a gamepad.
  virtual int activeDevice() const = 0;
};

// Binds the source (null unbinds). The caller keeps it alive while bound.
void bindHostPadSource(HostPadSource* source);

// Through the bound source; with none the data is left as it is and the
// answer is its button word.
uint16_t pollPad(uint8_t* data);
// Through the bound source; -2 with none.
int activeDevice();

}  // namespace zant::input

#pragma once

// What the host-input suites share: the settings pointed away from any
// settings.ini of the folder the tests run in, the bindings' first reading
// taken with the defaults (suites change bindings through readBindings), and
// keys, mouse buttons and pads put back after each test.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/input.h"
#include "runtime/host_control.h"
#include "shell/input.h"

namespace zant::test {

class InputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ::setenv("ZANT_SETTINGS", "/nonexistent/zant-input-test/settings.ini", 1);
    ::unsetenv("ZANT_DEADZONE");
    (void)zant::input::bindings();
  }
  void TearDown() override {
    namespace p = zant::platform;
    for (int k = 0; k < p::kKeyCodeLimit; ++k) p::testing::setFakeKey(k, false);
    for (int b = 0; b < p::kMouseButtonCount; ++b) p::testing::setFakeMouseButton(b, false);
    for (int pad = 0; pad < p::kMaxGamepads; ++pad) p::testing::clearFakePad(pad);
    zant::input::liveDeadZone.store(-1.0f);
    zant::input::mouseLookX.store(0.0f);
    zant::input::mouseLookY.store(0.0f);
  }
  static void key(int code, bool down) {
    if (code >= zant::input::kMouseButtonBase)
      zant::platform::testing::setFakeMouseButton(code - zant::input::kMouseButtonBase, down);
    else
      zant::platform::testing::setFakeKey(code, down);
  }
};

}  // namespace zant::test

// Host input through stand-in readings: the key vocabulary, the bindings read
// from the settings, the stick bytes, the dead zone, the device hand-over with
// its lines, and the pad library's forwarder once the host input is bound.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/input.h"
#include "runtime/settings.h"
#include "shell/input.h"
#include "stubs/pad_input.h"
#include "tests/shell/input_support.h"

namespace in = zant::input;
namespace p = zant::platform;
using zant::test::InputTest;

namespace {

// A setting for the length of one test.
class ScopedSetting {
 public:
  // Only the pointer to the key is kept for the destructor, so the key must outlive the object;
  // the tests pass literals.
  ScopedSetting(const char* key, const char* value) : key_(key) { zant::settings::set(key, value); }
  // The setting is left empty, not removed. For a key binding empty means the default, but an
  // empty value still counts as set against an environment variable.
  ~ScopedSetting() { zant::settings::set(key_, ""); }

 private:
  const char* key_;
};

// A pad with just a name; a test fills in the buttons and axes it needs and hands it to
// setFakePad, which plugs it into a slot.
p::testing::FakePad pad(const char* name) {
  p::testing::FakePad f;
  f.name = name;
  return f;
}

}  // namespace

TEST_F(InputTest, KeyNamesParse) {
  // Names are trimmed and read without regard to case, and 0 means no key. Letters and digits give
  // their upper-case ASCII code, F keys count from 290, the numpad from 320 and mouse buttons from
  // 1000. Numbers out of range, such as f13, kp10 or mouse6, give 0, while text after a valid F
  // number is ignored, so f1x is F1.
  const std::pair<const char*, int> cases[] = {
      {" Space ", 32}, {"SPACE", 32}, {"x", 88},      {"X", 88},      {"a", 65},       {"z", 90},
      {"0", 48},       {"9", 57},     {"F1", 290},    {"f12", 301},   {"f1x", 290},    {"f01", 290},
      {"f13", 0},      {"f0", 0},     {"f", 70},       {"kp0", 320},   {"KP9", 329},    {"kp10", 0},
      {"kpx", 0},      {"mouse1", 1000}, {"mouse5", 1004}, {"mouse0", 0}, {"mouse6", 0}, {"return", 257},
      {"esc", 256},    {"pagedown", 267}, {"none", 0}, {"", 0},        {",", 0},        {"nonsense", 0},
      {"\tlshift\n", 340}, {"rctrl", 345}, {"equal", 61},
  };
  for (const auto& [name, code] : cases) EXPECT_EQ(in::parseKeyName(name), code) << '"' << name << '"';
}

TEST_F(InputTest, CodesNameAndLabel) {
  struct Case {
    int code;
    const char* name;
    const char* shortLabel;
    const char* longLabel;
  };
  // A code without a short label of its own shows "KEY", even where the long label is known, as
  // for the comma. Codes the table does not know, such as 96 or 1005 just past the fifth mouse
  // button, have an empty name and long label.
  const Case cases[] = {
      {257, "enter", "ENT", "Enter"},          {256, "escape", "ESC", "Escape"},
      {1002, "mouse3", "MMB", "Middle Mouse Button"}, {1000, "mouse1", "LMB", "Left Mouse Button"},
      {1003, "mouse4", "M4", "Mouse Button 4"}, {32, "space", "SPC", "Space"},
      {65, "a", "A", "A"},                     {55, "7", "7", "7"},
      {290, "f1", "F1", "F1"},                 {301, "f12", "F12", "F12"},
      {324, "kp4", "K4", "Numpad 4"},          {340, "lshift", "SHF", "Left Shift"},
      {344, "rshift", "SHF", "Right Shift"},   {346, "ralt", "ALT", "Right Alt"},
      {44, "comma", "KEY", "Comma"},           {61, "equal", "KEY", "Equals"},
      {262, "right", "RT", "Right Arrow"},     {267, "pagedown", "PGD", "Page Down"},
      {96, "", "KEY", ""},                     {0, "", "KEY", ""},
      {1005, "", "KEY", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(in::keyName(c.code), c.name);
    EXPECT_STREQ(in::keyNameOf(c.code), c.name);
    EXPECT_EQ(in::keyLabelShort(c.code), c.shortLabel);
    EXPECT_EQ(in::keyLabel(c.code), c.longLabel);
  }
  // Every name the table prints parses back to its code.
  for (int code = 0; code <= 1007; ++code)
    if (const std::string name = in::keyName(code); !name.empty()) {
      // Holds in this direction only: "return" parses to 257 as well, but 257 prints as "enter".
      EXPECT_EQ(in::parseKeyName(name), code) << name;
    }
  // Long labels by settings name, from the cache: the same text each time.
  EXPECT_STREQ(in::keyLabelFor("lshift"), "Left Shift");
  // This compares the pointers, not the text: both spellings must lead to the same cached string.
  EXPECT_EQ(in::keyLabelFor("LSHIFT"), in::keyLabelFor("lshift"));
  EXPECT_STREQ(in::keyLabelFor("up"), "Up Arrow");
  EXPECT_STREQ(in::keyLabelFor("none"), "");
}

TEST_F(InputTest, BindingTableAndDefaults) {
  int count = 0;
  const in::BindingRow* rows = in::bindingTable(&count);
  // 16 buttons followed by 8 stick directions. The buttons of InputBindings keep the order of the
  // first 16 rows, so index 2 is square in both.
  ASSERT_EQ(count, 24);
  EXPECT_STREQ(rows[0].settingsName, "cross");
  EXPECT_STREQ(rows[2].defaultKeys, "mouse1, z, kp0");
  EXPECT_STREQ(rows[23].label, "Right Stick Right");
  // The keys keep the order of the setting, which matters because the button's label is taken from
  // the first one.
  EXPECT_EQ(in::keysForButton("square"), (std::vector<int>{1000, 90, 320}));
  EXPECT_EQ(in::keysForButton("cross"), (std::vector<int>{32, 88}));
  EXPECT_TRUE(in::keysForButton("l3").empty());
  EXPECT_TRUE(in::keysForButton("look_right").empty());
  EXPECT_TRUE(in::keysForButton("nothing").empty());

  // This record was read once in SetUpTestSuite, with nothing set, so it holds the defaults
  // whatever settings other tests have changed since.
  const in::InputBindings& b = in::bindings();
  ASSERT_EQ(b.buttons.size(), 16u);
  const uint16_t masks[16] = {0x4000, 0x2000, 0x8000, 0x1000, 0x0400, 0x0800, 0x0100, 0x0200,
                              0x0002, 0x0004, 0x0008, 0x0001, 0x0010, 0x0040, 0x0080, 0x0020};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(b.buttons[size_t(i)].mask, masks[i]) << i;
  EXPECT_EQ(b.stickUp, std::vector<int>{87});
  EXPECT_TRUE(b.mouseLook);
  EXPECT_FLOAT_EQ(b.mouseSensitivity, 1.0f);
  EXPECT_FLOAT_EQ(b.stickDeadZone, 0.0f);
  EXPECT_STREQ(in::buttonLabel(in::kPadSquare), "LMB");
  EXPECT_STREQ(in::buttonLabel(in::kPadCross), "SPC");
  EXPECT_STREQ(in::buttonLabel(in::kPadL3), "");
  // Two bits at once match no single button's mask, so there is no label.
  EXPECT_STREQ(in::buttonLabel(0x0003), "");
}

TEST_F(InputTest, BindingLinesFromTheSettings) {
  struct Case {
    const char* key;
    const char* value;
    const char* name;
    std::vector<int> keys;
  };
  // Unknown names are dropped and the rest kept, and a key listed twice stays twice. Only an empty
  // value brings back the default: ",,," is not empty, so it leaves the button without keys.
  const Case cases[] = {
      {"input.square", "mouse1, z, nonsense", "square", {1000, 90}},
      {"input.l3", "none", "l3", {}},
      {"input.l3", "", "l3", {}},  // empty: the default, "none"
      {"input.cross", "", "cross", {32, 88}},
      {"input.r1", "e,e , F3", "r1", {69, 69, 292}},
      {"input.start", ",,,", "start", {}},
  };
  for (const Case& c : cases) {
    ScopedSetting s(c.key, c.value);
    EXPECT_EQ(in::keysForButton(c.name), c.keys) << c.key << " = " << c.value;
  }
  // The label comes from the first name that parses, here kp5, not from the first one written.
  ScopedSetting square("input.square", "nonsense, kp5");
  EXPECT_EQ(in::readBindings().buttons[2].shortLabel, "K5");
  ScopedSetting none("input.cross", "none");
  EXPECT_EQ(in::readBindings().buttons[0].shortLabel, "");
}

TEST_F(InputTest, SensitivityDeadZoneAndMouseLookFromTheSettings) {
  // The variable before any value set in this run (which, even empty, wins).
  ::setenv("ZANT_DEADZONE", "35", 1);
  // This has to come before the dead zone loop: once a ScopedSetting has ended, its empty value
  // stays behind and would hide the variable.
  EXPECT_FLOAT_EQ(in::readBindings().stickDeadZone, 35.0f);
  ::unsetenv("ZANT_DEADZONE");
  struct Case {
    const char* sensitivity;
    float wanted;
  };
  // Sensitivity is held within 0.05 to 20. Text that is no number ends at the lower limit, not at
  // the default of 1.
  for (const Case& c : {Case{"0.01", 0.05f}, Case{"fast", 0.05f}, Case{"2.5", 2.5f}, Case{"50", 20.0f},
                        Case{"-3", 0.05f}, Case{"nan", 0.05f}}) {
    ScopedSetting s("input.mouse_sensitivity", c.sensitivity);
    EXPECT_FLOAT_EQ(in::readBindings().mouseSensitivity, c.wanted) << c.sensitivity;
  }
  // The same Case serves the dead zone, with its text in the sensitivity field. The percentage is
  // held within 0 to 90.
  for (const Case& c : {Case{"20", 20.0f}, Case{"abc", 0.0f}, Case{"95", 90.0f}, Case{"-5", 0.0f}}) {
    ScopedSetting s("input.deadzone", c.sensitivity);
    EXPECT_FLOAT_EQ(in::readBindings().stickDeadZone, c.wanted) << c.sensitivity;
  }
  ScopedSetting off("input.mouse_look", "off");
  EXPECT_FALSE(in::readBindings().mouseLook);
}

TEST_F(InputTest, KeyAxisBytes) {
  const std::vector<int> left{65}, right{68};
  struct Case {
    bool leftDown, rightDown;
    float rest;
    uint8_t byte;
  };
  // The keys add -1 or 1 to the rest value, the sum is held within -1 to 1, and value * 127 + 128
  // is truncated to the byte. Left with rest 0.5 gives -0.5, so 64.5 becomes 64; both keys cancel
  // out to 128. The lowest byte is 1, never 0.
  const Case cases[] = {
      {false, false, 0.0f, 128}, {true, false, 0.0f, 1},    {false, true, 0.0f, 255},
      {true, true, 0.0f, 128},   {false, true, 0.5f, 255},  {false, false, 0.5f, 191},
      {true, false, 0.5f, 64},   {false, false, -1.0f, 1},  {false, false, 1.0f, 255},
  };
  for (const Case& c : cases) {
    key(65, c.leftDown);
    key(68, c.rightDown);
    EXPECT_EQ(in::keyAxis(left, right, c.rest), c.byte) << c.leftDown << c.rightDown << " rest " << c.rest;
  }
  EXPECT_EQ(in::stickByte(-1.0f), 1);
  EXPECT_EQ(in::stickByte(1.0f), 255);
  EXPECT_EQ(in::stickByte(-7.0f), 1);
}

TEST_F(InputTest, KeyboardAndMouseReading) {
  uint8_t data[8] = {0x11, 0x22, 0, 0, 0, 0, 0, 0};
  // A pressed button clears its bit, so 0xFFFF means nothing is held.
  EXPECT_EQ(in::readKeyboardAndMouse(in::bindings(), data), 0xFFFF);
  EXPECT_EQ(data[0], 0x11);  // the caller's header stays
  EXPECT_EQ(data[1], 0x22);
  EXPECT_EQ((std::array<uint8_t, 6>{data[2], data[3], data[4], data[5], data[6], data[7]}),
            (std::array<uint8_t, 6>{0xFF, 0xFF, 128, 128, 128, 128}));
  key(32, true);      // space: Cross
  key(1001, true);    // right button: Triangle
  key(265, true);     // up arrow: D-pad up
  key(87, true);      // w: left stick up
  key(68, true);      // d: left stick right
  // The cleared bits add up to 0x5010, which leaves 0xAFEF. It is stored low byte first: 0xEF in
  // data[2] and 0xAF in data[3].
  EXPECT_EQ(in::readKeyboardAndMouse(in::bindings(), data), uint16_t(~(0x4000 | 0x1000 | 0x0010)));
  EXPECT_EQ(data[2], 0xEF);
  EXPECT_EQ(data[3], 0xAF);
  // Bytes 6 and 7 are the left stick's x and y, bytes 4 and 5 the right stick's. Up is the low end
  // of y, so w gives 1.
  EXPECT_EQ(data[6], 255);
  EXPECT_EQ(data[7], 1);
  EXPECT_EQ(data[4], 128);
  EXPECT_EQ(data[5], 128);

  // Mouse look rests the right stick; a look key adds to it.
  ScopedSetting look("input.look_right", "l");
  // Read anew because the record from bindings() was taken earlier and has no key for look_right.
  const in::InputBindings b = in::readBindings();
  in::mouseLookX.store(0.5f);
  in::readKeyboardAndMouse(b, data);
  EXPECT_EQ(data[4], 191);
  key(76, true);
  in::readKeyboardAndMouse(b, data);
  // The key's 1 and the mouse's 0.5 make 1.5, which is cut to 1 and gives 255.
  EXPECT_EQ(data[4], 255);
}

// The poll's one-look reading against the plain road, over random key states,
// for the defaults, a record with keys shared by lists, and one of more than
// 64 distinct keys.
TEST_F(InputTest, OneLookReadingAgreesWithThePlainRoad) {
  std::vector<in::InputBindings> records = {in::readBindings()};
  {
    // The settings live only in this block, so the next record starts from the defaults again.
    // Here mouse1 and a serve both a button and a stick direction.
    ScopedSetting a("input.cross", "space, mouse1, a");
    ScopedSetting b("input.stick_left", "a, left, mouse1");
    ScopedSetting c("input.look_down", "kp2, mouse5, s");
    records.push_back(in::readBindings());
  }
  {
    // 26 letters, 10 digits, 10 numpad keys, 10 F keys and 13 others make 69 distinct keys. The
    // assertion below keeps the list above 64 if names are changed.
    std::string many;
    for (int k = 'A'; k <= 'Z'; ++k) many += std::string(1, char(k)) + ",";
    for (int k = '0'; k <= '9'; ++k) many += std::string(1, char(k)) + ",";
    for (int k = 0; k < 10; ++k) many += "kp" + std::to_string(k) + ",f" + std::to_string(k + 1) + ",";
    many += "space, enter, mouse1, mouse2, mouse3, mouse4, mouse5, lshift, rshift, up, down, left, right";
    ScopedSetting a("input.square", many.c_str());
    records.push_back(in::readBindings());
    ASSERT_GT(records.back().buttons[2].keys.size(), 64u);
  }
  std::vector<int> codes;
  // Every code that has a name takes part, bound or not, so keys that no record uses are pressed
  // as well.
  for (int code = 1; code <= 1004; ++code)
    if (!in::keyName(code).empty()) codes.push_back(code);
  // The fixed seed gives the same key states on each run, so a failing record and round can be
  // found again.
  std::mt19937 rng(7);
  for (size_t r = 0; r < records.size(); ++r) {
    for (int round = 0; round < 400; ++round) {
      // Every key is set anew in each round, about one in twelve down, so nothing is carried over
      // from the round before.
      for (int code : codes) key(code, rng() % 12 == 0);
      // Tenths from -1.0 to 1.0. The remainder becomes an int before 10 is taken off, as the
      // unsigned value would wrap below zero.
      in::mouseLookX.store(float(int(rng() % 21) - 10) / 10.0f);
      in::mouseLookY.store(float(int(rng() % 21) - 10) / 10.0f);
      uint8_t fast[8] = {}, plain[8] = {};
      const uint16_t a = in::readKeyboardAndMouse(records[r], fast);
      const uint16_t b = in::readKeyboardAndMousePlain(records[r], plain);
      ASSERT_EQ(a, b) << "record " << r << " round " << round;
      ASSERT_EQ(std::memcmp(fast, plain, 8), 0) << "record " << r << " round " << round;
    }
  }
}

TEST_F(InputTest, RadialDeadZone) {
  struct Case {
    float x, y, percent, wantX, wantY;
  };
  // The length of the stick vector decides, not each axis alone, and what lies beyond the zone is
  // stretched to the full range: 0.6 at 20 percent gives (0.6 - 0.2) / 0.8 = 0.5. The percentage
  // is held within 0 to 90, so 95 acts as 90 and 0.95 gives 0.05 / 0.1 = 0.5. For the corner (1,
  // 1) the stretched axes would pass 1 and are cut to 1.
  const Case cases[] = {
      {0.1f, 0.1f, 20, 0, 0},        {1, 0, 20, 1, 0},         {0.6f, 0, 20, 0.5f, 0},
      {0, -0.6f, 20, 0, -0.5f},      {0.1f, 0.1f, 0, 0.1f, 0.1f}, {0.5f, 0, 95, 0, 0},
      {0.95f, 0, 95, 0.5f, 0},       {0.3f, 0.4f, -5, 0.3f, 0.4f}, {1, 1, 20, 1, 1},
  };
  for (const Case& c : cases) {
    float x = c.x, y = c.y;
    in::applyDeadzone(&x, &y, c.percent);
    EXPECT_NEAR(x, c.wantX, 1e-5) << c.x << "," << c.y << " at " << c.percent;
    EXPECT_NEAR(y, c.wantY, 1e-5) << c.x << "," << c.y << " at " << c.percent;
  }
}

TEST_F(InputTest, GamepadReadingWithTheDeadZone) {
  p::testing::FakePad f = pad("Test Pad");
  f.buttons[p::kGamepadButtonRightFaceDown] = true;
  f.buttons[p::kGamepadButtonLeftTrigger2] = true;
  f.axes[0] = 0.1f;
  f.axes[1] = 0.1f;
  f.axes[2] = 1.0f;
  f.axes[3] = -1.0f;
  p::testing::setFakePad(1, f);
  uint8_t data[8] = {};
  EXPECT_EQ(in::readGamepad(1, in::bindings(), data), uint16_t(~(0x4000 | 0x0100)));
  EXPECT_EQ(data[6], 140);  // 0.1 * 127 + 128, no dead zone by default
  // A live value of zero or more is used in place of the bindings' dead zone; the -1 that TearDown
  // stores means none is set. At 20 percent the left stick's length of about 0.14 falls inside the
  // zone and both its bytes go to 128, while the right stick stays at its ends.
  in::liveDeadZone.store(20.0f);
  in::readGamepad(1, in::bindings(), data);
  EXPECT_EQ((std::array<uint8_t, 4>{data[4], data[5], data[6], data[7]}), (std::array<uint8_t, 4>{255, 1, 128, 128}));
  EXPECT_EQ(data[2], 0xFF);
  EXPECT_EQ(data[3], 0xFE & 0xBF);
  in::liveDeadZone.store(0.0f);  // set to off wins over the bindings too
  in::readGamepad(1, in::bindings(), data);
  EXPECT_EQ(data[6], 140);
}

// The device hand-over: each step sets the readings, polls once and expects
// the device and the line printed (empty: none).
TEST_F(InputTest, DeviceHandOver) {
  struct Step {
    std::function<void()> set;
    int device;
    const char* line;
  };
  // Button 0 stands for none, which gives a pad that is plugged in but idle.
  auto pressed = [](int slot, const char* name, int button) {
    p::testing::FakePad f = pad(name);
    if (button > 0) f.buttons[button] = true;
    p::testing::setFakePad(slot, f);
  };
  // Axis 0 at 0.8 counts as the pad being used and at 0.4 it does not, which the third case relies
  // on.
  auto moved = [](int slot, const char* name, float x) {
    p::testing::FakePad f = pad(name);
    f.axes[0] = x;
    p::testing::setFakePad(slot, f);
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"no pad: keyboard and mouse at the first poll",
       {{[] {}, -1, "[input] keyboard and mouse\n"}, {[] {}, -1, ""}}},
      {"a pad present at the first poll takes it",
       {{[&] { pressed(0, "Pad Zero", 0); }, 0, "[input] controller 0: Pad Zero\n"}, {[] {}, 0, ""}}},
      {"the keyboard while the pad is held still switches",
       {{[&] { pressed(0, "Pad Zero", 0); }, 0, "[input] controller 0: Pad Zero\n"},
        {[] { key(32, true); }, -1, "[input] keyboard and mouse\n"}}},
      {"the keyboard while the pad moves does not switch",
       {{[&] { moved(0, "Pad Zero", 0.8f); }, 0, "[input] controller 0: Pad Zero\n"},
        {[] { key(32, true); }, 0, ""},
        {[&] { moved(0, "Pad Zero", 0.4f); }, -1, "[input] keyboard and mouse\n"}}},
      {"a trigger's axis alone is not use",
       {{[&] { pressed(0, "Pad Zero", 0); }, 0, "[input] controller 0: Pad Zero\n"},
        {[&] {
           p::testing::FakePad f = pad("Pad Zero");
           // Axis 4 is the trigger; even at its full value it does not keep the keyboard from
           // taking over.
           f.axes[4] = 1.0f;
           p::testing::setFakePad(0, f);
           key(32, true);
         },
         -1, "[input] keyboard and mouse\n"}}},
      {"two idle pads, pad 2 pressed, then unplugged",
       {{[&] {
           // With two idle pads the lower slot is taken. A press on the other one switches to it,
           // and when that is unplugged the remaining pad takes over before keyboard and mouse do.
           pressed(0, "Pad Zero", 0);
           pressed(2, "Pad Two", 0);
         },
         0, "[input] controller 0: Pad Zero\n"},
        {[&] { pressed(2, "Pad Two", p::kGamepadButtonRightFaceDown); }, 2, "[input] controller 2: Pad Two\n"},
        {[] { p::testing::clearFakePad(2); }, 0, "[input] controller 0: Pad Zero\n"}}},
      {"keyboard in use keeps the device while a pad is pressed",
       {{[] { key(1000, true); }, -1, "[input] keyboard and mouse\n"},
        {[&] { pressed(3, "Pad Three", p::kGamepadButtonMiddleRight); }, -1, ""},
        {[] { key(1000, false); }, 3, "[input] controller 3: Pad Three\n"}}},
      {"the last pad unplugged hands over to keyboard and mouse",
       {{[&] { pressed(1, "Pad One", 0); }, 1, "[input] controller 1: Pad One\n"},
        {[] { p::testing::clearFakePad(1); }, -1, "[input] keyboard and mouse\n"}}},
      {"an unbound key does not count",
       {{[&] { pressed(0, "Pad Zero", 0); }, 0, "[input] controller 0: Pad Zero\n"},
        {[] { key(75, true); }, 0, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each case, because the device is remembered from poll to poll. Before the
    // first poll it is -2, neither a pad slot nor the -1 of keyboard and mouse, so the first poll
    // prints a line in every case.
    in::HostInput input;
    EXPECT_EQ(input.activeDevice(), -2);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      c.steps[i].set();
      uint8_t data[8] = {};
      ::testing::internal::CaptureStderr();
      input.pollPad(data);
      const std::string printed = ::testing::internal::GetCapturedStderr();
      EXPECT_EQ(input.activeDevice(), c.steps[i].device);
      EXPECT_EQ(printed, c.steps[i].line);
    }
    // The fixture does this only after the whole test; here it unplugs the pads and releases the
    // keys so that the next case starts with none.
    TearDown();
  }
}

TEST_F(InputTest, TheForwarderAnswersTheBoundHostInput) {
  p::testing::FakePad f = pad("Xbox 360 Controller");
  f.buttons[p::kGamepadButtonRightFaceDown] = true;
  f.axes[2] = 1.0f;
  p::testing::setFakePad(0, f);
  uint8_t data[8] = {0, 0, 0xFF, 0xFF, 128, 128, 128, 128};
  EXPECT_EQ(in::pollPad(data), 0xFFFF);  // nothing bound: as the caller filled it
  EXPECT_EQ(in::activeDevice(), -2);
  in::HostInput input;
  in::bindHostPadSource(&input);
  ::testing::internal::CaptureStderr();
  // The first poll chooses the pad and also reads it, so its button already shows in this answer.
  EXPECT_EQ(in::pollPad(data), uint16_t(~0x4000));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(data[3], 0xBF);
  EXPECT_EQ(data[4], 255);
  EXPECT_EQ(in::activeDevice(), 0);
  EXPECT_EQ(in::activeDeviceName(), "Xbox 360 Controller");
  // The bound object is a local of this test, so it is unbound before it goes out of scope, and
  // later tests again find nothing bound.
  in::bindHostPadSource(nullptr);
  EXPECT_EQ(in::activeDeviceName(), "");
}

TEST_F(InputTest, OverlayWantsMouseIsTheRunLoopsFlag) {
  // No HostInput is bound here: the call reaches the run loop's flag directly. The second call
  // also leaves the flag cleared for later tests.
  in::setOverlayWantsMouse(true);
  EXPECT_TRUE(zant::host::cursorReleased.load());
  in::setOverlayWantsMouse(false);
  EXPECT_FALSE(zant::host::cursorReleased.load());
}

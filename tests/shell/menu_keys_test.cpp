// The menu's texts that name keys, gamepads and languages: the controls
// line, the button names of the help, and the language row. The bindings are
// read once per process, so this suite has a process of its own in which L1
// is bound to nothing.

#include <string>
#include <vector>

#include "platform/input.h"
#include "shell/input.h"
#include "shell/lang.h"
#include "tests/shell/menu_fixture.h"

namespace {

namespace B = zant::input;
namespace p = zant::platform;
using zant::test::MenuBench;

// The bindings of this process: the defaults, but L1 bound to nothing.
class UnboundL1 : public ::testing::Environment {
 public:
  void SetUp() override {
    zant::settings::testing::reset();
    zant::settings::set("input.l1", "none");
    zant::input::bindings();
    zant::settings::testing::reset();
  }
};
const auto* const kUnboundL1 = ::testing::AddGlobalTestEnvironment(new UnboundL1);

// A German catalogue for the few texts the tests look at.
constexpr char kGerman[] = R"(msgid ""
msgstr ""
"Content-Type: text/plain; charset=UTF-8\n"

msgctxt "language"
msgid "English"
msgstr "Deutsch"

msgid "Up"
msgstr "Hoch"

msgid "Down"
msgstr "Runter"

msgid "Circle"
msgstr "Kreis"

msgid "Cross"
msgstr "Kreuz"

msgid "Volume"
msgstr "Lautstärke"

msgid "Interface Language"
msgstr "Sprache"
)";

class MenuTexts : public MenuBench {
 protected:
  void TearDown() override {
    p::testing::clearFakePad(1);
    zant::lang::testing::resetLanguage();
    MenuBench::TearDown();
  }
  void withGerman() { zant::test::writeFile(dir.file("de.po"), kGerman); }
  void gamepad(const char* name) {
    p::testing::FakePad fake;
    fake.name = name;
    p::testing::setFakePad(1, fake);
    pad.device = 1;
  }
  const MenuView& shownView() { return menu().shown; }
};

TEST_F(MenuTexts, TheKeyboardLineNamesTheBoundKeys) {
  pad.device = -1;
  openMenu(0.0);
  EXPECT_EQ(shownView().keys, "Up / Down  Select      Left / Right  Change      - / E  Page      C or F2  Close");
  struct Case {
    uint16_t button;
    const char* name;
  };
  const Case cases[] = {{B::kPadUp, "Up"},    {B::kPadDown, "Down"}, {B::kPadLeft, "Left"}, {B::kPadRight, "Right"},
                        {B::kPadL1, "-"},     {B::kPadR1, "E"},      {B::kPadCross, "Space"}, {B::kPadCircle, "C"},
                        {B::kPadStart, "Enter"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(menuKeyName(c.button), c.name);
  }
  // The words are translated.
  withGerman();
  zant::lang::setLanguage("de");
  frame(0.1);
  EXPECT_EQ(shownView().keys, "Hoch / Runter  Select      Left / Right  Change      - / E  Page      C or F2  Close");
}

TEST_F(MenuTexts, GamepadsAreNamedByTheirKind) {
  struct Case {
    const char* device;
    bool xbox;
    const char* keys;
    const char* cross;
  };
  const Case cases[] = {
      {"Xbox 360 Controller", true, "D-Pad  Select and Change      LB / RB  Page      B  Close", "A"},
      {"Generic XINPUT pad", true, "D-Pad  Select and Change      LB / RB  Page      B  Close", "A"},
      {"xinput", true, "D-Pad  Select and Change      LB / RB  Page      B  Close", "A"},
      {"PS4 Controller", false, "D-Pad  Select and Change      L1 / R1  Page      Circle  Close", "Cross"},
  };
  openMenu(0.0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    gamepad(c.device);
    frame(0.1);
    EXPECT_EQ(isXboxController(), c.xbox);
    EXPECT_EQ(shownView().keys, c.keys);
    EXPECT_EQ(menuButtonName(B::kPadCross), c.cross);
  }
  // "Circle" and "Cross" are translated; the Xbox letters are not.
  withGerman();
  zant::lang::setLanguage("de");
  frame(0.2);
  EXPECT_EQ(shownView().keys, "D-Pad  Select and Change      L1 / R1  Page      Kreis  Close");
  EXPECT_EQ(menuButtonName(B::kPadCross), "Kreuz");
  gamepad("Xbox One");
  EXPECT_EQ(menuButtonName(B::kPadCircle), "B");
}

TEST_F(MenuTexts, TheLanguageRowOffersTheCataloguesFound) {
  withGerman();
  openMenu(0.0);
  const std::vector<MenuEntry*> system = menu().rowsOfPage("System");
  ASSERT_EQ(system.size(), 2u);
  const MenuEntry& row = *system[1];
  EXPECT_EQ(row.key, "launcher.language");
  EXPECT_EQ(row.envName, "ZANT_UI_LANGUAGE");
  EXPECT_EQ(row.label, "Interface Language");
  std::string options;
  for (const MenuOption& o : row.options) options += o.value + "=" + o.label + ";";
  EXPECT_EQ(options, "auto=Auto;en=English;de=Deutsch;");
  EXPECT_EQ(row.defaultOption, 0u);
  EXPECT_EQ(row.currentIndex, 0);

  // Choosing German: stored, and the menu speaks it from the next view on.
  frame(0.1);
  press(0.2, B::kPadL1);  // the System page
  press(0.3, B::kPadDown);
  press(0.4, B::kPadRight);
  press(0.5, B::kPadRight);
  EXPECT_EQ(zant::lang::currentLanguage(), "de");
  EXPECT_EQ(zant::settings::lookup(nullptr, "launcher.language"), std::string("de"));
  EXPECT_EQ(shownView().rows[1].label, "Sprache");
  EXPECT_EQ(shownView().rows[1].value, "Deutsch");
  press(0.6, B::kPadR1);
  press(0.7, B::kPadR1);
  EXPECT_EQ(shownView().rows[0].label, "Lautstärke");
}

}  // namespace

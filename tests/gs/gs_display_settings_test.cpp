/*
 * Tests how setting text becomes a resolution scale and how the renderer choice is kept once read.
 * One test passes the text straight in; the other goes through environment variables, which must
 * be set before the reset that precedes a read. That second test changes process-wide state, so it
 * unsets its variables and resets again at the end.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "gs/gs_settings.h"
#include "runtime/settings.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ResolutionScale, FromTheSettingText) {
  // Sizes fit steps of 640 by 360, rounded up, so 641*360 needs 2; plain numbers are held within 1
  // to 8.
  const struct {
    const char* text;
    std::uint32_t scale;
  } cases[] = {{"1920x1080", 3}, {"1280x720", 2}, {"3", 3},         {"0", 1},    {"abc", 1}, {"20", 8},
               {"640X360", 1},   {"641*360", 2},  {"2560x1440", 4}, {"-3", 1},   {"0x0", 1}, {nullptr, 1},
               {"99999999999999999999", 8}};
  for (const auto& c : cases) EXPECT_EQ(gsResolutionScaleFromText(c.text), c.scale) << (c.text ? c.text : "null");
}

TEST(GpuRenderer, SelectedOnlyByTheExactNames) {
  zant::test::TempDir dir;
  setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
  const struct {
    const char* value;
    bool selected;
  } cases[] = {{"gpu", true}, {"hybrid", true}, {"GPU", false}, {"gpu ", false}, {"software", false}, {nullptr, false}};
  for (const auto& c : cases) {
    if (c.value) setenv("ZANT_GS_RENDERER", c.value, 1);
    else unsetenv("ZANT_GS_RENDERER");
    zant::settings::testing::reset();
    gs_settings::testing::reset();
    EXPECT_EQ(isGpuRendererSelected(), c.selected) << (c.value ? c.value : "unset");
    // Read once: a later change is not seen until the next reset.
    setenv("ZANT_GS_RENDERER", c.selected ? "software" : "gpu", 1);
    // gs_settings is not reset here, so its kept answer must survive the new value.
    zant::settings::testing::reset();
    EXPECT_EQ(isGpuRendererSelected(), c.selected);
  }
  setenv("ZANT_GS_SCALE", "1280x720", 1);
  gs_settings::testing::reset();
  EXPECT_EQ(gsResolutionScaleSetting(), 2u);
  unsetenv("ZANT_GS_SCALE");
  unsetenv("ZANT_GS_RENDERER");
  unsetenv("ZANT_SETTINGS");
  zant::settings::testing::reset();
  gs_settings::testing::reset();
  EXPECT_EQ(gsResolutionScaleSetting(), 1u);
}

}  // namespace

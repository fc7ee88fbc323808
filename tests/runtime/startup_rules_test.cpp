/*
 * Checks the rules that turn settings and environment variables into startup choices: host volume,
 * VU1 and GS workers, and main window flags. The rules that take their input as arguments are run
 * through tables; those that read the process environment are tested by setting variables, which
 * are cleared again afterwards so that later tests start clean.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <thread>

#include "runtime/settings.h"
#include "runtime/startup_rules.h"
#include "tests/support/temp_dir.h"

using ps2_runtime::volumeFromSetting;
using ps2_runtime::vu1WorkerWanted;

TEST(StartupRules, VolumeTable) {
  struct Case {
    const char* value;
    std::optional<float> volume;
  };
  // The leading number is a percentage, divided by 100 and held within 0 to 1: "33abc" gives 0.33,
  // "150" gives 1. An empty string is not the same as unset here: it gives silence, not the
  // default.
  const Case cases[] = {
      {nullptr, std::nullopt},  // unset: the host audio keeps its default
      {"150", 1.0f},
      {"-5", 0.0f},
      {"50", 0.5f},
      {"100", 1.0f},
      {"0", 0.0f},
      {"75.5", 0.755f},
      {"33abc", 0.33f},
      {"loud", 0.0f},  // not a number: 0
      {"", 0.0f},
      {"nan", 0.0f},
      {"inf", 1.0f},
      {"-inf", 0.0f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::optional<float> v = volumeFromSetting(c.value);
    ASSERT_EQ(v.has_value(), c.volume.has_value());
    if (v) {
      EXPECT_FLOAT_EQ(*v, *c.volume);
    }
  }
}

TEST(StartupRules, VolumeComesFromTheVariableOrTheFile) {
  zant::test::TempDir dir;
  zant::test::writeFile(dir.file("settings.ini"), "[audio]\nvolume = 80\n");
  setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
  unsetenv("ZANT_VOLUME");
  zant::settings::testing::reset();
  // The fallback of -1 lies outside the volume range, so a missing value cannot pass for a real
  // one.
  EXPECT_FLOAT_EQ(ps2_runtime::configuredVolume().value_or(-1.0f), 0.8f);
  setenv("ZANT_VOLUME", "150", 1);
  EXPECT_FLOAT_EQ(ps2_runtime::configuredVolume().value_or(-1.0f), 1.0f);
  unsetenv("ZANT_VOLUME");
  zant::test::writeFile(dir.file("settings.ini"), "[audio]\n");
  // The file's keys are cached, so the new text needs a reset; the variable above took effect
  // without one.
  zant::settings::testing::reset();
  EXPECT_FALSE(ps2_runtime::configuredVolume().has_value());
  unsetenv("ZANT_SETTINGS");
  zant::settings::testing::reset();
}

TEST(StartupRules, Vu1WorkerTable) {
  struct Case {
    const char* variable;
    unsigned threads;
    bool worker;
  };
  // A filled variable decides by its first character alone: "0yes" turns the worker off, while
  // "no" and " 0" turn it on, even with one thread. Otherwise the worker needs at least six
  // threads.
  const Case cases[] = {
      {nullptr, 6, true},  {nullptr, 5, false}, {nullptr, 0, false},  // 0: the host does not say
      {nullptr, 64, true}, {"", 6, true},       {"", 5, false},       // empty: the host decides
      {"0", 64, false},    {"00", 64, false},   {"0yes", 64, false},
      {"1", 1, true},      {"no", 1, true},     {"yes", 5, true},     {" 0", 64, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable ? c.variable : "(unset)") + " / " + std::to_string(c.threads));
    EXPECT_EQ(vu1WorkerWanted(c.variable, c.threads), c.worker);
  }
}

TEST(StartupRules, Vu1WorkerOnThisHost) {
  unsetenv("ZANT_VU_THREAD");
  // hardware_concurrency may return 0 when the count is unknown, which also means no worker.
  EXPECT_EQ(ps2_runtime::vu1WorkerEnabled(), std::thread::hardware_concurrency() > 5);
  setenv("ZANT_VU_THREAD", "0", 1);
  EXPECT_FALSE(ps2_runtime::vu1WorkerEnabled());
  setenv("ZANT_VU_THREAD", "on", 1);
  EXPECT_TRUE(ps2_runtime::vu1WorkerEnabled());
  unsetenv("ZANT_VU_THREAD");
}

TEST(StartupRules, GsWorkerTable) {
  const struct {
    const char* variable;
    bool worker;
  } cases[] = {{nullptr, true}, {"", true}, {"1", true}, {"no", true}, {" 0", true},
               {"0", false},    {"00", false}, {"0ff", false}};
  for (const auto& c : cases)
    EXPECT_EQ(ps2_runtime::gsWorkerWanted(c.variable), c.worker) << (c.variable ? c.variable : "(unset)");
}

TEST(StartupRules, MainWindowFlags) {
  const struct {
    const char* hidden;
    bool want;
  } cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"on", true}, {"0", false}, {"off", false}};
  // Unlike the worker variables, this one understands words: "off" leaves the window visible. The
  // other two flags hold whatever it says.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hidden ? c.hidden : "(unset)");
    if (c.hidden) setenv("ZANT_WINDOW_HIDDEN", c.hidden, 1);
    else unsetenv("ZANT_WINDOW_HIDDEN");
    zant::platform::WindowFlags f = ps2_runtime::mainWindowFlags();
    EXPECT_TRUE(f.resizable);
    EXPECT_TRUE(f.alwaysRun);
    EXPECT_EQ(f.hidden, c.want);
  }
  unsetenv("ZANT_WINDOW_HIDDEN");
}

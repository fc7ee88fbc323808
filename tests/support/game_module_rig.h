#pragma once

// The game module's test rig: a runtime with memory and a scripted scheduler
// (ContractTest), settings that start empty with no settings file, the
// attach state as the process starts, and a log of the attach steps in the
// order they run.

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "gamemodule/game_attach.h"
#include "runtime/settings.h"
#include "tests/support/contract_fixture.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

// The attach steps seen, as {step, frame} in call order.
inline std::vector<std::pair<std::string, uint64_t>>& attachSteps() {
  static std::vector<std::pair<std::string, uint64_t>> steps;
  return steps;
}
inline void recordAttachStep(const char* step, uint64_t frame) { attachSteps().emplace_back(step, frame); }

class GameModuleTest : public ContractTest {
 public:
  void SetUp() override {
    ContractTest::SetUp();
    setenv("ZANT_SETTINGS", settingsDir.file("settings.ini").c_str(), 1);
    zant::settings::testing::reset();
    skorvanhel2::testing::resetAttachState();
    attachSteps().clear();
    skorvanhel2::setAttachStepWatcher(&recordAttachStep);
  }
  void TearDown() override {
    skorvanhel2::setAttachStepWatcher(nullptr);
    zant::settings::testing::reset();
    unsetenv("ZANT_SETTINGS");
    ContractTest::TearDown();
  }

  // The names of the steps seen, in order.
  static std::vector<std::string> stepNames() {
    std::vector<std::string> names;
    for (const auto& s : attachSteps()) names.push_back(s.first);
    return names;
  }

  TempDir settingsDir;
};

}  // namespace zant::test

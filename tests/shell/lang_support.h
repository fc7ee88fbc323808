#pragma once

// What the translation suites share: catalogue folders made at test time, the
// language state put back before each test, and the environment that decides
// the language pointed at the test's own values.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/lang.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

class LangTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::setenv("ZANT_SETTINGS", "/nonexistent/zant-lang-test/settings.ini", 1); }
  void SetUp() override {
    for (const char* v : {"ZANT_UI_LANGUAGE", "ZANT_UI_LANGUAGE_SYSTEM", "ZANT_UI_LANGUAGE_LOG", "LANGUAGE", "LC_ALL",
                          "LC_MESSAGES", "LANG"})
      ::unsetenv(v);
    ::setenv("ZANT_LANG_DIR", dir.path().string().c_str(), 1);
    zant::lang::testing::resetLanguage();
  }
  void TearDown() override {
    ::unsetenv("ZANT_LANG_DIR");
    zant::lang::testing::resetLanguage();
  }

  // Writes a catalogue file under the folder (relative path, folders made).
  std::filesystem::path po(const std::string& relative, const std::string& text) {
    const std::filesystem::path path = dir.path() / relative;
    std::filesystem::create_directories(path.parent_path());
    writeFile(path.string(), text);
    return path;
  }

  // One message a catalogue names itself by.
  static std::string ownName(const std::string& name) {
    return "msgctxt \"language\"\nmsgid \"English\"\nmsgstr \"" + name + "\"\n\n";
  }

  TempDir dir;
};

}  // namespace zant::test

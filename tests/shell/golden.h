#pragma once

// The debugger dumps' checked-in files (tests/shell/golden). A dump's text is
// compared with "@PATH@" standing for the dump's own path and "@CWD@" for the
// working directory; ZANT_WRITE_GOLDEN=1 writes the files afresh instead.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace zant::test {

inline std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  if (from.empty()) return text;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

inline void expectGolden(const std::filesystem::path& dump, const char* golden) {
  const std::string goldenPath = std::string(ZANT_SOURCE_DIR) + "/tests/shell/golden/" + golden;
  const std::string cwd = std::filesystem::current_path().string();
  const std::string generic = replaceAll(replaceAll(readFile(dump.string()), dump.string(), "@PATH@"), cwd, "@CWD@");
  const char* write = std::getenv("ZANT_WRITE_GOLDEN");
  if (write && write[0] == '1') writeFile(goldenPath, generic);
  EXPECT_EQ(generic, readFile(goldenPath)) << golden;
}

}  // namespace zant::test

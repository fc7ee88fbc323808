/*
 * Compiles a comma locale with localedef, then switches the process's number formatting to it for
 * an object's lifetime. buildCommaLocale must have filled the folder before a CommaNumbers is made
 * from it.
 */
#include "tests/support/comma_locale.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "tests/support/subprocess.h"

namespace zant::test {

std::string buildCommaLocale(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  const ProcessResult made =
      runProcess("/usr/bin/localedef", {"localedef", "-i", "de_DE", "-f", "UTF-8", (folder / kCommaLocale).string()});
  return made.exitCode == 0 ? std::string() : "localedef failed: " + made.err;
}

CommaNumbers::CommaNumbers(const std::filesystem::path& folder) {
  setenv("LOCPATH", folder.c_str(), 1);
  if (!std::setlocale(LC_NUMERIC, kCommaLocale)) return;
  char text[16];
  // Asks printf itself: 0.5 comes out as "0,5" when the locale took effect.
  std::snprintf(text, sizeof text, "%.1f", 0.5);
  active_ = text[1] == ',';
}

CommaNumbers::~CommaNumbers() {
  std::setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
}

}  // namespace zant::test

#pragma once

// A locale whose numbers are written with a decimal comma (de_DE.UTF-8), built
// at test time with Debian's localedef, for tests of texts that must keep
// their decimal point whatever locale the program takes.

#include <filesystem>
#include <string>

namespace zant::test {

inline constexpr const char* kCommaLocale = "de_DE.UTF-8";

// Builds the locale into `folder` (which becomes its LOCPATH); returns an
// error message, empty on success.
std::string buildCommaLocale(const std::filesystem::path& folder);

// Makes the calling process use the locale for numbers while it lives
// (LOCPATH set, LC_NUMERIC taken), and the "C" locale again afterwards.
class CommaNumbers {
 public:
  explicit CommaNumbers(const std::filesystem::path& folder);
  ~CommaNumbers();
  CommaNumbers(const CommaNumbers&) = delete;
  CommaNumbers& operator=(const CommaNumbers&) = delete;
  // True when numbers are now written with a comma.
  bool active() const { return active_; }

 private:
  bool active_ = false;
};

}  // namespace zant::test

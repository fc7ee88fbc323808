#pragma once

// Reading the report of `sox ... -n stat`, which prints "Name:   value"
// lines on its error stream.

#include <cstdlib>
#include <string>

namespace zant::test {

// The value of the named line, or -1 when the report has none.
inline double soxStat(const std::string& report, const std::string& name) {
  const size_t at = report.find(name + ":");
  if (at == std::string::npos) return -1.0;
  return std::strtod(report.c_str() + at + name.size() + 1, nullptr);
}

}  // namespace zant::test

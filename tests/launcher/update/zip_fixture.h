#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/support/subprocess.h"

// Release archives for the update's tests, written by Python's zipfile.
namespace zant::test {

using ZipFiles = std::vector<std::pair<std::string, std::string>>;

// An archive holding the named entries in this order (names as given,
// duplicates and back-slashes included), DEFLATE-compressed.
inline void makeZip(const std::string& path, const ZipFiles& entries) {
  std::vector<std::string> args = {"python3", "-c",
                                   "import sys, zipfile, warnings\n"
                                   "warnings.simplefilter('ignore')\n"
                                   "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                   "a = sys.argv[2:]\n"
                                   "for i in range(0, len(a), 2): z.writestr(zipfile.ZipInfo(a[i]), a[i + 1])\n"
                                   "z.close()\n",
                                   path};
  for (const auto& [name, data] : entries) {
    args.push_back(name);
    args.push_back(data);
  }
  const ProcessResult r = runProcess("/usr/bin/python3", args);
  ASSERT_EQ(r.exitCode, 0) << r.err;
}

}  // namespace zant::test

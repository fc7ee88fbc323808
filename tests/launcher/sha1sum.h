#pragma once

#include <stdexcept>
#include <string>

#include "tests/support/subprocess.h"

namespace zant::test {

// The digest Debian's sha1sum gives a file.
inline std::string sha1sumOf(const std::string& file) {
  ProcessResult r = runProcess("/usr/bin/sha1sum", {"sha1sum", "-b", file});
  if (r.exitCode != 0 || r.out.size() < 40) throw std::runtime_error("sha1sum failed: " + r.err);
  return r.out.substr(0, 40);
}

// The digest coreutils' sha256sum gives a file.
inline std::string sha256sumOf(const std::string& file) {
  ProcessResult r = runProcess("/usr/bin/sha256sum", {"sha256sum", "-b", file});
  if (r.exitCode != 0 || r.out.size() < 64) throw std::runtime_error("sha256sum failed: " + r.err);
  return r.out.substr(0, 64);
}

}  // namespace zant::test

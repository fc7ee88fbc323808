/*
 * Reads a file in binary mode, in 64 KiB chunks appended to the caller's string.
 */
#include "platform/files.h"

#include <cstdio>

namespace zant::platform {

bool readWholeFile(const std::string& path, std::string& out) {
  FILE* in = std::fopen(path.c_str(), "rb");
  if (!in) return false;
  char chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0) out.append(chunk, n);
  std::fclose(in);
  return true;
}

}  // namespace zant::platform

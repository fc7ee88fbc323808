#include "runtime/crc32.h"

#include <array>
#include <fstream>

namespace {

constexpr std::array<uint32_t, 256> makeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = makeCrcTable();
constexpr size_t kBlockSize = 16384;

}  // namespace

bool computeFileCrc32(const std::string& path, uint32_t& crc) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  uint32_t state = 0xFFFFFFFFu;
  char block[kBlockSize];
  while (in.good()) {
    in.read(block, kBlockSize);
    std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i)
      state = (state >> 8) ^ kCrcTable[(state ^ uint8_t(block[i])) & 0xFFu];
  }
  if (in.bad()) return false;
  crc = state ^ 0xFFFFFFFFu;
  return true;
}

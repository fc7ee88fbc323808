/*
 * Computes the CRC-32 of a memory range and of a host file. The file form feeds its blocks to the
 * running form and carries the result from one to the next, on tables computed at compile time.
 */
#include "runtime/crc32.h"

#include <array>
#include <fstream>

namespace {

// Eight tables, so that the running form takes eight bytes a step; the table
// is a constant, there is nothing to build at run time.
constexpr std::array<std::array<uint32_t, 256>, 8> makeCrcTables() {
  std::array<std::array<uint32_t, 256>, 8> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    t[0][i] = c;
  }
  // Entry t[k][i] is byte i's remainder after k further zero bytes, so table 0 must be complete
  // before this loop.
  for (uint32_t i = 0; i < 256; ++i)
    for (size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  return t;
}

constexpr std::array<std::array<uint32_t, 256>, 8> kCrc = makeCrcTables();
constexpr size_t kBlockSize = 16384;

}  // namespace

uint32_t crc32Update(uint32_t crc, const void* data, size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  // Undoes the inversion at the previous call's return, so splitting the data anywhere gives the
  // same result.
  uint32_t c = ~crc;
  while (size >= 8) {
    const uint32_t lo = c ^ (uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
    c = kCrc[7][lo & 0xFF] ^ kCrc[6][(lo >> 8) & 0xFF] ^ kCrc[5][(lo >> 16) & 0xFF] ^ kCrc[4][lo >> 24] ^
        kCrc[3][p[4]] ^ kCrc[2][p[5]] ^ kCrc[1][p[6]] ^ kCrc[0][p[7]];
    p += 8;
    size -= 8;
  }
  while (size--) c = (c >> 8) ^ kCrc[0][(c ^ *p++) & 0xFFu];
  return ~c;
}

bool computeFileCrc32(const std::string& path, uint32_t& crc) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return false;
  uint32_t state = 0;
  char block[kBlockSize];
  while (in.good()) {
    in.read(block, kBlockSize);
    state = crc32Update(state, block, size_t(in.gcount()));
  }
  // The last, short read sets eof and fail, which is normal; only bad marks a read error.
  if (in.bad()) return false;
  crc = state;
  return true;
}

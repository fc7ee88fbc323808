#include "launcher/sha1.h"

#include <cstdio>
#include <cstring>
#include <vector>

namespace zant::launcher {
namespace {
inline uint32_t rol(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }
}  // namespace

Sha1::Sha1() : h_{0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u} {}

void Sha1::compress(const uint8_t* p) {
  uint32_t w[80];
  for (int i = 0; i < 16; ++i)
    w[i] = (uint32_t(p[4 * i]) << 24) | (uint32_t(p[4 * i + 1]) << 16) | (uint32_t(p[4 * i + 2]) << 8) | p[4 * i + 3];
  for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
  uint32_t a = h_[0], b = h_[1], c = h_[2], d = h_[3], e = h_[4];
  for (int i = 0; i < 80; ++i) {
    uint32_t f, k;
    if (i < 20) {
      f = (b & c) | (~b & d);
      k = 0x5A827999u;
    } else if (i < 40) {
      f = b ^ c ^ d;
      k = 0x6ED9EBA1u;
    } else if (i < 60) {
      f = (b & c) | (b & d) | (c & d);
      k = 0x8F1BBCDCu;
    } else {
      f = b ^ c ^ d;
      k = 0xCA62C1D6u;
    }
    uint32_t t = rol(a, 5) + f + e + k + w[i];
    e = d;
    d = c;
    c = rol(b, 30);
    b = a;
    a = t;
  }
  h_[0] += a;
  h_[1] += b;
  h_[2] += c;
  h_[3] += d;
  h_[4] += e;
}

void Sha1::update(const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  total_ += length;
  while (length > 0) {
    if (buffered_ == 0 && length >= 64) {
      compress(p);
      p += 64;
      length -= 64;
      continue;
    }
    uint32_t take = uint32_t(std::min<uint64_t>(64 - buffered_, length));
    std::memcpy(buffer_ + buffered_, p, take);
    buffered_ += take;
    p += take;
    length -= take;
    if (buffered_ == 64) {
      compress(buffer_);
      buffered_ = 0;
    }
  }
}

std::string Sha1::hex() {
  const uint64_t bits = total_ * 8;
  uint8_t pad[72] = {0x80};
  const uint32_t padLength = (buffered_ < 56 ? 56 - buffered_ : 120 - buffered_);
  update(pad, padLength);
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = uint8_t(bits >> (56 - 8 * i));
  update(lengthBytes, 8);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(40);
  for (uint32_t word : h_)
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(word >> shift) & 0xF]);
  return out;
}

std::string sha1OfFile(const std::filesystem::path& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  Sha1 digest;
  std::vector<uint8_t> piece(0x100000);
  for (;;) {
    size_t n = std::fread(piece.data(), 1, piece.size(), f);
    digest.update(piece.data(), n);
    if (n < piece.size()) break;
  }
  std::fclose(f);
  return digest.hex();
}

}  // namespace zant::launcher

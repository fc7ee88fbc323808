/*
 * Cuts a byte stream into 64-byte blocks for a digest's rounds, running whole blocks straight from
 * the caller's memory and copying only partial ones into the buffer.
 */
#include "launcher/block_digest.h"

#include <algorithm>
#include <cstring>

namespace zant::launcher::detail {

void feedBlocks(const BlockFeed& feed, const void* data, uint64_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(data);
  feed.total += length;
  if (feed.buffered > 0) {
    const uint32_t take = uint32_t(std::min<uint64_t>(64 - feed.buffered, length));
    std::memcpy(feed.buffer + feed.buffered, p, take);
    feed.buffered += take;
    p += take;
    length -= take;
    // Still partial: everything was taken, and the rounds wait for more bytes.
    if (feed.buffered < 64) return;
    feed.compress(feed.h, feed.buffer, 1);
    feed.buffered = 0;
  }
  if (length >= 64) {
    const uint64_t blocks = length / 64;
    feed.compress(feed.h, p, size_t(blocks));
    p += blocks * 64;
    length -= blocks * 64;
  }
  if (length > 0) {
    std::memcpy(feed.buffer, p, size_t(length));
    feed.buffered = uint32_t(length);
  }
}

bool processorHasSha() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = __builtin_cpu_supports("sha") && __builtin_cpu_supports("sse4.1");
  return has;
#else
  return false;
#endif
}

std::string finishBlocks(const BlockFeed& feed, size_t words) {
  // Taken before padding, because feedBlocks adds the padding to the total as well.
  const uint64_t bits = feed.total * 8;
  uint8_t pad[72] = {0x80};
  // Pads to 56 bytes modulo 64, leaving 8 for the length: 3 buffered bytes get 53, while 60 get 60
  // and spill into another block. The most is 64, at 56 buffered.
  const uint32_t padLength = (feed.buffered < 56 ? 56 - feed.buffered : 120 - feed.buffered);
  feedBlocks(feed, pad, padLength);
  uint8_t lengthBytes[8];
  for (int i = 0; i < 8; ++i) lengthBytes[i] = uint8_t(bits >> (56 - 8 * i));
  feedBlocks(feed, lengthBytes, 8);
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(words * 8);
  for (size_t w = 0; w < words; ++w)
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(digits[(feed.h[w] >> shift) & 0xF]);
  return out;
}

}  // namespace zant::launcher::detail

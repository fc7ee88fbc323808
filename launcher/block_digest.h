#pragma once

// What SHA-1 and SHA-256 share: bytes gathered into 64-byte blocks for the
// digest's rounds, a partial block kept between calls, and the closing
// padding (0x80, zeros, then the message's length in bits, big-endian). Each
// digest keeps its own state and hands its rounds in.

#include <cstddef>
#include <cstdint>
#include <string>

namespace zant::launcher::detail {

// The rounds over `blocks` whole 64-byte blocks at p, on the state h.
using CompressBlocks = void (*)(uint32_t* h, const uint8_t* p, size_t blocks);

struct BlockFeed {
  uint32_t* h;
  uint64_t& total;
  uint8_t* buffer;  // 64 bytes
  uint32_t& buffered;
  CompressBlocks compress;
};

void feedBlocks(const BlockFeed& feed, const void* data, uint64_t length);
// The processor has the SHA instructions (and SSE4.1, which their rounds use).
bool processorHasSha();

// Pads, runs the last blocks and gives the state's `words` words as
// lower-case hexadecimal, most significant first.
std::string finishBlocks(const BlockFeed& feed, size_t words);

}  // namespace zant::launcher::detail

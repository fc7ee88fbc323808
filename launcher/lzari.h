#pragma once

#include <cstdint>
#include <vector>

namespace zant::launcher {

// Decodes an LZARI stream (LZSS with adaptive arithmetic coding, 4096-byte
// ring, matches of 3 to 60 bytes) into exactly outputLength bytes. False when
// the stream needed more than 8 bytes beyond its end; out then holds what was
// decoded so far.
bool lzariDecode(const uint8_t* input, uint64_t inputLength, uint64_t outputLength, std::vector<uint8_t>& out);

}  // namespace zant::launcher

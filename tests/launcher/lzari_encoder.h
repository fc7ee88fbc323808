#pragma once

#include <cstdint>
#include <vector>

// A test-side LZARI encoder (the product only decodes). It keeps its own copy
// of the model and the ring so the streams it writes come from code that
// shares nothing with the decoder under test.
namespace zant::test {

struct LzariToken {
  bool match = false;
  uint8_t literal = 0;
  uint32_t position = 0;  // 0..4095: the copy starts position + 1 bytes back
  uint32_t length = 0;    // 3..60
  static LzariToken lit(uint8_t c) { return {false, c, 0, 0}; }
  static LzariToken copy(uint32_t position, uint32_t length) { return {true, 0, position, length}; }
};

// Encodes the tokens as given and flushes the coder.
std::vector<uint8_t> lzariEncodeTokens(const std::vector<LzariToken>& tokens);

// Greedy longest matches over the ring (as the decoder will see it), then
// lzariEncodeTokens. Meant for small inputs.
std::vector<uint8_t> lzariEncode(const std::vector<uint8_t>& data);

// What a decoder must produce for the tokens (ring start included).
std::vector<uint8_t> lzariExpand(const std::vector<LzariToken>& tokens);

}  // namespace zant::test

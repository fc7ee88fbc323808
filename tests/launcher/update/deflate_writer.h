#pragma once

#include <cstdint>
#include <string>

// Writes DEFLATE bit streams by hand, for streams no compressor makes: header
// fields least significant bit first, Huffman codes most significant first.
namespace zant::test {

class DeflateBits {
 public:
  void bits(uint32_t value, int count) {
    for (int i = 0; i < count; ++i) bit((value >> i) & 1);
  }
  void code(uint32_t code, int length) {
    for (int i = length - 1; i >= 0; --i) bit((code >> i) & 1);
  }
  // A symbol of the fixed literal/length code.
  void fixedSymbol(unsigned s) {
    if (s < 144) code(0x30 + s, 8);
    else if (s < 256) code(0x190 + s - 144, 9);
    else if (s < 280) code(s - 256, 7);
    else code(0xC0 + s - 280, 8);
  }
  void fixedDistance(unsigned d) { code(d, 5); }
  void align() {
    while (used_ != 0) bit(0);
  }
  void byte(uint8_t b) { bits(b, 8); }
  const std::string& bytes() const { return out_; }

 private:
  void bit(uint32_t b) {
    if (used_ == 0) out_.push_back('\0');
    if (b) out_.back() = char(uint8_t(out_.back()) | (1u << used_));
    used_ = (used_ + 1) & 7;
  }
  std::string out_;
  int used_ = 0;
};

}  // namespace zant::test

#pragma once

#include <cstdint>
#include <string>

namespace zant::launcher {

// One running SHA-256 digest; its text form is 64 lower-case hexadecimal digits.
class Sha256 {
 public:
  Sha256();
  void update(const void* data, uint64_t length);
  // Finishes the digest; the state is spent afterwards.
  std::string hexDigest();

 private:
  uint32_t h_[8];
  uint64_t total_ = 0;
  uint8_t buffer_[64];
  uint32_t buffered_ = 0;
};

namespace testing {
// Uses the portable rounds even where the processor has SHA instructions.
void usePortableSha256(bool portable);
}  // namespace testing

}  // namespace zant::launcher

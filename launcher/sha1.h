#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace zant::launcher {

// One running SHA-1 digest; its text form is 40 lower-case hexadecimal digits.
class Sha1 {
 public:
  Sha1();
  void update(const void* data, uint64_t length);
  // Finishes the digest; the state is spent afterwards.
  std::string hex();

 private:
  uint32_t h_[5];
  uint64_t total_ = 0;
  uint8_t buffer_[64];
  uint32_t buffered_ = 0;
};

// The digest of a whole file, read in 1 MiB pieces; "" when it cannot be opened.
std::string sha1OfFile(const std::filesystem::path& path);

namespace testing {
// Uses the portable rounds even where the processor has SHA instructions.
void usePortableSha1(bool portable);
}  // namespace testing

}  // namespace zant::launcher

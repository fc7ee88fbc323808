#pragma once

// Memory followed by a page that cannot be read or written: a read or write
// one byte past the end faults at once. Used for guest memory in the stub
// tests and for the blocks and data memories of the UNPACK tests.

#include <cstddef>
#include <cstdint>

namespace zant::test {

// `size` bytes ending exactly where one page that cannot be read or written
// begins, zeroed.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(size_t size);
  ~GuardedBuffer();
  GuardedBuffer(const GuardedBuffer&) = delete;
  GuardedBuffer& operator=(const GuardedBuffer&) = delete;
  uint8_t* data() const { return base_; }
  size_t size() const { return size_; }

 private:
  uint8_t* base_ = nullptr;
  size_t size_ = 0;
  size_t mapped_ = 0;
};

}  // namespace zant::test

/*
 * Maps whole pages for the buffer plus one more, which it then makes inaccessible.
 */
#include "tests/support/guarded_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <stdexcept>

namespace zant::test {

GuardedBuffer::GuardedBuffer(size_t size) : size_(size) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // With 4096-byte pages, a size of 5000 gives 8192 + 4096 = 12288 mapped bytes, and the buffer
  // starts 3192 bytes in.
  mapped_ = (size + page - 1) / page * page + page;
  void* p = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::runtime_error("mmap failed");
  // The buffer ends exactly where the guard page begins.
  base_ = static_cast<uint8_t*>(p) + (mapped_ - page - size);
  ::mprotect(static_cast<uint8_t*>(p) + mapped_ - page, page, PROT_NONE);
}

GuardedBuffer::~GuardedBuffer() {
  // munmap needs the start of the mapping, so the constructor's offset is taken off base_ again.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ::munmap(base_ - (mapped_ - page - size_), mapped_);
}

}  // namespace zant::test

/*
 * Implements the guest's open files over a stdio stream or a block of memory, and the listing of
 * the open-file table. Both kinds report failure as -1 and keep their position when a seek is
 * refused. The host kind seeks first and checks the result afterwards, while the memory kind works
 * out the target before it moves.
 */
#include "runtime/open_files.h"

#include <cstring>
#include <limits>

namespace {
constexpr int64_t kInt32Min = std::numeric_limits<int32_t>::min();
constexpr int64_t kInt32Max = std::numeric_limits<int32_t>::max();
}  // namespace

HostOpenFile::~HostOpenFile() {
  if (file_) std::fclose(file_);
}

int64_t HostOpenFile::read(void* buffer, uint64_t count) {
  if ((!buffer && count != 0) || !file_) return -1;
  if (count == 0) return 0;
  size_t got = std::fread(buffer, 1, size_t(count), file_);
  // A short read without the error flag is the end of the file and returns what was read. The flag
  // is cleared so that a later short read is not judged by an old error.
  if (got < count && std::ferror(file_)) {
    std::clearerr(file_);
    return -1;
  }
  return int64_t(got);
}

int64_t HostOpenFile::write(const void* buffer, uint64_t count) {
  if ((!buffer && count != 0) || !file_) return -1;
  if (count == 0) return 0;
  size_t put = std::fwrite(buffer, 1, size_t(count), file_);
  if (put < count && std::ferror(file_)) {
    std::clearerr(file_);
    return -1;
  }
  return int64_t(put);
}

int64_t HostOpenFile::seek(int64_t offset, int whence) {
  if (!file_ || offset < kInt32Min || offset > kInt32Max) return -1;
  int origin;
  switch (whence) {
    case 0: origin = SEEK_SET; break;
    case 1: origin = SEEK_CUR; break;
    case 2: origin = SEEK_END; break;
    default: return -1;
  }
  return seekWithin32Bits(file_, offset, origin);
}

int64_t seekWithin32Bits(std::FILE* file, int64_t offset, int origin) {
  // Remembered before the seek because the result is known only after moving; if it cannot be
  // read, there is nothing to go back to.
  const off_t before = ftello(file);
  if (fseeko(file, off_t(offset), origin) != 0) return -1;
  const off_t position = ftello(file);
  if (position < 0 || position > kInt32Max) {
    if (before >= 0) fseeko(file, before, SEEK_SET);  // a refused seek leaves the file where it was
    return -1;
  }
  return int64_t(position);
}

int64_t MemoryOpenFile::read(void* buffer, uint64_t count) {
  if (!buffer && count != 0) return -1;
  // With 10 bytes, position 8 and a count of 5, 2 bytes are copied and the position becomes 10;
  // the next read gives 0.
  uint64_t left = position_ < bytes_.size() ? bytes_.size() - position_ : 0;
  uint64_t n = count < left ? count : left;
  if (n) std::memcpy(buffer, bytes_.data() + position_, size_t(n));
  position_ += n;
  return int64_t(n);
}

int64_t MemoryOpenFile::write(const void*, uint64_t) { return -1; }

int64_t MemoryOpenFile::seek(int64_t offset, int whence) {
  int64_t base;
  switch (whence) {
    case 0: base = 0; break;
    case 1: base = int64_t(position_); break;
    case 2: base = int64_t(bytes_.size()); break;
    default: return -1;
  }
  int64_t target;
  // A target that does not fit is out of range like any other.
  if (__builtin_add_overflow(base, offset, &target)) return -1;
  if (target < 0 || uint64_t(target) > bytes_.size()) return -1;
  position_ = uint64_t(target);
  return target;
}

std::vector<OpenFileRow> listOpenFiles(FioTable& table) {
  // Held for the whole copy; the rows own their strings and stay valid after a file is closed.
  std::lock_guard<std::mutex> guard(table.mutex);
  std::vector<OpenFileRow> rows;
  rows.reserve(table.rows.size());
  for (const auto& [descriptor, entry] : table.rows)
    rows.push_back(OpenFileRow{descriptor, entry.device, entry.guestPath, entry.hostPath});
  return rows;
}

#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// A file the guest has open. Every failure is the value -1; nothing throws.
class IPS2OpenFile {
 public:
  virtual ~IPS2OpenFile() = default;
  // Bytes read, 0 at the end, -1 on failure.
  virtual int64_t read(void* buffer, uint64_t count) = 0;
  // Bytes written, -1 on failure.
  virtual int64_t write(const void* buffer, uint64_t count) = 0;
  // whence: 0 from the start, 1 from the current position, 2 from the end.
  // The new position, -1 on failure.
  virtual int64_t seek(int64_t offset, int whence) = 0;
};

// A host file through a stdio stream, which it owns (and closes). Positions
// and seek offsets are limited to signed 32-bit values, as the guest's are.
class HostOpenFile final : public IPS2OpenFile {
 public:
  explicit HostOpenFile(std::FILE* file) : file_(file) {}
  ~HostOpenFile() override;
  HostOpenFile(const HostOpenFile&) = delete;
  HostOpenFile& operator=(const HostOpenFile&) = delete;

  // -1 without a stream or for a null buffer with a count; a short transfer
  // with the stream's error flag set clears the flag and gives -1.
  int64_t read(void* buffer, uint64_t count) override;
  int64_t write(const void* buffer, uint64_t count) override;
  // -1 without a stream, for an offset outside the signed 32-bit range
  // (the file is not touched then), a failed seek, or a resulting position
  // that is negative or beyond the signed 32-bit range; a refused seek
  // leaves the position where it was.
  int64_t seek(int64_t offset, int whence) override;

 private:
  std::FILE* file_;
};

// fseeko by `offset` from `origin` (SEEK_SET, SEEK_CUR, SEEK_END): the new
// position, or -1 when the seek fails or would leave the position negative
// or beyond the signed 32-bit range; a seek refused for its result moves
// the stream back to where it was. HostOpenFile and the memory-card files
// seek through it.
int64_t seekWithin32Bits(std::FILE* file, int64_t offset, int origin);

// Read-only bytes in memory (the rom0 files), with a position from 0 to the size.
class MemoryOpenFile final : public IPS2OpenFile {
 public:
  explicit MemoryOpenFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  int64_t read(void* buffer, uint64_t count) override;
  int64_t write(const void* buffer, uint64_t count) override;  // always -1
  // A target below 0 or beyond the size, or another whence, gives -1 and
  // keeps the position; seeking exactly to the end is allowed.
  int64_t seek(int64_t offset, int whence) override;

  uint64_t position() const { return position_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t position_ = 0;
};

// One row of the guest's open-file table; the row owns (and with its end
// destroys) the file.
struct OpenFileEntry {
  int32_t descriptor = 0;
  std::unique_ptr<IPS2OpenFile> file;
  std::string device;     // the device name the path parser gave ("host0", "cdrom0", "rom0", ...)
  std::string guestPath;  // as the game gave it
  std::string hostPath;   // the host file it was opened from (empty for memory files)
};

// The guest's open-file table: its rows by descriptor, under its mutex.
// Descriptors are handed out from nextDescriptor (3 at the start).
struct FioTable {
  std::mutex mutex;
  std::unordered_map<int32_t, OpenFileEntry> rows;
  int32_t nextDescriptor = 3;
};

// A copy of one row for the debugger's listing.
struct OpenFileRow {
  int32_t descriptor = 0;
  std::string device;
  std::string guestPath;
  std::string hostPath;
};

// The rows, copied under the table's mutex, in the map's order (none in particular).
std::vector<OpenFileRow> listOpenFiles(FioTable& table);

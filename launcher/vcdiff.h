#pragma once

// VCDIFF (RFC 3284) decoder for the patches xdelta3 writes: its application
// header, its per-window Adler-32 and its LZMA secondary compression. The
// result is streamed one target window at a time into a Target.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace zant::launcher::vcdiff {

// What the patch is applied to.
class Source {
 public:
  virtual ~Source() = default;
  virtual uint64_t size() = 0;
  // True only when exactly `length` bytes from `offset` were copied.
  virtual bool read(uint64_t offset, uint8_t* dest, uint64_t length) = 0;
  // The window about to be decoded reads only [offset, offset + length): a
  // source that keeps bytes may let go of the rest.
  virtual void willRead(uint64_t offset, uint64_t length) {}
  // A read of the range will follow shortly: a source that keeps bytes in
  // memory may start loading them. Never fails, changes nothing.
  virtual void prefetch(uint64_t offset, uint64_t length) {}
};

// Where the result goes.
class Target {
 public:
  virtual ~Target() = default;
  // Receives the next decoded window; false after putting its reason into *error.
  virtual bool write(const uint8_t* data, uint64_t length, std::string* error) = 0;
  // Gives back bytes already received, with the contract of Source::read.
  virtual bool read(uint64_t offset, uint8_t* dest, uint64_t length) = 0;
};

// Patch bytes consumed so far and the patch file's size; false cancels.
using ProgressFn = std::function<bool(uint64_t consumed, uint64_t total)>;

inline constexpr uint32_t kSecondaryNone = 0;
inline constexpr uint32_t kSecondaryLzma = 2;
inline constexpr uint64_t kMaxAppHeader = 65536;
inline constexpr uint64_t kMaxWindow = 64ull << 20;
inline constexpr uint64_t kMaxSection = 128ull << 20;

struct Header {
  uint32_t secondary = kSecondaryNone;  // 0 none, 2 LZMA
  std::vector<uint8_t> appHeader;       // kept, never interpreted
};

// The patch file read through one buffer.
class PatchReader {
 public:
  // Window headers and sections are all read through it: once it is used up,
  // the next read moves the file offset past its bytes and fills it again
  // with up to kBufferSize bytes, and a fill that gets nothing is the end of
  // the patch.
  static constexpr size_t kBufferSize = 4u << 20;

  PatchReader() = default;
  ~PatchReader();
  PatchReader(const PatchReader&) = delete;
  PatchReader& operator=(const PatchReader&) = delete;

  // False when the file cannot be opened or its size cannot be read.
  bool open(const std::filesystem::path& path);
  bool readExact(uint8_t* dest, uint64_t n);
  bool readByte(uint8_t& byte);
  bool readVarint(uint64_t& value);
  // The file header; false with the reason in `error`.
  bool readHeader(Header& header, std::string& error);

  // False when no further byte can be read (the end of the patch).
  bool more();
  // File offset of the next unread byte.
  uint64_t offset() const { return fileOffset_ + pos_; }
  // Size reported by the file system at open.
  uint64_t size() const { return size_; }
  // Bytes of the file (as sized at open) not read yet.
  uint64_t left() const { return size_ > offset() ? size_ - offset() : 0; }

 private:
  bool refill();

  int fd_ = -1;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t valid_ = 0;
  size_t pos_ = 0;
  uint64_t fileOffset_ = 0;
  uint64_t size_ = 0;
};

// One integer of the format (base-128, most significant digit first, at most
// 10 bytes, always fitting in 64 bits) from [cursor, end); the cursor moves
// past it. False when the bytes run out, on an 11th byte or on overflow.
bool parseVarint(const uint8_t*& cursor, const uint8_t* end, uint64_t& value);

// The decompressor of one section kind. Its .xz stream may run on across
// windows: a decoder that has not reached a stream end is used on unchanged.
class SectionDecoder {
 public:
  SectionDecoder();
  ~SectionDecoder();
  SectionDecoder(const SectionDecoder&) = delete;
  SectionDecoder& operator=(const SectionDecoder&) = delete;

  // Replaces `section` (a decompressed size, then .xz data) by its
  // decompressed bytes, using `scratch` and swapping the two.
  bool decompress(std::vector<uint8_t>& section, std::vector<uint8_t>& scratch);

  // The same a piece at a time, so that a window's sections never stand
  // decompressed in memory whole: `begin` takes the section (which must stay
  // in place until `finish`), each `next` gives up to `capacity` further
  // bytes (0 once all are out, or on damage), and `finish` is true when every
  // byte came out and the section's .xz data was used up exactly.
  bool begin(const uint8_t* section, size_t length);
  size_t next(uint8_t* out, size_t capacity);
  bool finish();
  // Decompressed bytes not yet given out.
  uint64_t left() const { return left_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  uint64_t left_ = 0;
  bool failed_ = false;
};

// Copies `n` bytes between ranges that do not overlap. Most copies of a
// patch are a few bytes long: up to 32 go as two loads and two stores of one
// width, without a call.
inline void copyBytes(uint8_t* dst, const uint8_t* src, size_t n) {
  auto pair = [dst, src, n](auto word) {
    constexpr size_t w = sizeof word;
    decltype(word) head, tail;
    std::memcpy(&head, src, w);
    std::memcpy(&tail, src + n - w, w);
    std::memcpy(dst, &head, w);
    std::memcpy(dst + n - w, &tail, w);
  };
  struct Wide {
    uint64_t half[2];
  };
  if (n >= 16 && n <= 32) {
    pair(Wide{});
  } else if (n >= 8 && n < 16) {
    pair(uint64_t{});
  } else if (n >= 4 && n < 8) {
    pair(uint32_t{});
  } else if (n > 0 && n < 4) {
    dst[0] = src[0];
    dst[n / 2] = src[n / 2];
    dst[n - 1] = src[n - 1];
  } else if (n > 32) {
    std::memcpy(dst, src, n);
  }
}

// Adler-32 (RFC 1950) of one buffer, started afresh.
uint32_t adler32(const uint8_t* data, size_t length);

// Applies the patch at `patch` to `source`, writing into `target`. True when
// the whole patch was applied; else false with one message in `error`.
bool apply(const std::filesystem::path& patch, Source& source, Target& target, const ProgressFn& progress,
           std::string& error);

// Opens the patch and reads its header only.
bool readPatchHeader(const std::filesystem::path& patch, Header& header, std::string& error);

}  // namespace zant::launcher::vcdiff

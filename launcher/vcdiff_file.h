#pragma once

// A file as the source of a VCDIFF decode, read in 1 MiB blocks through a
// small least-recently-used cache; long copies from blocks not held are read
// straight into place.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include "launcher/vcdiff.h"

namespace zant::launcher::vcdiff {

class FileSource : public Source {
 public:
  static constexpr uint64_t kBlockSize = 1u << 20;
  // xdelta3 copies from a source segment of up to 64 MiB (a little more at
  // times) per window, in any order: the cache holds a whole segment, so each
  // block is read about once. A smaller cache rereads a 1 MiB block for
  // nearly every copy.
  static constexpr size_t kCacheBlocks = 72;
  // A read at least this long whose first block is not held is made from the
  // file straight into place, past the cache.
  static constexpr uint64_t kDirectRead = 256u << 10;

  struct CachedBlock {
    int64_t block = -1;  // file offset / kBlockSize; -1 when empty
    uint64_t lastUse = 0;
    uint8_t* bytes = nullptr;  // kBlockSize of the storage; null until first used
    uint64_t length = 0;       // kBlockSize, shorter only for the last block
  };

  FileSource() = default;
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // True when the file opened for reading and its size could be read.
  bool open(const std::filesystem::path& path);
  uint64_t size() override { return size_; }
  bool read(uint64_t offset, uint8_t* dest, uint64_t length) override;
  // Blocks wholly outside the range are let go (their storage is used again),
  // so that the cache holds no more than one window's source segment.
  void willRead(uint64_t offset, uint64_t length) override;
  // Starts loading the first and last cache lines of a range held in the
  // cache; a range not held is left alone.
  void prefetch(uint64_t offset, uint64_t length) override;

 private:
  std::ifstream in_;
  uint64_t size_ = ~uint64_t(0);
  uint64_t uses_ = 0;
  CachedBlock cache_[kCacheBlocks];
  // The entries' storage, one block each, in one mapping aligned for large
  // pages: short copies from anywhere in a segment would otherwise miss the
  // address translation cache nearly every time. Pages are only taken as
  // blocks are first read into them.
  uint8_t* storage_ = nullptr;
  uint8_t* mapping_ = nullptr;
  size_t mappingSize_ = 0;
  // The entry holding each block of the file, -1 for none: a copy's block is
  // found without a search.
  std::vector<int8_t> entryOf_;
  static_assert(kCacheBlocks < 128);

  void hold(CachedBlock& entry, int64_t block);
  void drop(CachedBlock& entry);
};

}  // namespace zant::launcher::vcdiff

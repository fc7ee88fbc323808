#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "launcher/save_model.h"

// Read-only file system of a PS2 memory-card image: superblock, raw pages
// with or without spare areas, the two-level allocation table and the
// directory entries.
namespace zant::launcher {

// One 512-byte directory entry as read.
struct CardEntry {
  uint16_t mode = 0;
  uint32_t length = 0;  // bytes of a file, entries of a folder
  SaveTime created;
  SaveTime modified;
  uint32_t cluster = 0;  // first cluster, relative to the allocation offset
  std::string name;
};

inline constexpr size_t kCardEntrySize = 512;

// Decodes one directory entry (512 bytes at entry).
CardEntry parseCardEntry(const uint8_t* entry);

class MemoryCard {
 public:
  // Borrows the image bytes (they must outlive the card) and takes the
  // geometry from the superblock.
  bool open(std::span<const uint8_t> image, std::string& error);

  // One cluster by absolute number.
  bool readCluster(uint32_t cluster, std::vector<uint8_t>& out) const;
  // Exactly count bytes of the chain that starts at a relative cluster.
  bool readChain(uint32_t first, uint64_t count, std::vector<uint8_t>& out) const;
  // count directory entries from a relative cluster.
  bool readDirectory(uint32_t first, uint64_t count, std::vector<CardEntry>& out) const;
  // Every save of the card in root-folder order.
  bool readSaves(std::vector<Save>& saves, std::string& error) const;

  uint32_t pageSize() const { return pageSize_; }
  uint32_t pagesPerCluster() const { return pagesPerCluster_; }
  uint32_t clusterSize() const { return clusterSize_; }
  uint32_t clustersPerCard() const { return clustersPerCard_; }
  uint64_t pageStride() const { return stride_; }

 private:
  bool tableEntry(uint32_t relative, uint32_t& entry) const;

  std::span<const uint8_t> image_;
  uint32_t pageSize_ = 0;
  uint32_t pagesPerCluster_ = 0;
  uint32_t clustersPerCard_ = 0;
  uint32_t allocOffset_ = 0;
  uint32_t allocEnd_ = 0;
  uint32_t rootCluster_ = 0;
  std::array<uint32_t, 32> indirect_{};
  uint32_t clusterSize_ = 0;
  uint64_t stride_ = 0;
};

}  // namespace zant::launcher

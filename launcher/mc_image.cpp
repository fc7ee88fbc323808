/*
 * Reads the saves out of a PS2 memory-card image held in memory. open checks the superblock and
 * records the geometry that the other methods rely on; without it, reads of anything but zero
 * bytes fail. readSaves goes from the root folder to each save's folder and files through
 * readDirectory and readChain, and readChain asks tableEntry for the next cluster. Numbers in
 * directory entries and table links are relative to the allocation offset, while readCluster takes
 * absolute ones.
 */
#include "launcher/mc_image.h"

#include <algorithm>
#include <cstring>

namespace zant::launcher {
namespace {

constexpr char kMagic[] = "Sony PS2 Memory Card Format ";
constexpr size_t kMagicSize = sizeof(kMagic) - 1;  // 28
constexpr size_t kSuperblockBytes = 340;           // up to the end of the indirect list
constexpr uint64_t kMaxCardFile = 0x4000000;       // 64 MiB
constexpr uint64_t kMaxDirectoryEntries = 65536;

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }


}  // namespace

CardEntry parseCardEntry(const uint8_t* e) {
  CardEntry out;
  out.mode = le16(e + 0);
  out.length = le32(e + 4);
  out.created = cardTimeAt(e + 8);
  out.cluster = le32(e + 16);
  out.modified = cardTimeAt(e + 24);
  const auto* name = reinterpret_cast<const char*>(e + 64);
  // The name field is 32 bytes and may fill them without a terminator, so the length search is
  // bounded.
  out.name.assign(name, strnlen(name, 32));
  return out;
}

bool MemoryCard::open(std::span<const uint8_t> image, std::string& error) {
  // Dropping the old image first means that a failed open leaves a card whose cluster reads fail,
  // not one with stale geometry.
  image_ = {};
  if (image.size() < kSuperblockBytes || std::memcmp(image.data(), kMagic, kMagicSize) != 0) {
    error = "not a PS2 memory card";
    return false;
  }
  const uint8_t* s = image.data();
  const uint32_t pageSize = le16(s + 40);
  const uint32_t pagesPerCluster = le16(s + 42);
  const uint32_t clusters = le32(s + 48);
  const uint32_t allocOffset = le32(s + 52);
  const uint32_t allocEnd = le32(s + 56);
  // These bounds also protect later arithmetic: a cluster is at least 512 bytes, so tableEntry
  // never divides by zero, and at most 8192 * 16 = 131072 bytes, which fits 32 bits.
  if (pageSize < 512 || pageSize > 8192 || pagesPerCluster < 1 || pagesPerCluster > 16 ||
      (pageSize * pagesPerCluster) % 512 != 0 || clusters == 0 || allocEnd == 0 || allocOffset >= clusters) {
    error = "the memory card's first page is damaged";
    return false;
  }
  // The spare area takes 4 bytes for each started 128 bytes of page: a 512-byte page has 16,
  // giving a stride of 528.
  const uint64_t spare = uint64_t((pageSize + 127) / 128) * 4;
  const uint64_t pages = uint64_t(clusters) * pagesPerCluster;
  const uint64_t full = pages * (pageSize + spare);
  const uint64_t bare = pages * pageSize;
  uint64_t stride;
  // The larger size is tested first because an image with spare areas is also long enough to pass
  // the bare test. For 8192 clusters of two 512-byte pages the limits are 8650752 and 8388608
  // bytes.
  if (image.size() >= full) {
    stride = pageSize + spare;
  } else if (image.size() >= bare) {
    stride = pageSize;
  } else {
    error = "the memory card's file is cut short";
    return false;
  }
  image_ = image;
  pageSize_ = pageSize;
  pagesPerCluster_ = pagesPerCluster;
  clustersPerCard_ = clusters;
  allocOffset_ = allocOffset;
  allocEnd_ = allocEnd;
  rootCluster_ = le32(s + 60);
  for (size_t i = 0; i < indirect_.size(); ++i) indirect_[i] = le32(s + 80 + 4 * i);
  clusterSize_ = pageSize * pagesPerCluster;
  stride_ = stride;
  return true;
}

bool MemoryCard::readCluster(uint32_t cluster, std::vector<uint8_t>& out) const {
  if (image_.empty() || cluster >= clustersPerCard_) return false;
  out.resize(clusterSize_);
  // open has checked that the image holds clustersPerCard_ whole clusters at this stride, so the
  // range check above keeps each copy inside it. Spare bytes are stepped over and never reach out.
  const uint64_t firstPage = uint64_t(cluster) * pagesPerCluster_;
  for (uint32_t p = 0; p < pagesPerCluster_; ++p) {
    const uint64_t at = (firstPage + p) * stride_;
    std::memcpy(out.data() + size_t(p) * pageSize_, image_.data() + at, pageSize_);
  }
  return true;
}

// Looks up a link in two steps: indirect_ leads to a cluster of table-cluster numbers, and that to
// the table cluster. With 1024-byte clusters (256 entries each), relative 70000 has tableIndex
// 273, so it uses indirect_[1], slot 17 there, and entry 112 of the table cluster.
bool MemoryCard::tableEntry(uint32_t relative, uint32_t& entry) const {
  const uint32_t perCluster = clusterSize_ / 4;
  const uint32_t tableIndex = relative / perCluster;
  const uint32_t listIndex = tableIndex / perCluster;
  if (listIndex >= indirect_.size()) return false;
  std::vector<uint8_t> cluster;
  if (!readCluster(indirect_[listIndex], cluster)) return false;
  const uint32_t tableCluster = le32(cluster.data() + 4 * size_t(tableIndex % perCluster));
  if (!readCluster(tableCluster, cluster)) return false;
  entry = le32(cluster.data() + 4 * size_t(relative % perCluster));
  return true;
}

// Succeeds only with the full count; on failure out may hold the part read so far.
bool MemoryCard::readChain(uint32_t first, uint64_t count, std::vector<uint8_t>& out) const {
  out.clear();
  if (count == 0) return true;
  if (image_.empty()) return false;
  // Never more than the chain can hold, whatever count claims.
  out.reserve(size_t(std::min<uint64_t>(count, (uint64_t(allocEnd_) + 1) * clusterSize_)));
  std::vector<uint8_t> cluster;
  uint32_t r = first;
  for (uint64_t hops = 0;; ++hops) {
    // A chain that loops back on itself is stopped after allocEnd_ + 1 clusters.
    if (hops > allocEnd_) return false;
    const uint64_t absolute = uint64_t(allocOffset_) + r;
    if (absolute >= clustersPerCard_ || !readCluster(uint32_t(absolute), cluster)) return false;
    // The last cluster is cut to what is still wanted: 1500 bytes from 1024-byte clusters are
    // taken as 1024 and 476.
    const uint64_t take = std::min<uint64_t>(clusterSize_, count - out.size());
    out.insert(out.end(), cluster.begin(), cluster.begin() + ptrdiff_t(take));
    if (out.size() == count) return true;
    if (r >= allocEnd_) return false;
    uint32_t entry = 0;
    if (!tableEntry(r, entry)) return false;
    // The high bit marks a link, so 0x80000005 leads to relative cluster 5. All ones ends the
    // chain, which is a failure here because bytes are still owed.
    if (entry == 0xFFFFFFFFu || (entry & 0x80000000u) == 0) return false;
    r = entry & 0x7FFFFFFFu;
  }
}

bool MemoryCard::readDirectory(uint32_t first, uint64_t count, std::vector<CardEntry>& out) const {
  out.clear();
  if (count > kMaxDirectoryEntries) return false;
  std::vector<uint8_t> bytes;
  if (!readChain(first, count * kCardEntrySize, bytes)) return false;
  out.reserve(size_t(count));
  for (uint64_t i = 0; i < count; ++i) out.push_back(parseCardEntry(bytes.data() + i * kCardEntrySize));
  return true;
}

bool MemoryCard::readSaves(std::vector<Save>& saves, std::string& error) const {
  saves.clear();
  if (image_.empty()) {
    error = "not a PS2 memory card";
    return false;
  }
  // A crafted image can point many entries at the same clusters. What is
  // read from it in total is held to what the card can store: its clusters'
  // bytes for file data, and that over the entry size for directory entries.
  const uint64_t capacity = uint64_t(clustersPerCard_) * clusterSize_;
  uint64_t bytesLeft = capacity;
  uint64_t entriesLeft = capacity / kCardEntrySize;

  const std::string rootDamaged = "the memory card's root folder is damaged";
  std::vector<CardEntry> probe;
  // The root's own "." entry holds the folder's entry count, so it is read alone first to learn
  // how many to read.
  if (!readDirectory(rootCluster_, 1, probe) || !isFolderMode(probe[0].mode) || probe[0].name != ".") {
    error = rootDamaged;
    return false;
  }
  std::vector<CardEntry> root;
  if (probe[0].length > entriesLeft || !readDirectory(rootCluster_, probe[0].length, root)) {
    error = rootDamaged;
    return false;
  }
  entriesLeft -= root.size();

  std::vector<Save> found;
  std::vector<CardEntry> entries;
  for (const CardEntry& dir : root) {
    if (!isFolderMode(dir.mode) || dir.name == "." || dir.name == "..") continue;
    if (dir.mode & (kModeHiddenA | kModeHiddenB)) continue;
    Save save;
    save.name = dir.name;
    save.mode = dir.mode;
    save.created = dir.created;
    save.modified = dir.modified;
    const std::string damaged = "the save " + save.name + " on the memory card is damaged";
    if (dir.length > entriesLeft || !readDirectory(dir.cluster, dir.length, entries)) {
      error = damaged;
      return false;
    }
    entriesLeft -= entries.size();
    for (const CardEntry& e : entries) {
      if (!isFileMode(e.mode)) continue;
      SaveFile file;
      file.name = e.name;
      file.mode = e.mode;
      file.created = e.created;
      file.modified = e.modified;
      // The length is checked before readChain so that a false one reserves no memory. An empty
      // file succeeds without its cluster being looked at.
      if (e.length > kMaxCardFile || e.length > bytesLeft || !readChain(e.cluster, e.length, file.data)) {
        error = damaged;
        return false;
      }
      bytesLeft -= e.length;
      save.files.push_back(std::move(file));
    }
    found.push_back(std::move(save));
  }
  // The result is handed over only when every save was read; one damaged save fails the call and
  // leaves saves empty.
  saves = std::move(found);
  return true;
}

}  // namespace zant::launcher

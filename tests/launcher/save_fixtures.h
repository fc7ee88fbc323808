#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Test-side writers of memory-card images and save files, written from the
// layouts of the formats (not from the product's readers).
namespace zant::test {

using Bytes = std::vector<uint8_t>;

struct CardClock {
  uint8_t second = 0, minute = 0, hour = 0, day = 0, month = 0;
  uint16_t year = 0;
};

Bytes bytesOf(const std::string& s);
Bytes hexBytes(const char* hex);  // "53 6f 6e" (blanks ignored)
void putLe16(Bytes& b, size_t at, uint16_t v);
void putLe32(Bytes& b, size_t at, uint32_t v);

// One 512-byte directory entry: mode at 0, length at 4, created at 8 (byte 8
// unused, then s m h day month, year u16 at 14), first cluster at 16,
// modified at 24 (same layout), name at 64 (32 bytes).
Bytes dirEntry(uint16_t mode, uint32_t length, uint32_t cluster, const std::string& name, CardClock created = {},
               CardClock modified = {});

struct TestFile {
  std::string name;
  std::string data;
  uint16_t mode = 0x8497;
  CardClock created{}, modified{};
};

struct TestSave {
  std::string name;
  uint16_t mode = 0x8427;
  CardClock created{}, modified{};
  std::vector<TestFile> files;
};

// .psu: the folder entry, "." and "..", then each file's entry and its data
// padded with zeros to a multiple of 1024.
Bytes buildPsu(const TestSave& save);

// .max: 92-byte header and an LZARI stream of entries (u32 count, 32-byte
// name, data; the next entry where its offset + 8 is a multiple of 16).
Bytes maxStream(const TestSave& save);
Bytes buildMax(const TestSave& save);

// .sps / .xps: 13, "SharkPortSave", 4 bytes, three length-prefixed fields, 4
// bytes, then 98-byte (or longer) entry headers each followed by its data.
Bytes sharkEntry(uint16_t mode, uint32_t length, const std::string& name, CardClock created = {},
                 CardClock modified = {}, uint16_t headerSize = 98);
Bytes buildSharkPort(const TestSave& save);

// A formatted memory-card image. Cluster 0 holds the superblock, cluster 1
// the one indirect allocation cluster, then the allocation-table clusters;
// the allocatable clusters follow.
class TestCard {
 public:
  struct Geometry {
    uint16_t pageSize = 512;
    uint16_t pagesPerCluster = 2;
    uint32_t clusters = 64;
  };
  explicit TestCard(Geometry g);
  TestCard() : TestCard(Geometry{}) {}

  // Lays out the root folder (with "." and ".." first), every save's folder
  // and every file, each as its own chain.
  void build(const std::vector<TestSave>& saves, const std::vector<Bytes>& extraRootEntries = {});

  // Stores bytes as a fresh chain; the first relative cluster.
  uint32_t storeChain(const Bytes& bytes);
  // The raw allocation-table word of a relative cluster.
  void setLink(uint32_t relative, uint32_t word);
  uint32_t link(uint32_t relative) const;
  // Where build put things (relative clusters).
  uint32_t rootCluster() const { return root_; }
  uint32_t saveCluster(size_t save) const { return saveFolders_.at(save); }
  uint32_t fileCluster(size_t save, size_t file) const { return files_.at(save).at(file); }
  // Overwrites one directory entry of a chain in place (index counts 512-byte entries).
  void putEntry(uint32_t firstRelative, size_t index, const Bytes& entry);

  uint32_t allocOffset() const { return allocOffset_; }
  uint32_t allocEnd() const { return allocEnd_; }
  uint32_t clusterSize() const { return clusterSize_; }

  // The image: every page followed by its spare bytes (filled with a pattern
  // no reader should see), or the bare pages.
  Bytes image(bool spare = true) const;

 private:
  uint8_t* clusterBytes(uint32_t absolute) { return logical_.data() + size_t(absolute) * clusterSize_; }
  const uint8_t* clusterBytes(uint32_t absolute) const { return logical_.data() + size_t(absolute) * clusterSize_; }

  Geometry g_;
  uint32_t clusterSize_;
  uint32_t allocOffset_ = 0;
  uint32_t allocEnd_ = 0;
  uint32_t fatClusters_ = 0;
  uint32_t nextFree_ = 0;
  uint32_t root_ = 0;
  std::vector<uint32_t> saveFolders_;
  std::vector<std::vector<uint32_t>> files_;
  Bytes logical_;
};

}  // namespace zant::test

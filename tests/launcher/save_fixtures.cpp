/*
 * Turns TestSave descriptions into byte vectors: save archives in three formats, and whole
 * memory-card images. The archive writers build fixed-size headers with the little-endian put
 * helpers and append each file's data behind its header. TestCard instead keeps every cluster in
 * one flat array. Its constructor formats that array, storeChain hands out clusters from a counter
 * that only grows, and image cuts the result into pages. build has to store the root before any
 * other chain, because the superblock already names relative cluster 0 as the root.
 */
#include "tests/launcher/save_fixtures.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tests/launcher/lzari_encoder.h"

namespace zant::test {

Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Skips every character that is not a hex digit, even between the two digits of a byte, so "5 3"
// gives 0x53. An odd number of digits throws, so a mistyped fixture fails at once.
Bytes hexBytes(const char* hex) {
  Bytes out;
  int nibbles = 0;
  unsigned value = 0;
  for (const char* p = hex; *p; ++p) {
    const char c = *p;
    unsigned v;
    if (c >= '0' && c <= '9') v = unsigned(c - '0');
    else if (c >= 'a' && c <= 'f') v = unsigned(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v = unsigned(c - 'A' + 10);
    else continue;
    value = value * 16 + v;
    if (++nibbles == 2) {
      out.push_back(uint8_t(value));
      nibbles = 0;
      value = 0;
    }
  }
  if (nibbles) throw std::runtime_error("odd hex");
  return out;
}

// The buffer never grows here: at() throws when the field does not fit.
void putLe16(Bytes& b, size_t at, uint16_t v) {
  b.at(at) = uint8_t(v);
  b.at(at + 1) = uint8_t(v >> 8);
}

void putLe32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.at(at + size_t(i)) = uint8_t(v >> (8 * i));
}

namespace {

// Covers eight bytes but leaves the first one as the caller filled it: 0 in a directory entry,
// 0xEE in a SharkPort header.
void putClock(Bytes& b, size_t at, const CardClock& t) {
  b[at + 1] = t.second;
  b[at + 2] = t.minute;
  b[at + 3] = t.hour;
  b[at + 4] = t.day;
  b[at + 5] = t.month;
  putLe16(b, at + 6, t.year);
}

// Cuts the name at width and writes no terminator. The rest of the field keeps its old bytes, so
// the caller has to zero it first.
void putName(Bytes& b, size_t at, const std::string& name, size_t width) {
  for (size_t i = 0; i < name.size() && i < width; ++i) b[at + i] = uint8_t(name[i]);
}

void append(Bytes& to, const Bytes& more) { to.insert(to.end(), more.begin(), more.end()); }

}  // namespace

Bytes dirEntry(uint16_t mode, uint32_t length, uint32_t cluster, const std::string& name, CardClock created,
               CardClock modified) {
  Bytes e(512, 0);
  putLe16(e, 0, mode);
  putLe32(e, 4, length);
  putClock(e, 8, created);
  putLe32(e, 16, cluster);
  putClock(e, 24, modified);
  putName(e, 64, name, 32);
  return e;
}

Bytes buildPsu(const TestSave& save) {
  // The folder's length counts "." and ".." too, so a save with one file says 3.
  Bytes out = dirEntry(save.mode, uint32_t(save.files.size() + 2), 0, save.name, save.created, save.modified);
  append(out, dirEntry(0x8427, 0, 0, ".", save.created, save.modified));
  append(out, dirEntry(0x8427, 0, 0, "..", save.created, save.modified));
  for (const TestFile& f : save.files) {
    append(out, dirEntry(f.mode, uint32_t(f.data.size()), 0, f.name, f.created, f.modified));
    append(out, bytesOf(f.data));
    // The outer % 1024 keeps a full block from gaining another: 1025 bytes get 1023 zeros, while
    // 1024 bytes and an empty file get none.
    out.resize(out.size() + (1024 - f.data.size() % 1024) % 1024, 0);
  }
  return out;
}

// Padding is added after an entry, the last one included. A 64-byte file ends at 36 + 64 = 100 and
// gets 4 zeros, so the next entry starts at 104, and 104 + 8 is a multiple of 16.
Bytes maxStream(const TestSave& save) {
  Bytes stream;
  for (const TestFile& f : save.files) {
    Bytes head(36, 0);
    putLe32(head, 0, uint32_t(f.data.size()));
    putName(head, 4, f.name, 32);
    append(stream, head);
    append(stream, bytesOf(f.data));
    while ((stream.size() + 8) % 16 != 0) stream.push_back(0);
  }
  return stream;
}

Bytes buildMax(const TestSave& save) {
  const Bytes stream = maxStream(save);
  const Bytes packed = lzariEncode(stream);
  Bytes out(92, 0);
  std::memcpy(out.data(), "Ps2PowerSave", 12);
  putLe32(out, 12, 0x5EED1234);  // checksum: not read
  putName(out, 16, save.name, 32);
  putName(out, 48, "a title nobody reads", 32);
  // The stored size is 4 more than the packed bytes that follow the header, so 100 packed bytes
  // are stated as 104.
  putLe32(out, 80, uint32_t(packed.size() + 4));
  putLe32(out, 84, uint32_t(save.files.size()));
  putLe32(out, 88, uint32_t(stream.size()));
  append(out, packed);
  return out;
}

// headerSize must be at least 98, because the second clock ends at offset 97. Anything above that
// only adds filler between the header's fields and the data.
Bytes sharkEntry(uint16_t mode, uint32_t length, const std::string& name, CardClock created, CardClock modified,
                 uint16_t headerSize) {
  Bytes e(headerSize, 0xEE);  // bytes nobody reads stay visibly non-zero
  putLe16(e, 0, headerSize);
  // The name field needs zeros under it, or the 0xEE filler would read as part of a short name.
  std::fill(e.begin() + 2, e.begin() + 66, 0);
  putName(e, 2, name, 64);
  putLe32(e, 66, length);
  e[78] = uint8_t(mode >> 8);  // mode is big-endian
  e[79] = uint8_t(mode);
  putClock(e, 82, created);
  putClock(e, 90, modified);
  return e;
}

Bytes buildSharkPort(const TestSave& save) {
  Bytes out(4, 0);
  putLe32(out, 0, 13);
  append(out, bytesOf("SharkPortSave"));
  append(out, {0, 0, 0, 0});
  // Each field is a 32-bit length and then its bytes, without a terminator. Only the first one
  // carries something from the save.
  for (const std::string& field : {save.name, std::string("A title"), std::string("2024-01-02 03:04")}) {
    Bytes len(4, 0);
    putLe32(len, 0, uint32_t(field.size()));
    append(out, len);
    append(out, bytesOf(field));
  }
  append(out, {0x11, 0x22, 0x33, 0x44});
  append(out, sharkEntry(save.mode, uint32_t(save.files.size() + 2), save.name, save.created, save.modified));
  for (const TestFile& f : save.files) {
    append(out, sharkEntry(f.mode, uint32_t(f.data.size()), f.name, f.created, f.modified));
    append(out, bytesOf(f.data));
  }
  return out;
}

TestCard::TestCard(Geometry g) : g_(g), clusterSize_(uint32_t(g.pageSize) * g.pagesPerCluster) {
  const uint32_t perCluster = clusterSize_ / 4;
  uint32_t fat = 1;
  // The table's size and the number of clusters it describes depend on each other, so the size is
  // raised until it suffices. With 1024 clusters of 1024 bytes, one table cluster leaves 1021 to
  // describe, which needs 4; four leave 1018, which still needs 4. A larger table leaves fewer
  // clusters to describe, so the loop ends.
  for (;;) {
    const uint32_t end = g.clusters - 2 - fat;
    const uint32_t need = (end + perCluster - 1) / perCluster;
    if (need <= fat) break;
    fat = need;
  }
  // The indirect cluster has one 4-byte slot per table cluster, which is 256 slots for 1024-byte
  // clusters.
  if (fat > perCluster) throw std::runtime_error("card too large for one indirect cluster");
  fatClusters_ = fat;
  allocOffset_ = 2 + fat;
  allocEnd_ = g.clusters - allocOffset_;
  logical_.assign(size_t(g.clusters) * clusterSize_, 0);

  if (clusterSize_ < 128) throw std::runtime_error("cluster too small for the superblock");
  Bytes super(clusterSize_, 0);
  std::memcpy(super.data(), "Sony PS2 Memory Card Format ", 28);
  std::memcpy(super.data() + 28, "1.2.0.0", 7);
  putLe16(super, 40, g.pageSize);
  putLe16(super, 42, g.pagesPerCluster);
  putLe16(super, 44, 16);  // pages per erase block: not read
  putLe32(super, 48, g.clusters);
  putLe32(super, 52, allocOffset_);
  putLe32(super, 56, allocEnd_);
  putLe32(super, 60, 0);  // root: relative cluster 0
  putLe32(super, 80, 1);  // indirect list: the one indirect cluster
  std::memcpy(clusterBytes(0), super.data(), clusterSize_);

  Bytes indirect(clusterSize_, 0);
  // The table clusters lie in a row from cluster 2. setLink and link count on this and compute the
  // position without reading the indirect cluster.
  for (uint32_t i = 0; i < fat; ++i) putLe32(indirect, 4 * i, 2 + i);
  std::memcpy(clusterBytes(1), indirect.data(), clusterSize_);
  for (uint32_t r = 0; r < allocEnd_; ++r) setLink(r, 0x7FFFFFFF);  // free
}

// With 1024-byte clusters, relative cluster 300 is slot 300 - 256 = 44 of the second table
// cluster, at absolute cluster 3. The word is stored as given, so a test can plant any value.
void TestCard::setLink(uint32_t relative, uint32_t word) {
  const uint32_t perCluster = clusterSize_ / 4;
  uint8_t* table = clusterBytes(2 + relative / perCluster);
  const size_t at = 4 * size_t(relative % perCluster);
  for (int i = 0; i < 4; ++i) table[at + size_t(i)] = uint8_t(word >> (8 * i));
}

uint32_t TestCard::link(uint32_t relative) const {
  const uint32_t perCluster = clusterSize_ / 4;
  const uint8_t* p = clusterBytes(2 + relative / perCluster) + 4 * size_t(relative % perCluster);
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// Takes consecutive clusters, at least one even for empty input, and throws before changing
// anything when too few are left. 1500 bytes in 1024-byte clusters take two; the second receives
// 476 bytes and keeps zeros behind them.
uint32_t TestCard::storeChain(const Bytes& bytes) {
  const uint32_t count = std::max<uint32_t>(1, uint32_t((bytes.size() + clusterSize_ - 1) / clusterSize_));
  if (nextFree_ + count > allocEnd_) throw std::runtime_error("test card full");
  const uint32_t first = nextFree_;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t r = first + i;
    const size_t from = size_t(i) * clusterSize_;
    const size_t n = std::min<size_t>(clusterSize_, bytes.size() > from ? bytes.size() - from : 0);
    if (n) std::memcpy(clusterBytes(allocOffset_ + r), bytes.data() + from, n);
    // The top bit marks a cluster in use and the low 31 bits name the next one; all bits set ends
    // the chain.
    setLink(r, i + 1 < count ? (0x80000000u | (r + 1)) : 0xFFFFFFFFu);
  }
  nextFree_ += count;
  return first;
}

void TestCard::putEntry(uint32_t first, size_t index, const Bytes& entry) {
  const size_t perCluster = clusterSize_ / 512;
  uint32_t r = first;
  // Follows the table's current words, so a link changed through setLink also changes where the
  // entry lands.
  for (size_t hop = 0; hop < index / perCluster; ++hop) r = link(r) & 0x7FFFFFFF;
  std::memcpy(clusterBytes(allocOffset_ + r) + (index % perCluster) * 512, entry.data(), 512);
}

void TestCard::build(const std::vector<TestSave>& saves, const std::vector<Bytes>& extraRootEntries) {
  // The root goes first so that it starts at relative cluster 0.
  const size_t rootEntries = 2 + saves.size() + extraRootEntries.size();
  // Reserves the root's clusters with zeros, since its entries need folder clusters that are not
  // known yet. The loop at the end fills them in.
  root_ = storeChain(Bytes(rootEntries * 512, 0));
  saveFolders_.clear();
  files_.clear();
  Bytes rootBytes;
  append(rootBytes, dirEntry(0x8427, uint32_t(rootEntries), 0, "."));
  append(rootBytes, dirEntry(0xA426, 0, 0, ".."));
  for (const TestSave& s : saves) {
    std::vector<uint32_t> fileClusters;
    Bytes folder;
    append(folder, dirEntry(0x8427, 0, root_, "."));
    append(folder, dirEntry(0xA426, 0, 0, ".."));
    for (const TestFile& f : s.files) {
      // An empty file takes no cluster, and fileCluster returns 0xFFFFFFFF for it.
      const uint32_t c = f.data.empty() ? 0xFFFFFFFF : storeChain(bytesOf(f.data));
      fileClusters.push_back(c);
      append(folder, dirEntry(f.mode, uint32_t(f.data.size()), c, f.name, f.created, f.modified));
    }
    // The folder is stored after its files, because its entries hold their first clusters.
    const uint32_t dir = storeChain(folder);
    saveFolders_.push_back(dir);
    files_.push_back(fileClusters);
    append(rootBytes, dirEntry(s.mode, uint32_t(s.files.size() + 2), dir, s.name, s.created, s.modified));
  }
  // Extra entries must be 512 bytes each, as the loop below cuts rootBytes into pieces of that
  // size.
  for (const Bytes& e : extraRootEntries) append(rootBytes, e);
  for (size_t i = 0; i < rootEntries; ++i)
    putEntry(root_, i, Bytes(rootBytes.begin() + ptrdiff_t(i * 512), rootBytes.begin() + ptrdiff_t(i * 512 + 512)));
}

Bytes TestCard::image(bool spare) const {
  // Four spare bytes for every started 128 bytes of page: a 512-byte page gets 16 and takes 528 in
  // the image.
  const size_t spareBytes = spare ? size_t((g_.pageSize + 127) / 128) * 4 : 0;
  Bytes out;
  out.reserve(size_t(g_.clusters) * g_.pagesPerCluster * (g_.pageSize + spareBytes));
  for (uint32_t c = 0; c < g_.clusters; ++c) {
    for (uint32_t p = 0; p < g_.pagesPerCluster; ++p) {
      const uint8_t* page = clusterBytes(c) + size_t(p) * g_.pageSize;
      out.insert(out.end(), page, page + g_.pageSize);
      out.insert(out.end(), spareBytes, uint8_t(0xA5));
    }
  }
  return out;
}

}  // namespace zant::test

#pragma once

// The files of the configured disc image, indexed once per image path: each
// file's lower-cased path without version suffixes, its absolute LBN and
// size, and its layer (a second layer is read from sector V - 16 of a
// first layer of V sectors when the image is larger). Damaged or missing
// parts give a partial or empty index without a message; directories that
// together run past the image's size (at most 128 MiB) or name more than
// 2^20 records end the walk with what it found and one line. Guarded by
// cdvdMutex() (stubs/cd_files.h): hold it while reading cdIsoIndex() or an
// entry found.

#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

namespace zant::disc {

struct CdIsoEntry {
  std::string path;  // "movie/op.pss"
  uint32_t lbn = 0;  // the layer's base + the recorded extent
  uint32_t size = 0;
  uint32_t layer = 0;
};

struct CdIsoIndex {
  std::filesystem::path image;
  bool built = false;
  std::vector<CdIsoEntry> entries;  // in walk order
  // Path -> the first entry of the first layer with it (the search's view).
  std::unordered_map<std::string, size_t> firstLayer;
};

inline constexpr int kCdIndexMaxDepth = 8;
inline constexpr uint32_t kCdIndexMaxDirectoryBytes = 4u << 20;

// (Re)builds the index when the configured image path changed; afterwards
// files registered from then on lie beyond the image.
void buildCdIsoIndex();
const CdIsoIndex& cdIsoIndex();
// The first layer's entry with the path, or null.
const CdIsoEntry* findCdIsoEntry(const std::string& path);
// Forgets the index (tests).
void resetCdIsoIndex();

}  // namespace zant::disc

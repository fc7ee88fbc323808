#pragma once

// The files of the disc folder by loose names, indexed once per folder: the
// leaf map (lower-cased file name) and the loose map (loose key of the path
// relative to the folder), the first file met keeping a key. Files added
// later are not seen here. Guarded by cdvdMutex() (stubs/cd_files.h): hold it
// while reading cdLooseIndexes().

#include <filesystem>
#include <string>
#include <unordered_map>

namespace zant::disc {

struct CdLooseIndexes {
  std::filesystem::path root;
  bool built = false;
  std::unordered_map<std::string, std::filesystem::path> leaf;
  std::unordered_map<std::string, std::filesystem::path> loose;
};

// (Re)builds the maps when the folder changed. The folder is walked in name
// order, each subfolder where the walk meets it; folders that cannot be
// opened for lack of permission are skipped. A file whose relative path
// normalises to nothing or whose status cannot be read is left out with one
// line on standard error. Throws std::filesystem::filesystem_error when the
// walk itself fails part-way.
void buildCdLooseIndexes(const std::filesystem::path& root);
const CdLooseIndexes& cdLooseIndexes();
void resetCdLooseIndexes();

}  // namespace zant::disc

/*
 * Keeps ROM device files in memory under normalised keys: addRomver normalises its own name, while
 * find looks up its key as given, so a path must go through normaliseRom0Path first.
 */
#include "stubs/rom0_files.h"

#include <algorithm>

#include "platform/ascii.h"

namespace {
constexpr std::string_view kRomverText = "0200AC20040614";
}  // namespace

std::string normaliseRom0Path(std::string_view path) {
  std::string key(path);
  if (key.size() > 4) {
    if (zant::ascii::startsWithIgnoringCase(key, "rom0:")) key.erase(0, 5);
  }
  // A path made only of separators becomes the empty key.
  size_t lead = key.find_first_not_of("/\\");
  key.erase(0, lead == std::string::npos ? key.size() : lead);
  std::replace(key.begin(), key.end(), '\\', '/');
  key = zant::ascii::toLowerCopy(key);
  return key;
}

void Rom0FileMap::addRomver() {
  files_[normaliseRom0Path("ROMVER")] = Bytes(kRomverText.begin(), kRomverText.end());
}

const Rom0FileMap::Bytes* Rom0FileMap::find(const std::string& key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

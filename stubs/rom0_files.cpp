#include "stubs/rom0_files.h"

#include <algorithm>

namespace {
char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
constexpr std::string_view kRomverText = "0200AC20040614";
}  // namespace

std::string normaliseRom0Path(std::string_view path) {
  std::string key(path);
  if (key.size() > 4) {
    std::string head = key.substr(0, 5);
    std::transform(head.begin(), head.end(), head.begin(), lowerAscii);
    if (head == "rom0:") key.erase(0, 5);
  }
  size_t lead = key.find_first_not_of("/\\");
  key.erase(0, lead == std::string::npos ? key.size() : lead);
  std::replace(key.begin(), key.end(), '\\', '/');
  std::transform(key.begin(), key.end(), key.begin(), lowerAscii);
  return key;
}

void Rom0FileMap::addRomver() {
  files_[normaliseRom0Path("ROMVER")] = Bytes(kRomverText.begin(), kRomverText.end());
}

const Rom0FileMap::Bytes* Rom0FileMap::find(const std::string& key) const {
  auto it = files_.find(key);
  return it == files_.end() ? nullptr : &it->second;
}

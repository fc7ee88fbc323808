#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// The key of a rom0 path or name: without a "rom0:" prefix (any case) when
// more than those 5 characters are given, leading '/' and '\' removed, the
// other '\' turned into '/', lower case. "rom0:ROMVER" and "ROMVER" give
// "romver"; "rom0:" gives ""; "rom0" stays "rom0".
std::string normaliseRom0Path(std::string_view path);

// The files of the console's ROM device, kept in memory by key.
class Rom0FileMap {
 public:
  using Bytes = std::vector<uint8_t>;

  // Enters "ROMVER" with its 14 bytes of ROM version text (no terminator, no
  // line end), replacing what that key held.
  void addRomver();

  // The bytes under a key (already normalised), or null.
  const Bytes* find(const std::string& key) const;

  void clear() { files_.clear(); }
  size_t size() const { return files_.size(); }

 private:
  std::unordered_map<std::string, Bytes> files_;
};

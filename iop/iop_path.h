#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// The device a guest path names.
enum class IopPathKind : uint32_t {
  none = 0,
  host = 1,
  cdrom = 2,
  mc = 3,
  rom = 4,
  native = 5,
};

// A guest device path taken apart: the device kind, its canonical name
// ("host0", "host", "cdrom0", "cdrom", "mc0", "rom0", "native"; empty for
// none) and the path below the device. The relative part is normalised for
// every kind except native, which keeps the whole input unchanged.
struct IopPath {
  IopPathKind kind = IopPathKind::none;
  std::string device;
  std::string relative;

  bool operator==(const IopPath&) const = default;
};

// Splits a guest path such as "cdrom0:\DATA\FILE.BIN;1". Device prefixes are
// matched without regard to case; the relative part keeps its case. A path
// with no colon is a disc path (device "cdrom0"); a drive path such as
// "C:\x" is native; any other prefix with a colon is kind none. Never fails.
IopPath parseIopPath(std::string_view path);

// The length of `name` without a final ';' that is followed only by one or
// more decimal digits ("FILE.BIN;1" -> 8); the whole length when it has none.
size_t lengthWithoutVersion(std::string_view name);

// In place: '\' becomes '/', leading '/' go, and a final ';' followed only by
// one or more decimal digits is cut off with them ("FILE.BIN;1" -> "FILE.BIN").
void normalizeIopRelativePath(std::string& path);

// The short module name a path names: the last element of its relative part,
// lower-cased, without a trailing ".irx" when more than that is left.
// Empty for a path of kind none.
std::string moduleNameFromPath(std::string_view path);

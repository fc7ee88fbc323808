/*
 * Splits a guest path into a device kind and a relative path, and derives module keys from the
 * result. Device prefixes are tried first, then a drive-letter path, and a path without a colon
 * falls back to cdrom0.
 */
#include "iop/iop_path.h"

#include <algorithm>

#include "platform/ascii.h"

namespace {

struct DevicePrefix {
  std::string_view prefix;  // lower case, with the colon
  IopPathKind kind;
  std::string_view device;
};

// First match wins: the longer "host0:" before "host:", "cdrom0:" before "cdrom:".
constexpr DevicePrefix kPrefixes[] = {
    {"host0:", IopPathKind::host, "host0"},   {"host:", IopPathKind::host, "host"},
    {"cdrom0:", IopPathKind::cdrom, "cdrom0"}, {"cdrom:", IopPathKind::cdrom, "cdrom"},
    {"mc0:", IopPathKind::mc, "mc0"},         {"rom0:", IopPathKind::rom, "rom0"},
};

}  // namespace

void normalizeIopRelativePath(std::string& path) {
  // Backslashes are converted first so that leading ones are stripped too: "\DATA\A.BIN;1" becomes
  // "DATA/A.BIN". A path of slashes alone ends up empty.
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t lead = path.find_first_not_of('/');
  path.erase(0, lead == std::string::npos ? path.size() : lead);
  path.resize(lengthWithoutVersion(path));
}

size_t lengthWithoutVersion(std::string_view name) {
  const size_t semi = name.rfind(';');
  // Only digits after the last semicolon count as a version: "A;1" gives 1, while "A;" and "A;1b"
  // keep their full length.
  if (semi != std::string_view::npos && semi + 1 < name.size() &&
      std::all_of(name.begin() + std::ptrdiff_t(semi + 1), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return semi;
  return name.size();
}

IopPath parseIopPath(std::string_view path) {
  IopPath result;
  if (path.empty()) return result;

  size_t consumed = 0;
  bool matched = false;
  for (const DevicePrefix& p : kPrefixes) {
    if (zant::ascii::startsWithIgnoringCase(path, p.prefix)) {
      result.kind = p.kind;
      result.device = p.device;
      consumed = p.prefix.size();
      matched = true;
      break;
    }
  }

  if (!matched) {
    // A drive-letter path is kept whole, with its backslashes and without normalizing.
    if (path.size() >= 3 && zant::ascii::isLetter(path[0]) && path[1] == ':' && (path[2] == '/' || path[2] == '\\')) {
      result.kind = IopPathKind::native;
      result.device = "native";
      result.relative = std::string(path);
      return result;
    }
    // A colon left here belongs to no known device, so the result keeps its default kind and an
    // empty relative path.
    if (path.find(':') != std::string_view::npos) return result;
    result.kind = IopPathKind::cdrom;
    result.device = "cdrom0";
  }

  result.relative = std::string(path.substr(consumed));
  normalizeIopRelativePath(result.relative);
  return result;
}

// For example, "cdrom0:\MODULES\SIO2MAN.IRX;1" gives "sio2man".
std::string moduleNameFromPath(std::string_view path) {
  IopPath parsed = parseIopPath(path);
  if (parsed.kind == IopPathKind::none) return {};
  std::string name = parsed.relative;
  // Needed for native paths, which parseIopPath leaves unconverted.
  std::replace(name.begin(), name.end(), '\\', '/');
  size_t slash = name.rfind('/');
  if (slash != std::string::npos) name.erase(0, slash + 1);
  name = zant::ascii::toLowerCopy(name);
  // Lowercasing came first, so ".IRX" matches as well; a name that is just ".irx" is kept.
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".irx") == 0) name.resize(name.size() - 4);
  return name;
}

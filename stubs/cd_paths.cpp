// Guest disc names, loose keys and the disc folder.

#include "stubs/cd_paths.h"

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "platform/ascii.h"
#include "runtime/host_paths.h"

namespace zant::disc {

namespace {

// Reduces guest disc names and host relative paths to the same keys, so that either spelling finds
// the same file. normaliseCdPath() cleans a name, cdLooseLeafKey() folds its last part, and
// cdLoosePathKeyFromRelative() joins that to the lower-cased parent; guest names take the same
// route. For example, "cdrom0:\MOVIE\OP01.PSS;1" becomes "movie/op1.pss". resolveCdRoot()
// separately picks the host folder, and nothing here keeps state.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
// The cast matters: std::isspace is undefined for negative char values.
bool isSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::string stripCdVersionSuffix(std::string_view name) {
  const size_t semi = name.find(';');
  // A name ending in a bare ';' stays whole, as does "a;1;2", whose suffix is not all digits.
  if (semi == std::string_view::npos || semi + 1 >= name.size()) return std::string(name);
  const std::string_view suffix = name.substr(semi + 1);
  if (!std::all_of(suffix.begin(), suffix.end(), isDigit)) return std::string(name);
  return std::string(name.substr(0, semi));
}

std::string normaliseCdPath(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  if (zant::ascii::startsWithIgnoringCase(s, "cdrom0:"))
    s.erase(0, 7);
  else if (zant::ascii::startsWithIgnoringCase(s, "cdrom:"))
    s.erase(0, 6);
  size_t lead = 0;
  while (lead < s.size() && s[lead] == '/') ++lead;
  while (lead < s.size() && isSpace(s[lead])) ++lead;
  s.erase(0, lead);
  // Trailing space must go before the suffix check, which accepts digits only: "A.BIN;1 " would
  // otherwise keep its version.
  size_t end = s.size();
  while (end > 0 && isSpace(s[end - 1])) --end;
  s.erase(end);
  return stripCdVersionSuffix(s);
}

std::string cdLooseLeafKey(std::string_view name) {
  std::string s(name);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = zant::ascii::toLowerCopy(stripCdVersionSuffix(s));
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (!isDigit(s[i])) {
      out.push_back(s[i++]);
      continue;
    }
    size_t j = i;
    while (j < s.size() && isDigit(s[j])) ++j;
    // Only zeros at the front of a run go: "007" gives "7", "000" gives "0" and "10" stays.
    size_t first = i;
    while (first + 1 < j && s[first] == '0') ++first;  // keep the run's last digit
    out.append(s, first, j - first);
    i = j;
  }
  return out;
}

std::string cdLoosePathKeyFromRelative(const std::filesystem::path& relative) {
  const std::string normal = normaliseCdPath(relative.generic_string());
  if (normal.empty()) throw std::runtime_error("cdLoosePathKeyFromRelative: normalized path is empty");
  const size_t slash = normal.rfind('/');
  if (slash == std::string::npos) return cdLooseLeafKey(normal);
  std::string parent = normal.substr(0, slash);
  std::replace(parent.begin(), parent.end(), '\\', '/');
  // Folder digits are kept, so "DATA01/FILE01.BIN" gives "data01/file1.bin".
  return zant::ascii::toLowerCopy(parent) + "/" + cdLooseLeafKey(std::string_view(normal).substr(slash + 1));
}

// Throws like the function it calls when nothing is left of the name, as with "cdrom0:\" or an
// empty one.
std::string cdLooseKeyOfGuestName(std::string_view name) {
  return cdLoosePathKeyFromRelative(std::filesystem::path(normaliseCdPath(name)));
}

std::filesystem::path resolveCdRoot() {
  const HostPaths& paths = HostPaths::instance();
  if (!paths.cdRoot.empty()) return paths.cdRoot;
  if (!paths.elfDirectory.empty()) return paths.elfDirectory;
  std::error_code ec;
  std::filesystem::path here = std::filesystem::current_path(ec);
  if (ec) return ".";
  return here.lexically_normal();
}

}  // namespace zant::disc

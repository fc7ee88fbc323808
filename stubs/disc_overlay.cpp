/*
 * Keeps a process-wide table from normalised disc names to host files, so a guest path can be
 * answered from a folder instead of the disc. Filling and looking up both pass names through the
 * same normalisation, which is what makes a guest spelling meet a host one. Setting a folder
 * rebuilds the table under the lock; lookups take the same lock and also record which
 * announcements were already printed.
 */
#include "stubs/disc_overlay.h"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>

#include "platform/ascii.h"

namespace fs = std::filesystem;

namespace {

struct OverlayState {
  std::mutex lock;
  fs::path folder;
  std::unordered_map<std::string, fs::path> files;
  std::set<std::string> announced;
};

OverlayState& overlay() {
  static OverlayState state;
  return state;
}

}  // namespace

// The steps depend on their order: "cdrom0:\DATA\A.BIN;1" loses its prefix, becomes
// "/DATA/A.BIN;1", then "DATA/A.BIN;1", then "DATA/A.BIN", and ends as "data/a.bin".
std::string normaliseDiscPath(std::string_view path) {
  std::string key(path);
  if (zant::ascii::startsWithIgnoringCase(key, "cdrom0:")) key.erase(0, 7);
  else if (zant::ascii::startsWithIgnoringCase(key, "cdrom:")) key.erase(0, 6);
  std::replace(key.begin(), key.end(), '\\', '/');
  size_t lead = key.find_first_not_of("/ ");
  key.erase(0, lead == std::string::npos ? key.size() : lead);
  // Trailing spaces go before the version check, since a space after the digits would fail its
  // digits-only test.
  size_t tail = key.find_last_not_of(' ');
  key.erase(tail == std::string::npos ? 0 : tail + 1);
  size_t semi = key.rfind(';');
  if (semi != std::string::npos && semi + 1 < key.size() &&
      std::all_of(key.begin() + std::ptrdiff_t(semi + 1), key.end(), [](char c) { return c >= '0' && c <= '9'; }))
    key.erase(semi);
  key = zant::ascii::toLowerCopy(key);
  return key;
}

bool DiscOverlay::setFolder(const fs::path& folder) {
  OverlayState& s = overlay();
  std::lock_guard<std::mutex> guard(s.lock);
  s.folder.clear();
  s.files.clear();
  s.announced.clear();
  if (folder.empty()) return true;

  std::error_code ec;
  if (!fs::is_directory(folder, ec)) {
    std::fprintf(stderr, "[disc] overlay %s: no such folder; the disc is read as it is\n", folder.string().c_str());
    return false;
  }

  std::error_code baseEc;
  fs::path base = fs::weakly_canonical(folder, baseEc);
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  while (!ec && it != fs::recursive_directory_iterator()) {
    std::error_code entryEc;
    if (it->is_regular_file(entryEc) && !entryEc && !baseEc) {
      std::error_code relEc;
      fs::path canonical = fs::weakly_canonical(it->path(), relEc);
      if (!relEc) {
        fs::path rel = canonical.lexically_relative(base);
        // emplace keeps the first file met, so of two names differing only in case the walk order
        // decides which one is served.
        if (!rel.empty()) s.files.emplace(normaliseDiscPath(rel.generic_string()), it->path());
      }
    }
    it.increment(ec);
  }
  // An error midway drops what was already collected, so a partial overlay is never served.
  if (ec) {
    s.files.clear();
    std::fprintf(stderr, "[disc] overlay %s: could not be read (%s); the disc is read as it is\n",
                 folder.string().c_str(), ec.message().c_str());
    return false;
  }

  s.folder = folder;
  std::fprintf(stderr, "[disc] overlay %s: %zu files stand in for the disc's of the same names\n",
               folder.string().c_str(), s.files.size());
  return true;
}

bool DiscOverlay::resolve(std::string_view path, fs::path& host, const char* tag) {
  OverlayState& s = overlay();
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.files.empty()) return false;
  std::string key = normaliseDiscPath(path);
  auto found = s.files.find(key);
  if (found == s.files.end()) return false;
  host = found->second;
  // The tag is part of the remembered text, so two callers asking for one file each get their own
  // line.
  std::string announcement = key + " " + (tag ? tag : "");
  if (s.announced.insert(announcement).second)
    std::fprintf(stderr, "[disc] %s: the overlay's %s (%s)\n", key.c_str(), found->second.string().c_str(),
                 tag ? tag : "");
  return true;
}

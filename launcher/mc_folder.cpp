/*
 * Loads memory card saves from ordinary folders on the host. openSaveFolder lists the folder and
 * decides whether it is one save or a card with a save in each subfolder; readSaveFolder then
 * lists, sorts and loads each save through readFileBytes. One unreadable file fails the whole
 * source, leaving no saves and an error text. Sorting and hostNameLess share the same UTF-16 keys,
 * so they agree on order.
 */
#include "launcher/mc_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "launcher/text.h"

namespace fs = std::filesystem;

namespace zant::launcher {
namespace {

constexpr uint64_t kMaxHostFile = 0x40000000;  // 1 GiB
constexpr char kBookkeeping[] = "_pcsx2_";

std::string hostText(const fs::path& p) { return p.native(); }

// Searching backwards from position 0 can match only at the start of the name.
bool isBookkeeping(const std::string& name) { return name.rfind(kBookkeeping, 0) == 0; }

// The UTF-16 code units of a host name.
std::vector<uint16_t> utf16Units(const std::string& s) {
  std::vector<uint16_t> units;
  units.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned c = p[i];
    uint32_t cp = 0;
    const size_t len = utf8SequenceAt(p, n, i, &cp);
    const bool ok = len != 0;
    if (!ok) {
      // A byte that is not valid UTF-8 becomes a lone low surrogate, 0xFF giving 0xDCFF, so names
      // that differ only in such bytes still get different keys.
      units.push_back(uint16_t(0xDC00 | c));
      ++i;
      continue;
    }
    if (cp >= 0x10000) {
      // U+1F600 becomes 0xD83D 0xDE00. It therefore sorts before U+FF01, the reverse of the order
      // of their UTF-8 bytes.
      cp -= 0x10000;
      units.push_back(uint16_t(0xD800 | (cp >> 10)));
      units.push_back(uint16_t(0xDC00 | (cp & 0x3FF)));
    } else {
      units.push_back(uint16_t(cp));
    }
    i += len;
  }
  return units;
}

struct Listing {
  std::vector<fs::path> folders;
  std::vector<fs::path> files;  // regular, not bookkeeping
  bool folderCardMarker = false;
};

// Lists a folder one level deep, following links; entries whose status
// cannot be read are passed over.
bool listFolder(const fs::path& folder, Listing& out, std::string& error) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  const fs::directory_iterator end;
  // A failed increment also ends the loop, so `ec` has to be tested afterwards to tell a read
  // error from the end of the folder.
  for (; !ec && it != end; it.increment(ec)) {
    const fs::path& entry = it->path();
    const std::string name = entry.filename().native();
    // Looked for before any entry is passed over, so the marker counts even when its status cannot
    // be read.
    if (name == "_pcsx2_superblock") out.folderCardMarker = true;
    if (isStagingName(name)) continue;
    std::error_code statusError;
    const fs::file_status st = fs::status(entry, statusError);
    if (statusError) continue;
    if (fs::is_directory(st)) out.folders.push_back(entry);
    else if (fs::is_regular_file(st) && !isBookkeeping(name)) out.files.push_back(entry);
  }
  if (ec) {
    error = "cannot read " + hostText(folder) + ": " + errorText(ec);
    return false;
  }
  return true;
}

void sortByName(std::vector<fs::path>& paths) {
  std::vector<std::pair<std::vector<uint16_t>, fs::path>> keyed;
  keyed.reserve(paths.size());
  // std::move is only a cast here: the key is computed before emplace_back moves the path away.
  for (fs::path& p : paths) keyed.emplace_back(utf16Units(p.filename().native()), std::move(p));
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  paths.clear();
  for (auto& k : keyed) paths.push_back(std::move(k.second));
}

}  // namespace


bool hostNameLess(const std::string& a, const std::string& b) { return utf16Units(a) < utf16Units(b); }

bool readFileBytes(const fs::path& path, std::vector<uint8_t>& out, std::string& error) {
  out.clear();
  std::error_code ec;
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    error = "cannot read " + hostText(path) + ": " + errorText(ec);
    return false;
  }
  // Checked before the buffer is sized, so a huge file costs no memory.
  if (size > kMaxHostFile) {
    error = hostText(path) + " is too large to hold saves";
    return false;
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot read " + hostText(path);
    return false;
  }
  out.resize(size_t(size));
  size_t done = 0;
  bool ok = true;
  while (done < out.size()) {
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes before the end means that the file has shrunk since its size was asked; that is
    // an error, not a shorter save.
    if (n <= 0) {
      ok = false;
      break;
    }
    done += size_t(n);
  }
  ::close(fd);
  if (!ok) {
    out.clear();
    error = "cannot read " + hostText(path);
    return false;
  }
  return true;
}

bool readSaveFolder(const fs::path& folder, Save& save, std::string& error) {
  // Filled apart from `save`, which stays untouched when a file fails. Subfolders of the save are
  // not read.
  Save out;
  out.name = folder.filename().native();
  out.mode = kDefaultFolderMode;
  Listing listing;
  if (!listFolder(folder, listing, error)) return false;
  sortByName(listing.files);
  for (const fs::path& path : listing.files) {
    SaveFile file;
    file.name = path.filename().native();
    file.mode = kDefaultFileMode;
    if (!readFileBytes(path, file.data, error)) return false;
    out.files.push_back(std::move(file));
  }
  save = std::move(out);
  return true;
}

SaveSource openSaveFolder(const fs::path& folder) {
  SaveSource source;
  Listing listing;
  if (!listFolder(folder, listing, source.error)) return source;
  // Loose files make the folder a single save, and its subfolders are then ignored. With the
  // marker it is a card whatever else lies there. An empty folder counts as a card without saves
  // and gives no error.
  if (!listing.files.empty() && !listing.folderCardMarker) {
    source.kind = "a save's folder";
    Save save;
    if (readSaveFolder(folder, save, source.error)) source.saves.push_back(std::move(save));
    return source;
  }
  source.kind = listing.folderCardMarker ? "a PS2 memory card (PCSX2's folder card)" : "a memory card's folder";
  sortByName(listing.folders);
  for (const fs::path& sub : listing.folders) {
    Save save;
    if (!readSaveFolder(sub, save, source.error)) {
      // The saves read so far are dropped, so the caller does not take part of a card for the
      // whole.
      source.saves.clear();
      return source;
    }
    source.saves.push_back(std::move(save));
  }
  return source;
}

}  // namespace zant::launcher

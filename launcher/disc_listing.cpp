// Disc folders, reading a disc's small files, and the disc's identity: the
// boot program named by SYSTEM.CNF, its digest and the variant the files are.
#include <cerrno>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "launcher/disc.h"
#include "launcher/driver.h"
#include "launcher/sha1.h"
#include "launcher/text.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

// Largest file readDiscFile loads into memory: 0x4000000 bytes, or 64 MiB. A larger one is refused
// before any buffer is allocated for it.
constexpr uint64_t kMaxReadBytes = 0x4000000;

// These texts stay in English here and go through translate or trArgs when an error is reported.
// Arguments are given in placeholder order: for kOtherRelease the serial found, the game's title,
// its region and its own serial.
const char* const kNoSystemCnf =
    "there is no SYSTEM.CNF in this folder: choose the folder that holds the disc's files";
const char* const kFolderUnreadable = "the folder could not be read: {1}";
const char* const kSameNameTwice =
    "the folder holds two files that are both {1} on a disc (their names differ only in letter case)";
const char* const kNothingThere = "there is no such file or folder";
const char* const kNotAGameDisc = "this is not a PlayStation 2 game disc (it has no SYSTEM.CNF that boots a game)";
const char* const kOtherRelease = "this is {1}, not {2} ({3}) {4}. Only that release is supported.";
const char* const kBootUnreadable = "the disc's {1} could not be read";
const char* const kBootDigest =
    "this disc's {1} is not the one this build was made from (SHA-1 {2}): another pressing, or a damaged or "
    "modified copy";
const char* const kMixedVersions =
    "this disc's {1} and its other files are not of the same version: a damaged or modified copy";

// Returns false in every case, so a caller can set the message and leave in one statement. It
// serves the texts without placeholders; the others go through trArgs.
bool fail(std::string& error, const char* key) {
  error = zant::lang::translate(key);
  return false;
}

// Host names are bytes: valid UTF-8 sequences are kept, every other byte
// becomes U+FFFD, so a listing never throws and its names can be shown and
// turned back into paths.
std::string lossyUtf8(const std::string& bytes) {
  std::string out;
  out.reserve(bytes.size());
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  size_t i = 0;
  while (i < n) {
    uint32_t cp;
    // A length of 0 means that no valid sequence starts at `i`. Just that one byte is replaced and
    // the scan resumes at the next, so good text after a bad byte survives: the bytes 41 FF 42
    // become "A", U+FFFD, "B".
    const size_t len = utf8SequenceAt(p, n, i, &cp);
    if (len != 0) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

// Letter case is folded here, so names in a folder listing can be compared exactly with an
// upper-cased name, as readDiscFile and identifyVariant do.
std::string discComponent(const fs::path& name) { return toUpperAscii(lossyUtf8(name.native())); }

bool isPermissionError(const std::error_code& ec) {
  return ec == std::errc::permission_denied || ec == std::errc::operation_not_permitted;
}

// Shared by the whole recursion. `names` spans all folders, not one at a time: host folders "data"
// and "DATA" get the same disc prefix, so their files have to be checked against each other.
struct FolderWalk {
  std::vector<DiscFile>& files;
  std::string& error;
  const GameInfo& game;
  std::unordered_set<std::string> names;
};

// Appends the files below `dir` under their full disc names. Entries closed to this user, or gone
// by the time their status is asked for, are skipped; other errors end the walk, and files
// appended before that stay in the list.
bool walkFolder(FolderWalk& walk, const fs::path& dir, const std::string& prefix) {
  const auto options = fs::directory_options::skip_permission_denied;
  std::error_code ec;
  fs::directory_iterator it(dir, options, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::directory_entry& entry = *it;
    // Components are joined by "/" here; a "\" in a host name is part of that
    // name, never a separator, so no name can climb out of the disc's folder.
    const std::string component = discComponent(entry.path().filename());
    // Tested at the top level only: deeper down, an entry with one of these names belongs to the
    // disc.
    if (prefix.empty() && isInstallExtra(component, walk.game)) continue;
    const std::string name = prefix.empty() ? component : prefix + "/" + component;

    std::error_code statusError;
    // The status of the entry itself, not of a link's target. A link to a folder is therefore not
    // descended into, and a loop of links cannot make the recursion endless.
    const fs::file_status own = entry.symlink_status(statusError);
    if (statusError) {
      if (isPermissionError(statusError) || statusError == std::errc::no_such_file_or_directory) continue;
      walk.error = trArgs(kFolderUnreadable, {errorText(statusError)});
      return false;
    }
    if (fs::is_directory(own)) {
      if (!walkFolder(walk, entry.path(), name)) return false;
      continue;
    }
    // A link to a regular file is listed like a file; one to a folder is dropped by the
    // regular-file test below.
    const fs::file_status target = fs::is_symlink(own) ? entry.status(statusError) : own;
    if (statusError) {
      // A dangling link, or one whose target may not be looked at.
      if (isPermissionError(statusError) || statusError == std::errc::no_such_file_or_directory) continue;
      walk.error = trArgs(kFolderUnreadable, {errorText(statusError)});
      return false;
    }
    if (!fs::is_regular_file(target)) continue;
    const uint64_t size = fs::file_size(entry.path(), statusError);
    if (statusError) {
      if (isPermissionError(statusError)) continue;
      walk.error = trArgs(kFolderUnreadable, {errorText(statusError)});
      return false;
    }
    // On this system two host names that differ only in letter case are two
    // files; on a disc they would be one. Installing both would lose one.
    if (!walk.names.insert(name).second) {
      walk.error = trArgs(kSameNameTwice, {name});
      return false;
    }
    // The offset is 0 because a folder's file is read from the start of its own host file.
    walk.files.push_back(DiscFile{name, entry.path(), 0, size});
  }
  // A failure to open or advance the iterator ends the loop just as the end of the folder does, so
  // the two are told apart here.
  if (ec) {
    walk.error = trArgs(kFolderUnreadable, {errorText(ec)});
    return false;
  }
  return true;
}

// Succeeds only on a complete read. If the file has become shorter than its listed size, the
// result is false although `out` already has the full size.
bool readWhole(std::istream& in, uint64_t offset, uint64_t size, std::vector<uint8_t>& out) {
  out.assign(size, 0);
  if (size == 0) return true;
  if (!in.seekg(std::streamoff(offset))) return false;
  in.read(reinterpret_cast<char*>(out.data()), std::streamsize(size));
  return uint64_t(in.gcount()) == size;
}

}  // namespace

// Falls back to one shared empty record while gameInfo is null, so callers can use the reference
// without a check.
const GameInfo& discGame() {
  static const GameInfo empty;
  const GameInfo* game = gameInfo();
  return game ? *game : empty;
}

// `upperName` must already be upper case. Variant keys count because an install can keep a variant
// in a folder of that name inside the game's folder; listing that folder must not take the copy
// for disc content.
bool isInstallExtra(const std::string& upperName, const GameInfo& game) {
  if (upperName == "MC0" || upperName == "MC1" || upperName == "SETUP.PARTIAL" || upperName == "SETUP.REPLACED")
    return true;
  for (const GameVariant& v : game.variants)
    if (v.key && *v.key && toUpperAscii(v.key) == upperName) return true;
  return false;
}

// Looks for SYSTEM.CNF at the top first, so a wrongly chosen folder is turned down without walking
// its whole tree. A folder that cannot be opened gets the same message, since the search then
// finds nothing.
bool listFolder(const fs::path& folder, std::vector<DiscFile>& files, std::string& error, const GameInfo& game) {
  const auto options = fs::directory_options::skip_permission_denied;
  std::error_code ec;
  bool hasSystemCnf = false;
  for (fs::directory_iterator it(folder, options, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (discComponent(it->path().filename()) == "SYSTEM.CNF") {
      hasSystemCnf = true;
      break;
    }
  }
  if (!hasSystemCnf) return fail(error, kNoSystemCnf);

  FolderWalk walk{files, error, game, {}};
  return walkFolder(walk, folder, "");
}

bool readDiscFile(const DiscListing& listing, const std::string& name, std::vector<uint8_t>& out) {
  const std::string wanted = toUpperAscii(name);
  const DiscFile* file = nullptr;
  for (const DiscFile& f : listing.files) {
    if (f.name == wanted) {
      file = &f;
      break;
    }
  }
  if (!file || file->size > kMaxReadBytes) return false;
  if (file->size == 0) {
    out.clear();
    return true;
  }
  // An image keeps its files inside one host file, each at its offset; in a folder each file has
  // its own path.
  std::ifstream in(listing.isImage ? listing.path : file->hostPath, std::ios::binary);
  if (!in.is_open()) return false;
  return readWhole(in, listing.isImage ? file->offset : 0, file->size, out);
}

// Gives the last path component of the BOOT2 line, in upper case. "BOOT2 = cdrom0:\SLUS_123.45;1"
// is cut after the last "\" to "SLUS_123.45;1", then at the ";" to "SLUS_123.45". Without BOOT2,
// or without a separator on its line, the result is empty.
std::string parseBoot2(const std::string& systemCnf) {
  const std::string text = toUpperAscii(systemCnf);
  if (text.size() < 5) return {};
  const size_t start = text.find("BOOT2");
  if (start == std::string::npos) return {};
  const size_t end = text.find_first_of("\r\n", start);
  const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  const size_t sep = line.find_last_of(":\\/");
  if (sep == std::string::npos) return {};
  std::string name = line.substr(sep + 1);
  const size_t cut = name.find_first_of("; \t");
  if (cut != std::string::npos) name.resize(cut);
  return name;
}

// Turns a boot name into the serial shown in messages: "SLUS_123.45" becomes "SLUS-12345".
std::string bootSerial(const std::string& bootName) {
  std::string out;
  for (char c : bootName) {
    if (c == '.') continue;
    out.push_back(c == '_' ? '-' : c);
  }
  return out;
}

// Picks the first variant whose files are all listed with exactly the recorded sizes, or -1.
// Contents are not read, so a match says nothing about digests.
int identifyVariant(const std::vector<DiscFile>& files, const GameInfo& game) {
  // A multimap, so that a name listed more than once keeps all its sizes; one entry of the right
  // size is enough.
  std::unordered_multimap<std::string, uint64_t> listed;
  listed.reserve(files.size());
  for (const DiscFile& f : files) listed.emplace(f.name, f.size);
  for (size_t i = 0; i < game.variants.size(); ++i) {
    const GameVariant& v = game.variants[i];
    // With no files to look for, such a variant would match any disc.
    if (v.files.empty()) continue;
    bool all = true;
    for (const GameFile& gf : v.files) {
      bool found = false;
      auto [from, to] = listed.equal_range(toUpperAscii(gf.name ? gf.name : ""));
      for (auto it = from; it != to && !found; ++it) found = it->second == gf.size;
      if (!found) {
        all = false;
        break;
      }
    }
    if (all) return int(i);
  }
  return -1;
}

// Checks go from cheap to costly: the listing, the boot name, the boot file's digest, then whether
// boot file and other files agree. On false the listing may be partly filled, but its variant is
// still -1.
bool readDisc(const fs::path& path, DiscListing& listing, std::string& error, const GameInfo& game) {
  listing.path = path;
  listing.files.clear();
  listing.totalBytes = 0;
  listing.variant = -1;

  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return fail(error, kNothingThere);
  listing.isImage = fs::is_regular_file(status);
  if (listing.isImage ? !listImage(path, listing.files, error, game) : !listFolder(path, listing.files, error, game))
    return false;
  for (const DiscFile& f : listing.files) listing.totalBytes += f.size;

  std::vector<uint8_t> data;
  std::string bootName;
  if (readDiscFile(listing, "SYSTEM.CNF", data)) bootName = parseBoot2(std::string(data.begin(), data.end()));
  if (bootName.empty()) return fail(error, listing.isImage ? kNotAGameDisc : kNoSystemCnf);

  const std::string expectedBoot = game.bootElf ? game.bootElf : "";
  // The comparison is exact and parseBoot2 returns upper case, so the record's boot name has to be
  // upper case too.
  if (bootName != expectedBoot) {
    error = trArgs(kOtherRelease, {bootSerial(bootName), zant::lang::translate(game.title ? game.title : ""),
                                   game.region, game.serial});
    return false;
  }

  if (!readDiscFile(listing, expectedBoot, data)) {
    error = trArgs(kBootUnreadable, {expectedBoot});
    return false;
  }
  Sha1 sha;
  sha.update(data.data(), data.size());
  const std::string digest = sha.hex();

  int matched = -1;
  for (size_t i = 0; i < game.variants.size(); ++i) {
    const char* d = game.variants[i].bootElfSha1;
    if (d && *d && digest == d) matched = int(i);
  }
  const std::string releaseDigest = game.bootElfSha1 ? game.bootElfSha1 : "";
  if (digest != releaseDigest && matched == -1) {
    error = trArgs(kBootDigest, {expectedBoot, digest});
    return false;
  }

  const int variant = identifyVariant(listing.files, game);
  // A boot file that is a variant's own requires that variant's files. The release's boot file
  // goes with no variant, or with one that records no boot digest. So if variant 1 has its own
  // boot digest, its boot file with plain files (matched 1, variant -1) is refused, and so is the
  // release's boot file with variant 1's files.
  const bool consistent = matched != -1 ? variant == matched
                                        : variant == -1 || !(game.variants[size_t(variant)].bootElfSha1 &&
                                                             *game.variants[size_t(variant)].bootElfSha1);
  if (!consistent) {
    error = trArgs(kMixedVersions, {expectedBoot});
    return false;
  }
  listing.variant = variant;
  return true;
}

}  // namespace zant::launcher

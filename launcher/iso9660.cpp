// ISO 9660 image listing: the volume descriptors, the primary descriptor's
// root and the directory records below it. File data is never read here.
#include <fstream>

#include "launcher/disc.h"
#include "platform/iso9660_records.h"
#include "launcher/text.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace {

// Extents count blocks of this size: extent 20 starts at byte 40960.
constexpr uint64_t kBlock = 2048;

// These texts are also the keys looked up for translation, so a changed wording here is a changed
// key. trArgs fills in {1}.
const char* const kNotIso =
    "this is not an ISO 9660 disc image (a .bin/.cue or compressed image has to be converted to .iso)";
const char* const kBadFolders = "the disc image's folders are not those of an ISO 9660 image";
const char* const kCutShort = "the disc image is cut short (an incomplete copy?)";
const char* const kMultiExtent = "the disc image has a file split over several extents, which is not supported";
const char* const kBadName = "the disc image has a file whose name is not one a PlayStation 2 disc has";
const char* const kCannotOpen = "the disc image could not be opened";
const char* const kFileCutShort = "the disc image is cut short (an incomplete copy?): {1} runs past its end";

// The result is false in every case, so a caller can report and leave in one return statement.
bool fail(std::string& error, const char* key) {
  error = zant::lang::translate(key);
  return false;
}

// A name becomes one part of a path joined with "/", so separators, colons and the dot names are
// refused: ".." or "a/b" would point somewhere other than the folder being listed.
bool acceptableName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || c == '/' || c == ':' || c == '\\') return false;
  }
  return true;
}

// One walk over an image's directories.
struct Walk {
  const ImageReader& read;
  std::vector<DiscFile>& files;
  std::string& error;
  const GameInfo& game;
  // Holds ancestors only. Two sibling folders may share an extent, but a folder may not lead back
  // to one that is still being read.
  std::vector<uint32_t> openExtents;  // the directories from the root down to the one being read
  // This total and the entry count run over the whole image and are not reset per folder, so many
  // small folders meet the limits as well.
  uint64_t directoryBytes = 0;
  uint64_t entries = 0;
};

// Reads one directory whole, then goes through its records and calls itself for each subfolder.
// The length comes from the image, so it is checked before the buffer is allocated. After a
// failure openExtents is not popped, because the false result aborts the levels above as well.
bool readIsoDirectory(Walk& walk, uint32_t extent, uint32_t length, const std::string& path, int depth) {
  if (depth > kIsoMaxDepth || length > kIsoMaxDirectoryBytes) return fail(walk.error, kBadFolders);
  walk.directoryBytes += length;
  if (walk.directoryBytes > kIsoMaxImageDirectoryBytes) return fail(walk.error, kBadFolders);

  std::vector<uint8_t> buffer(length, 0);
  if (!walk.read(uint64_t(extent) * kBlock, buffer.data(), length)) return fail(walk.error, kCutShort);
  walk.openExtents.push_back(extent);

  const bool whole = zant::iso::walkDirectoryRecords(buffer.data(), length, [&](const zant::iso::DirectoryRecord& r) {
    using zant::iso::Visit;
    // 33 bytes precede the name in a record, so a 12-byte name needs a record of at least 45. A
    // name that would run past its record ends this directory without an error.
    if (r.nameLength + 33 > r.recordLength) return Visit::EndDirectory;
    // Flag 0x80 says that the file goes on in a further record; listing this extent alone would
    // give a truncated file.
    if (r.flags & 0x80) {
      fail(walk.error, kMultiExtent);
      return Visit::Abort;
    }

    const std::string name = isoName(r.name(), r.nameLength);
    if (!acceptableName(name)) {
      fail(walk.error, kBadName);
      return Visit::Abort;
    }
    // An image may carry an installed game folder's own folders (memory cards,
    // staging, variants); installing them would write over the player's.
    if (depth == 0 && isInstallExtra(name, walk.game)) return Visit::Next;

    if (++walk.entries > kIsoMaxImageEntries) {
      fail(walk.error, kBadFolders);
      return Visit::Abort;
    }
    const std::string fullPath = path.empty() ? name : path + "/" + name;
    if (!r.isDirectory()) {
      walk.files.push_back(DiscFile{fullPath, {}, uint64_t(r.extent) * kBlock, r.dataLength});
      return Visit::Next;
    }
    // A folder that contains one of its own ancestors would be read over and over until the depth
    // limit.
    for (uint32_t open : walk.openExtents) {
      if (open == r.extent) {
        fail(walk.error, kBadFolders);
        return Visit::Abort;
      }
    }
    return readIsoDirectory(walk, r.extent, r.dataLength, fullPath, depth + 1) ? Visit::Next : Visit::Abort;
  });
  if (!whole) return false;
  walk.openExtents.pop_back();
  return true;
}

}  // namespace

// "system.cnf;1" becomes "SYSTEM.CNF" and "README.;1" becomes "README": the version goes first,
// which exposes the dot left by an empty extension. One dot at most is removed.
std::string isoName(const char* identifier, size_t length) {
  std::string name(identifier, length);
  const size_t semicolon = name.find(';');
  if (semicolon != std::string::npos) name.resize(semicolon);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return toUpperAscii(name);
}

// Appends to `files` without clearing it, so after a failure the list may hold the entries met
// before the error.
bool readIso(const ImageReader& read, std::vector<DiscFile>& files, std::string& error, const GameInfo& game) {
  uint8_t descriptor[kBlock];
  // The upper bound ends the search on an image that has no terminator. Type 255 closes the
  // descriptor set and type 1 is the primary descriptor; other types are stepped over.
  for (uint64_t block = zant::iso::kFirstDescriptorSector; block <= 63; ++block) {
    if (!read(block * kBlock, descriptor, kBlock)) break;
    zant::iso::VolumeDescriptor volume;
    if (!zant::iso::readVolumeDescriptor(descriptor, volume)) break;
    if (volume.type == 255) break;
    if (volume.type != 1) continue;
    Walk walk{read, files, error, game, {}, 0, 0};
    return readIsoDirectory(walk, volume.rootExtent, volume.rootLength, "", 0);
  }
  return fail(error, kNotIso);
}

bool listImage(const std::filesystem::path& image, std::vector<DiscFile>& files, std::string& error,
               const GameInfo& game) {
  std::ifstream in(image, std::ios::binary);
  if (!in.is_open()) return fail(error, kCannotOpen);
  const ImageReader reader = [&in](uint64_t offset, void* buffer, uint64_t length) {
    // A short read leaves the stream's failure flags set, and every later seek would fail until
    // they are cleared.
    in.clear();
    if (!in.seekg(std::streamoff(offset))) return false;
    in.read(static_cast<char*>(buffer), std::streamsize(length));
    return uint64_t(in.gcount()) == length;
  };
  if (!readIso(reader, files, error, game)) return false;

  // Listing reads only descriptors and directories, so a copy cut off in the file data gets this
  // far. A file of 5000 bytes at block 100 needs an image of at least 209800 bytes. When the size
  // cannot be read, the list is accepted unchecked.
  std::error_code ec;
  const uint64_t imageSize = std::filesystem::file_size(image, ec);
  if (!ec) {
    for (const DiscFile& f : files) {
      if (f.offset + f.size > imageSize) {
        error = trArgs(kFileCutShort, {f.name});
        return false;
      }
    }
  }
  return true;
}

}  // namespace zant::launcher

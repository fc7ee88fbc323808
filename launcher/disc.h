#pragma once

// The player's game disc: an ISO 9660 image file or a folder holding the
// disc's files. Listing it, reading its small files, and deciding whether it
// is the release this program is built for.
//
// Every function answers bool and, on false, leaves exactly one translated
// message in the error string; bad disc content never throws.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/iso9660_records.h"
#include "runtime/game_info.h"

namespace zant::launcher {

// One file of a disc.
struct DiscFile {
  // The path on the disc, upper case, components joined by "/", no leading
  // "/" (A/B.BIN). Every component is a plain name: never empty, "." or "..".
  std::string name;
  // The host file holding the data when the disc is a folder; empty for an
  // image.
  std::filesystem::path hostPath;
  // Byte offset of the data in the image (first block times 2048); 0 for a
  // folder's file.
  uint64_t offset = 0;
  uint64_t size = 0;
};

// An identified disc.
struct DiscListing {
  bool isImage = false;        // a regular file (image) rather than a folder
  std::filesystem::path path;  // as the caller gave it
  std::vector<DiscFile> files;
  uint64_t totalBytes = 0;     // sum of the files' sizes
  int variant = -1;            // index into GameInfo::variants, -1 for none
};

// The game record the driver keeps, or an empty one before the driver has
// stored it. Every function below that depends on the game takes the record
// as its last argument, defaulting to this one.
const GameInfo& discGame();

// ---------------------------------------------------------------------------
// ISO 9660 images

// Reads `length` bytes at `offset` of a disc image into `buffer`; true only
// when exactly that many bytes were placed there.
using ImageReader = std::function<bool(uint64_t offset, void* buffer, uint64_t length)>;

// Limits of one image listing. A directory may hold up to 64 MiB of records
// and sit up to 16 levels below the root. All directories of one image
// together are read and counted within the image-wide limits every reader of
// images shares (platform/iso9660_records.h); a record naming the folder it
// stands in, or one above it, is refused outright.
inline constexpr int kIsoMaxDepth = 16;
inline constexpr uint64_t kIsoMaxDirectoryBytes = 0x4000000;
using zant::iso::kIsoMaxImageDirectoryBytes;
using zant::iso::kIsoMaxImageEntries;

// A file identifier as a disc name component: cut at its first ";", one
// trailing "." dropped, upper-cased (SYSTEM.CNF;1 -> SYSTEM.CNF, README.;1 ->
// README).
std::string isoName(const char* identifier, size_t length);

// Appends the files of the image behind `read` to `files`, depth first in
// record order, a folder's files where its record stands. Top-level names
// that isInstallExtra accepts are passed over with everything below them.
bool readIso(const ImageReader& read, std::vector<DiscFile>& files, std::string& error,
             const GameInfo& game = discGame());

// Lists an image file: readIso over it, then every file's data must lie
// inside the file.
bool listImage(const std::filesystem::path& image, std::vector<DiscFile>& files, std::string& error,
               const GameInfo& game = discGame());

// ---------------------------------------------------------------------------
// Disc folders and identity

// Lists a disc folder: it must hold SYSTEM.CNF (any case) at its top; every
// regular file below it is listed under its upper-cased relative path. Links
// to folders are not followed; unreadable entries are skipped; host names
// that are not UTF-8 are listed with each bad byte as U+FFFD. Two files whose
// names become one disc name (they differ only in letter case) are refused.
bool listFolder(const std::filesystem::path& folder, std::vector<DiscFile>& files, std::string& error,
                const GameInfo& game = discGame());

// Reads the first listed file named `name` (upper-cased) whole; false when
// there is none, when it is over 64 MiB, or when not every byte came.
bool readDiscFile(const DiscListing& listing, const std::string& name, std::vector<uint8_t>& out);

// The boot program's file name from SYSTEM.CNF's BOOT2 line, or "".
std::string parseBoot2(const std::string& systemCnf);

// SLUS_999.17 -> SLUS-99917.
std::string bootSerial(const std::string& bootName);

// The first variant whose files are all listed with their names and sizes,
// or -1.
int identifyVariant(const std::vector<DiscFile>& files, const GameInfo& game = discGame());

// True for the upper-case top-level names an installed game folder holds
// besides the disc's files: MC0, MC1, SETUP.PARTIAL, SETUP.REPLACED (what an
// install replaces, until it ends) and every variant key.
bool isInstallExtra(const std::string& upperName, const GameInfo& game = discGame());

// Lists the image or folder at `path` and accepts it only when it is the
// supported release (or one of its variants), consistently.
bool readDisc(const std::filesystem::path& path, DiscListing& listing, std::string& error,
              const GameInfo& game = discGame());

}  // namespace zant::launcher

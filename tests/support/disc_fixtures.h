#pragma once

// Disc fixtures: source trees written at test time, ISO 9660 images made from
// them by genisoimage or xorriso, the listing isoinfo gives of an image, and
// small helpers that find and patch directory records in an image's bytes.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zant::test {

// One listed file: (disc name, byte offset, size).
struct ListedFile {
  std::string name;
  uint64_t offset = 0;
  uint64_t size = 0;
  bool operator==(const ListedFile&) const = default;
};

// Deterministic, position-dependent bytes (so misplaced reads show).
std::string patternBytes(size_t size, uint32_t seed);

// Writes a file, creating its parent folders.
void putFile(const std::filesystem::path& path, const std::string& bytes);

// Runs a program (absolute path, no shell); throws with its output when it fails.
void runTool(const std::vector<std::string>& argv);

// genisoimage / xorriso in its mkisofs emulation, with the given options,
// from `source` into `image`.
void makeIsoWithGenisoimage(const std::filesystem::path& source, const std::filesystem::path& image,
                            const std::vector<std::string>& options);
void makeIsoWithXorriso(const std::filesystem::path& source, const std::filesystem::path& image,
                        const std::vector<std::string>& options);

// The files of an image as `isoinfo -l` reports them, in the depth-first
// record order (each folder's entries where the folder's record stands),
// names turned into disc names (version cut, one trailing "." dropped, upper
// case) and joined by "/".
std::vector<ListedFile> isoinfoFiles(const std::filesystem::path& image);

// A directory record found in an image's bytes.
struct RecordAt {
  size_t offset = 0;  // byte offset of the record in the image
  uint32_t extent = 0;
  uint32_t length = 0;
};

// The root directory's extent and length from the first primary descriptor.
RecordAt rootOf(const std::string& image);
// The record named `identifier` (as stored, e.g. "NAME.BIN;1" or "SUB") in
// the directory at `dir`; throws when there is none.
RecordAt findRecord(const std::string& image, const RecordAt& dir, const std::string& identifier);
// Follows a "/"-separated path of identifiers from the root.
RecordAt findPath(const std::string& image, const std::string& path);

void putLe32(std::string& image, size_t at, uint32_t value);
// Replaces a record's identifier by `identifier` (no longer than the old one).
void renameRecord(std::string& image, const RecordAt& record, const std::string& identifier);

// Images of shapes no tool writes, made by hand: `sectors` zero sectors with
// a primary volume descriptor at 16 (volume size `sectors`, the root
// directory at `rootExtent` for `rootLength` bytes) and a terminator at 17.
std::string handMadeImage(uint32_t sectors, uint32_t rootExtent, uint32_t rootLength);
// Puts a directory record at byte `at` (inside one sector) and answers the
// byte after it.
size_t putDirectoryRecord(std::string& image, size_t at, uint32_t extent, uint32_t length, bool folder,
                          const std::string& identifier);

}  // namespace zant::test

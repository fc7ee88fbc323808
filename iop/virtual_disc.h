#pragma once

// The disc the IOP reads when no disc image file is given: an ISO 9660
// volume laid out in memory from the installed disc folder. The layout
// (names, sector ranges, the volume descriptors and every directory sector)
// is computed once and kept until the reset; file sectors are read from the
// host files on demand. One object per CD/DVD service, used on the game
// thread only.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zant::iop {

// The host operations the disc needs. A seam: the CD/DVD service binds it to
// the IOP host's path and host-file operations; the tests bind it to plain
// files.
class VirtualDiscHost {
 public:
  virtual ~VirtualDiscHost() = default;
  // The disc root folder (UTF-8), empty when there is none.
  virtual std::string discRoot() = 0;
  // The host file (UTF-8) a guest path names, the disc overlay's first; empty
  // when the path does not resolve.
  virtual std::string resolveGuestPath(std::string_view guestPath) = 0;
  // A file id for reading the host file, 0 on failure.
  virtual uint64_t openHostFile(std::string_view hostPath) = 0;
  // Reads up to `length` bytes at `offset`; `bytesRead` says how many came
  // (fewer only at the end of the file).
  virtual bool readHostFile(uint64_t file, uint64_t offset, void* destination, uint64_t length,
                            uint64_t& bytesRead) = 0;
  virtual void closeHostFile(uint64_t file) = 0;
  // level: 1 information, 2 warning, 3 error.
  virtual void log(int level, std::string_view line) = 0;
};

inline constexpr uint32_t kDiscSectorBytes = 2048;
// The first sector of the directory extents; the volume descriptors stand at
// 16 (primary) and 17 (terminator).
inline constexpr uint32_t kDiscFirstDirectorySector = 20;
inline constexpr uint32_t kDiscMinimumSectors = 32;

// One folder or file of the volume.
struct IopVirtualDiscEntry {
  std::string hostPath;
  std::string isoName;      // as written in the directory records; empty for the root
  uint64_t parent = 0;      // index in the entries; the root is its own parent (0)
  bool isFolder = false;
  uint32_t firstSector = 0;
  uint32_t size = 0;        // bytes (0xFFFFFFFF for 4 GiB and more); a folder's directory extent
  uint32_t sectorCount = 0;
  uint64_t hostFile = 0;    // host file id, 0 while not open
  std::vector<uint64_t> children;  // indices in the entries, in directory order
};

// The disc name of a host file or folder: its last component with every byte
// of 0x80 and above turned into '_' and ASCII letters upper-cased, cut to 200
// bytes; a file whose name then holds no ';' gets ";1".
std::string isoNameForPath(const std::filesystem::path& path, bool isFolder);

// A name as disc names are compared: a final ';' followed only by decimal
// digits cut off, then ASCII upper case.
std::string normalizeIsoComponent(std::string_view text);

// Directory order: the entries' disc names compared byte by byte (unsigned),
// a name that is a prefix of the other first.
bool isoEntryLess(const IopVirtualDiscEntry& a, const IopVirtualDiscEntry& b);

class IopVirtualDisc {
 public:
  // The host must outlive the disc.
  explicit IopVirtualDisc(VirtualDiscHost& host) : host_(host) {}
  ~IopVirtualDisc();
  IopVirtualDisc(const IopVirtualDisc&) = delete;
  IopVirtualDisc& operator=(const IopVirtualDisc&) = delete;

  // Lays out the volume of the host's disc root. Computed once: later calls
  // give the first result until the reset, a failure included. False when
  // the root is empty or no folder.
  bool buildVirtualDisc();

  // Appends the folders and regular files of `folder` below the entry
  // `parent`, depth first, each folder's children in directory order.
  // Symbolic links and entries whose type or size cannot be read are left
  // out; a folder that cannot be listed contributes nothing. A file the disc
  // overlay replaces keeps its name and place but takes the replacement's
  // host path and size.
  bool scanDirectory(uint64_t parent, const std::filesystem::path& folder);

  // Fills one 2,048-byte sector (building the volume first). A sector of the
  // volume in no extent reads as zeros; false beyond the volume, when the
  // volume cannot be built, or when a file's host bytes cannot all be read.
  // A file's host file is opened at its first read and kept open until the
  // reset.
  bool readVirtualSector(uint32_t sector, uint8_t* destination);
  // Fills `count` sectors from `first` as readVirtualSector fills each, in
  // order, a run of one file's sectors in one host read; false at the first
  // sector that fails (the sectors before it are filled).
  bool readVirtualSectors(uint32_t first, uint32_t count, uint8_t* destination);

  // The entry a disc path names ("cdrom0:\DATA\A.BIN;1", "\data\a.bin",
  // "DATA/A.BIN;2"; the root for an empty path), or null. Only disc paths are
  // looked up; "." components are skipped and a ".." component finds nothing.
  // Where two children of one folder compare equal, the first is found. The
  // pointer stays valid until the reset.
  const IopVirtualDiscEntry* findEntry(std::string_view path);

  // Closes every open host file of the volume.
  void closeFiles();
  // closeFiles, then forgets the layout: the next use builds it again.
  void reset();

  const std::vector<IopVirtualDiscEntry>& entries() const { return entries_; }
  uint32_t volumeSectors() const { return volumeSectors_; }

 private:
  bool layOut();
  void noteUnreachable(uint64_t folder);

  VirtualDiscHost& host_;
  bool built_ = false;
  bool buildResult_ = false;
  std::filesystem::path root_;
  std::vector<IopVirtualDiscEntry> entries_;
  std::vector<std::string> lookupNames_;  // normalizeIsoComponent of each entry's isoName
  std::vector<uint64_t> files_;           // the file entries holding sectors, in sector order
  std::vector<uint8_t> metadata_;         // sectors 16 up to the first file sector
  uint32_t volumeSectors_ = 0;
};

}  // namespace zant::iop

/*
 * Lays out an ISO 9660 volume in memory from a host folder and serves its sectors. A build scans
 * the folder tree into one flat vector of entries linked by index, gives each entry a sector
 * range, then renders descriptors and directory records into metadata_. Sizes must be final before
 * sectors are handed out, and sectors before records are written. Reads and lookups start the
 * build on first use; a read then copies from metadata_, from a host file found through files_, or
 * gives zeros.
 */
#include "iop/virtual_disc.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "iop/iop_path.h"
#include "platform/ascii.h"
#include "platform/bytes.h"

namespace zant::iop {
namespace {

namespace fs = std::filesystem;

constexpr uint32_t kPrimaryDescriptorSector = 16;
// Keeps a record's length within its single byte: 200 bytes plus ";1" give 33 + 202 = 235, padded
// to 236.
constexpr size_t kMaxIsoNameBytes = 200;
// "." and ".." take one 34-byte record each at the start of every directory.
constexpr uint64_t kFirstChildRecord = 68;
constexpr uint64_t k4GiB = uint64_t(1) << 32;

// 2049 becomes 4096; 0 and exact multiples stay as they are.
uint64_t roundUpToSector(uint64_t bytes) { return (bytes + kDiscSectorBytes - 1) / kDiscSectorBytes * kDiscSectorBytes; }

// Little-endian copy first, then big-endian: 0x0800 is stored as 00 08 08 00.
void storeBothEndian16(uint8_t* p, uint16_t value) {
  p[0] = uint8_t(value);
  p[1] = uint8_t(value >> 8);
  p[2] = uint8_t(value >> 8);
  p[3] = uint8_t(value);
}

void storeBothEndian32(uint8_t* p, uint32_t value) {
  bytes::store32(p, value);
  bytes::store32(p + 4, __builtin_bswap32(value));
}

// 33 fixed bytes plus the name, padded to an even length: a 1-byte name takes 34 bytes, a 12-byte
// name 46 rather than 45.
uint64_t recordLength(size_t nameLength) {
  const uint64_t length = 33 + nameLength;
  return length + (length & 1);
}

// One directory record; every byte not written stays 0 (dates included).
void writeRecord(uint8_t* p, const IopVirtualDiscEntry& target, std::string_view name) {
  p[0] = uint8_t(recordLength(name.size()));
  storeBothEndian32(p + 2, target.firstSector);
  storeBothEndian32(p + 10, target.size);
  p[25] = target.isFolder ? 2 : 0;
  storeBothEndian16(p + 28, 1);
  p[32] = uint8_t(name.size());
  std::memcpy(p + 33, name.data(), name.size());
}

// Calls place(child index, offset) for each child record of a folder, a
// record that would cross a sector boundary moved to the next one; gives the
// end of the last record.
template <typename Place>
uint64_t placeChildRecords(const std::vector<IopVirtualDiscEntry>& entries, const IopVirtualDiscEntry& folder,
                           Place&& place) {
  uint64_t offset = kFirstChildRecord;
  for (uint64_t child : folder.children) {
    const uint64_t length = recordLength(entries[child].isoName.size());
    // A 46-byte record at offset 2020 would end at 2066, so it starts at 2048 instead; one ending
    // exactly at 2048 stays.
    if (offset % kDiscSectorBytes + length > kDiscSectorBytes) offset = roundUpToSector(offset);
    place(child, offset);
    offset += length;
  }
  return offset;
}

// Fills a 32-byte field, padded with spaces. The text must not exceed 32 bytes, as its length is
// not checked here.
void writeIdentifier(uint8_t* p, std::string_view text) {
  std::memset(p, ' ', 32);
  std::memcpy(p, text.data(), text.size());
}

// Expects a zeroed sector, since only the nonzero fields are written, and a root whose sector and
// size are already set, since its record is embedded at byte 156.
void writePrimaryDescriptor(uint8_t* p, uint32_t volumeSectors, const IopVirtualDiscEntry& root) {
  p[0] = 1;
  std::memcpy(p + 1, "CD001", 5);
  p[6] = 1;
  writeIdentifier(p + 8, "ZANTFORGED");
  writeIdentifier(p + 40, "ZANT VIRTUAL DISC");
  storeBothEndian32(p + 80, volumeSectors);
  storeBothEndian16(p + 120, 1);
  storeBothEndian16(p + 124, 1);
  storeBothEndian16(p + 128, kDiscSectorBytes);
  // The explicit length is needed: the name is one zero byte, which a plain C string would turn
  // into an empty name.
  writeRecord(p + 156, root, std::string_view("\0", 1));
  p[881] = 1;
}

void writeTerminator(uint8_t* p) {
  p[0] = 255;
  std::memcpy(p + 1, "CD001", 5);
  p[6] = 1;
}

}  // namespace

std::string isoNameForPath(const fs::path& path, bool isFolder) {
  std::string name = path.filename().string();
  for (char& c : name) c = static_cast<unsigned char>(c) >= 0x80 ? '_' : ascii::upper(c);
  // Cut before the version is added, so that a long file name keeps its ";1". By now non-ASCII
  // bytes are '_', so the cut cannot split a multi-byte character.
  if (name.size() > kMaxIsoNameBytes) name.resize(kMaxIsoNameBytes);
  if (!isFolder && name.find(';') == std::string::npos) name += ";1";
  return name;
}

std::string normalizeIsoComponent(std::string_view text) {
  std::string name(text.substr(0, lengthWithoutVersion(text)));
  for (char& c : name) c = ascii::upper(c);
  return name;
}

bool isoEntryLess(const IopVirtualDiscEntry& a, const IopVirtualDiscEntry& b) {
  // std::string compares its bytes as unsigned char.
  return a.isoName < b.isoName;
}

IopVirtualDisc::~IopVirtualDisc() { closeFiles(); }

bool IopVirtualDisc::buildVirtualDisc() {
  if (built_) return buildResult_;
  // Set before the work, so that each early return below leaves a remembered failure instead of a
  // new scan at every read.
  built_ = true;
  buildResult_ = false;

  root_ = fs::path(host_.discRoot());
  std::error_code ec;
  if (root_.empty() || !fs::is_directory(root_, ec)) return false;

  entries_.clear();
  IopVirtualDiscEntry root;
  root.hostPath = root_.string();
  root.isFolder = true;
  // The root must be entry 0: its default parent of 0 makes it its own parent, and findEntry
  // starts its walk there.
  entries_.push_back(std::move(root));
  if (!scanDirectory(0, root_)) return false;
  buildResult_ = layOut();
  return buildResult_;
}

// Gathers and sorts a folder's children in a local list before adding them, because the recursion
// appends to entries_ in between. A folder therefore always has a lower index than anything below
// it.
bool IopVirtualDisc::scanDirectory(uint64_t parent, const fs::path& folder) {
  std::vector<IopVirtualDiscEntry> found;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // The listing's own file types (no status call where the file system
    // gives them); symbolic links are not followed.
    if (it->is_symlink(ec) || ec) continue;
    const bool isFolder = it->is_directory(ec);
    if (ec || !(isFolder || it->is_regular_file(ec)) || ec) continue;
    IopVirtualDiscEntry entry;
    entry.hostPath = it->path().string();
    entry.isFolder = isFolder;
    entry.isoName = isoNameForPath(it->path(), entry.isFolder);
    entry.parent = parent;
    found.push_back(std::move(entry));
  }
  // A failed increment moves the iterator to the end, so the loop finishes as usual and only ec
  // tells that the listing was cut short. The partial list is dropped. Errors of single entries do
  // not arrive here, as the next successful increment clears ec.
  if (ec) found.clear();
  // The listing's order is the file system's: equal disc names keep the
  // order of their host names so that the layout does not depend on it.
  std::sort(found.begin(), found.end(), [](const IopVirtualDiscEntry& a, const IopVirtualDiscEntry& b) {
    if (isoEntryLess(a, b)) return true;
    if (isoEntryLess(b, a)) return false;
    // Host files a.bin and A.BIN both become A.BIN;1; A.BIN goes first, since 'A' sorts before
    // 'a'.
    return a.hostPath < b.hostPath;
  });

  for (IopVirtualDiscEntry& entry : found) {
    const fs::path path(entry.hostPath);
    // The type is read again, without following links, so an entry that vanished or became a link
    // after the listing is left out.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !(fs::is_directory(status) || fs::is_regular_file(status))) continue;
    entry.isFolder = fs::is_directory(status);
    if (!entry.isFolder) {
      const std::string guestPath = "cdrom0:/" + path.lexically_relative(root_).generic_string();
      // A guest path drops a final ";<digits>", so the answer for "x;5" can be
      // its sibling "x": a file of the entry's own folder is another file of
      // the disc, never a replacement.
      const fs::path answer(host_.resolveGuestPath(guestPath));
      std::error_code answerError;
      // The path comparisons come before the calls that touch the file system. The same file
      // reached by another path is no replacement, and when the comparison fails the entry keeps
      // its own file.
      if (!answer.empty() && answer != path &&
          answer.parent_path().lexically_normal() != path.parent_path().lexically_normal() &&
          fs::is_regular_file(answer, answerError) && !fs::equivalent(answer, path, answerError) && !answerError)
        entry.hostPath = answer.string();
      const uint64_t size = fs::file_size(fs::path(entry.hostPath), ec);
      if (ec) continue;
      // The size field has 32 bits, so a larger file is served only up to its first 4 GiB less one
      // byte.
      entry.size = size >= k4GiB ? 0xFFFFFFFFu : uint32_t(size);
    }
    const uint64_t index = entries_.size();
    const bool isFolder = entry.isFolder;
    entries_.push_back(std::move(entry));
    // Reached by index, because push_back may move the entries and a reference to the parent would
    // dangle.
    entries_[parent].children.push_back(index);
    if (isFolder && !scanDirectory(index, path)) return false;
  }
  return true;
}

// Folder sizes depend only on names, so they come first, then folder sectors, then file sectors.
// With one file A.BIN;1 of 5000 bytes, the root's records end at 68 + 40 = 108, so it takes sector
// 20; the file takes 21 to 23, and the volume is raised from 24 to the minimum of 32 sectors.
bool IopVirtualDisc::layOut() {
  for (IopVirtualDiscEntry& folder : entries_) {
    if (!folder.isFolder) continue;
    const uint64_t end = placeChildRecords(entries_, folder, [](uint64_t, uint64_t) {});
    const uint64_t size = std::max<uint64_t>(kDiscSectorBytes, roundUpToSector(end));
    if (size > std::numeric_limits<uint32_t>::max()) return false;
    folder.size = uint32_t(size);
    folder.sectorCount = folder.size / kDiscSectorBytes;
  }

  uint64_t next = kDiscFirstDirectorySector;
  for (IopVirtualDiscEntry& folder : entries_) {
    if (!folder.isFolder) continue;
    folder.firstSector = uint32_t(next);
    next += folder.sectorCount;
  }
  const uint64_t firstFileSector = next;
  files_.clear();
  for (uint64_t i = 0; i < entries_.size(); ++i) {
    IopVirtualDiscEntry& file = entries_[i];
    if (file.isFolder) continue;
    // The running count has 64 bits, so a total too large for 32 still shows in the check after
    // the loop, before any record is written from these narrowed numbers.
    file.firstSector = uint32_t(next);
    file.sectorCount = uint32_t(roundUpToSector(file.size) / kDiscSectorBytes);
    next += file.sectorCount;
    // An empty file has the same first sector as whatever follows it. Leaving it out keeps the
    // first sectors in files_ strictly rising for the binary search in readVirtualSectors.
    if (file.sectorCount != 0) files_.push_back(i);
  }
  if (next > std::numeric_limits<uint32_t>::max()) return false;
  volumeSectors_ = uint32_t(std::max<uint64_t>(next, kDiscMinimumSectors));

  // The zero fill matters: the record and descriptor writers skip zero fields, and sectors 18 and
  // 19 are never written.
  metadata_.assign((firstFileSector - kPrimaryDescriptorSector) * kDiscSectorBytes, 0);
  writePrimaryDescriptor(metadata_.data(), volumeSectors_, entries_[0]);
  writeTerminator(metadata_.data() + kDiscSectorBytes);
  for (const IopVirtualDiscEntry& folder : entries_) {
    if (!folder.isFolder) continue;
    uint8_t* extent = metadata_.data() + uint64_t(folder.firstSector - kPrimaryDescriptorSector) * kDiscSectorBytes;
    writeRecord(extent, folder, std::string_view("\0", 1));
    writeRecord(extent + 34, entries_[folder.parent], std::string_view("\1", 1));
    // The same placement as in the sizing pass, so the records end inside the extent reserved for
    // them.
    placeChildRecords(entries_, folder, [&](uint64_t child, uint64_t offset) {
      writeRecord(extent + offset, entries_[child], entries_[child].isoName);
    });
  }

  lookupNames_.clear();
  lookupNames_.reserve(entries_.size());
  // Runs parallel to entries_ and must be complete before noteUnreachable, which holds views into
  // these strings.
  for (const IopVirtualDiscEntry& entry : entries_) lookupNames_.push_back(normalizeIsoComponent(entry.isoName));
  for (uint64_t i = 0; i < entries_.size(); ++i)
    if (entries_[i].isFolder) noteUnreachable(i);
  return true;
}

// Two children that a lookup cannot tell apart (names differing only in
// letter case on the host, or turned into the same '_' form) both keep their
// records and sectors, so that no later file moves; the lookup finds the
// first, and each later one is reported here, once per build.
void IopVirtualDisc::noteUnreachable(uint64_t folder) {
  std::unordered_set<std::string_view> seen;
  for (uint64_t child : entries_[folder].children) {
    if (seen.insert(lookupNames_[child]).second) continue;
    host_.log(2, "[IOP] virtual disc: " + entries_[child].hostPath + " has the disc name " + entries_[child].isoName +
                     " of an earlier entry of its folder and cannot be looked up");
  }
}

bool IopVirtualDisc::readVirtualSector(uint32_t sector, uint8_t* destination) {
  return readVirtualSectors(sector, 1, destination);
}

// Each pass settles one metadata or empty sector, or a whole run of one file. The destination must
// have room for count times 2048 bytes.
bool IopVirtualDisc::readVirtualSectors(uint32_t first, uint32_t count, uint8_t* destination) {
  if (!buildVirtualDisc()) return false;
  for (uint32_t done = 0; done < count;) {
    const uint64_t sector = uint64_t{first} + done;
    uint8_t* out = destination + uint64_t{done} * kDiscSectorBytes;
    if (sector >= volumeSectors_) return false;
    // Wraps for sectors below 16; the next line tests the sector first, so the wrapped value is
    // not used.
    const uint64_t metadataSector = sector - kPrimaryDescriptorSector;
    if (sector >= kPrimaryDescriptorSector && metadataSector * kDiscSectorBytes < metadata_.size()) {
      std::memcpy(out, metadata_.data() + metadataSector * kDiscSectorBytes, kDiscSectorBytes);
      ++done;
      continue;
    }
    // Finds the first file starting after the sector; only the one before it can hold the sector.
    // With files at 21 (3 sectors) and 24 (1 sector), sector 23 falls in the first and sector 25
    // in neither.
    auto after = std::upper_bound(files_.begin(), files_.end(), sector,
                                  [&](uint64_t s, uint64_t file) { return s < entries_[file].firstSector; });
    if (after == files_.begin() || sector - entries_[*(after - 1)].firstSector >= entries_[*(after - 1)].sectorCount) {
      std::memset(out, 0, kDiscSectorBytes);  // in no extent
      ++done;
      continue;
    }

    // The run of this read inside the file's extent, in one host read.
    IopVirtualDiscEntry& file = entries_[*(after - 1)];
    const uint64_t within = sector - file.firstSector;
    const uint32_t run = uint32_t(std::min<uint64_t>(count - done, file.sectorCount - within));
    // closeFiles puts the id back to 0, so a later read reopens the file without a new build.
    if (file.hostFile == 0) {
      file.hostFile = host_.openHostFile(file.hostPath);
      if (file.hostFile == 0) return false;
    }
    const uint64_t offset = within * kDiscSectorBytes;
    const uint64_t runBytes = uint64_t{run} * kDiscSectorBytes;
    // For a 5000-byte file read whole, 3 sectors make 6144 bytes: 5000 come from the host and 1144
    // are zeroed below.
    const uint64_t length = std::min<uint64_t>(file.size - offset, runBytes);
    uint64_t bytesRead = 0;
    // A short read is a failure too, for instance when the host file shrank after the build fixed
    // its size.
    if (!host_.readHostFile(file.hostFile, offset, out, length, bytesRead) || bytesRead != length) return false;
    std::memset(out + length, 0, runBytes - length);
    done += run;
  }
  return true;
}

const IopVirtualDiscEntry* IopVirtualDisc::findEntry(std::string_view path) {
  if (!buildVirtualDisc()) return nullptr;
  const IopPath parsed = parseIopPath(path);
  if (parsed.kind != IopPathKind::cdrom) return nullptr;

  uint64_t current = 0;
  const std::string_view relative = parsed.relative;
  // The bound includes the end, so an empty path makes one pass and yields the root. Empty
  // components are skipped, so doubled or trailing slashes change nothing.
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    const std::string_view component = relative.substr(start, slash - start);
    start = slash + 1;
    if (component.empty() || component == ".") continue;
    if (component == "..") return nullptr;
    const std::string wanted = normalizeIsoComponent(component);
    // A file has no children, so a path that goes on below a file finds nothing.
    const std::vector<uint64_t>& children = entries_[current].children;
    auto match = std::find_if(children.begin(), children.end(),
                              [&](uint64_t child) { return lookupNames_[child] == wanted; });
    if (match == children.end()) return nullptr;
    current = *match;
  }
  return &entries_[current];
}

void IopVirtualDisc::closeFiles() {
  for (IopVirtualDiscEntry& entry : entries_) {
    if (entry.hostFile == 0) continue;
    host_.closeHostFile(entry.hostFile);
    entry.hostFile = 0;
  }
}

void IopVirtualDisc::reset() {
  // Must come first: the open file ids live in the entries cleared below.
  closeFiles();
  built_ = false;
  buildResult_ = false;
  entries_.clear();
  lookupNames_.clear();
  files_.clear();
  metadata_.clear();
  volumeSectors_ = 0;
}

}  // namespace zant::iop

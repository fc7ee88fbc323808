/*
 * Turns the bytes of single-save files into a Save and lays a Save out again as a .psu image on
 * disk. Each reader walks its input with one offset, compares every stated length with the bytes
 * still left, and fills a local Save that is moved to the caller only once everything has parsed,
 * so a failure leaves the caller's save as it was. The writer checks the names, builds the whole
 * image in memory, writes it to a staging file and renames that over the target. Times and modes a
 * source does not store stay unset or take defaults, which the writer then fills in.
 */
#include "launcher/save_formats.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "launcher/lzari.h"
#include "launcher/mc_image.h"
#include "launcher/text.h"

namespace zant::launcher {
namespace {

uint16_t le16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Takes the bytes up to the first zero, or the whole field when there is none, so a name that
// fills its field needs no terminator.
std::string fixedName(const uint8_t* p, size_t width) {
  const auto* s = reinterpret_cast<const char*>(p);
  return std::string(s, strnlen(s, width));
}


std::string hostText(const std::filesystem::path& p) { return p.native(); }

// One write may take only part of the data, so the loop moves on by what was accepted. An
// interrupted call is repeated; any other error ends it with part of the data possibly written.
bool writeAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= size_t(n);
  }
  return true;
}

constexpr size_t kPsuHeader = 3 * kCardEntrySize;  // the folder, "." and ".."
constexpr size_t kMaxHeader = 92;
// These two limits apply to numbers read from the file header, before any decoding or allocation
// relies on them.
constexpr uint32_t kMaxMaxFiles = 1024;
constexpr uint32_t kMaxMaxStream = 0x4000000;
constexpr size_t kMaxEntryHeader = 36;
constexpr size_t kSharkEntryMin = 98;
constexpr char kSharkMagic[] = "SharkPortSave";

}  // namespace

SaveTime cardClockNow() {
  // The shift is added before the split into fields and gmtime_r ignores the host's time zone, so
  // the date carries correctly: 20:00 UTC on 31 December becomes 05:00 on 1 January of the next
  // year.
  const std::time_t now = std::time(nullptr) + 9 * 3600;
  std::tm parts{};
  gmtime_r(&now, &parts);
  SaveTime t;
  t.second = uint8_t(parts.tm_sec);
  t.minute = uint8_t(parts.tm_min);
  t.hour = uint8_t(parts.tm_hour);
  t.day = uint8_t(parts.tm_mday);
  // tm_mon counts from 0 and tm_year from 1900, while a card stores the calendar month and year.
  t.month = uint8_t(parts.tm_mon + 1);
  t.year = uint16_t(parts.tm_year + 1900);
  return t;
}

bool readPsu(std::span<const uint8_t> bytes, Save& save) {
  if (bytes.size() < kPsuHeader) return false;
  const CardEntry folder = parseCardEntry(bytes.data());
  const CardEntry dot = parseCardEntry(bytes.data() + kCardEntrySize);
  const CardEntry dotdot = parseCardEntry(bytes.data() + 2 * kCardEntrySize);
  // The folder's length is a count of entries that includes "." and "..", so it is at least 2 and
  // the file loop below starts at 2.
  if (!isFolderMode(folder.mode) || folder.length < 2) return false;
  if (!isFolderMode(dot.mode) || dot.name != ".") return false;
  if (!isFolderMode(dotdot.mode) || dotdot.name != "..") return false;
  Save out;
  out.name = folder.name;
  out.mode = folder.mode;
  out.created = folder.created;
  out.modified = folder.modified;
  size_t at = kPsuHeader;
  for (uint32_t i = 2; i < folder.length; ++i) {
    // The offset never passes the end of the input, because it is clamped below; that keeps this
    // unsigned subtraction from wrapping.
    if (bytes.size() - at < kCardEntrySize) return false;
    const CardEntry e = parseCardEntry(bytes.data() + at);
    if (!isFileMode(e.mode)) return false;
    const size_t dataAt = at + kCardEntrySize;
    // Comparing with the remaining bytes avoids adding an unchecked length to an offset, which
    // could overflow.
    if (e.length > bytes.size() - dataAt) return false;
    SaveFile file;
    file.name = e.name;
    file.mode = e.mode;
    file.created = e.created;
    file.modified = e.modified;
    file.data.assign(bytes.begin() + ptrdiff_t(dataAt), bytes.begin() + ptrdiff_t(dataAt + e.length));
    out.files.push_back(std::move(file));
    // File data is padded to whole 1024-byte blocks: 1 byte takes 1024, 1024 bytes take 1024, 1025
    // take 2048 and an empty file takes none.
    const uint64_t next = uint64_t(dataAt) + ((uint64_t(e.length) + 1023) / 1024) * 1024;
    // The last file's padding may be cut off, so the offset stops at the end of the input. If the
    // folder promises another entry, the size check at the top of the loop then refuses it.
    at = next > bytes.size() ? bytes.size() : size_t(next);
  }
  save = std::move(out);
  return true;
}

void writePsuEntry(uint8_t* entry, uint16_t mode, uint32_t length, const SaveTime& created,
                   const SaveTime& modified, const std::string& name) {
  std::memset(entry, 0, kCardEntrySize);
  put16(entry + 0, mode);
  put32(entry + 4, length);
  putCardTime(entry + 8, created);
  putCardTime(entry + 24, modified);
  // At most 31 bytes are copied, so the zero left by the memset always ends the name. Longer names
  // would be cut here, which is why writePsu checks them first.
  std::memcpy(entry + 64, name.data(), std::min<size_t>(name.size(), 31));
}

bool writePsu(const Save& save, const std::filesystem::path& target, std::string& error) {
  if (!checkSaveNames(save, error)) return false;
  const SaveTime now = cardClockNow();
  const SaveTime created = save.created.unset() ? now : save.created;
  const SaveTime modified = save.modified.unset() ? now : save.modified;

  // The size is worked out with the same rounding as the copy loop below, and the two must stay in
  // step or the copies would run past the buffer. One file of 1500 bytes gives 1536 + 512 + 2048 =
  // 4096 bytes.
  size_t total = kPsuHeader;
  for (const SaveFile& f : save.files) total += kCardEntrySize + (f.data.size() + 1023) / 1024 * 1024;
  std::vector<uint8_t> out(total, 0);
  const auto count = uint32_t(save.files.size() + 2);
  // The count adds 2 for "." and "..", matching what readPsu expects. All three folder entries get
  // the default folder mode, whatever save.mode holds.
  writePsuEntry(out.data(), kDefaultFolderMode, count, created, modified, save.name);
  writePsuEntry(out.data() + kCardEntrySize, kDefaultFolderMode, 0, created, modified, ".");
  writePsuEntry(out.data() + 2 * kCardEntrySize, kDefaultFolderMode, 0, created, modified, "..");
  size_t at = kPsuHeader;
  for (const SaveFile& f : save.files) {
    // A mode of 0 means the source gave none. A file without a time of its own takes the folder's,
    // which is already the current time if the save had none.
    writePsuEntry(out.data() + at, f.mode ? f.mode : kDefaultFileMode, uint32_t(f.data.size()),
                  f.created.unset() ? created : f.created, f.modified.unset() ? modified : f.modified, f.name);
    at += kCardEntrySize;
    if (!f.data.empty()) std::memcpy(out.data() + at, f.data.data(), f.data.size());
    at += (f.data.size() + 1023) / 1024 * 1024;
  }

  // Staging next to the target keeps both on one file system, so the rename replaces the target in
  // a single step and an earlier file stays intact until then.
  std::filesystem::path part = target;
  part += ".part";
  const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    error = "cannot write " + hostText(target);
    return false;
  }
  const bool written = writeAll(fd, out.data(), out.size());
  // The descriptor is closed even after a failed write, and a failing close counts as a failed
  // write because some errors are only reported there.
  const bool closed = ::close(fd) == 0;
  std::error_code ignored;
  if (!written || !closed) {
    std::filesystem::remove(part, ignored);
    error = "cannot write " + hostText(target);
    return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, target, ec);
  if (ec) {
    std::filesystem::remove(part, ignored);
    error = "cannot write " + hostText(target) + ": " + errorText(ec);
    return false;
  }
  return true;
}

// The general message is set first so that every early return carries it; only success clears it.
bool readMax(std::span<const uint8_t> bytes, Save& save, std::string& error) {
  error = "the Action Replay MAX save is damaged";
  if (bytes.size() < kMaxHeader || std::memcmp(bytes.data(), "Ps2PowerSave", 12) != 0) return false;
  const uint32_t compressed = le32(bytes.data() + 80);
  const uint32_t fileCount = le32(bytes.data() + 84);
  const uint32_t decompressed = le32(bytes.data() + 88);
  if (decompressed > kMaxMaxStream || fileCount > kMaxMaxFiles) return false;
  uint64_t streamLength = bytes.size() - kMaxHeader;
  // When the two sizes differ, the compressed size counts 4 bytes beyond the stream: 1004 means
  // 1000 bytes to decode. Equal sizes, a value below 4 or one larger than the input all fall back
  // to everything after the header.
  if (compressed != decompressed && compressed >= 4 && uint64_t(compressed) - 4 < streamLength)
    streamLength = uint64_t(compressed) - 4;
  std::vector<uint8_t> stream;
  if (!lzariDecode(bytes.data() + kMaxHeader, streamLength, decompressed, stream)) return false;

  Save out;
  out.name = fixedName(bytes.data() + 16, 32);
  // No times are read from this format, so they stay unset here and writePsu puts in the current
  // time.
  out.mode = kDefaultFolderMode;
  size_t at = 0;
  for (uint32_t i = 0; i < fileCount; ++i) {
    if (stream.size() - at < kMaxEntryHeader) return false;
    const uint32_t count = le32(stream.data() + at);
    const size_t dataAt = at + kMaxEntryHeader;
    if (count > stream.size() - dataAt) return false;
    SaveFile file;
    file.name = fixedName(stream.data() + at + 4, 32);
    file.mode = kDefaultFileMode;
    file.data.assign(stream.begin() + ptrdiff_t(dataAt), stream.begin() + ptrdiff_t(dataAt + count));
    out.files.push_back(std::move(file));
    const uint64_t end = uint64_t(dataAt) + count;
    // Entries are spaced so that each offset plus 8 is a multiple of 16. From an entry at 0 with
    // 100 bytes of data, the data ends at 136 and the next entry starts there; with 101 bytes it
    // ends at 137 and the next starts at 152.
    const uint64_t next = (end + 8 + 15) / 16 * 16 - 8;
    at = next > stream.size() ? stream.size() : size_t(next);
  }
  save = std::move(out);
  error.clear();
  return true;
}

bool readSharkPortEntry(std::span<const uint8_t> bytes, size_t& position, SharkPortEntry& entry) {
  // The position is compared first, since the subtraction after it would wrap if the position lay
  // past the end.
  if (position > bytes.size() || bytes.size() - position < kSharkEntryMin) return false;
  const uint8_t* p = bytes.data() + position;
  const size_t size = le16(p);
  if (size < kSharkEntryMin || size > bytes.size() - position) return false;
  entry.name = fixedName(p + 2, 64);
  entry.length = le32(p + 66);
  // The mode is stored high byte first, unlike the little-endian numbers around it: bytes 0x84
  // 0x27 give 0x8427.
  entry.mode = uint16_t((p[78] << 8) | p[79]);
  entry.created = cardTimeAt(p + 82);
  entry.modified = cardTimeAt(p + 90);
  // Moves by the size the header states, which may be more than 98, so extra header bytes are
  // skipped.
  position += size;
  return true;
}

bool readSharkPort(std::span<const uint8_t> bytes, Save& save, std::string& error) {
  error = "the SharkPort / X-Port save is damaged";
  if (bytes.size() < 21 || le32(bytes.data()) != 13 || std::memcmp(bytes.data() + 4, kSharkMagic, 13) != 0)
    return false;
  // 21 is the 4-byte length, the 13 characters of the mark and 4 more bytes that are not looked
  // at.
  size_t at = 21;
  // Three fields follow, each a 32-bit length and that many bytes. Their contents are skipped, but
  // the lengths must be right to find the folder entry.
  for (int field = 0; field < 3; ++field) {
    if (bytes.size() - at < 4) return false;
    const uint32_t count = le32(bytes.data() + at);
    at += 4;
    if (count > bytes.size() - at) return false;
    at += count;
  }
  if (bytes.size() - at < 4) return false;
  at += 4;

  SharkPortEntry folder;
  if (!readSharkPortEntry(bytes, at, folder) || !isFolderMode(folder.mode) || folder.length < 2) return false;
  Save out;
  out.name = folder.name;
  out.mode = folder.mode;
  out.created = folder.created;
  out.modified = folder.modified;
  for (uint32_t i = 2; i < folder.length; ++i) {
    SharkPortEntry e;
    if (!readSharkPortEntry(bytes, at, e)) return false;
    if (!isFileMode(e.mode)) {
      error = "the SharkPort / X-Port save has a folder inside, which a save cannot have";
      return false;
    }
    if (e.length > bytes.size() - at) return false;
    SaveFile file;
    file.name = e.name;
    file.mode = e.mode;
    file.created = e.created;
    file.modified = e.modified;
    file.data.assign(bytes.begin() + ptrdiff_t(at), bytes.begin() + ptrdiff_t(at + e.length));
    // File data has no padding here, so the next header starts directly after it.
    at += e.length;
    out.files.push_back(std::move(file));
  }
  save = std::move(out);
  error.clear();
  return true;
}

}  // namespace zant::launcher

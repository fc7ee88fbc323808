// Drive state, image size, registered files and sector reads.

#include "stubs/cd_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <unordered_map>

#include "runtime/host_paths.h"

namespace zant::disc {

namespace fs = std::filesystem;

namespace {

using ImageSize = CdImageSize;

// Records are held once, in byLbn; a key leads to its record through the first LBN. Both maps must
// be filled together, since lookups by key use at() on byLbn.
struct RegisteredFiles {
  std::unordered_map<std::string, uint32_t> byKey;  // key -> first LBN
  std::map<uint32_t, CdFileRecord> byLbn;           // first LBN -> record (disjoint ranges)
};

ImageSize& imageSize() {
  static ImageSize size;
  return size;
}

RegisteredFiles& registered() {
  static RegisteredFiles files;
  return files;
}

// The host file read last, kept open for the next read of the same path
// (reads come in runs from one file: the image or a movie).
struct OpenSource {
  fs::path path;
  int fd = -1;
  // The path is cleared with the descriptor, so a closed source cannot pass for an open one.
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
    path.clear();
  }
};

OpenSource& openSource() {
  static OpenSource source;
  return source;
}

// The descriptor of the path, opened when it is not the one kept; -1 when it
// cannot be opened.
int descriptorOf(const fs::path& path) {
  OpenSource& source = openSource();
  // Paths are compared as written: another spelling of the same file closes and reopens it.
  if (source.fd >= 0 && source.path.native() == path.native()) return source.fd;
  // The old file is closed before the new one is tried, so at most one is open and a failed open
  // leaves none.
  source.close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  source.path = path;
  source.fd = fd;
  return fd;
}

// Reads `bytes` bytes of a host file at `offset`; zeros where the file has
// none. The last error follows the result.
bool readHostBytes(const fs::path& path, uint64_t offset, void* destination, uint32_t bytes) {
  CdvdState& state = cdvdState();
  if (bytes == 0) {
    state.lastError = 0;
    return true;
  }
  auto* out = static_cast<uint8_t*>(destination);
  const int fd = descriptorOf(path);
  if (fd < 0) {
    // Even a failed open fills the destination, so the caller does not find old bytes there.
    std::memset(out, 0, bytes);
    state.lastError = -1;
    return false;
  }
  uint32_t done = 0;
  while (done < bytes) {
    // pread may return less than asked, so the loop continues from what has arrived. Offsets are
    // explicit, so the kept descriptor's file position plays no part.
    const ssize_t n = ::pread(fd, out + done, bytes - done, static_cast<off_t>(offset + done));
    if (n <= 0) break;  // the end of the file, or an error: a short read still succeeds
    done += static_cast<uint32_t>(n);
  }
  // With 1000 bytes left in the file, a read of 2048 gives those and 1048 zeros, and counts as a
  // success.
  std::memset(out + done, 0, bytes - done);
  state.lastError = 0;
  return true;
}

}  // namespace

// Recursive because functions here call one another while holding it: readCdSectors, for example,
// calls cdImageSectors, which locks again.
std::recursive_mutex& cdvdMutex() {
  static std::recursive_mutex m;
  return m;
}

CdvdState& cdvdState() {
  static CdvdState state;
  return state;
}

bool cdImageSectors(uint64_t& sectors) {
  CdvdLock lock(cdvdMutex());
  const fs::path& path = HostPaths::instance().cdImage;
  if (path.empty()) return false;
  ImageSize& cache = imageSize();
  // The size is measured once per path, so a file that grows under the same name keeps its first
  // size. A failed measurement is not kept as valid and is repeated on the next call.
  if (!cache.valid || cache.path.native() != path.native()) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(path, ec);
    cache.path = path;
    cache.bytes = ec ? -1 : static_cast<int64_t>(size);
    cache.valid = !ec;
  }
  if (!cache.valid) return false;
  // An incomplete sector at the end is not counted.
  sectors = static_cast<uint64_t>(cache.bytes) / kCdSectorBytes;
  return true;
}

void keepPseudoLbnsPastImage() {
  CdvdLock lock(cdvdMutex());
  uint64_t sectors = 0;
  if (!cdImageSectors(sectors)) return;
  // Leaves 16 sectors free after the image. The limit is applied in 64 bits, before the value is
  // narrowed.
  const uint32_t floor = static_cast<uint32_t>(std::min<uint64_t>(sectors + 16, kPseudoLbnCeiling));
  CdvdState& state = cdvdState();
  // Only ever raises the next number, so LBNs already handed out are not reached again.
  state.nextPseudoLbn = std::max(state.nextPseudoLbn, floor);
}

bool registerCdFile(const std::string& key, const fs::path& host, CdFileRecord& record) {
  CdvdLock lock(cdvdMutex());
  RegisteredFiles& files = registered();
  // A known key returns its first record, even when another host path is given, so its LBN stays
  // the same.
  if (auto it = files.byKey.find(key); it != files.byKey.end()) {
    record = files.byLbn.at(it->second);
    cdvdState().lastError = 0;
    return true;
  }
  std::error_code ec;
  const uintmax_t size = fs::file_size(host, ec);
  CdvdState& state = cdvdState();
  if (ec) {
    state.lastError = -1;
    return false;
  }
  // Rounds up, so one byte beyond a sector takes another one. An empty file still gets one sector,
  // which gives it an LBN of its own.
  const uint64_t sectors = std::max<uint64_t>(1, (uint64_t{size} + kCdSectorBytes - 1) / kCdSectorBytes);
  CdFileRecord r;
  r.hostPath = host;
  // Sizes of 4 GiB or more are reported as the largest 32-bit value instead of wrapping.
  r.size = size < (uint64_t{1} << 32) ? static_cast<uint32_t>(size) : 0xFFFFFFFFu;
  r.firstLbn = state.nextPseudoLbn;
  r.sectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, 0xFFFFFFFFu));
  // One sector is left unused between files: a file of 3 sectors at LBN 1000 covers 1000 to 1002,
  // and the next begins at 1004.
  state.nextPseudoLbn = static_cast<uint32_t>(uint64_t{r.firstLbn} + r.sectors + 1);
  files.byKey.emplace(key, r.firstLbn);
  files.byLbn.emplace(r.firstLbn, r);
  state.lastError = 0;
  record = r;
  return true;
}

std::optional<CdFileRecord> findRegisteredCdFile(const std::string& key) {
  CdvdLock lock(cdvdMutex());
  RegisteredFiles& files = registered();
  auto it = files.byKey.find(key);
  if (it == files.byKey.end()) return std::nullopt;
  return files.byLbn.at(it->second);
}

namespace {

// The registered file whose range holds the LBN, or null.
const CdFileRecord* holderOf(uint32_t lbn) {
  const auto& byLbn = registered().byLbn;
  // Finds the first file that starts after the LBN and steps back to the one before. For a file
  // covering 1000 to 1002, LBN 1002 is held, while 1003 fails the range test and gives null.
  auto it = byLbn.upper_bound(lbn);
  if (it == byLbn.begin()) return nullptr;
  --it;
  const CdFileRecord& r = it->second;
  return uint64_t{lbn} < uint64_t{r.firstLbn} + r.sectors ? &r : nullptr;
}

}  // namespace

bool readCdSectors(uint32_t lbn, uint32_t count, void* destination, uint32_t bytes) {
  CdvdLock lock(cdvdMutex());
  // Registered files come before the image. Here bytes alone sets the length, and a read past the
  // file's end is filled with zeros; count matters only for the image's bounds.
  if (const CdFileRecord* r = holderOf(lbn))
    return readHostBytes(r->hostPath, uint64_t{lbn - r->firstLbn} * kCdSectorBytes, destination, bytes);
  CdvdState& state = cdvdState();
  const fs::path& image = HostPaths::instance().cdImage;
  if (image.empty()) {
    std::fprintf(stderr, "sceCdRead unresolved LBN 0x%x sectors=%u (no mapped file and no configured CD image)\n", lbn,
                 count);
    state.lastError = -1;
    return false;
  }
  uint64_t sectors = 0;
  // In an image of 100 sectors, LBN 98 with count 3 is refused and the destination left untouched.
  // The separate test of lbn catches a count of 0 past the end. If the size is unknown, the read
  // itself decides.
  if (cdImageSectors(sectors) && (lbn >= sectors || uint64_t{lbn} + count > sectors)) {
    state.lastError = -1;
    return false;
  }
  return readHostBytes(image, uint64_t{lbn} * kCdSectorBytes, destination, bytes);
}

// Answers from the ranges alone, without opening a file or changing the last error.
bool isCdLbnReadable(uint32_t lbn) {
  CdvdLock lock(cdvdMutex());
  if (holderOf(lbn)) return true;
  uint64_t sectors = 0;
  return cdImageSectors(sectors) && lbn < sectors;
}

CdImageSize cdImageSizeCache() {
  CdvdLock lock(cdvdMutex());
  // A copy of what is cached now. Nothing is measured, so it may not be valid yet.
  return imageSize();
}

std::vector<std::pair<std::string, CdFileRecord>> registeredCdFiles() {
  CdvdLock lock(cdvdMutex());
  std::vector<std::pair<std::string, CdFileRecord>> out;
  const RegisteredFiles& files = registered();
  std::unordered_map<uint32_t, const std::string*> keyOf;
  // Turns the key map round to name each record. The pointers into byKey hold because the lock
  // keeps the map unchanged; the result comes out in LBN order.
  for (const auto& [key, lbn] : files.byKey) keyOf.emplace(lbn, &key);
  for (const auto& [lbn, record] : files.byLbn) out.emplace_back(*keyOf.at(lbn), record);
  return out;
}

void resetCdFiles() {
  CdvdLock lock(cdvdMutex());
  // The descriptor needs an explicit close, as OpenSource has no destructor to do it.
  openSource().close();
  cdvdState() = CdvdState{};
  imageSize() = ImageSize{};
  registered() = RegisteredFiles{};
}

}  // namespace zant::disc

// The disc image's index over the shared ISO 9660 record walk.

#include "stubs/cd_image_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "platform/ascii.h"
#include "platform/iso9660_records.h"
#include "runtime/host_paths.h"
#include "stubs/cd_files.h"
#include "stubs/cd_paths.h"

namespace zant::disc {

namespace {

CdIsoIndex& index() {
  static CdIsoIndex i;
  return i;
}

// What the walks of both layers may still spend. A sound image's directories
// occupy sectors of their own, each read once, so they never need more bytes
// than the image holds; beyond that, and beyond the record count every
// reader of images shares, the index keeps what it has.
struct ImageBudget {
  uint64_t directoryBytes;
  uint64_t records = 0;
  enum class Spent { No, Bytes, Records } spent = Spent::No;
};

// One layer's walk over the open image.
struct LayerWalk {
  int fd;
  uint32_t base;
  uint32_t layer;
  std::vector<CdIsoEntry>& entries;
  // Directories already walked (absolute sectors): a record naming its own
  // or an ancestor's extent is walked once, not once per level.
  std::unordered_set<uint64_t>& walked;
  ImageBudget& budget;
};

bool readExactly(int fd, uint64_t offset, void* out, uint64_t bytes) {
  uint64_t done = 0;
  while (done < bytes) {
    const ssize_t n = ::pread(fd, static_cast<uint8_t*>(out) + done, bytes - done, static_cast<off_t>(offset + done));
    if (n <= 0) return false;
    done += static_cast<uint64_t>(n);
  }
  return true;
}

// False once the image's budget is spent: the walk ends everywhere.
bool walkDirectory(LayerWalk& w, uint32_t extent, uint32_t length, const std::string& prefix, int depth) {
  if (depth > kCdIndexMaxDepth || length == 0 || length > kCdIndexMaxDirectoryBytes) return true;
  const uint64_t sector = uint64_t{w.base} + extent;
  if (!w.walked.insert(sector).second) return true;
  if (length > w.budget.directoryBytes) {
    w.budget.spent = ImageBudget::Spent::Bytes;
    return false;
  }
  w.budget.directoryBytes -= length;
  std::vector<uint8_t> bytes(length);
  if (!readExactly(w.fd, sector * kCdSectorBytes, bytes.data(), length)) return true;
  return zant::iso::walkDirectoryRecords(bytes.data(), length, [&](const zant::iso::DirectoryRecord& r) {
    using zant::iso::Visit;
    if (++w.budget.records > zant::iso::kIsoMaxImageEntries) {
      w.budget.spent = ImageBudget::Spent::Records;
      return Visit::Abort;
    }
    const std::string name =
        zant::ascii::toLowerCopy(stripCdVersionSuffix(std::string_view(r.name(), r.heldNameLength())));
    if (r.isDirectory())
      return walkDirectory(w, r.extent, r.dataLength, prefix + name + "/", depth + 1) ? Visit::Next : Visit::Abort;
    w.entries.push_back(CdIsoEntry{prefix + name, w.base + r.extent, r.dataLength, w.layer});
    return Visit::Next;
  });
}

// The primary descriptor at sector base + 16 and its root's walk; false when
// there is none. `volumeSectors` is its volume space size.
bool readLayer(int fd, uint64_t imageSectors, uint32_t base, uint32_t layer, std::vector<CdIsoEntry>& entries,
               ImageBudget& budget, uint32_t& volumeSectors) {
  if (imageSectors < uint64_t{base} + 17) return false;
  uint8_t sector[kCdSectorBytes];
  if (!readExactly(fd, (uint64_t{base} + zant::iso::kFirstDescriptorSector) * kCdSectorBytes, sector, sizeof sector))
    return false;
  zant::iso::VolumeDescriptor volume;
  if (!zant::iso::readVolumeDescriptor(sector, volume) || volume.type != 1) return false;
  volumeSectors = volume.volumeSectors;
  std::unordered_set<uint64_t> walked;
  LayerWalk w{fd, base, layer, entries, walked, budget};
  walkDirectory(w, volume.rootExtent, volume.rootLength, "", 0);
  return true;
}

}  // namespace

void buildCdIsoIndex() {
  CdvdLock lock(cdvdMutex());
  CdIsoIndex& i = index();
  const std::filesystem::path& image = HostPaths::instance().cdImage;
  if (i.built && i.image == image) return;
  i.entries.clear();
  i.firstLayer.clear();
  i.image = image;
  i.built = true;
  if (image.empty()) return;
  const int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  uint64_t sectors = 0;
  if (cdImageSectors(sectors)) {
    struct stat st {};
    const uint64_t imageBytes = ::fstat(fd, &st) == 0 ? uint64_t(st.st_size) : sectors * kCdSectorBytes;
    ImageBudget budget{std::min(imageBytes, zant::iso::kIsoMaxImageDirectoryBytes)};
    uint32_t volume = 0;
    if (readLayer(fd, sectors, 0, 0, i.entries, budget, volume) && budget.spent == ImageBudget::Spent::No &&
        volume >= 32 && volume < sectors) {
      uint32_t second = 0;
      readLayer(fd, sectors, volume - 16, 1, i.entries, budget, second);
    }
    if (budget.spent == ImageBudget::Spent::Bytes)
      std::fprintf(stderr,
                   "[disc] %s: its directories together run past the image's "
                   "size; the index keeps the %zu files found before\n",
                   image.string().c_str(), i.entries.size());
    else if (budget.spent == ImageBudget::Spent::Records)
      std::fprintf(stderr,
                   "[disc] %s: its directories name more than %llu records; the index "
                   "keeps the %zu files found before\n",
                   image.string().c_str(), static_cast<unsigned long long>(zant::iso::kIsoMaxImageEntries),
                   i.entries.size());
    keepPseudoLbnsPastImage();
  }
  ::close(fd);
  for (size_t n = 0; n < i.entries.size(); ++n)
    if (i.entries[n].layer == 0) i.firstLayer.emplace(i.entries[n].path, n);
}

const CdIsoEntry* findCdIsoEntry(const std::string& path) {
  CdvdLock lock(cdvdMutex());
  const CdIsoIndex& i = index();
  auto it = i.firstLayer.find(path);
  return it == i.firstLayer.end() ? nullptr : &i.entries[it->second];
}

const CdIsoIndex& cdIsoIndex() { return index(); }

void resetCdIsoIndex() {
  CdvdLock lock(cdvdMutex());
  index() = CdIsoIndex{};
}

}  // namespace zant::disc

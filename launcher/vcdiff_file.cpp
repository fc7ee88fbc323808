#include "launcher/vcdiff_file.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "launcher/text.h"
#include "launcher/verbs.h"
#include "shell/lang.h"

namespace zant::launcher::vcdiff {

namespace {
constexpr size_t kLargePage = 2u << 20;
}

FileSource::~FileSource() {
  if (mapping_) ::munmap(mapping_, mappingSize_);
}

bool FileSource::open(const std::filesystem::path& path) {
  in_.close();
  in_.clear();
  size_ = ~uint64_t(0);
  uses_ = 0;
  for (CachedBlock& entry : cache_) {
    entry.block = -1;
    entry.lastUse = 0;
  }
  entryOf_.clear();
  in_.open(path, std::ios::in | std::ios::binary);
  if (!in_.is_open()) return false;
  std::error_code ec;
  const uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) return false;
  size_ = uint64_t(size);
  entryOf_.assign(size_t(size_ / kBlockSize + 1), int8_t(-1));
  return true;
}

void FileSource::hold(CachedBlock& entry, int64_t block) {
  if (entry.block >= 0) entryOf_[size_t(entry.block)] = -1;
  entry.block = block;
  entryOf_[size_t(block)] = int8_t(&entry - cache_);
}

void FileSource::drop(CachedBlock& entry) {
  if (entry.block >= 0) entryOf_[size_t(entry.block)] = -1;
  entry.block = -1;
}

bool FileSource::read(uint64_t offset, uint8_t* dest, uint64_t length) {
  if (offset > size_ || length > size_ - offset) return false;
  while (length > 0) {
    const int64_t block = int64_t(offset / kBlockSize);
    // Below the size, so inside the table.
    const int held = entryOf_[size_t(block)];
    CachedBlock* entry = held >= 0 ? &cache_[held] : nullptr;
    if (!entry && length >= kDirectRead) {
      // A long copy from bytes not held goes straight from the file into
      // place: read through a block it would be copied twice.
      in_.clear();
      in_.seekg(std::streamoff(offset));
      in_.read(reinterpret_cast<char*>(dest), std::streamsize(length));
      return uint64_t(in_.gcount()) == length;
    }
    if (!entry) {
      // An empty entry that kept its storage first, so that no more blocks
      // are ever held than were in use at once; else the least recently used.
      for (CachedBlock& e : cache_)
        if (e.block < 0 && e.bytes) {
          entry = &e;
          break;
        }
      if (!entry) {
        entry = &cache_[0];
        for (CachedBlock& e : cache_)
          if (e.lastUse < entry->lastUse) entry = &e;
      }
      const uint64_t start = uint64_t(block) * kBlockSize;
      if (start >= size_) return false;
      const uint64_t n = std::min(size_ - start, kBlockSize);
      if (!entry->bytes) {
        if (!storage_) {
          mappingSize_ = size_t(kCacheBlocks * kBlockSize) + kLargePage;
          void* m = ::mmap(nullptr, mappingSize_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                           -1, 0);
          if (m == MAP_FAILED) return false;
          mapping_ = static_cast<uint8_t*>(m);
          storage_ = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(mapping_) + kLargePage - 1) &
                                                ~uintptr_t(kLargePage - 1));
          ::madvise(storage_, size_t(kCacheBlocks * kBlockSize), MADV_HUGEPAGE);
        }
        entry->bytes = storage_ + size_t(entry - cache_) * kBlockSize;
      }
      entry->length = n;
      in_.clear();
      in_.seekg(std::streamoff(start));
      in_.read(reinterpret_cast<char*>(entry->bytes), std::streamsize(n));
      if (uint64_t(in_.gcount()) != n) {
        drop(*entry);
        return false;
      }
      hold(*entry, block);
    }
    entry->lastUse = ++uses_;
    const uint64_t within = offset - uint64_t(block) * kBlockSize;
    const uint64_t n = std::min(entry->length - within, length);
    copyBytes(dest, entry->bytes + within, size_t(n));
    offset += n;
    dest += n;
    length -= n;
  }
  return true;
}

void FileSource::willRead(uint64_t offset, uint64_t length) {
  for (CachedBlock& entry : cache_) {
    if (entry.block < 0) continue;
    const uint64_t start = uint64_t(entry.block) * kBlockSize;
    if (start + entry.length > offset && start < offset + length) continue;
    // Its storage stays for the next block read in.
    drop(entry);
    entry.lastUse = 0;
  }
}

void FileSource::prefetch(uint64_t offset, uint64_t length) {
  if (offset >= size_ || length == 0) return;
  const uint64_t block = offset / kBlockSize;
  const int held = entryOf_[size_t(block)];
  if (held < 0) return;
  const CachedBlock& entry = cache_[held];
  const uint64_t within = offset - block * kBlockSize;
  if (within >= entry.length) return;
  const uint8_t* p = entry.bytes + within;
  __builtin_prefetch(p);
  // A short copy may reach into the next line; a long one is streamed in by
  // the processor once its copy starts.
  const uint64_t last = std::min<uint64_t>(length, entry.length - within) - 1;
  if (last < 256) __builtin_prefetch(p + last);
}

namespace {

constexpr const char* kWriteFailed = "a write failed for {1} (is the drive full?)";

// Paths reach messages as UTF-8; one that is not is shown as its bytes.
std::string shown(const std::filesystem::path& path) {
  try {
    return pathToUtf8(path);
  } catch (const std::system_error&) {
    return path.native();
  }
}

// The result file being written, readable back for windows that copy from
// earlier output.
class FileTarget : public Target {
 public:
  explicit FileTarget(const std::filesystem::path& path)
      : path_(path), out_(path, std::ios::out | std::ios::binary | std::ios::trunc) {}
  ~FileTarget() override = default;

  bool opened() const { return out_.is_open(); }

  bool write(const uint8_t* data, uint64_t length, std::string* error) override {
    out_.write(reinterpret_cast<const char*>(data), std::streamsize(length));
    if (out_.good()) {
      written_ += length;
      return true;
    }
    *error = trArgs(kWriteFailed, {shown(path_)});
    return false;
  }

  bool read(uint64_t offset, uint8_t* dest, uint64_t length) override {
    if (offset > written_ || length > written_ - offset) return false;
    out_.flush();
    if (!in_.is_open()) in_.open(path_, std::ios::in | std::ios::binary);
    in_.clear();
    in_.seekg(std::streamoff(offset));
    in_.read(reinterpret_cast<char*>(dest), std::streamsize(length));
    return uint64_t(in_.gcount()) == length;
  }

  // Closes both streams; true when everything written reached the file.
  bool close() {
    in_.close();
    out_.close();
    return out_.good();
  }

 private:
  std::filesystem::path path_;
  std::ofstream out_;
  std::ifstream in_;
  uint64_t written_ = 0;
};

// Same file as the file system sees it; a path that does not exist matches nothing.
bool sameFile(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ec;
  const bool same = std::filesystem::equivalent(a, b, ec);
  return same && !ec;
}

void printLine(const std::string& text) { std::printf("%s\n", text.c_str()); }

}  // namespace

int patchCli(const std::filesystem::path& patch, const std::filesystem::path& file,
             const std::filesystem::path& result) {
  std::filesystem::path partial = result;
  partial += ".partial";
  // The temporary output is created by truncation, so it must not be an input either.
  if (sameFile(result, file) || sameFile(result, patch) || sameFile(partial, file) || sameFile(partial, patch)) {
    printLine(lang::translate("the result must be a new file, not the patch or the file it is applied to"));
    return 1;
  }

  {
    PatchReader reader;
    Header header;
    std::string reason;
    bool ok = reader.open(patch);
    if (!ok) reason = lang::translate("the patch could not be opened");
    else ok = reader.readHeader(header, reason);
    if (!ok) {
      std::printf("%s: %s\n", shown(patch).c_str(), reason.c_str());
      return 1;
    }
  }

  FileSource source;
  if (!source.open(file)) {
    std::printf("%s: %s\n", shown(file).c_str(), lang::translate("it could not be opened"));
    return 1;
  }

  FileTarget target(partial);
  if (!target.opened()) {
    printLine(trArgs("could not write {1}", {shown(partial)}));
    return 1;
  }

  printLine(trArgs("applying {1} to {2}", {shown(patch.filename()), shown(file.filename())}));
  int lastPercent = -1;
  auto progress = [&lastPercent](uint64_t consumed, uint64_t total) {
    const int percent = total == 0 ? 100 : int(consumed * 100 / total);
    if (percent != lastPercent) {
      std::printf("\r%3d%%", percent);
      std::fflush(stdout);
      lastPercent = percent;
    }
    return true;
  };
  std::string error;
  const bool applied = apply(patch, source, target, progress, error);
  std::printf("\n");
  const bool written = target.close();

  std::error_code ec;
  if (applied && written) {
    // rename replaces an existing result in one step: it is never lost first.
    std::filesystem::rename(partial, result, ec);
    if (ec) {
      const std::string why = errorText(ec);
      std::filesystem::remove(partial, ec);
      printLine(trArgs("could not move {1} into place: {2}", {shown(result.filename()), why}));
      return 1;
    }
    printLine(trArgs("written: {1}", {shown(result)}));
    return 0;
  }
  std::filesystem::remove(partial, ec);
  if (applied) error = trArgs(kWriteFailed, {shown(partial)});
  printLine(trArgs("the patch was not applied: {1}", {error}));
  return 1;
}

}  // namespace zant::launcher::vcdiff

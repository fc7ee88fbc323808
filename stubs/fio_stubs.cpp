/*
 * Serves the guest's file calls from a table of descriptors, each owning an open file that is
 * either a host stream or a ROM image held in memory. Opening parses the guest path, picks the
 * source by device and adds a row; the other calls find that row again by its descriptor. File
 * operations run under the table's mutex, and results go back in the guest's return register, with
 * -1 for failure. Reads and closes also feed the sound sample capture.
 */
#include "stubs/fio_stubs.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <utility>

#include "ee/ps2_syscalls.h"
#include "iop/iop_path.h"
#include "runtime/host_paths.h"
#include "runtime/open_files.h"
#include "runtime/ps2_runtime.h"
#include "stubs/rom0_files.h"
#include "stubs/stub_frame.h"
#include "stubs/vag_samples.h"

namespace ps2_stubs {

namespace fs = std::filesystem;

namespace {

// The first position that no longer fits the signed 32-bit result returned to the guest.
constexpr int64_t kPositionLimit = 0x80000000LL;

// Whether the status query's error means the path is simply not there.
bool meansAbsent(const std::error_code& ec) {
  // These codes mean that nothing is at the path, so creating a file may go ahead. Others, such as
  // a permission error, leave its existence unknown and make the open fail.
  const int e = ec.value();
  return ec.category() == std::generic_category() || ec.category() == std::system_category()
             ? (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == EINVAL || e == ELOOP)
             : false;
}

int32_t insertRow(PS2Runtime& runtime, std::unique_ptr<IPS2OpenFile> file, std::string device,
                  std::string guestPath, std::string hostPath) {
  FioTable& table = runtime.openFiles;
  std::lock_guard lock(table.mutex);
  // Numbers start at 3, leaving 0 to 2 to the standard streams, and move upward, so a closed
  // descriptor is not handed straight to another file.
  const int32_t descriptor = std::max(table.nextDescriptor, 3);
  table.nextDescriptor = descriptor + 1;
  OpenFileEntry& row = table.rows[descriptor];
  row.descriptor = descriptor;
  row.file = std::move(file);
  row.device = std::move(device);
  row.guestPath = std::move(guestPath);
  row.hostPath = std::move(hostPath);
  return descriptor;
}

// The host stream for a host, disc or card path, or null.
std::FILE* openHostFile(const fs::path& hostPath, uint32_t flags) {
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link counts as existing and an
  // exclusive create refuses it.
  const fs::file_status status = fs::symlink_status(hostPath, ec);
  bool exists = false;
  if (ec) {
    if (!meansAbsent(ec)) return nullptr;
  } else {
    exists = status.type() != fs::file_type::not_found;
  }
  if (exists && (flags & kFioCreate) && (flags & kFioExclusive)) return nullptr;
  std::FILE* file = std::fopen(hostPath.c_str(), fioHostMode(flags));
  // Read-write with create but neither append nor truncate has no single fopen mode: "r+b" fails
  // on a missing file and "w+b" empties an existing one. So "r+b" is tried first, and "w+b"
  // follows only when the path was found absent.
  const bool readWriteCreate = (flags & 3) == 3 && (flags & kFioCreate) && !(flags & (kFioAppend | kFioTruncate));
  if (!file && !exists && readWriteCreate) file = std::fopen(hostPath.c_str(), "w+b");
  return file;
}

// The row's file under the table's mutex, -1 for an absent row.
template <typename Operation>
int64_t withFile(PS2Runtime& runtime, int32_t descriptor, Operation operation) {
  FioTable& table = runtime.openFiles;
  // Held for the whole operation, so a close on another thread cannot destroy the file halfway
  // through.
  std::lock_guard lock(table.mutex);
  const auto it = table.rows.find(descriptor);
  if (it == table.rows.end() || !it->second.file) return -1;
  return operation(*it->second.file);
}

}  // namespace

// Tests run from strongest to weakest. Write-only lets append win over truncate, while read-write
// checks truncate first. Read-write with create alone still yields "r+b"; openHostFile handles the
// missing file.
const char* fioHostMode(uint32_t flags) {
  if (!(flags & kFioWrite)) return "rb";
  if ((flags & 3) == kFioWrite) {
    if (flags & kFioAppend) return "ab";
    if (flags & (kFioCreate | kFioTruncate)) return "wb";
    return "r+b";
  }
  if (flags & kFioTruncate) return "w+b";
  if (flags & kFioAppend) return "a+b";
  return "r+b";
}

void fioOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t address = argumentWord(rdram, runtime, ctx, 0);
  const uint32_t flags = argumentWord(rdram, runtime, ctx, 1);
  const ps2_syscalls::GuestRun run = ps2_syscalls::guestRun(rdram, address);
  if (!rdram || !run.pointer) {
    std::fprintf(stderr, "fioOpen error: Invalid path address\n");
    setReturn(ctx, -1);
    return;
  }
  if (!runtime) {
    setReturn(ctx, -1);
    return;
  }
  // The terminator must come within the limit and inside the path's region:
  // opening a cut name could open another file.
  std::string path = readGuestString(rdram, runtime, address, kFormatStringLimit);
  // A string as long as the limit or the remaining room was cut before its terminator. With 8
  // bytes of room, at most 7 characters can be accepted.
  if (path.size() >= kFormatStringLimit || path.size() >= run.room) {
    setReturn(ctx, -1);
    return;
  }
  const IopPath parsed = parseIopPath(path);
  std::unique_ptr<IPS2OpenFile> file;
  std::string hostText;
  if (parsed.kind == IopPathKind::none) {
    setReturn(ctx, -1);
    return;
  }
  if (parsed.kind == IopPathKind::rom) {
    // ROM files live in memory and have no host path, so a request that could write, create or
    // truncate is refused before the lookup.
    const bool readOnly = (flags & 3) == kFioRead && !(flags & (kFioCreate | kFioTruncate));
    const Rom0FileMap::Bytes* bytes = readOnly ? runtime->rom0Files.find(normaliseRom0Path(parsed.relative)) : nullptr;
    if (!bytes) {
      setReturn(ctx, -1);
      return;
    }
    file = std::make_unique<MemoryOpenFile>(*bytes);
  } else {
    // The disc is read-only: no write reaches its files or the overlay's.
    if (parsed.kind == IopPathKind::cdrom && (flags & kFioWrite)) {
      setReturn(ctx, -1);
      return;
    }
    const HostPaths& roots = HostPaths::instance();
    fs::path hostPath;
    if (!resolveHostPath(path, roots.hostRoot, roots.cdRoot, roots.mcRoot, hostPath)) {
      setReturn(ctx, -1);
      return;
    }
    std::FILE* stream = openHostFile(hostPath, flags);
    if (!stream) {
      setReturn(ctx, -1);
      return;
    }
    file = std::make_unique<HostOpenFile>(stream);
    hostText = hostPath.string();
  }
  // The row takes ownership of the file. Its host path stays empty for a ROM file.
  setReturn(ctx, insertRow(*runtime, std::move(file), parsed.device, std::move(path), std::move(hostText)));
}

void fioClose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const int32_t descriptor = signedArgumentWord(rdram, runtime, ctx, 0);
  if (!runtime) {
    setReturn(ctx, -1);
    return;
  }
  std::unique_ptr<IPS2OpenFile> closing;
  {
    FioTable& table = runtime->openFiles;
    std::lock_guard lock(table.mutex);
    const auto it = table.rows.find(descriptor);
    if (it == table.rows.end()) {
      setReturn(ctx, -1);
      return;
    }
    // The file is moved out and its row erased under the lock, but destroyed after it, so a slow
    // close does not hold up other descriptors. A second close of the same number finds no row and
    // returns -1.
    closing = std::move(it->second.file);
    table.rows.erase(it);
  }
  closing.reset();
  finishVagCapture(descriptor, &runtime->soundSamples);  // the table's lock is released first
  setReturn(ctx, 0);
}

void fioRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const int32_t descriptor = signedArgumentWord(rdram, runtime, ctx, 0);
  const uint32_t buffer = argumentWord(rdram, runtime, ctx, 1);
  const uint32_t count = argumentWord(rdram, runtime, ctx, 2);
  const ps2_syscalls::GuestRun run = ps2_syscalls::guestRun(rdram, buffer);
  if (!rdram || !run.pointer) {
    std::fprintf(stderr, "fioRead error: Invalid buffer address for fd %d\n", descriptor);
    setReturn(ctx, -1);
    return;
  }
  if (!runtime) {
    std::fprintf(stderr, "fioRead error: Invalid file descriptor %d\n", descriptor);
    setReturn(ctx, -1);
    return;
  }
  // A zero count succeeds before the descriptor is looked up, so it returns 0 even for one that is
  // not open.
  if (count == 0) {
    setReturn(ctx, 0);
    return;
  }
  const uint32_t room = std::min(count, run.room);  // a short count at the region's end
  const int64_t n = withFile(*runtime, descriptor, [&](IPS2OpenFile& f) { return f.read(run.pointer, room); });
  if (n < 0) {
    setReturn(ctx, -1);
    return;
  }
  // Reports the bytes really read, not the count asked for, since only those changed guest memory.
  if (n > 0) reportGuestWrite(buffer, static_cast<uint32_t>(n), "fioRead", ctx);
  captureVagRead(descriptor, buffer, run.pointer, static_cast<size_t>(n));
  setReturn(ctx, static_cast<int32_t>(n));
}

void fioWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const int32_t descriptor = signedArgumentWord(rdram, runtime, ctx, 0);
  const uint32_t buffer = argumentWord(rdram, runtime, ctx, 1);
  const uint32_t count = argumentWord(rdram, runtime, ctx, 2);
  const ps2_syscalls::GuestRun run = ps2_syscalls::guestRun(rdram, buffer);
  if (!rdram || !run.pointer || !runtime) {
    setReturn(ctx, -1);
    return;
  }
  if (count == 0) {
    setReturn(ctx, 0);
    return;
  }
  // Limits the write to the guest region, so the host does not read past its end; the guest sees a
  // short count.
  const uint32_t room = std::min(count, run.room);
  const int64_t n = withFile(*runtime, descriptor, [&](IPS2OpenFile& f) { return f.write(run.pointer, room); });
  setReturn(ctx, n < 0 ? -1 : static_cast<int32_t>(n));
}

// Works out an absolute target and seeks there once it is known to be valid. In a 100-byte file,
// offset -10 with whence 2 gives 90, while -101 gives a negative target and returns -1.
void fioLseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const int32_t descriptor = signedArgumentWord(rdram, runtime, ctx, 0);
  const int64_t offset = signedArgumentWord(rdram, runtime, ctx, 1);
  const uint32_t whence = argumentWord(rdram, runtime, ctx, 2);
  if (!runtime) {
    std::fprintf(stderr, "fioLseek error: Invalid file descriptor %d\n", descriptor);
    setReturn(ctx, -1);
    return;
  }
  if (whence > 2) {
    std::fprintf(stderr, "fioLseek error: Invalid whence value %d for fd %d\n", static_cast<int32_t>(whence),
                 descriptor);
    setReturn(ctx, -1);
    return;
  }
  bool beyond = false;
  // The target is worked out first, so that a refused one leaves the file where it was.
  const int64_t position = withFile(*runtime, descriptor, [&](IPS2OpenFile& f) -> int64_t {
    const int64_t current = f.seek(0, 1);
    if (current < 0) return -1;
    int64_t base = whence == 0 ? 0 : current;
    if (whence == 2) {
      base = f.seek(0, 2);
      // Measuring the end moved the file, so the old position is put back before the target is
      // judged.
      f.seek(current, 0);
      if (base < 0) return -1;
    }
    const int64_t target = base + offset;
    if (target >= kPositionLimit) {
      // Noted here and printed after withFile returns, which keeps the message outside the table's
      // lock.
      beyond = true;
      return -1;
    }
    return target < 0 ? -1 : f.seek(target, 0);
  });
  if (beyond) std::fprintf(stderr, "fioLseek warning: New position exceeds 32-bit for fd %d\n", descriptor);
  setReturn(ctx, position < 0 ? -1 : static_cast<int32_t>(position));
}

void fioOpenEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { fioOpen(rdram, ctx, runtime); }
void fioCloseEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { fioClose(rdram, ctx, runtime); }
void fioReadEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { fioRead(rdram, ctx, runtime); }
void fioWriteEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { fioWrite(rdram, ctx, runtime); }
void fioLseekEntry(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { fioLseek(rdram, ctx, runtime); }

}  // namespace ps2_stubs

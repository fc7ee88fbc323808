/*
 * Runs the guest's C library calls on the host: heap requests go to the runtime's guest allocator
 * and stdio calls to host FILE streams. A stub fetches its arguments, translates guest addresses
 * where it needs them, does the work and puts the result in v0. The guest holds only numeric file
 * handles; a shared table, guarded by its own mutex, maps them to streams, and closing a file
 * removes its row first. The file also holds a 64-bit division that works on the registers
 * directly, and a small ioctl.
 */
#include "stubs/clib_stubs.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "ee/ps2_syscalls.h"
#include "runtime/ps2_runtime.h"
#include "stubs/stub_frame.h"

namespace ps2_stubs {

namespace {

// Guest handle to open host stream. Handle 0 is never looked up: the stubs give it a meaning of
// their own or refuse it.
struct GuestFileTable {
  std::mutex mutex;
  std::unordered_map<uint32_t, std::FILE*> rows;
};

GuestFileTable& guestFiles() {
  static GuestFileTable table;
  return table;
}

uint32_t arg(uint8_t* rdram, PS2Runtime* runtime, const R5900Context* ctx, int n) {
  return argumentWord(rdram, runtime, ctx, n);
}

void allocate(R5900Context* ctx, PS2Runtime* runtime, uint32_t size) {
  // Blocks are aligned to 16 bytes. Without a runtime the guest gets 0, the usual null of a failed
  // malloc.
  setReturn(ctx, runtime ? static_cast<int32_t>(runtime->guestMalloc(size, 16)) : 0);
}

void release(PS2Runtime* runtime, uint32_t address) {
  // Freeing null does nothing, as in C.
  if (runtime && address != 0) runtime->guestFree(address);
}

// fread and fwrite: the items moved, or 0 after the invalid-arguments line.
template <typename Move>
void streamTransfer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, const char* name, Move move) {
  const uint32_t buffer = arg(rdram, runtime, ctx, 0);
  const uint32_t size = arg(rdram, runtime, ctx, 1);
  const uint32_t count = arg(rdram, runtime, ctx, 2);
  const uint32_t handle = arg(rdram, runtime, ctx, 3);
  uint8_t* host = ps2_syscalls::guestPointer(rdram, buffer);
  std::FILE* file = handle != 0 ? lookupGuestFile(handle) : nullptr;
  // The size test also protects the division below.
  if (!host || !file || size == 0 || count == 0) {
    std::fprintf(stderr,
                 "%s error: Invalid arguments. Ptr: 0x%x (host ptr valid: %d), Handle: 0x%x (file valid: %d), "
                 "Size: %u, Count: %u\n",
                 name, buffer, host ? 1 : 0, handle, file ? 1 : 0, size, count);
    setReturn(ctx, 0);
    return;
  }
  // Never past the end of the buffer's region: whole items only.
  const uint32_t items = std::min(count, ps2_syscalls::bytesToRegionEnd(buffer) / size);
  setReturn(ctx, static_cast<int32_t>(move(host, size, items, file)));
}

}  // namespace

std::FILE* lookupGuestFile(uint32_t handle) {
  GuestFileTable& t = guestFiles();
  std::lock_guard lock(t.mutex);
  const auto it = t.rows.find(handle);
  return it == t.rows.end() ? nullptr : it->second;
}

// Finding and erasing happen under one lock, so when two threads close the same handle only one of
// them gets the stream. The caller then owns it and must close it.
std::FILE* takeGuestFile(uint32_t handle) {
  GuestFileTable& t = guestFiles();
  std::lock_guard lock(t.mutex);
  const auto it = t.rows.find(handle);
  if (it == t.rows.end()) return nullptr;
  std::FILE* file = it->second;
  t.rows.erase(it);
  return file;
}

namespace clib {

void malloc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  allocate(ctx, runtime, arg(rdram, runtime, ctx, 0));
}

// The _r forms have the C library's reentrancy pointer as argument 0, so their own arguments start
// at 1.
void malloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  allocate(ctx, runtime, arg(rdram, runtime, ctx, 1));
}

void calloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t count = arg(rdram, runtime, ctx, 1);
  const uint32_t size = arg(rdram, runtime, ctx, 2);
  // Count and size are passed on separately, leaving the product to guestCalloc().
  setReturn(ctx, runtime ? static_cast<int32_t>(runtime->guestCalloc(count, size)) : 0);
}

void free(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { release(runtime, arg(rdram, runtime, ctx, 0)); }

void free_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { release(runtime, arg(rdram, runtime, ctx, 1)); }

void fclose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = arg(rdram, runtime, ctx, 0);
  // Closing a null file counts as success here.
  if (handle == 0) {
    setReturn(ctx, 0);
    return;
  }
  std::FILE* file = takeGuestFile(handle);
  if (!file) {
    std::fprintf(stderr, "ps2_stub fclose error: Invalid file handle 0x%x\n", handle);
    setReturn(ctx, -1);
    return;
  }
  // The row is already gone, so the handle is invalid afterwards even if the host's close reports
  // an error.
  setReturn(ctx, std::fclose(file));
}

void fread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  streamTransfer(rdram, ctx, runtime, "fread", [](uint8_t* host, uint32_t size, uint32_t items, std::FILE* f) {
    return std::fread(host, size, items, f);
  });
}

void fwrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  streamTransfer(rdram, ctx, runtime, "fwrite", [](uint8_t* host, uint32_t size, uint32_t items, std::FILE* f) {
    return std::fwrite(host, size, items, f);
  });
}

void fseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = arg(rdram, runtime, ctx, 0);
  // Signed so that a seek can go backwards: 0xFFFFFFFC is -4.
  const int32_t offset = signedArgumentWord(rdram, runtime, ctx, 1);
  const uint32_t whence = arg(rdram, runtime, ctx, 2);
  std::FILE* file = handle != 0 ? lookupGuestFile(handle) : nullptr;
  if (!file) {
    std::fprintf(stderr, "fseek error: Invalid file handle 0x%x\n", handle);
    setReturn(ctx, -1);
    return;
  }
  if (whence > 2) {
    std::fprintf(stderr, "fseek error: Invalid whence value: %u\n", whence);
    setReturn(ctx, -1);
    return;
  }
  // The guest's 0, 1 and 2 are mapped by name, so nothing depends on the host's values for these
  // constants.
  const int origin = whence == 0 ? SEEK_SET : whence == 1 ? SEEK_CUR : SEEK_END;
  setReturn(ctx, std::fseek(file, offset, origin));
}

void fflush(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t handle = arg(rdram, runtime, ctx, 0);
  if (handle == 0) {
    // A null argument makes the host flush all its open output streams, not just the guest's.
    setReturn(ctx, std::fflush(nullptr));
    return;
  }
  std::FILE* file = lookupGuestFile(handle);
  if (!file) {
    std::fprintf(stderr, "fflush error: Invalid file handle 0x%x\n", handle);
    setReturn(ctx, -1);
    return;
  }
  setReturn(ctx, std::fflush(file));
}

void mbtowc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t destination = arg(rdram, runtime, ctx, 1);
  const uint32_t source = arg(rdram, runtime, ctx, 2);
  const int32_t available = signedArgumentWord(rdram, runtime, ctx, 3);
  // Besides this test the available length plays no part, since one byte is always a whole
  // character.
  if (available < 1 || source == 0) {
    setReturn(ctx, 0);
    return;
  }
  const uint8_t* byte = guestRecord(rdram, source, 1);
  if (!byte) {
    setReturn(ctx, -1);
    return;
  }
  // Zero-extended, so byte 0xE9 becomes 0x000000E9 and not a negative value.
  const uint32_t wide = *byte;
  if (destination != 0) {
    // A destination that does not translate is skipped, and the result is the same as if the
    // character had been stored.
    if (uint8_t* out = guestRecord(rdram, destination, 4)) std::memcpy(out, &wide, 4);
  }
  // 1 byte used, or 0 for the terminating NUL, which is still stored.
  setReturn(ctx, wide != 0 ? 1 : 0);
}

}  // namespace clib

void divideInt64(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const int64_t dividend = ctx->r[4].s64[0];
  const int64_t divisor = ctx->r[5].s64[0];
  int64_t quotient = 0;
  // The one quotient that does not fit in 64 bits: C++ leaves it undefined and some hosts trap.
  // The result wraps to the dividend. A zero divisor gives 0.
  if (divisor == -1 && dividend == std::numeric_limits<int64_t>::min())
    quotient = dividend;
  else if (divisor != 0)
    quotient = dividend / divisor;
  ctx->r[2].s64[0] = quotient;
  ctx->r[2].u64[1] = 0;
  // r3 gets the quotient's upper word, zero-extended: for -1, r2 is all ones and r3 is
  // 0x00000000FFFFFFFF. The upper halves of both 128-bit registers are cleared.
  ctx->r[3].u64[0] = static_cast<uint64_t>(quotient) >> 32;
  ctx->r[3].u64[1] = 0;
}

void fioIoctl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t request = arg(rdram, runtime, ctx, 1);
  const uint32_t address = arg(rdram, runtime, ctx, 2);
  // Request 1 stores a zero word at the given address and fails only if that does not translate.
  // Other requests, or a null address, succeed without touching memory.
  if (request == 1 && address != 0) {
    uint8_t* word = guestRecord(rdram, address, 4);
    if (!word) {
      setReturn(ctx, -1);
      return;
    }
    std::memset(word, 0, 4);
  }
  setReturn(ctx, 0);
}

void sceFsSemInit(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceFsSemInit", ctx); }
void sceRpcGetFPacket(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceRpcGetFPacket", ctx); }
void sceRpcGetFPacket2(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceRpcGetFPacket2", ctx); }
void sceTtyHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceTtyHandler", ctx); }
void sceTtyInit(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceTtyInit", ctx); }
void sceTtyRead(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceTtyRead", ctx); }
void sceTtyWrite(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceTtyWrite", ctx); }

}  // namespace ps2_stubs

// The CD/DVD library's sector read and drive queries.

#include "stubs/cd_stubs.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ee/ee_scheduler.h"
#include "runtime/runtime_log.h"
#include "stubs/cd_files.h"
#include "stubs/stub_frame.h"

namespace zant::disc {

namespace {

constinit std::atomic<CdClock> gClock{nullptr};

struct ReadCounters {
  uint32_t recovered = 0;
  uint32_t unresolved = 0;
};

ReadCounters& readCounters() {
  static ReadCounters c;
  return c;
}

}  // namespace

std::mutex& cdvdMutex() {
  static std::mutex m;
  return m;
}

void setCdClock(CdClock clock) { gClock.store(clock, std::memory_order_relaxed); }

void resetCdStubCounters() { readCounters() = ReadCounters{}; }

}  // namespace zant::disc

namespace ps2_stubs {

namespace {

using namespace zant::disc;
using ps2_syscalls::detail::arg;

// The guest RAM a read lands in: a2 modulo 32 MiB, cut at the end of RAM.
struct ReadTarget {
  uint8_t* destination;
  uint32_t bytes;
};

ReadTarget targetOf(uint8_t* rdram, uint32_t buffer, uint32_t sectors) {
  const uint32_t offset = buffer & (ps2_syscalls::kRdramBytes - 1);
  const uint64_t wanted = uint64_t{sectors} * kCdSectorBytes;
  const uint64_t room = ps2_syscalls::kRdramBytes - offset;
  return {rdram + offset, static_cast<uint32_t>(wanted < room ? wanted : room)};
}

bool readInto(uint8_t* rdram, uint32_t lbn, uint32_t sectors, uint32_t buffer) {
  const ReadTarget t = targetOf(rdram, buffer, sectors);
  return readCdSectors(lbn, sectors, t.destination, t.bytes);
}

void waitRoundTrip(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (EeScheduler* s = ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime)) s->waitIopRoundTrip();
}

uint8_t bcd(int value) {
  const int v = ((value % 100) + 100) % 100;
  return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}

}  // namespace

void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t a[3] = {arg(ctx, 0), arg(ctx, 1), arg(ctx, 2)};
  std::lock_guard<std::mutex> lock(cdvdMutex());
  CdvdState& state = cdvdState();
  if (a[1] == 0) {
    state.position = a[0];
    return setReturn(ctx, 1);
  }
  if (!rdram) return setReturn(ctx, 0);
  if (readInto(rdram, a[0], a[1], a[2])) {
    state.position = a[0] + a[1];
    return setReturn(ctx, 1);
  }
  if (!isCdLbnReadable(a[0])) {
    // Arguments the game passed in another order: {LBN, sectors, buffer}.
    struct Order {
      int lbn, sectors, buffer;
      const char* label;
    };
    static constexpr Order kOrders[] = {{2, 1, 0, "a2/a1/a0"}, {0, 2, 1, "a0/a2/a1"}, {1, 0, 2, "a1/a0/a2"},
                                        {1, 2, 0, "a1/a2/a0"}, {2, 0, 1, "a2/a0/a1"}};
    for (const Order& o : kOrders) {
      const uint32_t lbn = a[o.lbn], sectors = a[o.sectors], buffer = a[o.buffer];
      if (sectors > kCdReadMaxAlternateSectors || !isCdLbnReadable(lbn)) continue;
      if (sectors != 0 && !readInto(rdram, lbn, sectors, buffer)) continue;
      ReadCounters& c = readCounters();
      if (c.recovered < kCdReadRecoveryLines) {
        ++c.recovered;
        char line[200];
        std::snprintf(line, sizeof line,
                      "[sceCdRead] recovered with alternate args %s (pc=0x%x ra=0x%x a0=0x%x a1=0x%x a2=0x%x)\n",
                      o.label, ctx->pc, ctx->r[31].u32[0], a[0], a[1], a[2]);
        emitRuntimeLog(line);
      }
      state.position = lbn + sectors;
      return setReturn(ctx, 1);
    }
  }
  const ReadTarget t = targetOf(rdram, a[2], a[1]);
  std::memset(t.destination, 0, t.bytes);
  ReadCounters& c = readCounters();
  if (c.unresolved < kCdReadUnresolvedLines) {
    ++c.unresolved;
    std::fprintf(stderr, "[sceCdRead] unresolved request pc=0x%x ra=0x%x a0=0x%x a1=0x%x a2=0x%x\n", ctx->pc,
                 ctx->r[31].u32[0], a[0], a[1], a[2]);
  }
  setReturn(ctx, 0);
}

void discReady(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  setReturn(ctx, 2);
  if (arg(ctx, 0) == 0) waitRoundTrip(rdram, ctx, runtime);
}

void discGetError(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  std::lock_guard<std::mutex> lock(cdvdMutex());
  setReturn(ctx, cdvdState().lastError);
}

void discMediaMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  {
    std::lock_guard<std::mutex> lock(cdvdMutex());
    cdvdState().mediaMode = arg(ctx, 0);
  }
  setReturn(ctx, 1);
}

void cdStatusStub(uint8_t*, R5900Context* ctx, PS2Runtime*) { setReturn(ctx, 2); }

void discReadClock(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t address = arg(ctx, 0);
  if (!ps2_syscalls::guestPointer(rdram, address)) return setReturn(ctx, 0);
  const CdClock clock = gClock.load(std::memory_order_relaxed);
  const std::time_t now = clock ? clock() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  const uint8_t record[8] = {0, bcd(local.tm_sec), bcd(local.tm_min), bcd(local.tm_hour), 0, bcd(local.tm_mday),
                             bcd(local.tm_mon + 1), bcd(local.tm_year + 1900)};
  writeGuestRecord(rdram, address, record, sizeof record);
  setReturn(ctx, 1);
}

}  // namespace ps2_stubs

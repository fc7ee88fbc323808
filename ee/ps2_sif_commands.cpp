// SIF commands from the IOP delivered as guest calls, the SIF registers, SIF
// DMA from the EE to the IOP and the IOP-to-EE copy, the IOP heap requests
// and the small generic stubs the game's SIF library is bound to.

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ee/ee_scheduler.h"
#include "ee/ps2_sif_commands.h"
#include "ee/ps2_sif_rpc.h"
#include "ee/ps2_sif_override.h"
#include "ee/ps2_syscalls_common.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"

namespace ps2_stubs {

namespace {

using ps2_syscalls::detail::arg;
using ps2_syscalls::detail::load32;
using ps2_syscalls::detail::result;
using ps2_syscalls::detail::sarg;
using ps2_syscalls::detail::store32;

constexpr uint32_t kDmacSifCause = 5;
// Largest single transfer in either direction, 32 MiB. Each transfer goes through a host buffer of
// its own size, so this also bounds that allocation.
constexpr uint32_t kSifTransferMaxBytes = 0x2000000;
// With 16 bytes to a record, startSifDma reads at most 512 bytes of guest memory for its list.
constexpr uint32_t kSifDmaMaxRecords = 32;
constexpr uint32_t kSifDmaRecordBytes = 16;
constexpr uint32_t kSendCmdLogLines = 5;
constexpr uint32_t kOversizedMessages = 32;

// Both tables, guarded by the SIF mutex. They come into being in their reset
// state at first use, which is the state the program starts in.
struct SifTables {
  // Command id to the guest function and the argument passed to it. One handler is kept per id.
  std::unordered_map<uint32_t, SifCommandHandler> handlers;
  std::unordered_map<uint32_t, uint32_t> registers;

  void reset() {
    // Clearing first drops whatever the game has added. The three registers set to 0 below read
    // the same as absent ones, since sifRegister gives 0 for a number it does not find.
    handlers.clear();
    registers.clear();
    registers[4] = 0x20000;
    registers[0x80000000u] = 0;
    registers[0x80000001u] = 0;
    registers[0x80000002u] = 0;
  }
};

constinit std::mutex gSifMutex;

// A function-local static is built once even if several threads arrive together. That covers only
// its creation: hold gSifMutex for as long as the returned reference is used.
SifTables& tables() {
  static SifTables t = [] {
    SifTables fresh;
    fresh.reset();
    return fresh;
  }();
  return t;
}

// Kept apart from gSifMutex, as the transfer counter has nothing to do with the two tables.
constinit std::mutex gTransferIdMutex;
constinit uint32_t gNextTransferId = 1;

constinit std::atomic<uint32_t> gSendCmdLogs{0};
constinit std::atomic<uint32_t> gOversizedLogs{0};

inline uint8_t* scratchpad() { return ps2_runtime::scratchpadBase.load(std::memory_order_acquire); }

IopSubsystem* iopOf(PS2Runtime* runtime) { return runtime ? runtime->iop.get() : nullptr; }

// Tells the IOP side of an EE access inside the adapter's override on this
// RDRAM.
void noteEeAccess(PS2Runtime* runtime, uint8_t* rdram, const IopEeAccess& access) {
  IopSubsystem* iop = iopOf(runtime);
  if (!iop) return;
  // The scope must outlive the call below, so that guest memory the IOP side touches while
  // handling the notice is this RDRAM.
  ps2_sif::ScopedIopMemory scope(runtime->iopHost.get(), rdram);
  iop->onEeAccess(access);
}

}  // namespace

// ---------------------------------------------------------------------------
// State

void resetSifState() { tables().reset(); }

// Takes the mutex itself. The mutex is not recursive, so a caller that already holds it must use
// resetSifState instead.
void resetSifStateLocked() {
  std::lock_guard<std::mutex> lock(gSifMutex);
  resetSifState();
}

bool sifCommandHandler(uint32_t commandId, SifCommandHandler& out) {
  std::lock_guard<std::mutex> lock(gSifMutex);
  const auto it = tables().handlers.find(commandId);
  if (it == tables().handlers.end()) return false;
  // The handler is copied out, so the caller can go on without the lock even if the entry is then
  // replaced or removed.
  out = it->second;
  return true;
}

uint32_t sifRegister(uint32_t number) {
  std::lock_guard<std::mutex> lock(gSifMutex);
  const auto it = tables().registers.find(number);
  return it == tables().registers.end() ? 0 : it->second;
}

// Checks addresses only and touches no guest bytes. A size of 0 passes at any address as long as
// there is RDRAM.
bool guestRangeMapped(const uint8_t* rdram, uint32_t address, uint32_t size) {
  if (!rdram) return false;
  if (size == 0) return true;
  // Computed in 64 bits so that the end cannot wrap. For address 0x3FFFFFF0 and size 0x20 it is
  // 0x4000000F, outside the first region, and the range is refused.
  const uint64_t last = uint64_t{address} + size - 1;
  if (last > 0xFFFFFFFFull) return false;
  // The mapped regions do not touch one another, so the range must lie
  // wholly inside one of them.
  auto inside = [&](uint64_t low, uint64_t high) { return address >= low && last <= high; };
  if (inside(0, 0x3FFFFFFF)) return true;
  if (inside(0x80000000u, 0xBFFFFFFFu)) return true;
  // The scratchpad counts as mapped only once its host base has been set.
  return scratchpad() != nullptr && inside(ps2_syscalls::kScratchpadWindow,
                                           ps2_syscalls::kScratchpadWindow + ps2_syscalls::kScratchpadBytes - 1);
}

// ---------------------------------------------------------------------------
// Command delivery

bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const uint8_t* packet,
                        uint32_t size) {
  if (!rdram || !runtime || !packet || size < kSifCommandMinBytes || size > kSifCommandMaxBytes) return false;
  SifCommandHandler handler;
  if (!sifCommandHandler(commandId, handler) || handler.function == 0) return false;
  // Without an entry in the function table there would be no code to run at the handler's address.
  // Testing it here avoids allocating a block for nothing.
  if (!PS2Runtime::hasFunction(handler.function)) return false;

  // The handler is guest code and runs later, so it needs a copy at a guest address that stays
  // valid after the caller's host packet is gone.
  const uint32_t block = runtime->guestMalloc(size, 16);
  if (block == 0) return false;
  const uint8_t* first = ps2_syscalls::guestPointer(rdram, block);
  const uint8_t* last = ps2_syscalls::guestPointer(rdram, block + size - 1);
  // The memcpy below needs the block to be contiguous in host memory, so the host distance between
  // its ends must be size - 1.
  if (!first || !last || last - first != static_cast<ptrdiff_t>(size - 1)) {
    runtime->guestFree(block);
    return false;
  }
  try {
    ps2_syscalls::noteGuestWrite(rdram, block, size, "SIF command packet", nullptr);
    std::memcpy(ps2_syscalls::guestPointer(rdram, block), packet, size);

    EeScheduler* scheduler = ps2_syscalls::syncSchedulerContext(rdram, nullptr, runtime);
    if (!scheduler) {
      runtime->guestFree(block);
      return false;
    }
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::SifCommandHandler;
    inv.key = commandId;
    // Starts from a copy of the main context, so the changes below leave the main thread's
    // registers alone. The handler gets the packet address and its registered argument in
    // registers 4 and 5.
    inv.context = runtime->mainContext;
    inv.context.pc = handler.function;
    ee_context::setGpr32(inv.context, 4, block);
    ee_context::setGpr32(inv.context, 5, handler.argument);
    ee_context::setGpr32(inv.context, 6, 0);
    ee_context::setGpr32(inv.context, 7, 0);
    // The handler must not inherit the main thread's stack pointer or return address, so both
    // registers are cleared in full.
    inv.context.r[29] = Reg128{};
    inv.context.r[31] = Reg128{};
    // From here the completion owns the block and frees it after the handler is done. Freeing it
    // on return from this function would pull the packet away from a handler still waiting to run.
    inv.completion = [runtime, block](R5900Context&, R5900Context&) { runtime->guestFree(block); };
    scheduler->queueInvocation(std::move(inv));
  } catch (...) {
    runtime->guestFree(block);
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Guest-facing operations

void initSifCommands(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  { std::lock_guard<std::mutex> lock(gSifMutex); }
  result(ctx, 0);
}

void resetSifCommands(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  resetSifStateLocked();
  result(ctx, 0);
}

void addSifCommandHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  {
    std::lock_guard<std::mutex> lock(gSifMutex);
    // Adding an id again replaces its handler. A function address of 0 is stored too, but
    // dispatchSifCommand refuses to deliver to it.
    tables().handlers[arg(ctx, 0)] = SifCommandHandler{arg(ctx, 1), arg(ctx, 2)};
  }
  result(ctx, 0);
}

void removeSifCommandHandler(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  {
    std::lock_guard<std::mutex> lock(gSifMutex);
    // Removing an unknown id is harmless and still returns 0. A call queued earlier still runs, as
    // it carries its own copy of the function address.
    tables().handlers.erase(arg(ctx, 0));
  }
  result(ctx, 0);
}

// Copies the extra data and returns 1; the packet itself is only logged, not delivered to a
// handler.
void sceSifSendCmd(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t commandId = arg(ctx, 0);
  const uint32_t packet = arg(ctx, 1);
  const uint32_t packetSize = arg(ctx, 2);
  const uint32_t extraSource = arg(ctx, 3);
  uint32_t extraDestination = 0;
  if (rdram) {
    const uint32_t sp = ctx->r[29].u32[0];
    uint32_t extraSize = 0;
    // The extra data's destination and size are read from the caller's stack at sp + 16 and sp +
    // 20. If either cannot be read it stays 0, and the copy is skipped.
    if (const uint8_t* w = ps2_syscalls::guestSpan(rdram, sp + 16, 4, 1)) extraDestination = load32(w, 0);
    if (const uint8_t* w = ps2_syscalls::guestSpan(rdram, sp + 20, 4, 1)) extraSize = load32(w, 0);
    if (extraSize != 0 && extraSource != 0 && extraDestination != 0)
      ps2_syscalls::rpcCopyToRdram(rdram, extraDestination, extraSource, extraSize);
  }
  if (gSendCmdLogs.fetch_add(1, std::memory_order_relaxed) < kSendCmdLogLines) {
    char line[160];
    std::snprintf(line, sizeof line, "[sceSifSendCmd] cid=0x%x packet=0x%x psize=0x%x extra=0x%x\n", commandId,
                  packet, packetSize, extraDestination);
    emitRuntimeLog(line);
  }
  result(ctx, 1);
}

void sceSifCmdIntrHdlr(uint8_t*, R5900Context* ctx, PS2Runtime*) { warnUnimplemented("sceSifCmdIntrHdlr", ctx); }

void sceSifGetOtherData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t record = arg(ctx, 0);
  const uint32_t source = arg(ctx, 1);
  const uint32_t destination = arg(ctx, 2);
  const int32_t signedSize = sarg(ctx, 3);
  // The size is taken as signed, so 0xFFFFFFFF counts as -1. Nothing to copy is a success, and the
  // receive record stays untouched.
  if (signedSize <= 0) return result(ctx, 0);
  const uint32_t size = static_cast<uint32_t>(signedSize);
  if (size > kSifTransferMaxBytes) {
    if (gOversizedLogs.fetch_add(1, std::memory_order_relaxed) < kOversizedMessages)
      std::fprintf(stderr, "sceSifGetOtherData rejected oversized transfer size=0x%x\n", size);
    return result(ctx, -1);
  }
  IopSubsystem* iop = iopOf(runtime);
  // In an access notice the first number is the direction, 1 for IOP to EE and 0 for EE to IOP;
  // the second is 0 before the copy and 1 after it. This first notice goes out before the IOP
  // bytes are read.
  noteEeAccess(runtime, rdram, IopEeAccess{1, 0, source, destination, size});

  if (!iop || !IopSubsystem::isValidIopRange(source, size) || !guestRangeMapped(rdram, destination, size))
    return result(ctx, -1);
  std::vector<uint8_t> buffer(size, 0);
  if (!iop->readIopMemory(source, buffer.data(), size) || !guestRangeMapped(rdram, destination, size))
    return result(ctx, -1);
  ps2_syscalls::noteGuestWrite(rdram, destination, size, "SIF IOP-to-EE DMA", ctx);
  if (!writeGuestRecord(rdram, destination, buffer.data(), size)) return result(ctx, -1);

  // Records the transfer's source, destination and size from offset 0x10 of the receive record. If
  // that part of the record does not map, the copy still counts as done.
  if (uint8_t* words = ps2_syscalls::guestSpan(rdram, record + 0x10, 12, 1)) {
    store32(words, 0, source);
    store32(words, 4, destination);
    store32(words, 8, size);
  }
  noteEeAccess(runtime, rdram, IopEeAccess{1, 1, source, destination, size});
  result(ctx, 0);
}

void sceSifAllocIopHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  IopSubsystem* iop = iopOf(runtime);
  // The size is argument 0 here but argument 1 in sceSifAllocSysMemory. Both ask for 64-byte
  // alignment and give 0 without an IOP.
  result(ctx, static_cast<int32_t>(iop ? iop->allocIopHeap(arg(ctx, 0), 64) : 0));
}

void sceSifAllocSysMemory(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  IopSubsystem* iop = iopOf(runtime);
  result(ctx, static_cast<int32_t>(iop ? iop->allocIopHeap(arg(ctx, 1), 64) : 0));
}

void sceSifFreeIopHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  IopSubsystem* iop = iopOf(runtime);
  result(ctx, iop && iop->freeIopHeap(arg(ctx, 0)) ? 0 : -1);
}

void resetIopSide(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  if (IopSubsystem* iop = iopOf(runtime)) iop->reset();
  result(ctx, 1);
}

void returnArg0(uint8_t*, R5900Context* ctx, PS2Runtime*) { result(ctx, sarg(ctx, 0)); }
void returnArg1(uint8_t*, R5900Context* ctx, PS2Runtime*) { result(ctx, sarg(ctx, 1)); }
void returnOne(uint8_t*, R5900Context* ctx, PS2Runtime*) { result(ctx, 1); }
void returnMinusOne(uint8_t*, R5900Context* ctx, PS2Runtime*) { result(ctx, -1); }

}  // namespace ps2_stubs

// ---------------------------------------------------------------------------
// Syscalls

namespace ps2_syscalls {

using detail::arg;
using detail::load32;
using detail::result;

// Works in two passes: the first reads and checks the whole list, the second copies. A bad record
// therefore fails the call before any byte has moved. Returns a transfer id, or 0 on failure.
void startSifDma(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t array = arg(ctx, 0);
  const uint32_t count = arg(ctx, 1);
  if (array == 0 || count < 1 || count > ps2_stubs::kSifDmaMaxRecords || !rdram) return result(ctx, 0);

  struct Transfer {
    uint32_t source, destination, size;
  };
  IopSubsystem* iop = runtime ? runtime->iop.get() : nullptr;
  std::vector<Transfer> transfers;
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* r = guestSpan(rdram, array + ps2_stubs::kSifDmaRecordBytes * i, ps2_stubs::kSifDmaRecordBytes, 1);
    if (!r) return result(ctx, 0);
    const Transfer t{load32(r, 0), load32(r, 4), load32(r, 8)};
    // Empty and negative sizes are skipped rather than refused. A list made up only of these
    // copies nothing, yet still raises the interrupt and gets an id.
    if (static_cast<int32_t>(t.size) <= 0) continue;
    if (t.size > ps2_stubs::kSifTransferMaxBytes || !iop || !ps2_stubs::guestRangeMapped(rdram, t.source, t.size) ||
        !IopSubsystem::isValidIopRange(t.destination, t.size))
      return result(ctx, 0);
    transfers.push_back(t);
  }

  std::vector<uint8_t> buffer;
  for (const Transfer& t : transfers) {
    ps2_stubs::noteEeAccess(runtime, rdram, IopEeAccess{0, 0, t.source, t.destination, t.size});
    buffer.assign(t.size, 0);
    if (!ps2_stubs::readGuestBytes(rdram, t.source, t.size, buffer.data())) return result(ctx, 0);
    if (!iop->writeIopMemory(t.destination, buffer.data(), t.size)) return result(ctx, 0);
    ps2_stubs::noteEeAccess(runtime, rdram, IopEeAccess{0, 1, t.source, t.destination, t.size});
  }

  // Raised once for the whole list, after its last copy, so a handler finds all the data in place.
  if (EeScheduler* s = syncSchedulerContext(rdram, ctx, runtime)) s->raiseInterrupt(kInterruptControllerDmac,
                                                                                     ps2_stubs::kDmacSifCause);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(ps2_stubs::gTransferIdMutex);
    // 0 means failure to the caller, so after 0xFFFFFFFF the counter goes on at 1.
    if (ps2_stubs::gNextTransferId == 0) ps2_stubs::gNextTransferId = 1;
    id = ps2_stubs::gNextTransferId++;
  }
  result(ctx, static_cast<int32_t>(id));
}

void startSifDmaForwarder(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) { startSifDma(rdram, ctx, runtime); }

void writeSifRegister(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  uint32_t previous = 0;
  {
    std::lock_guard<std::mutex> lock(ps2_stubs::gSifMutex);
    // A register not seen before is created here with 0, so the previous value returned agrees
    // with what sifRegister gives for it. The lock spans read and write, so two writers cannot
    // both get the same old value.
    uint32_t& value = ps2_stubs::tables().registers[arg(ctx, 0)];
    previous = value;
    value = arg(ctx, 1);
  }
  result(ctx, static_cast<int32_t>(previous));
}

void readSifRegister(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  result(ctx, static_cast<int32_t>(ps2_stubs::sifRegister(arg(ctx, 0))));
}

}  // namespace ps2_syscalls

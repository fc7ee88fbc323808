// The EE side of the SIF's remote procedure calls: bind, call, register,
// status, server queues, the completion of a call with its end function, the
// EE servers the IOP side calls, the history ring and the trace of calls that
// nobody answered.

#include "ee/ps2_sif_rpc.h"

#include "ee/ps2_sif_commands.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls_common.h"
#include "runtime/guest_diagnostics.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::load32;
using detail::result;
using detail::store32;

// Keeps two tables, guest client records and servers by sid, and moves a call between them: a bind
// fills the client record, a registration publishes an EE descriptor, and a call goes to the IOP
// subsystem and then, if there is one, to the EE server function. A call passes through three
// stages, SifCallRpc, completeSifCall and finishSifCall, and a SifCallState copied from stage to
// stage carries its arguments and outcome. The client stays busy until the last stage. The tables,
// the queue head and the ring sit in one RpcState behind a mutex that is not recursive, so helpers
// that lock it must be called with it released. Calls take `callMutex` first and `mutex` inside
// it.
constexpr uint32_t kRdramMask = kRdramBytes - 1;

// --- Process-wide state ---

struct RpcState {
  std::mutex mutex;      // the tables, counters, queue list and ring
  std::mutex callMutex;  // one SifCallRpc at a time
  std::unordered_map<uint32_t, SifClientEntry> clients;
  std::unordered_map<uint32_t, SifServerEntry> servers;
  // Guest address of the first queue; the rest of the list lives in guest memory, linked through
  // each record's next word. 0 means no queue.
  uint32_t activeQueue = 0;
  // Number stored in the next client record that binds; it starts at 1 and grows by one with each
  // accepted bind.
  uint32_t nextId = 1;
  // Count of packet slots taken, not an address; the slot is this count modulo the number of
  // slots.
  uint32_t packetIndex = 0;
  uint32_t serverIndex = 0;
  // Sequence of the newest ring entry. It is raised before use, so the first entry after a clear
  // has sequence 1 and lands in slot 1.
  uint64_t historySequence = 0;
  // Makes SifInitRpc clear the tables once; it goes back to false in resetSifRpcState.
  bool initialised = false;
  std::array<RpcHistoryEntry, kRpcHistorySlots> history{};
  // Keys of unanswered calls already seen, so that a repeated call prints its trace once.
  // clearTablesLocked leaves them in place.
  std::unordered_set<uint64_t> tracedKeys;
  std::atomic<uint32_t> copyClampMessages{0};
  std::atomic<uint32_t> zeroClampMessages{0};

  // The caller must hold `mutex`. The trace keys, the clamp counters and `initialised` are not
  // touched here; resetSifRpcState handles those itself.
  void clearTablesLocked() {
    clients.clear();
    servers.clear();
    nextId = 1;
    packetIndex = 0;
    serverIndex = 0;
    activeQueue = 0;
    historySequence = 0;
    history.fill(RpcHistoryEntry{});
  }
};

// A function-local static is built at the first call, and C++ makes that construction thread-safe,
// so no start-up order is needed.
RpcState& rpcState() {
  static RpcState state;
  return state;
}

// Atomic because the source can be replaced while another thread prints a trace. `constinit`
// guarantees it is set before any dynamic initialisation runs.
constinit std::atomic<LoadedModuleNames> gModuleNames{&ps2_syscalls::loadedSifModuleNames};

// --- Guest memory ---

// One byte of guest memory: the scratchpad window, or RDRAM repeated every
// 32 MiB below 0x20000000 and in its mirrors; anything else does not resolve.
uint8_t* guestByte(uint8_t* rdram, uint32_t address) {
  if (!rdram) return nullptr;
  // The span lookup goes first so that addresses it knows, such as the scratchpad, are not folded
  // into RDRAM by the masking below.
  if (uint8_t* p = guestSpan(rdram, address, 1, 1)) return p;
  uint32_t a = address;
  // For example 0x22000010 loses its top three bits and becomes 0x02000010, which the RDRAM mask
  // then folds to offset 0x10. Addresses from 0x40000000 to 0x7FFFFFFF, and from 0xC0000000 up,
  // give null.
  if ((a >= 0x20000000u && a <= 0x3FFFFFFFu) || (a >= 0x80000000u && a <= 0xBFFFFFFFu))
    a &= 0x1FFFFFFFu;
  else if (a > 0x1FFFFFFFu)
    return nullptr;
  return rdram + (a & kRdramMask);
}

// Reads a word at an offset from the guest stack pointer, r29. A stack address that does not
// resolve reads as 0, which callers then treat like an argument that was passed as 0.
uint32_t stackWord(uint8_t* rdram, const R5900Context* ctx, uint32_t offset) {
  const uint8_t* p = guestSpan(rdram, ctx->r[29].u32[0] + offset, 4, 4);
  return p ? load32(p, 0) : 0;
}

uint8_t* clientRecord(uint8_t* rdram, uint32_t address) {
  return guestSpan(rdram, address, SifClientRecord::kBytes, 4);
}
uint8_t* descriptorRecord(uint8_t* rdram, uint32_t address) {
  return guestSpan(rdram, address, SifServerDescriptor::kBytes, 4);
}
uint8_t* queueRecord(uint8_t* rdram, uint32_t address) { return guestSpan(rdram, address, SifQueueRecord::kBytes, 4); }

// Whether `descriptor` is in the chain of descriptors from `first`, or
// `queue` in the list of queues from `head` (walks of at most 1,024 steps).
bool inServerChain(uint8_t* rdram, uint32_t first, uint32_t descriptor) {
  uint32_t current = first;
  // The links are guest data and may form a loop, so the walk is bounded by steps and not just by
  // a zero link.
  for (uint32_t step = 0; step < kRpcChainLimit && current != 0; ++step) {
    if (current == descriptor) return true;
    const uint8_t* p = descriptorRecord(rdram, current);
    if (!p) return false;
    current = load32(p, SifServerDescriptor::kLink);
  }
  return false;
}
bool inQueueList(uint8_t* rdram, uint32_t head, uint32_t queue) {
  uint32_t current = head;
  // Same bounded walk as for servers, but over queue records; a head of 0 gives false without
  // reading memory.
  for (uint32_t step = 0; step < kRpcChainLimit && current != 0; ++step) {
    if (current == queue) return true;
    const uint8_t* p = queueRecord(rdram, current);
    if (!p) return false;
    current = load32(p, SifQueueRecord::kNext);
  }
  return false;
}

// --- Context and scheduler ---

EeScheduler* schedulerOf(PS2Runtime* runtime) {
  if (!runtime) return nullptr;
  EeScheduler* s = runtime->eeScheduler();
  // A runtime without its own scheduler falls back to the process-wide one, which may also be
  // null. A null runtime gets no fallback, so callers can rely on `runtime` being set whenever
  // this returns a scheduler.
  return s ? s : EeScheduler::processScheduler();
}

uint32_t currentThread(PS2Runtime* runtime) {
  EeScheduler* s = schedulerOf(runtime);
  return s ? static_cast<uint32_t>(s->currentThreadId()) : 0;
}

// Fills in the caller's program counter, return address (r31) and thread; the operation's own
// fields are left to the caller. `ctx` may be null, and then both addresses keep their defaults.
RpcHistoryEntry entryFor(const char* operation, const R5900Context* ctx, PS2Runtime* runtime) {
  RpcHistoryEntry e;
  e.operation = operation;
  if (ctx) {
    e.pc = ctx->pc;
    e.ra = ctx->r[31].u32[0];
  }
  e.thread = currentThread(runtime);
  return e;
}

bool isAsync(uint32_t mode) { return (mode & 1u) != 0; }
// Shuts out 0 and 0xFFFFFFFF, the "no semaphore" values, and also guest pointers, since SifCallRpc
// may take the end parameter as the semaphore id.
bool semaphoreInRange(uint32_t id) { return id >= 1 && id <= 0xFFFF; }

void signalOnce(PS2Runtime* runtime, uint32_t semaphore) {
  EeScheduler* s = schedulerOf(runtime);
  if (s) s->signalSemaphore(static_cast<int32_t>(semaphore), false);
}

// --- Plausibility of an argument form ---

bool plausibleSize(uint32_t size) { return size <= kRdramBytes; }
bool plausibleAddress(uint32_t address) {
  // The unsigned subtraction does both bounds in one test: below 0x10000 it wraps to a huge number
  // and fails. What passes is 0x10000 to 0x1FFFFFF after the mirror bits are dropped, so
  // 0x80100000 passes and 0x8000 does not. Zero passes separately because it means "not given".
  return address == 0 || (address & 0x1FFFFFFFu) - 0x10000u < 0x1FF0000u;
}

// The trailing arguments of SifCallRpc as read from one of two places, registers or stack. Both
// are read and then weighed against each other.
struct ArgumentForm {
  uint32_t sendSize = 0;
  uint32_t receiveAddress = 0;
  uint32_t receiveSize = 0;
  uint32_t endFunction = 0;
  uint32_t endParameter = 0;
  // The end parameter is left out of the test because it is an arbitrary value handed to the end
  // function, so no range can rule it out.
  bool plausible() const {
    return plausibleSize(sendSize) && plausibleAddress(receiveAddress) && plausibleSize(receiveSize) &&
           plausibleAddress(endFunction);
  }
};

// The end function as it is run: itself when callable, else 0x10000 lower
// when that is callable, else 0.
uint32_t callableEndFunction(uint32_t endFunction) {
  if (PS2Runtime::hasFunction(endFunction)) return endFunction;
  // The check against 0x10000 keeps the subtraction from wrapping. For example 0x210000, when not
  // callable itself, is tried as 0x200000.
  if (endFunction >= 0x10000 && PS2Runtime::hasFunction(endFunction - 0x10000)) return endFunction - 0x10000;
  return 0;
}

// Bytes of guest memory for the history, stopping at the first byte that
// does not resolve.
uint32_t captureBytes(uint8_t* rdram, uint32_t address, uint32_t size, uint8_t* out) {
  // At most 16 bytes are taken, so `out` must have room for 16.
  const uint32_t want = std::min<uint32_t>(size, 16);
  uint32_t n = 0;
  if (!rdram || address == 0) return 0;
  for (; n < want; ++n) {
    const uint8_t* p = guestByte(rdram, address + n);
    if (!p) break;
    out[n] = *p;
  }
  return n;
}

void printUnansweredTrace(const SifCallState& s, const RpcHistoryEntry& e) {
  std::string line = "[IOP/RPC trace:unhandled]";
  char buffer[160];
  std::snprintf(buffer, sizeof buffer, " sid=0x%x rpc=0x%x pc=0x%x ra=0x%x send=0x%x/%u recv=0x%x/%u sendBytes=[",
                s.sid, s.rpcNumber, e.pc, e.ra, s.sendAddress, s.sendSize, s.receiveAddress, s.receiveSize);
  line += buffer;
  for (uint32_t i = 0; i < e.sendCaptured; ++i) {
    std::snprintf(buffer, sizeof buffer, i ? " %02X" : "%02X", e.sendBytes[i]);
    line += buffer;
  }
  line += "] loadedModules=[";
  // The acquire load pairs with the release store in setLoadedModuleNameSource. A null source is
  // allowed and leaves the module list empty.
  if (LoadedModuleNames source = gModuleNames.load(std::memory_order_acquire)) {
    const std::vector<std::string> names = source(6);
    // The limit is tested again here, so a source that returns more than the six names asked for
    // does not lengthen the line.
    for (size_t i = 0; i < names.size() && i < 6; ++i) {
      if (i) line += "; ";
      line += names[i];
    }
  }
  line += "]\n";
  std::fputs(line.c_str(), stderr);
}

// Clamped to 1 MiB with at most eight messages per operation.
uint32_t clampedCount(uint32_t size, std::atomic<uint32_t>& messages, const char* text, uint32_t destination,
                      const uint32_t* source) {
  // A size of 0x180000 becomes 0x100000 here: the first part is still processed and the rest is
  // dropped, with no error returned to the caller.
  const uint32_t count = std::min(size, kRpcCopyLimit);
  if (count != size && messages.load(std::memory_order_relaxed) < 8) {
    messages.fetch_add(1, std::memory_order_relaxed);
    if (source)
      std::fprintf(stderr, "[SifCallRpc] clamping %s size from %u to %u bytes (dst=0x%x src=0x%x)\n", text, size,
                   count, destination, *source);
    else
      std::fprintf(stderr, "[SifCallRpc] clamping %s size from %u to %u bytes (dst=0x%x)\n", text, size, count,
                   destination);
  }
  return count;
}

// Reports with the full requested size, because callers run it before the size is clamped. The
// address is masked for the test but reported as the guest gave it.
void noteWatchedWrite(uint32_t destination, uint32_t size, const char* tag) {
  if (zant::debug::writeTouchesWatch(destination & kRdramMask, size))
    zant::debug::reportWatchedWrite(destination, size, 0, 0, tag, nullptr);
}

}  // namespace

// ---------------------------------------------------------------------------
// Copies and the ring

void rpcCopyToRdram(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t size) {
  if (!rdram || size == 0) return;
  noteWatchedWrite(destination, size, "rpcCopyToRdram");
  const uint32_t count = clampedCount(size, rpcState().copyClampMessages, "copy", destination, &source);
  // Whole ranges inside guest memory that do not overlap copy at once; the
  // rest goes byte by byte, each address resolved on its own.
  uint8_t* d = guestSpan(rdram, destination, count, 1);
  // `s` and `d` are null when the range does not resolve as one span, and that sends the copy to
  // the byte loop.
  const uint8_t* s = guestSpan(rdram, source, count, 1);
  // memcpy is undefined for overlapping ranges, so those take the loop. It copies upwards: with a
  // destination one byte above the source, the first source byte is repeated through the whole
  // range.
  if (d && s && (d + count <= s || s + count <= d)) {
    std::memcpy(d, s, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* from = guestByte(rdram, source + i);
    uint8_t* to = guestByte(rdram, destination + i);
    // Stops at the first address that does not resolve; bytes copied before it stay written.
    if (!from || !to) return;
    *to = *from;
  }
}

void rpcZeroRdram(uint8_t* rdram, uint32_t destination, uint32_t size) {
  if (!rdram || size == 0) return;
  noteWatchedWrite(destination, size, "rpcZeroRdram");
  const uint32_t count = clampedCount(size, rpcState().zeroClampMessages, "zero", destination, nullptr);
  // A range that wraps or leaves a single span falls through to the loop, which resolves each
  // address and stops at the first that fails.
  if (uint8_t* d = guestSpan(rdram, destination, count, 1)) {
    std::memset(d, 0, count);
    return;
  }
  for (uint32_t i = 0; i < count; ++i) {
    uint8_t* to = guestByte(rdram, destination + i);
    if (!to) return;
    *to = 0;
  }
}

// Locks `mutex` itself, so it must not be called with that lock held. The sequence given by the
// caller is overwritten, and the entry replaces the one that is kRpcHistorySlots older.
void recordRpcHistory(RpcHistoryEntry entry) {
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  entry.sequence = ++st.historySequence;
  st.history[entry.sequence % kRpcHistorySlots] = entry;
}

uint64_t rpcTraceKey(uint32_t sid, uint32_t rpcNumber, uint32_t sendSize, uint32_t receiveSize) {
  uint64_t key = 0x14650fb0739d0383ull;
  // Mixes in the FNV-1a manner, XOR first and then multiply, but by whole 32-bit words. The order
  // of the values counts, so swapping the send and receive sizes gives a different key.
  for (uint32_t v : {sid, rpcNumber, sendSize, receiveSize}) {
    key ^= v;
    key *= 0x100000001b3ull;
  }
  return key;
}

// ---------------------------------------------------------------------------
// Init, bind, register, status

void SifInitRpc(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  RpcState& st = rpcState();
  bool announce = false;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // A second call clears nothing, so clients and servers that are already bound or registered
    // survive it. It still records a history entry and returns 0.
    if (!st.initialised) {
      st.clearTablesLocked();
      st.initialised = true;
      announce = true;
    }
  }
  // Logged after the lock is released, as is the history entry, which takes the same mutex.
  if (announce) RUNTIME_LOG("[SifInitRpc] Initialized\n");
  recordRpcHistory(entryFor("InitRpc", ctx, runtime));
  result(ctx, 0);
}

// Hands out guest memory for a descriptor that SifBindRpc makes itself. The index wraps, so after
// kMadeDescriptorSlots takes the first slot is handed out again. Takes the mutex, so call it
// unlocked.
uint32_t takeMadeDescriptorSlot() {
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  const uint32_t slot =
      kMadeDescriptorBase + (st.serverIndex % kMadeDescriptorSlots) * SifServerDescriptor::kSlotBytes;
  ++st.serverIndex;
  return slot;
}

// Works like takeMadeDescriptorSlot, with its own counter and region: with N slots, take number N
// (counting from 0) returns kRpcPacketBase again.
uint32_t takeRpcPacketSlot() {
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  const uint32_t slot = kRpcPacketBase + (st.packetIndex % kRpcPacketSlots) * kRpcPacketBytes;
  ++st.packetIndex;
  return slot;
}

void SifBindRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t client = arg(ctx, 0), sid = arg(ctx, 1), mode = arg(ctx, 2);
  RpcHistoryEntry e = entryFor("BindRpc", ctx, runtime);
  e.sid = sid;
  e.client = client;
  e.mode = mode;
  uint8_t* c = rdram ? clientRecord(rdram, client) : nullptr;
  // A client address that does not resolve as a whole aligned record is refused with -1 before any
  // table is touched; the refusal is still put in the history.
  if (!c) {
    e.flags = kRpcRejected;
    e.result = -1;
    recordRpcHistory(e);
    return result(ctx, -1);
  }
  noteGuestWrite(rdram, client, SifClientRecord::kBytes, "SifBindRpc", ctx);
  // Clears from the RPC number to the end of the record, so the fields set below must be stored
  // after it.
  std::memset(c + SifClientRecord::kRpcNumber, 0, SifClientRecord::kBytes - SifClientRecord::kRpcNumber);
  store32(c, SifClientRecord::kPacket, 0);
  // All ones means that no semaphore is attached; SifCallRpc then uses the call's end parameter in
  // its place.
  store32(c, SifClientRecord::kSemaphore, 0xFFFFFFFFu);
  store32(c, SifClientRecord::kMode, mode);

  RpcState& st = rpcState();
  uint32_t descriptor = 0;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    store32(c, SifClientRecord::kClientNumber, st.nextId++);
    auto it = st.servers.find(sid);
    if (it != st.servers.end()) descriptor = it->second.descriptor;
    // Binding the same record again replaces its entry, and so also clears a busy mark. The sid
    // kept here is what later calls and registrations look up.
    st.clients[client] = SifClientEntry{false, 0, sid};
  }

  if (descriptor == 0) {
    // Without a runtime nothing is denied. With one, the IOP subsystem must know the sid;
    // otherwise the client is left with server 0, though the bind still returns 0. A guest can
    // tell the two apart by the server word in its record.
    const bool denied = runtime && !(runtime->iop && runtime->iop->hasRpcServer(sid));
    if (!denied) {
      // Stands in for a server on the IOP side. Its function word is 0, so SifCallRpc does not run
      // EE code for it and findRpcServer does not report it.
      descriptor = takeMadeDescriptorSlot();
      rpcZeroRdram(rdram, descriptor, SifServerDescriptor::kSlotBytes);
      if (uint8_t* d = descriptorRecord(rdram, descriptor)) {
        std::memset(d, 0, SifServerDescriptor::kBytes);
        store32(d, SifServerDescriptor::kSid, sid);
      }
      // Taken only now because takeMadeDescriptorSlot locks the same mutex; holding it from
      // further up would deadlock.
      std::lock_guard<std::mutex> lock(st.mutex);
      st.servers[sid] = SifServerEntry{sid, descriptor};
    }
  }

  store32(c, SifClientRecord::kServer, descriptor);
  const uint8_t* d = descriptor != 0 ? descriptorRecord(rdram, descriptor) : nullptr;
  // The buffers are copied from the descriptor into the client record, so they are 0 for a made
  // descriptor or a missing server.
  store32(c, SifClientRecord::kServerBuffer, d ? load32(d, SifServerDescriptor::kBuffer) : 0);
  store32(c, SifClientRecord::kServerReplyBuffer, d ? load32(d, SifServerDescriptor::kReplyBuffer) : 0);

  e.server = descriptor;
  recordRpcHistory(e);
  result(ctx, 0);
}

void SifRegisterRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t descriptor = arg(ctx, 0), sid = arg(ctx, 1), function = arg(ctx, 2), buffer = arg(ctx, 3);
  // The first four arguments come in registers; the fifth and later ones are read from the stack
  // starting at offset 16, one word each.
  const uint32_t replyFunction = stackWord(rdram, ctx, 16);
  const uint32_t replyBuffer = stackWord(rdram, ctx, 20);
  const uint32_t queue = stackWord(rdram, ctx, 24);

  RpcHistoryEntry e = entryFor("RegisterRpc", ctx, runtime);
  e.sid = sid;
  e.server = descriptor;
  e.send = buffer;
  e.receive = replyBuffer;
  e.resultPointer = queue;
  e.endFunction = replyFunction;

  uint8_t* d = descriptorRecord(rdram, descriptor);
  if (!d) {
    e.flags = kRpcRejected;
    e.result = -1;
    recordRpcHistory(e);
    return result(ctx, -1);
  }
  RpcState& st = rpcState();
  // A descriptor registered again in the queue that already chains it keeps
  // its link, so that the descriptors after it stay in the queue.
  bool chained = false;
  // Read before the record is rewritten, since the clear below wipes the link.
  const uint32_t oldLink = load32(d, SifServerDescriptor::kLink);
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (const uint8_t* q = queue != 0 ? queueRecord(rdram, queue) : nullptr)
      chained = inServerChain(rdram, load32(q, SifQueueRecord::kFirstServer), descriptor);
  }
  noteGuestWrite(rdram, descriptor, SifServerDescriptor::kBytes, "SifRegisterRpc", ctx);
  store32(d, SifServerDescriptor::kSid, sid);
  store32(d, SifServerDescriptor::kFunction, function);
  store32(d, SifServerDescriptor::kBuffer, buffer);
  store32(d, SifServerDescriptor::kSendSize, 0);
  store32(d, SifServerDescriptor::kReplyFunction, replyFunction);
  store32(d, SifServerDescriptor::kReplyBuffer, replyBuffer);
  std::memset(d + 0x18, 0, 0x40 - 0x18);
  // Without this, registering A again in the chain A, B, C would cut off B and C. A descriptor
  // that is not yet chained keeps link 0 and so can become the tail.
  if (chained) store32(d, SifServerDescriptor::kLink, oldLink);
  store32(d, SifServerDescriptor::kQueue, queue);

  {
    std::lock_guard<std::mutex> lock(st.mutex);
    if (uint8_t* q = queue != 0 ? queueRecord(rdram, queue) : nullptr) {
      const uint32_t first = load32(q, SifQueueRecord::kFirstServer);
      // An empty queue takes the descriptor as its head; otherwise the walk looks for the tail,
      // the record whose link is 0, and appends there. Service order is therefore registration
      // order.
      if (first == 0) {
        store32(q, SifQueueRecord::kFirstServer, descriptor);
      } else {
        uint32_t current = first;
        for (uint32_t step = 0; step < kRpcChainLimit; ++step) {
          if (current == descriptor) break;  // already in the chain
          uint8_t* p = descriptorRecord(rdram, current);
          // A broken link ends the walk without appending; the sid is still registered below and
          // the call still returns 0.
          if (!p) break;
          const uint32_t link = load32(p, SifServerDescriptor::kLink);
          if (link == 0) {
            store32(p, SifServerDescriptor::kLink, descriptor);
            break;
          }
          current = link;
        }
      }
    }
    st.servers[sid] = SifServerEntry{sid, descriptor};
    // Clients may bind before the server registers. Those with this sid are pointed at the new
    // descriptor and its buffers here, so they need not bind again.
    for (const auto& [address, entry] : st.clients) {
      if (entry.sid != sid) continue;
      uint8_t* c = clientRecord(rdram, address);
      if (!c) continue;
      store32(c, SifClientRecord::kServer, descriptor);
      store32(c, SifClientRecord::kServerBuffer, buffer);
      store32(c, SifClientRecord::kServerReplyBuffer, replyBuffer);
    }
  }

  char line[80];
  std::snprintf(line, sizeof line, "[SifRegisterRpc] sid=0x%x sd=0x%x\n", sid, descriptor);
  emitRuntimeLog(line);
  recordRpcHistory(e);
  result(ctx, 0);
}

void sifCheckStatRpc(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.clients.find(arg(ctx, 0));
  // An unknown client counts as not busy and gives 0. Busy lasts from SifCallRpc until
  // finishSifCall, which includes the time an end function is pending or running.
  result(ctx, it != st.clients.end() && it->second.busy ? 1 : 0);
}

// ---------------------------------------------------------------------------
// Queues

void addRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t queue = arg(ctx, 0), thread = arg(ctx, 1);
  uint8_t* q = rdram ? queueRecord(rdram, queue) : nullptr;
  if (!q) return result(ctx, -1);
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  // A queue added again keeps its place in the list and the queues after it.
  const uint32_t next = inQueueList(rdram, st.activeQueue, queue) ? load32(q, SifQueueRecord::kNext) : 0;
  noteGuestWrite(rdram, queue, SifQueueRecord::kBytes, "addRpcQueue", ctx);
  store32(q, SifQueueRecord::kOwnerThread, thread);
  std::memset(q + 4, 0, SifQueueRecord::kBytes - 4);
  store32(q, SifQueueRecord::kNext, next);
  if (st.activeQueue == 0) {
    st.activeQueue = queue;
  } else {
    uint32_t current = st.activeQueue;
    for (uint32_t step = 0; step < kRpcChainLimit; ++step) {
      // Finding the queue itself means it was added before; appending it again would link the list
      // into a loop.
      if (current == queue) break;
      uint8_t* p = queueRecord(rdram, current);
      if (!p) break;
      const uint32_t next = load32(p, SifQueueRecord::kNext);
      if (next == 0) {
        store32(p, SifQueueRecord::kNext, queue);
        break;
      }
      current = next;
    }
  }
  result(ctx, 0);
}

void removeRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t queue = arg(ctx, 0);
  if (queue == 0) return result(ctx, 0);
  const uint8_t* q = queueRecord(rdram, queue);
  // Read up front so that the list can be joined over the removed queue. If the record does not
  // resolve this is 0, and the list then ends at the removed queue's predecessor.
  const uint32_t after = q ? load32(q, SifQueueRecord::kNext) : 0;
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  if (st.activeQueue == 0) return result(ctx, 0);
  if (st.activeQueue == queue) {
    st.activeQueue = after;
    // Success returns the queue's address, and 0 means it was not in the list. The removed record
    // keeps its own next word.
    return result(ctx, static_cast<int32_t>(queue));
  }
  uint32_t current = st.activeQueue;
  for (uint32_t step = 0; step < kRpcChainLimit && current != 0; ++step) {
    uint8_t* p = queueRecord(rdram, current);
    if (!p) break;
    const uint32_t next = load32(p, SifQueueRecord::kNext);
    // Compares the successor and not the current record, because the predecessor's next word is
    // the one that has to change.
    if (next == queue) {
      store32(p, SifQueueRecord::kNext, after);
      return result(ctx, static_cast<int32_t>(queue));
    }
    current = next;
  }
  result(ctx, 0);
}

void removeRpcServer(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t descriptor = arg(ctx, 0), queue = arg(ctx, 1);
  uint8_t* q = rdram ? queueRecord(rdram, queue) : nullptr;
  if (!q || descriptor == 0) return result(ctx, 0);
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  uint8_t* d = descriptorRecord(rdram, descriptor);
  const uint32_t link = d ? load32(d, SifServerDescriptor::kLink) : 0;
  // Shared ending for both removal cases: it clears the descriptor's link and returns the
  // descriptor's address. It must run after the chain has been joined, using the link value read
  // earlier.
  auto unlink = [&] {
    if (d) store32(d, SifServerDescriptor::kLink, 0);
    result(ctx, static_cast<int32_t>(descriptor));
  };
  uint32_t current = load32(q, SifQueueRecord::kFirstServer);
  // The head has no predecessor, so the queue record itself is changed. The sid table is not
  // changed in either case; just the chain is.
  if (current == descriptor) {
    store32(q, SifQueueRecord::kFirstServer, link);
    return unlink();
  }
  for (uint32_t step = 0; step < kRpcChainLimit && current != 0; ++step) {
    uint8_t* p = descriptorRecord(rdram, current);
    if (!p) break;
    const uint32_t next = load32(p, SifServerDescriptor::kLink);
    if (next == descriptor) {
      store32(p, SifServerDescriptor::kLink, link);
      return unlink();
    }
    current = next;
  }
  result(ctx, 0);
}

// ---------------------------------------------------------------------------
// Calls

void SifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  RpcState& st = rpcState();
  // Held for the whole of this function, including the IOP side's answer, so two calls cannot mix
  // their use of the client and descriptor records. `mutex` is taken inside it for short
  // stretches.
  std::lock_guard<std::mutex> callLock(st.callMutex);

  const uint32_t client = arg(ctx, 0), rpcNumber = arg(ctx, 1), mode = arg(ctx, 2), send = arg(ctx, 3);
  // Two calling conventions are read at once: one passes eight arguments in registers and the
  // ninth at stack offset 0, the other passes four in registers and the rest from stack offset 16.
  // The choice between them is made below.
  ArgumentForm registers{arg(ctx, 4), arg(ctx, 5), arg(ctx, 6), arg(ctx, 7), stackWord(rdram, ctx, 0)};
  ArgumentForm stack{stackWord(rdram, ctx, 16), stackWord(rdram, ctx, 20), stackWord(rdram, ctx, 24),
                     stackWord(rdram, ctx, 28), stackWord(rdram, ctx, 32)};
  const bool registersPlausible = registers.plausible();
  const bool stackPlausible = stack.plausible();

  uint32_t sid = 0;
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    auto it = st.clients.find(client);
    if (it != st.clients.end()) sid = it->second.sid;
  }

  // The IOP subsystem gets both forms with their verdicts and may decide; without it the answer
  // stays undecided and the local rule applies.
  uint32_t answer = kRpcFormUndecided;
  if (runtime && runtime->iop) {
    RpcArgumentForms forms;
    forms.sid = sid;
    forms.rpcNumber = rpcNumber;
    forms.registerSendSize = registers.sendSize;
    forms.registerReceiveAddress = registers.receiveAddress;
    forms.registerReceiveSize = registers.receiveSize;
    forms.registerEndFunction = registers.endFunction;
    forms.registerEndParameter = registers.endParameter;
    forms.registerPlausible = registersPlausible ? 1 : 0;
    forms.stackSendSize = stack.sendSize;
    forms.stackReceiveAddress = stack.receiveAddress;
    forms.stackReceiveSize = stack.receiveSize;
    forms.stackEndFunction = stack.endFunction;
    forms.stackEndParameter = stack.endParameter;
    forms.stackPlausible = stackPlausible ? 1 : 0;
    answer = runtime->iop->rpcDisposition(forms);
  }
  bool useStack;
  if (answer == kRpcFormStack) {
    useStack = true;
  } else if (answer != kRpcFormUndecided) {
    useStack = false;
  } else {
    // An end function that looks real in the registers, with none on the stack, is taken as a sign
    // that the registers are the true form even if another register field is out of range.
    const bool registerEndWins = registers.endFunction != 0 && plausibleAddress(registers.endFunction) &&
                                 (stack.endFunction == 0 || !plausibleAddress(stack.endFunction));
    // Registers are the default. The stack is used when the registers fail the test, the stack
    // passes it and the end function does not speak for the registers. If neither form is
    // plausible, the registers are used as they are.
    useStack = !registersPlausible && stackPlausible && !registerEndWins;
  }
  const ArgumentForm& form = useStack ? stack : registers;

  uint8_t* c = rdram ? clientRecord(rdram, client) : nullptr;
  if (!c) {
    // The refused call is recorded with the chosen form, and the client is never marked busy, so
    // finishSifCall is not needed on this path.
    RpcHistoryEntry e = entryFor("CallRpc", ctx, runtime);
    e.sid = sid;
    e.rpcNumber = rpcNumber;
    e.client = client;
    e.mode = mode;
    e.send = send;
    e.sendSize = form.sendSize;
    e.receive = form.receiveAddress;
    e.receiveSize = form.receiveSize;
    e.endFunction = form.endFunction;
    e.endParameter = form.endParameter;
    e.flags = kRpcRejected | (mode & kRpcAsync);
    e.result = -1;
    recordRpcHistory(e);
    return result(ctx, -1);
  }

  noteGuestWrite(rdram, client, SifClientRecord::kBytes, "SifCallRpc", ctx);
  store32(c, SifClientRecord::kRpcNumber, rpcNumber);
  store32(c, SifClientRecord::kEndFunction, form.endFunction);
  store32(c, SifClientRecord::kEndParameter, form.endParameter);
  store32(c, SifClientRecord::kMode, mode);

  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // operator[] adds an entry for a client that never bound, so a call on an unbound record is
    // still tracked as busy and released later.
    SifClientEntry& entry = st.clients[client];
    entry.busy = true;
    entry.rpcNumber = rpcNumber;
    // The table wins over the record, so a server registered since the bind is used. If the table
    // has no descriptor, the record keeps the one it already holds.
    auto it = st.servers.find(entry.sid);
    if (it != st.servers.end() && it->second.descriptor != 0)
      store32(c, SifClientRecord::kServer, it->second.descriptor);
  }

  const uint32_t server = load32(c, SifClientRecord::kServer);
  uint8_t* d = server != 0 ? descriptorRecord(rdram, server) : nullptr;
  uint32_t serverFunction = 0, serverBuffer = 0;
  if (d) {
    noteGuestWrite(rdram, server, SifServerDescriptor::kBytes, "SifCallRpc", ctx);
    store32(d, SifServerDescriptor::kClient, client);
    store32(d, SifServerDescriptor::kClientPacket, load32(c, SifClientRecord::kPacket));
    store32(d, SifServerDescriptor::kRpcNumber, rpcNumber);
    store32(d, SifServerDescriptor::kSendSize, form.sendSize);
    store32(d, SifServerDescriptor::kReceive, form.receiveAddress);
    store32(d, SifServerDescriptor::kReceiveSize, form.receiveSize);
    // 0 is stored when nobody is told of the end: an asynchronous call without an end function. A
    // synchronous call, or one with an end function, stores 1.
    store32(d, SifServerDescriptor::kReplyMode, isAsync(mode) && form.endFunction == 0 ? 0 : 1);
    store32(d, SifServerDescriptor::kZero, 0);
    serverFunction = load32(d, SifServerDescriptor::kFunction);
    serverBuffer = load32(d, SifServerDescriptor::kBuffer);
    // The data must be in the server's buffer before the IOP side or the EE server function runs,
    // since both are given that buffer's address.
    if (serverBuffer != 0 && send != 0 && form.sendSize != 0)
      rpcCopyToRdram(rdram, serverBuffer, send, form.sendSize);
  }

  uint32_t semaphore = load32(c, SifClientRecord::kSemaphore);
  // Falls back to the end parameter when no semaphore is attached. An end parameter of 5 is then
  // taken as semaphore 5, while a pointer such as 0x200000 fails the range test before any signal.
  if (semaphore == 0xFFFFFFFFu || semaphore == 0) semaphore = form.endParameter;

  SifCallState state;
  state.receiveAddress = form.receiveAddress;
  state.receiveSize = form.receiveSize;
  state.rdram = rdram;
  state.sendAddress = send;
  state.sendSize = form.sendSize;
  state.clientAddress = client;
  state.runtime = runtime;
  state.server = server;
  state.sid = sid;
  state.rpcNumber = rpcNumber;
  state.mode = mode;
  state.endFunction = form.endFunction;
  state.endParameter = form.endParameter;
  state.semaphore = semaphore;

  if (runtime && runtime->iop && runtime->iopHost) {
    IopRpcRequest request;
    request.client = client;
    request.server = server;
    request.serverFunction = serverFunction;
    request.serverBuffer = serverBuffer;
    request.sid = sid;
    request.rpcNumber = rpcNumber;
    request.mode = mode;
    request.sendAddress = send;
    request.sendSize = form.sendSize;
    request.receiveAddress = form.receiveAddress;
    request.receiveSize = form.receiveSize;
    request.endFunction = form.endFunction;
    request.endParameter = form.endParameter;
    PS2IopHostAdapter::GuestMemoryOverride guard;
    // While this stands, the IOP side reads and writes guest memory through this call's `rdram`
    // and context.
    PS2IopHostAdapter::beginGuestMemoryOverride(*runtime->iopHost, guard, ctx, rdram);
    // Ends the override on every way out of the block, including an exception thrown by callRpc.
    struct End {
      PS2IopHostAdapter::GuestMemoryOverride& guard;
      ~End() { PS2IopHostAdapter::endGuestMemoryOverride(guard); }
    } end{guard};
    request.overrideSequence = guard.sequence;
    state.result = runtime->iop->callRpc(request);
  }

  if (runtime && semaphoreInRange(semaphore)) {
    if (state.result.signalWhenAsync && isAsync(mode)) signalOnce(runtime, semaphore);
    if (state.result.signal) signalOnce(runtime, semaphore);
  }

  EeScheduler* sched = schedulerOf(runtime);
  // The EE function runs only for a resolved descriptor with a callable function, and the IOP side
  // can veto it through skipEeServer.
  const bool serverRuns =
      d && serverFunction != 0 && PS2Runtime::hasFunction(serverFunction) && state.result.skipEeServer != 1;
  // Used when the server function returns 0. With no server buffer it is the receive address
  // itself, and completeSifCall then sees source equal to destination and copies nothing.
  state.defaultReplySource = serverBuffer != 0 ? serverBuffer : form.receiveAddress;
  if (serverRuns && sched) {
    sched->bindGuestContext(ctx, rdram);
    // Must be set before the lambda below copies `state`, or the history entry would lack the EE
    // server flag.
    state.eeServer = true;
    GuestInvocation inv;
    inv.kind = GuestInvocationKind::ServiceCallback;
    inv.context = *ctx;
    inv.context.pc = serverFunction;
    // Registers 4 to 6 are the first three guest arguments: RPC number, buffer and size. Register
    // 29 is the stack and register 31 the return address, set to 0.
    ee_context::setGpr32(inv.context, 4, rpcNumber);
    ee_context::setGpr32(inv.context, 5, serverBuffer);
    ee_context::setGpr32(inv.context, 6, form.sendSize);
    ee_context::setGpr32(inv.context, 7, 0);
    ee_context::setGpr64(inv.context, 29, sched->invocationStack());
    ee_context::setGpr64(inv.context, 31, 0);
    // `state` is captured by value, so the completion does not depend on this stack frame. It
    // receives the finished server's registers, whose r2 names the reply.
    inv.completion = [state](R5900Context& finished, R5900Context& resumed) {
      completeSifCall(state, &finished, &resumed);
    };
    sched->invokeNow(std::move(inv));
  }

  // The path without an EE server: null for `returned` makes the IOP side's answer decide the
  // reply.
  completeSifCall(state, nullptr, ctx);
  // A synchronous call also waits for the IOP round trip before it goes on; an asynchronous one
  // does not.
  if (!isAsync(mode) && sched) sched->waitIopRoundTrip();
}

// Settles the reply and then runs the end function, directly or after a delay. `returned` is the
// EE server's final context, or null when the IOP side answered. `state` is taken by value so that
// the outcome written here travels on into the captured copies.
void completeSifCall(SifCallState state, const R5900Context* returned, R5900Context* thread) {
  SifCallOutcome& out = state.outcome;
  if (returned) {
    out.answered = true;
    const uint32_t v0 = returned->r[2].u32[0];
    // The server function returns the address of its reply in r2; 0 selects the default source set
    // by SifCallRpc.
    out.replySource = v0 != 0 ? v0 : state.defaultReplySource;
  } else {
    out.answered = state.result.handled != 0;
    out.replySource = state.result.replyAddress;
  }

  if (state.receiveAddress != 0 && state.receiveSize != 0) {
    if (out.answered) {
      // A source of 0 means answered without reply data, and a source equal to the destination
      // means the reply is already in place. Both leave the receive buffer alone.
      if (out.replySource != 0 && out.replySource != state.receiveAddress)
        rpcCopyToRdram(state.rdram, state.receiveAddress, out.replySource, state.receiveSize);
    } else if (state.sendAddress != 0 && state.sendSize != 0 && state.sendAddress != state.receiveAddress) {
      // For an unanswered call the sent bytes are echoed back, up to the smaller size: with 64
      // bytes sent and 16 to receive, 16 are copied. With 16 sent and 64 to receive, the last 48
      // bytes stay as they were.
      rpcCopyToRdram(state.rdram, state.receiveAddress, state.sendAddress,
                     std::min(state.receiveSize, state.sendSize));
      out.filledFromSend = true;
    } else {
      // With nothing sent, or with the same buffer for sending and receiving, the whole receive
      // range is zeroed.
      rpcZeroRdram(state.rdram, state.receiveAddress, state.receiveSize);
      out.zeroed = true;
    }
  }

  // Done before the context is copied for the end function, so the calling thread gets 0 from
  // SifCallRpc whichever path follows.
  if (thread) ee_context::setResult(*thread, 0);

  if (state.endFunction == 0) return finishSifCall(state, thread, false);
  const uint32_t endFunction = callableEndFunction(state.endFunction);
  EeScheduler* sched = schedulerOf(state.runtime);
  if (endFunction == 0 || !sched || !thread) {
    // The end function cannot run, so the semaphore is signalled in its stead; a thread that waits
    // for it would otherwise keep waiting.
    if (state.runtime && semaphoreInRange(state.semaphore)) signalOnce(state.runtime, state.semaphore);
    return finishSifCall(state, thread, false);
  }

  GuestInvocation inv;
  inv.kind = GuestInvocationKind::ServiceCallback;
  inv.context = *thread;
  inv.context.pc = endFunction;
  ee_context::setGpr32(inv.context, 4, state.endParameter);
  ee_context::setGpr64(inv.context, 31, 0);
  // The call is finished after the end function has returned, so the client still reads as busy
  // while it runs.
  inv.completion = [state](R5900Context&, R5900Context& resumed) { finishSifCall(state, &resumed, true); };

  const uint64_t delay = sched->sifRpcDelayCycles();
  // Synchronous calls skip the delay, since their caller is waiting for the result.
  if (delay == 0 || !isAsync(state.mode)) {
    sched->bindGuestContext(thread, state.rdram);
    ee_context::setGpr64(inv.context, 29, sched->invocationStack());
    sched->invokeNow(std::move(inv));
  }
  // On this queued path the stack register is left 0, as in callEeRpcServer; a stack is fetched
  // explicitly only where the invocation is started at once.
  ee_context::setGpr64(inv.context, 29, 0);
  // Keys of functions still waiting are passed over. The counter can wrap, and reusing such a key
  // would overwrite another call's pending end function.
  uint32_t key = sched->nextWakeFunctionKey++;
  while (sched->wakeFunctions.count(key) != 0) key = sched->nextWakeFunctionKey++;
  // `mutable` is needed because the invocation is moved out of the lambda when it fires, which
  // also means it can be run once.
  sched->wakeFunctions[key] = [sched, inv = std::move(inv)]() mutable { sched->queueInvocation(std::move(inv)); };
  // Converts cycles to host time by way of whole microseconds: a delay of kEeClockHz / 1000 cycles
  // gives 1000 microseconds, so 1,000,000 ns. Multiplying before dividing keeps the fraction of a
  // second; anything under a microsecond becomes 0.
  const int64_t hostNs = static_cast<int64_t>(delay * 1000000 / ee::kEeClockHz) * 1000;
  // The event carries both deadlines, guest cycles and host time, and the guest one lies at least
  // one cycle ahead.
  sched->scheduleEvent(sched->cycles() + std::max<uint64_t>(delay, 1), sched->clock().now() + hostNs,
                       SchedulerEvent{SchedulerEventKind::WakeFunction, {}, key, 0});
}

void finishSifCall(const SifCallState& state, const R5900Context* ctx, bool endFunctionRan) {
  RpcState& st = rpcState();
  {
    std::lock_guard<std::mutex> lock(st.mutex);
    // operator[] creates the entry again if the tables were cleared while the call was under way,
    // so a late finish does not fail.
    st.clients[state.clientAddress].busy = false;
  }
  const SifCallOutcome& out = state.outcome;
  RpcHistoryEntry e = entryFor("CallRpc", ctx, state.runtime);
  e.sid = state.sid;
  e.rpcNumber = state.rpcNumber;
  e.client = state.clientAddress;
  e.server = state.server;
  e.send = state.sendAddress;
  e.sendSize = state.sendSize;
  e.receive = state.receiveAddress;
  e.receiveSize = state.receiveSize;
  e.resultPointer = out.replySource;
  e.mode = state.mode;
  e.endFunction = state.endFunction;
  e.endParameter = state.endParameter;
  e.semaphore = state.semaphore;
  e.result = 0;
  e.flags = (state.mode & kRpcAsync) | (state.result.handled ? kRpcIopHandled : 0) |
            (endFunctionRan ? kRpcEndFunctionRan : 0) | (state.eeServer ? kRpcEeServerRan : 0) |
            (out.answered ? 0 : kRpcUnanswered) | (out.filledFromSend ? kRpcFilledFromSend : 0) |
            (out.zeroed ? kRpcZeroed : 0);
  // Captured now, after the reply was copied and the end function ran, so the receive bytes show
  // the buffer's final content and the send bytes may differ from those originally sent.
  e.sendCaptured = captureBytes(state.rdram, state.sendAddress, state.sendSize, e.sendBytes);
  e.receiveCaptured = captureBytes(state.rdram, state.receiveAddress, state.receiveSize, e.receiveBytes);

  if (e.flags & kRpcUnanswered) {
    // The sizes are part of the key, so the same RPC number with another size is traced as a
    // separate case.
    const uint64_t key = rpcTraceKey(state.sid, state.rpcNumber, state.sendSize, state.receiveSize);
    bool print;
    {
      std::lock_guard<std::mutex> lock(st.mutex);
      // The insert comes first, so a known key fails the test at once and a new one is counted
      // before the limit is compared. Keys past the limit are still stored but print nothing.
      print = st.tracedKeys.insert(key).second && st.tracedKeys.size() <= kRpcTraceKeyLimit;
    }
    // Printed outside the lock, because it calls the module name source and writes to stderr.
    if (print) printUnansweredTrace(state, e);
  }
  recordRpcHistory(e);
}

// ---------------------------------------------------------------------------
// EE servers called by the IOP side

uint32_t findRpcServer(uint8_t* rdram, uint32_t sid) {
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  auto it = st.servers.find(sid);
  if (it == st.servers.end()) return 0;
  const uint8_t* d = descriptorRecord(rdram, it->second.descriptor);
  // A descriptor whose function word is 0, such as one made by SifBindRpc, counts as no server, so
  // the result is 0.
  return d && load32(d, SifServerDescriptor::kFunction) != 0 ? it->second.descriptor : 0;
}

// Returns true once the server call is queued, not when it has run. On false, `completion` is not
// called and no guest memory has been written, because the tests all come before the copy.
bool callEeRpcServer(uint8_t* rdram, PS2Runtime* runtime, uint32_t sid, uint32_t rpcNumber, const uint8_t* send,
                     uint32_t sendSize, uint32_t replySize,
                     std::function<void(const uint8_t* reply, uint32_t size)> completion) {
  EeScheduler* sched = schedulerOf(runtime);
  const uint32_t descriptor = findRpcServer(rdram, sid);
  const uint8_t* d = descriptor != 0 ? descriptorRecord(rdram, descriptor) : nullptr;
  if (!sched || !d) return false;
  const uint32_t function = load32(d, SifServerDescriptor::kFunction);
  const uint32_t buffer = load32(d, SifServerDescriptor::kBuffer);
  if (!PS2Runtime::hasFunction(function)) return false;
  if (sendSize != 0) {
    // The sum is done in 64 bits so that it cannot wrap. With a buffer at offset 0x1FFFF00, 0x200
    // bytes would end at 0x2000100, beyond the 32 MiB, and the call is refused.
    if (!send || buffer == 0 || uint64_t{sendSize} + (buffer & kRdramMask) > kRdramBytes) return false;
    uint8_t* to = guestSpan(rdram, buffer, sendSize, 1);
    if (!to) return false;
    noteGuestWrite(rdram, buffer, sendSize, "callEeRpcServer", nullptr);
    std::memcpy(to, send, sendSize);
  }

  GuestInvocation inv;
  inv.kind = GuestInvocationKind::ServiceCallback;
  inv.key = sid;
  // There is no calling guest thread here, so the main context serves as the base and the
  // registers that matter are replaced. `runtime` is not null at this point because schedulerOf
  // returned a scheduler.
  inv.context = runtime->mainContext;
  inv.context.pc = function;
  ee_context::setGpr32(inv.context, 4, rpcNumber);
  ee_context::setGpr32(inv.context, 5, buffer);
  ee_context::setGpr32(inv.context, 6, sendSize);
  ee_context::setGpr32(inv.context, 7, 0);
  ee_context::setGpr64(inv.context, 29, 0);
  ee_context::setGpr64(inv.context, 31, 0);
  // Guest memory and the buffer address are captured as values, but `rdram` is a plain pointer and
  // must stay valid until the server has run.
  inv.completion = [rdram, buffer, replySize, completion = std::move(completion)](R5900Context& finished,
                                                                                 R5900Context&) {
    if (!completion) return;
    const uint32_t v0 = finished.r[2].u32[0];
    // A return value of 0 means the reply was left in the server's own buffer.
    const uint32_t reply = v0 != 0 ? v0 : buffer;
    const uint8_t* bytes = nullptr;
    // The same bounds rule as for sending. A reply that fails it still leads to a completion, with
    // null and size 0, so the caller always hears that the server ended.
    if (replySize != 0 && reply != 0 && uint64_t{replySize} + (reply & kRdramMask) <= kRdramBytes)
      bytes = guestSpan(rdram, reply, replySize, 1);
    if (bytes)
      completion(bytes, replySize);
    else
      completion(nullptr, 0);
  };
  sched->queueInvocation(std::move(inv));
  return true;
}

// ---------------------------------------------------------------------------
// Read-outs

SifRpcView sifRpcView() {
  RpcState& st = rpcState();
  SifRpcView v;
  // Held over the whole read-out, so the counters, tables and ring belong to one moment.
  std::lock_guard<std::mutex> lock(st.mutex);
  v.initialised = st.initialised;
  v.nextId = st.nextId;
  v.packetIndex = st.packetIndex;
  v.serverIndex = st.serverIndex;
  v.historySequence = st.historySequence;
  v.activeQueue = st.activeQueue;
  v.clients.assign(st.clients.begin(), st.clients.end());
  // The tables are hash maps with no fixed order; sorting by address here, and by sid below, makes
  // two views comparable.
  std::sort(v.clients.begin(), v.clients.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [sid, entry] : st.servers) v.servers.push_back(entry);
  std::sort(v.servers.begin(), v.servers.end(), [](const auto& a, const auto& b) { return a.sid < b.sid; });
  v.history = st.history;
  v.tracedKeys = st.tracedKeys.size();
  return v;
}

// The release store makes whatever was prepared before this call visible to the thread that loads
// the pointer. Passing null switches the module list off.
void setLoadedModuleNameSource(LoadedModuleNames source) { gModuleNames.store(source, std::memory_order_release); }

// Goes further than clearTablesLocked: traces and clamp messages can appear again, and the next
// SifInitRpc counts as the first. Guest memory is not changed, so client and server records there
// keep their old content.
void resetSifRpcState() {
  RpcState& st = rpcState();
  std::lock_guard<std::mutex> lock(st.mutex);
  st.clearTablesLocked();
  st.initialised = false;
  st.tracedKeys.clear();
  st.copyClampMessages.store(0, std::memory_order_relaxed);
  st.zeroClampMessages.store(0, std::memory_order_relaxed);
}

}  // namespace ps2_syscalls

namespace ps2_stubs {

// This and the functions below forward to ps2_syscalls unchanged, so both sets of names share one
// state and may be mixed freely by a guest.
void sifInitRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::SifInitRpc(rdram, ctx, runtime);
}
void sceSifBindRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::SifBindRpc(rdram, ctx, runtime);
}
void sceSifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::SifCallRpc(rdram, ctx, runtime);
}
void sceSifCheckStatRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::sifCheckStatRpc(rdram, ctx, runtime);
}
void addRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::addRpcQueue(rdram, ctx, runtime);
}
void sifRegisterRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::SifRegisterRpc(rdram, ctx, runtime);
}
void removeRpcServer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::removeRpcServer(rdram, ctx, runtime);
}
void removeRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::removeRpcQueue(rdram, ctx, runtime);
}

}  // namespace ps2_stubs

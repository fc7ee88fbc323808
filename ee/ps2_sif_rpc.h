#pragma once

// The EE side of the SIF's remote procedure calls: clients bound to server
// IDs, servers the game registers on the EE side with their queues, calls
// offered to the IOP side and then to EE servers, the end functions that
// complete them, and the history ring and trace that show what happened.
//
// Every guest operation takes (rdram, the calling context, the runtime) and
// writes its result to v0 as a whole 128-bit register. The records live in
// guest memory; the host keeps tables keyed by guest address and by SID and
// never keeps host pointers into guest memory across calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "ee/ps2_sif.h"
#include "iop/iop_subsystem.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_syscalls {

// --- Guest records (byte offsets of little-endian words) ---

// The client record the game binds and calls (40 bytes used).
struct SifClientRecord {
  static constexpr uint32_t kBytes = 40;
  static constexpr uint32_t kPacket = 0x00;
  static constexpr uint32_t kClientNumber = 0x04;
  static constexpr uint32_t kSemaphore = 0x08;
  static constexpr uint32_t kMode = 0x0C;
  static constexpr uint32_t kRpcNumber = 0x10;
  static constexpr uint32_t kServerBuffer = 0x14;
  static constexpr uint32_t kServerReplyBuffer = 0x18;
  static constexpr uint32_t kEndFunction = 0x1C;
  static constexpr uint32_t kEndParameter = 0x20;
  static constexpr uint32_t kServer = 0x24;
};

// A server descriptor (68 bytes used; one made for an IOP-side SID takes a
// 128-byte slot).
struct SifServerDescriptor {
  static constexpr uint32_t kBytes = 68;
  static constexpr uint32_t kSlotBytes = 128;
  static constexpr uint32_t kSid = 0x00;
  static constexpr uint32_t kFunction = 0x04;
  static constexpr uint32_t kBuffer = 0x08;
  static constexpr uint32_t kSendSize = 0x0C;
  static constexpr uint32_t kReplyFunction = 0x10;
  static constexpr uint32_t kReplyBuffer = 0x14;
  static constexpr uint32_t kClient = 0x1C;
  static constexpr uint32_t kClientPacket = 0x20;
  static constexpr uint32_t kRpcNumber = 0x24;
  static constexpr uint32_t kReceive = 0x28;
  static constexpr uint32_t kReceiveSize = 0x2C;
  static constexpr uint32_t kReplyMode = 0x30;
  static constexpr uint32_t kZero = 0x34;
  static constexpr uint32_t kLink = 0x38;
  static constexpr uint32_t kQueue = 0x40;
};

// A server queue record (24 bytes).
struct SifQueueRecord {
  static constexpr uint32_t kBytes = 24;
  static constexpr uint32_t kOwnerThread = 0x00;
  static constexpr uint32_t kFirstServer = 0x08;
  static constexpr uint32_t kNext = 0x14;
};

// Descriptors made for IOP-side SIDs: 512 slots of 128 bytes from here.
inline constexpr uint32_t kMadeDescriptorBase = 0x1F10000;
inline constexpr uint32_t kMadeDescriptorSlots = 512;
// Copies and zeroing are clamped to this many bytes.
inline constexpr uint32_t kRpcCopyLimit = 0x100000;
// Walks along queue and descriptor chains stop after this many steps.
inline constexpr uint32_t kRpcChainLimit = 1024;
inline constexpr size_t kRpcHistorySlots = 256;
// Unanswered calls are traced for this many distinct keys at most.
inline constexpr size_t kRpcTraceKeyLimit = 128;

// --- Host tables ---

struct SifClientEntry {
  bool busy = false;
  uint32_t rpcNumber = 0;
  uint32_t sid = 0;
};

struct SifServerEntry {
  uint32_t sid = 0;
  uint32_t descriptor = 0;
};

// History flags.
inline constexpr uint32_t kRpcAsync = 0x001;
inline constexpr uint32_t kRpcIopHandled = 0x002;
inline constexpr uint32_t kRpcEndFunctionRan = 0x004;
inline constexpr uint32_t kRpcRejected = 0x008;
inline constexpr uint32_t kRpcEeServerRan = 0x010;
inline constexpr uint32_t kRpcUnanswered = 0x040;
inline constexpr uint32_t kRpcFilledFromSend = 0x080;
inline constexpr uint32_t kRpcZeroed = 0x100;

// One slot of the history ring; sequence 0 marks an empty slot.
struct RpcHistoryEntry {
  uint64_t sequence = 0;
  const char* operation = "";  // "InitRpc", "BindRpc", "RegisterRpc" or "CallRpc"
  uint32_t pc = 0;
  uint32_t ra = 0;
  uint32_t thread = 0;
  uint32_t sid = 0;
  uint32_t rpcNumber = 0;
  uint32_t client = 0;
  uint32_t server = 0;
  uint32_t send = 0;
  uint32_t sendSize = 0;
  uint32_t receive = 0;
  uint32_t receiveSize = 0;
  uint32_t resultPointer = 0;
  uint32_t mode = 0;
  uint32_t endFunction = 0;
  uint32_t endParameter = 0;
  uint32_t semaphore = 0;
  uint32_t flags = 0;
  uint32_t sendCaptured = 0;
  uint32_t receiveCaptured = 0;
  uint8_t sendBytes[16] = {};
  uint8_t receiveBytes[16] = {};
  int32_t result = 0;
};
static_assert(sizeof(RpcHistoryEntry) == 128);
static_assert(std::is_trivially_copyable_v<RpcHistoryEntry>);

// How a call ended, filled in by its completion for the history entry.
struct SifCallOutcome {
  bool answered = false;  // the IOP side or an EE server answered
  uint32_t replySource = 0;
  bool filledFromSend = false;
  bool zeroed = false;
};

// One call, carried from SifCallRpc to its completion (captured by value).
struct SifCallState {
  IopRpcResult result;
  uint32_t defaultReplySource = 0;
  uint32_t receiveAddress = 0;
  uint32_t receiveSize = 0;
  uint8_t* rdram = nullptr;
  uint32_t sendAddress = 0;
  uint32_t sendSize = 0;
  uint32_t clientAddress = 0;
  PS2Runtime* runtime = nullptr;
  uint32_t server = 0;
  uint32_t sid = 0;
  uint32_t rpcNumber = 0;
  uint32_t mode = 0;
  uint32_t endFunction = 0;
  uint32_t endParameter = 0;
  uint32_t semaphore = 0;
  bool eeServer = false;
  SifCallOutcome outcome;
};

// --- Guest operations ---

void SifInitRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void SifBindRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void SifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void SifRegisterRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sifCheckStatRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void addRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeRpcServer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- Completion ---

// Copies the reply (or, with nobody answering, fills the receive buffer from
// the send buffer or zeroes it), sets v0 of `thread` to 0 and runs the end
// function. `returned` is the context the EE server finished with, null when
// no EE server ran. May not return (the end function is pushed on the
// calling thread).
void completeSifCall(SifCallState state, const R5900Context* returned, R5900Context* thread);
// Clears the client's busy flag, records the call in the history and traces
// an unanswered call once per kind.
void finishSifCall(const SifCallState& state, const R5900Context* ctx, bool endFunctionRan);

// --- Guest-to-guest copies, clamped to 1 MiB, byte by byte; the first byte
// that does not resolve ends them ---

void rpcCopyToRdram(uint8_t* rdram, uint32_t destination, uint32_t source, uint32_t size);
void rpcZeroRdram(uint8_t* rdram, uint32_t destination, uint32_t size);

// Stores the entry under the next sequence number in slot (sequence mod 256).
void recordRpcHistory(RpcHistoryEntry entry);

// The key under which an unanswered call is traced once.
uint64_t rpcTraceKey(uint32_t sid, uint32_t rpcNumber, uint32_t sendSize, uint32_t receiveSize);

// --- Read-outs (any thread) ---

struct SifRpcView {
  bool initialised = false;
  uint32_t nextId = 1;
  uint32_t packetIndex = 0;
  uint32_t serverIndex = 0;
  uint64_t historySequence = 0;
  uint32_t activeQueue = 0;
  std::vector<std::pair<uint32_t, SifClientEntry>> clients;  // by client address
  std::vector<SifServerEntry> servers;                       // by SID
  std::array<RpcHistoryEntry, kRpcHistorySlots> history;
  size_t tracedKeys = 0;
};
SifRpcView sifRpcView();

// The slot address of the next descriptor made for an IOP-side SID (the
// server index advances).
uint32_t takeMadeDescriptorSlot();

// The 64-byte RPC packet blocks the IOP side takes in EE RAM: 1,024 of them
// from 0x1F00000, handed out in turn.
inline constexpr uint32_t kRpcPacketBase = 0x1F00000;
inline constexpr uint32_t kRpcPacketSlots = 1024;
inline constexpr uint32_t kRpcPacketBytes = 64;
// The address of the next packet block (the packet index advances).
uint32_t takeRpcPacketSlot();

// The names of at most `limit` loaded modules for the trace of unanswered
// calls; the module registry's own reader unless another is installed
// (none: no names).
using LoadedModuleNames = std::vector<std::string> (*)(size_t limit);
void setLoadedModuleNameSource(LoadedModuleNames source);

// Back to the state at process start (tables, counters, ring, traced keys,
// clamping counts, not initialised). The runtime never calls it; tests and
// tools do.
void resetSifRpcState();

}  // namespace ps2_syscalls

namespace ps2_stubs {

// The guest entries of the SIF library's RPC functions: each forwards to its
// ps2_syscalls operation with the arguments unchanged.
void sifInitRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSifBindRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSifCallRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSifCheckStatRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void addRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sifRegisterRpc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeRpcServer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeRpcQueue(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs

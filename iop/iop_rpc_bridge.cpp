/*
 * Answers the sifcmd and sifman calls of IOP modules, and runs their RPC servers for the EE. An
 * import arrives as an ordinal with the caller's registers; further arguments come from its stack,
 * and the result goes into v0. Calls to the EE need a bind first: bind maps the client record to a
 * SID, call looks it up and parks a pending entry, and the host's completion later delivers the
 * reply. Calls from the EE take the other path, through the server table that registerServer
 * fills. reset drops all of this state.
 */
#include "iop/iop_rpc_bridge.h"

#include <algorithm>
#include <array>
#include <vector>

#include "platform/bytes.h"

namespace zant::iop::detail {

namespace {

using namespace iop_reg;

constexpr uint32_t kIopRam = IopMemory::kRamBytes;
constexpr uint32_t kClientRecordBytes = 40;

// Strips the three segment bits, so 0x80012340 and 0xA0012340 both give 0x00012340 and can be
// compared with the RAM size.
uint32_t physical(uint32_t address) { return address & 0x1FFFFFFF; }

}  // namespace

// The token's value means nothing; only its lifetime does, since completions hold weak references
// to it.
SifRpcBridge::SifRpcBridge(IopHost& host, IopMemory& memory, NativeIopKernel& kernel)
    : host_(host), memory_(memory), kernel_(kernel), aliveToken_(std::make_shared<int>(0)) {}

// Call ids restart at 1 here, so a late completion of an old call could match a new entry.
// Replacing the token is what stops it.
void SifRpcBridge::reset() {
  servers_.clear();
  clients_.clear();
  pending_.clear();
  aliveToken_ = std::make_shared<int>(0);  // completions of earlier calls find theirs gone
  nextCallId_ = 1;
  nextClientId_ = 1;
  nextTransferId_ = 1;
  sifInitialised_ = false;
}

// A server registered with function 0 counts as absent here, in serverCount and in handleGuestRpc,
// though server() still returns its entry.
bool SifRpcBridge::hasServer(uint32_t sid) const {
  const auto it = servers_.find(sid);
  return it != servers_.end() && it->second.function != 0;
}

uint32_t SifRpcBridge::serverCount() const {
  return static_cast<uint32_t>(
      std::count_if(servers_.begin(), servers_.end(), [](const auto& s) { return s.second.function != 0; }));
}

// The pointer leads into the map: it stays good while other servers come and go, but not after
// this one is removed or the bridge is reset.
const IopRpcServer* SifRpcBridge::server(uint32_t sid) const {
  const auto it = servers_.find(sid);
  return it == servers_.end() ? nullptr : &it->second;
}

const IopRpcPendingCall* SifRpcBridge::pendingCall(uint32_t callId) const {
  const auto it = pending_.find(callId);
  return it == pending_.end() ? nullptr : &it->second;
}

// The MIPS calling convention reserves 16 bytes at sp for a0 to a3, so index 0 is the fifth
// argument, at sp + 16, and index 2 the seventh, at sp + 24.
uint32_t SifRpcBridge::stackArgument(const IopCpuState& state, uint32_t index) const {
  return memory_.read32(state.gpr[kSp] + 16 + 4 * index);
}

// Ids run from 1 to 0x7FFFFFFF and then start again at 1. Zero is never issued because sendCommand
// and transferToEe return it for failure.
uint32_t SifRpcBridge::takeTransferId() {
  const uint32_t id = nextTransferId_;
  nextTransferId_ = id >= 0x7FFFFFFF ? 1 : id + 1;
  return id;
}

// --- sifcmd ---

bool SifRpcBridge::dispatchSifCmdImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  uint32_t& v0 = state.gpr[kV0];
  switch (ordinal) {
    case 12:
    case 13:
      v0 = sendCommand(state);
      return true;
    case 15:
      bind(state);
      v0 = 0;
      // The answer is 0 whether or not a server was found; the module learns which from the word
      // at offset 36 of its client record.
      return true;
    case 16:
      this->call(state, call.executor);
      v0 = 0;
      return true;
    case 17:
      v0 = registerServer(state);
      return true;
    case 18: {
      const uint32_t client = state.gpr[kA0];
      // 1 while a call of this client is still pending. Addresses are compared as given, segment
      // bits included.
      v0 = std::any_of(pending_.begin(), pending_.end(), [&](const auto& p) { return p.second.client == client; })
               ? 1
               : 0;
      return true;
    }
    case 19:
      v0 = state.gpr[kA0];
      return true;
    case 22:
      // The request loop: guest servers are run from the EE side instead.
      kernel_.sleepCurrentThread(state);
      v0 = 0;
      return true;
    case 24:
      removeServer(state.gpr[kA0]);
      v0 = 0;
      return true;
    default:
      // The other ordinals in this range succeed without effect; those outside it are declined
      // with v0 untouched.
      if (ordinal >= 4 && ordinal <= 29) {
        v0 = 0;
        return true;
      }
      return false;
  }
}

uint32_t SifRpcBridge::sendCommand(const IopCpuState& state) {
  const uint32_t commandId = state.gpr[kA0], packet = state.gpr[kA1], size = state.gpr[kA2];
  const uint32_t extra = state.gpr[kA3];
  const uint32_t destination = stackArgument(state, 0), extraSize = stackArgument(state, 1);
  // The upper bound also keeps the packet within the fixed array below.
  if (packet == 0 || size < kMinCommandBytes || size > kMaxCommandBytes || !memory_.isRangeMarked(packet, size))
    return 0;
  std::array<uint8_t, kMaxCommandBytes> bytes{};
  if (!memory_.readBlock(packet, bytes.data(), size)) return 0;
  if (extraSize > 0) {
    // The extra data goes to EE memory before the command is sent, so it is already in place when
    // the command is handled. If it can't be copied, no command goes out.
    if (extra == 0 || destination == 0 || extraSize > kIopRam || !memory_.isRangeMarked(extra, extraSize)) return 0;
    std::vector<uint8_t> data(extraSize);
    if (!memory_.readBlock(extra, data.data(), extraSize) || !host_.writeGuest(destination, data.data(), extraSize))
      return 0;
  }
  // The three header words are filled in on the local copy only; the module's packet stays as it
  // was. The size takes the low byte: a 32-byte packet with 0x100 extra bytes gives 0x00010020.
  zant::bytes::store32(bytes.data(), size | (extraSize << 8));
  zant::bytes::store32(bytes.data() + 4, destination);
  zant::bytes::store32(bytes.data() + 8, commandId);
  host_.sendSifCommand(commandId, bytes.data(), size);
  return takeTransferId();
}

void SifRpcBridge::bind(const IopCpuState& state) {
  const uint32_t client = state.gpr[kA0], sid = state.gpr[kA1], mode = state.gpr[kA2];
  const uint32_t eeServer = host_.lookupEeRpcServer(sid);
  if (client != 0 && physical(client) + kClientRecordBytes <= kIopRam) {
    memory_.write32(client + 0, 0);
    memory_.write32(client + 4, nextClientId_++);
    memory_.write32(client + 8, 0xFFFFFFFFu);
    memory_.write32(client + 12, mode);
    memory_.write32(client + 16, 0);
    memory_.write32(client + 20, 0);
    memory_.write32(client + 24, 0);
    memory_.write32(client + 36, eeServer);
  }
  // Binding again to a SID without an EE server forgets the earlier binding, so later calls on
  // this client end early instead of reaching the old server.
  if (eeServer != 0) {
    clients_[client] = sid;
  } else {
    clients_.erase(client);
  }
}

void SifRpcBridge::call(IopCpuState& state, IopGuestExecutor& executor) {
  const uint32_t client = state.gpr[kA0], rpcNumber = state.gpr[kA1], mode = state.gpr[kA2];
  const uint32_t sendBuffer = state.gpr[kA3];
  const uint32_t sendSize = stackArgument(state, 0), receiveBuffer = stackArgument(state, 1);
  const uint32_t receiveSize = stackArgument(state, 2), endFunction = stackArgument(state, 3);
  const uint32_t endArgument = stackArgument(state, 4);
  const auto bound = clients_.find(client);
  if (bound == clients_.end() || sendSize > kIopRam) return;
  std::vector<uint8_t> send(sendSize);
  if (sendSize != 0 && !memory_.readBlock(sendBuffer, send.data(), sendSize)) return;

  const uint32_t callId = nextCallId_++;
  // The entry must exist before the host is called, because the completion may run inside
  // callEeRpcServer and looks it up by id.
  pending_[callId] = {client, receiveBuffer, receiveSize, endFunction, endArgument, state.gpr[kGp], 0};
  std::weak_ptr<int> alive = aliveToken_;
  auto completion = [this, alive, callId, &executor](const uint8_t* reply, uint32_t length) {
    if (alive.expired()) return;
    completeEeCall(callId, reply, length, executor);
  };
  if (!host_.callEeRpcServer(bound->second, rpcNumber, send.data(), sendSize, receiveSize, std::move(completion))) {
    pending_.erase(callId);
    return;
  }
  // Bit 0 of the mode clear means the caller waits. The entry is looked up again because a
  // completion that ran inside the host call has already erased it; waiting then would leave the
  // thread asleep with nothing to wake it.
  if ((mode & 1) == 0) {
    const auto it = pending_.find(callId);
    if (it != pending_.end()) it->second.waitingThread = kernel_.waitCurrentThreadForRpc(state);
  }
}

uint32_t SifRpcBridge::registerServer(const IopCpuState& state) {
  const uint32_t record = state.gpr[kA0], sid = state.gpr[kA1];
  // The module's gp is kept because the server function later runs on fresh registers and needs it
  // to reach its own globals. Registering a SID again replaces the earlier server.
  IopRpcServer s{sid,
                 record,
                 state.gpr[kA2],
                 state.gpr[kGp],
                 state.gpr[kA3],
                 stackArgument(state, 0),
                 stackArgument(state, 1),
                 stackArgument(state, 2)};
  servers_[sid] = s;
  if (record != 0) {
    memory_.write32(record + 32, sid);
    memory_.write32(record + 40, s.function);
    memory_.write32(record + 44, s.buffer);
  }
  return record;
}

void SifRpcBridge::removeServer(uint32_t record) {
  // The map is keyed by SID, so a record has to be searched for. Returning right after the erase
  // avoids stepping an invalid iterator.
  for (auto it = servers_.begin(); it != servers_.end(); ++it) {
    if (it->second.record == record) {
      servers_.erase(it);
      return;
    }
  }
}

void SifRpcBridge::completeEeCall(uint32_t callId, const uint8_t* reply, uint32_t length,
                                  IopGuestExecutor& executor) {
  const auto it = pending_.find(callId);
  if (it == pending_.end()) return;
  // Copied and erased before any guest code runs: the end function may start new calls, and a
  // repeated completion of this id finds nothing. The reply is stored first, then the end function
  // runs, then the waiter wakes, so both see the finished data.
  const IopRpcPendingCall p = it->second;
  pending_.erase(it);
  if (p.receiveBuffer != 0 && p.receiveSize != 0 && reply && length != 0)
    memory_.writeBlock(p.receiveBuffer, reply, std::min(p.receiveSize, length));
  if (p.endFunction != 0) executor.callGuest(p.endFunction, p.endArgument, 0, 0, 0, p.gp);
  if (p.waitingThread != 0) kernel_.wakeRpcWaiter(p.waitingThread);
}

// --- EE calls of guest servers ---

IopRpcResult SifRpcBridge::handleGuestRpc(const IopRpcRequest& request, IopGuestExecutor& executor) {
  const auto found = servers_.find(request.sid);
  if (found == servers_.end() || found->second.function == 0) return {};
  // A copy, since the guest function may register or remove servers while it runs.
  const IopRpcServer s = found->second;

  // The send bytes into the server's buffer, bounded by the buffer's place
  // in IOP RAM (its segment bits do not count).
  if (request.sendSize != 0 && s.buffer != 0) {
    const uint32_t p = physical(s.buffer);
    // Clamped to the RAM left after the buffer: 64 bytes for a buffer 16 bytes below the end
    // become 16, and a buffer past the end gives 0.
    const uint32_t n = std::min(request.sendSize, kIopRam - std::min(p, kIopRam));
    if (n > 0) {
      std::vector<uint8_t> bytes(n);
      if (host_.readGuest(request.sendAddress, bytes.data(), n)) memory_.writeBlock(p, bytes.data(), n);
    }
  }

  uint32_t r = executor.callGuest(s.function, request.rpcNumber, s.buffer, request.sendSize, 0, s.gp);
  // The function returns the address of its reply; a zero return falls back to the registered
  // buffer.
  if (r == 0) r = s.buffer;

  if (request.receiveAddress != 0 && request.receiveSize != 0 && r != 0 && physical(r) < kIopRam) {
    const uint32_t p = physical(r);
    const uint32_t n = std::min(request.receiveSize, kIopRam - p);
    std::vector<uint8_t> bytes(n);
    if (memory_.readBlock(p, bytes.data(), n)) host_.writeGuest(request.receiveAddress, bytes.data(), n);
    // Whatever part of the reply would lie past the end of IOP RAM reaches the EE as zeros.
    if (n < request.receiveSize) host_.zeroGuest(request.receiveAddress + n, request.receiveSize - n);
  }

  IopRpcResult result;
  result.handled = 1;
  result.replyAddress = request.receiveAddress;
  result.signalWhenAsync = 1;
  result.signal = 1;
  result.skipEeServer = 1;
  return result;
}

// --- sifman ---

bool SifRpcBridge::dispatchSifmanImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  uint32_t& v0 = state.gpr[kV0];
  switch (ordinal) {
    case 4:
    case 5:
      sifInitialised_ = true;
      v0 = 0;
      break;
    case 7:
      v0 = transferToEe(state.gpr[kA0], state.gpr[kA1]);
      break;
    case 8:
      // The transfers are finished before transferToEe returns, so every id gets this answer.
      v0 = 0xFFFFFFFFu;  // no transfer in progress
      break;
    case 29:
      v0 = sifInitialised_ ? 1 : 0;
      break;
    default:
      // Unlike sifcmd, no ordinal is declined here.
      v0 = 0;
      break;
  }
  return true;
}

uint32_t SifRpcBridge::transferToEe(uint32_t records, uint32_t count) {
  if (records == 0 || count < 1 || count > kMaxTransferRecords) return 0;
  // Matches the 16-byte records in guest memory, which are read straight into the array.
  struct Transfer {
    uint32_t source, destination;
    int32_t size;
    uint32_t attributes;
  };
  std::array<Transfer, kMaxTransferRecords> transfers{};
  if (!memory_.readBlock(records, transfers.data(), count * sizeof(Transfer))) return 0;
  // Sources are checked for all records before anything is written, so one bad record doesn't
  // leave a half-done transfer.
  for (uint32_t i = 0; i < count; ++i) {
    const Transfer& t = transfers[i];
    if (t.size > 0 && !memory_.isRangeMarked(t.source, static_cast<uint32_t>(t.size))) return 0;
  }
  std::vector<uint8_t> bytes;
  // These reads only prove that the destinations are accessible; their bytes are discarded.
  // Records of size zero or less are skipped here and below, and a list of nothing else still gets
  // an id.
  for (uint32_t i = 0; i < count; ++i) {  // every destination first
    const Transfer& t = transfers[i];
    if (t.size <= 0) continue;
    bytes.resize(static_cast<uint32_t>(t.size));
    if (!host_.readGuest(t.destination, bytes.data(), bytes.size())) return 0;
  }
  for (uint32_t i = 0; i < count; ++i) {
    const Transfer& t = transfers[i];
    if (t.size <= 0) continue;
    bytes.resize(static_cast<uint32_t>(t.size));
    if (!memory_.readBlock(t.source, bytes.data(), static_cast<uint32_t>(bytes.size())) ||
        !host_.writeGuest(t.destination, bytes.data(), bytes.size()))
      return 0;
  }
  return takeTransferId();
}

}  // namespace zant::iop::detail

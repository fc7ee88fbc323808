/*
 * Answers EE RPC calls for three IOP modules on the host, without running the modules' own code.
 * Each service builds a result marked as handled and writes any reply words into the caller's
 * receive buffer through the host. The dbcman service replies to a version check and logs other
 * calls, libsd hands its calls to the host, and mcserv translates two command numberings into
 * operations of the host's memory-card layer. The mutexes guard only the counters; calls to the
 * host are made outside them.
 */
#include "iop/iop_services_builtin.h"

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>

#include "platform/bytes.h"

namespace zant::iop {

namespace {

// Marks the call as taken even where no reply bytes get written; the fields not set here keep
// their defaults.
IopRpcResult answered(const IopRpcRequest& request) {
  IopRpcResult result;
  result.handled = 1;
  result.replyAddress = request.receiveAddress;
  return result;
}

// `count` words from `address` stay below 4 GiB.
bool wordsFit(uint32_t address, uint32_t count) {
  // Computed in 64 bits so the sum can't wrap: two words at 0xFFFFFFF8 end exactly at 0xFFFFFFFF
  // and fit, three don't. A count of zero is reported as not fitting, so callers skip the write.
  return count != 0 && uint64_t{address} + uint64_t{count} * 4 - 1 <= 0xFFFFFFFFull;
}

// These tables have static storage, so the spans handed out by serviceIds and moduleNames stay
// valid.
constexpr std::array<uint32_t, 1> kDbcmanSids = {DbcmanService::kSid};
constexpr std::array<std::string_view, 3> kDbcmanModules = {"dbcman", "dbcm", "dbcmserv"};
constexpr std::array<uint32_t, 1> kLibSdSids = {LibSdService::kSid};
constexpr std::array<std::string_view, 1> kLibSdModules = {"libsd"};
constexpr std::array<uint32_t, 2> kMcservSids = {McservService::kSid, McservService::kSidExtended};
constexpr std::array<std::string_view, 2> kMcservModules = {"mcserv", "xmcserv"};

// The memory-card layer's operations (IopMemoryCardRequest).
enum CardOperation : int32_t {
  // These values are passed to the host as they are, so they must not be renumbered. 9 is not used
  // here.
  kCardInit = 0,
  kCardGetInfo = 1,
  kCardOpen = 2,
  kCardClose = 3,
  kCardSeek = 4,
  kCardRead = 5,
  kCardWrite = 6,
  kCardFlush = 7,
  kCardChdir = 8,
  kCardSetFileInfo = 10,
  kCardDelete = 11,
  kCardFormat = 12,
  kCardUnformat = 13,
  kCardMkdir = 14,
};

}  // namespace

// --- dbcman ---

std::span<const uint32_t> DbcmanService::serviceIds() const { return kDbcmanSids; }
std::span<const std::string_view> DbcmanService::moduleNames() const { return kDbcmanModules; }

// Clearing the counters also makes the logging start over: the next version check and the next
// unknown calls are logged again.
void DbcmanService::resetStats() {
  std::lock_guard<std::mutex> lock(mutex_);
  unknownLogged_ = 0;
  versionQueries_ = 0;
  failedReplies_ = 0;
}

IopRpcResult DbcmanService::handleRpc(const IopRpcRequest& request) {
  if (request.sid != kSid) return {};
  const IopRpcResult result = answered(request);
  // Without room for a reply the call still counts as answered, but it is neither counted nor
  // logged.
  if (request.receiveAddress == 0 || request.receiveSize == 0) return result;

  if (request.rpcNumber == kVersionCheck) {
    // At most four words, rounded down to whole ones: a 12-byte buffer gets three. Below 4 bytes
    // the count is 0, nothing is written and the query is counted as a failed reply.
    const uint32_t count = std::min<uint32_t>(4, request.receiveSize / 4);
    const uint32_t words[4] = {kVersion, kVersion, kVersion, kVersion};
    const bool written =
        wordsFit(request.receiveAddress, count) && host_.writeGuest(request.receiveAddress, words, count * 4);
    bool first = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The old value is tested, so only the first query since the last reset is logged. The flag
      // carries that decision out of the lock.
      first = versionQueries_++ == 0;
      if (!written) ++failedReplies_;
    }
    if (first) {
      char line[64];
      std::snprintf(line, sizeof line, "[DBCMAN:HLE] check-version reply=0x%" PRIx32, kVersion);
      host_.log(1, line);
    }
    return result;
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // After the limit, unknown calls are still answered, just silently. Their receive buffer is
    // left untouched either way.
    if (unknownLogged_ >= kLoggedUnknownRpcs) return result;
    ++unknownLogged_;
  }
  char line[160];
  std::snprintf(line, sizeof line,
                "[DBCMAN:stub] sid=0x%" PRIx32 " rpc=0x%" PRIx32 " send=0x%" PRIx32 " sendSize=0x%" PRIx32
                " recv=0x%" PRIx32 " recvSize=0x%" PRIx32,
                request.sid, request.rpcNumber, request.sendAddress, request.sendSize, request.receiveAddress,
                request.receiveSize);
  host_.log(1, line);
  return result;
}

void DbcmanService::collectStats(std::vector<IopStatisticRow>& rows) {
  // Held for all rows, so the counters belong to one moment.
  std::lock_guard<std::mutex> lock(mutex_);
  rows.push_back({"reported_version", kVersion, true});
  rows.push_back({"version_queries", versionQueries_, false});
  rows.push_back({"failed_version_replies", failedReplies_, false});
  rows.push_back({"unknown_rpc_logs", unknownLogged_, false});
}

// --- libsd ---

std::span<const uint32_t> LibSdService::serviceIds() const { return kLibSdSids; }
std::span<const std::string_view> LibSdService::moduleNames() const { return kLibSdModules; }

IopRpcResult LibSdService::handleRpc(const IopRpcRequest& request) {
  if (request.sid != kSid) return {};
  // Only addresses and sizes are handed over; this service itself writes nothing to the receive
  // buffer.
  host_.onSoundRpc(request.sid, request.rpcNumber, {request.sendAddress, request.sendSize},
                   {request.receiveAddress, request.receiveSize});
  return answered(request);
}

// --- mcserv ---

enum class McservService::Command : uint8_t {
  // Internal names, independent of both RPC numberings; only the command table ties them together.
  kInit,
  kGetInfo,
  kOpen,
  kClose,
  kSeek,
  kRead,
  kWrite,
  kFlush,
  kChdir,
  kGetDir,
  kSetFileInfo,
  kDelete,
  kFormat,
  kUnformat,
  kEntrySpace,
  kNoOperation,
};

// One command: its newer and older RPC numbers (0: none) and the request it
// reads (0 none, else 48 or 1044 bytes).
struct McservService::CommandRow {
  uint32_t rpc;
  uint32_t olderRpc;
  Command command;
  uint32_t requestBytes;
};

// The commands in both numberings.
std::span<const McservService::CommandRow> McservService::commands() {
  using McCommand = Command;
  constexpr uint32_t kShort = kShortRequestBytes;
  constexpr uint32_t kNamed = kNamedRequestBytes;
  // Static, so the returned span outlives the call. No number occurs in both columns, which lets
  // handleRpc tell the numbering from the matching column; a new row must keep it that way.
  static constexpr CommandRow kCommands[] = {
    {254, 112, McCommand::kInit, 0},        {1, 120, McCommand::kGetInfo, kShort},
    {2, 113, McCommand::kOpen, kNamed},     {3, 114, McCommand::kClose, kShort},
    {4, 117, McCommand::kSeek, kShort},     {5, 115, McCommand::kRead, kShort},
    {6, 116, McCommand::kWrite, kShort},    {10, 122, McCommand::kFlush, kShort},
    {12, 123, McCommand::kChdir, kNamed},   {13, 118, McCommand::kGetDir, kNamed},
    {14, 124, McCommand::kSetFileInfo, kNamed}, {15, 121, McCommand::kDelete, kNamed},
    {16, 119, McCommand::kFormat, kShort},  {17, 128, McCommand::kUnformat, kShort},
    {18, 0, McCommand::kEntrySpace, kNamed}, {20, 0, McCommand::kNoOperation, kShort},
  };
  return kCommands;
}

std::span<const uint32_t> McservService::serviceIds() const { return kMcservSids; }
std::span<const std::string_view> McservService::moduleNames() const { return kMcservModules; }

void McservService::resetStats() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    unknownLogged_ = 0;
  }
  // A reset also initialises the card layer again. The lock is released first, so the host call
  // runs without it.
  operation(kCardInit);
}

void McservService::collectStats(std::vector<IopStatisticRow>& rows) {
  std::lock_guard<std::mutex> lock(mutex_);
  rows.push_back({"unknown_rpc_logs", unknownLogged_, false});
}

// The arguments are positional and their meaning depends on the operation. The host's result is
// returned unchanged, and negative values count as errors in the write command.
int32_t McservService::operation(int32_t op, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t a4) {
  IopMemoryCardRequest request;
  request.operation = op;
  request.args[0] = a0;
  request.args[1] = a1;
  request.args[2] = a2;
  request.args[3] = a3;
  request.args[4] = a4;
  return host_.memoryCardOperation(request);
}

void McservService::writeReplyWords(const IopRpcRequest& request, const uint32_t* words, uint32_t count) {
  // Clipped to whole words that fit: three words for an 8-byte buffer become two. If none fit,
  // wordsFit refuses the zero count and nothing is written.
  count = std::min(count, request.receiveSize / 4);
  if (request.receiveAddress == 0 || !wordsFit(request.receiveAddress, count)) return;
  host_.writeGuest(request.receiveAddress, words, uint64_t{count} * 4);
}

IopRpcResult McservService::handleRpc(const IopRpcRequest& request) {
  const IopRpcResult result = answered(request);
  const CommandRow* row = nullptr;
  bool older = false;
  for (const CommandRow& r : commands()) {
    // The SID isn't consulted, so both numberings work on either one. The test for 0 keeps a call
    // numbered 0 from matching rows that have no older number.
    if (r.rpc == request.rpcNumber || (r.olderRpc != 0 && r.olderRpc == request.rpcNumber)) {
      row = &r;
      // RPC 120 matches kGetInfo by its older number and sets this, while RPC 1 finds the same row
      // and leaves it false. It later selects the reply and info block layouts.
      older = r.rpc != request.rpcNumber;
      break;
    }
  }

  // Stays as the reply when no row matches.
  int32_t value = kBadRequest;
  if (!row) {
    bool log = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (unknownLogged_ < kLoggedUnknownRpcs) {
        ++unknownLogged_;
        log = true;
      }
    }
    if (log) {
      char line[160];
      std::snprintf(line, sizeof line,
                    "MCSERV unknown RPC sid=0x%" PRIx32 " function=0x%" PRIx32 " send=0x%" PRIx32 " size=0x%" PRIx32,
                    request.sid, request.rpcNumber, request.sendAddress, request.sendSize);
      host_.log(2, line);
    }
  } else if (row->command == Command::kInit) {
    // Handled apart from run because it reads no request and its reply can be longer: three words
    // for the newer numbering, only the result for the older.
    const int32_t initResult = operation(kCardInit);
    const uint32_t words[3] = {static_cast<uint32_t>(initResult), 0x205, 0x206};
    writeReplyWords(request, words, older ? 1 : 3);
    return result;
  } else {
    value = run(*row, older, request);
  }
  const uint32_t word = static_cast<uint32_t>(value);
  if (request.receiveSize >= 4) writeReplyWords(request, &word, 1);
  return result;
}

int32_t McservService::run(const CommandRow& row, bool older, const IopRpcRequest& request) {
  // The full request size is required up front, so the word reads below stay within bytes that
  // were really supplied.
  if (request.sendAddress == 0 || request.sendSize < row.requestBytes) return kBadRequest;
  std::array<uint8_t, kNamedRequestBytes> bytes{};
  if (!host_.readGuest(request.sendAddress, bytes.data(), row.requestBytes)) return kBadRequest;
  // Indexes 32-bit words, so w(7) is the word at byte 28.
  auto w = [&](int i) { return zant::bytes::load32(bytes.data() + 4 * i); };
  // Lengths with the top bit set become 0: 0xFFFFFFFF reads as -1 and would otherwise ask for
  // almost 4 GiB.
  auto nonNegative = [](uint32_t v) { return static_cast<int32_t>(v) < 0 ? 0u : v; };
  const uint32_t infoBlockBytes = older ? 64 : 192;

  if (row.requestBytes == kNamedRequestBytes) {
    const uint32_t port = w(0), slot = w(1), flags = w(2), extra = w(4);
    // The name is passed on as a guest address, not as a copied string.
    const uint32_t name = request.sendAddress + kNameOffset;
    switch (row.command) {
      case Command::kOpen:
        // This flag bit turns an open into the creation of a directory, and the remaining flags
        // are then dropped.
        if (flags & 0x40) return operation(kCardMkdir, port, slot, name);
        return operation(kCardOpen, port, slot, name, flags);
      case Command::kChdir:
        return operation(kCardChdir, port, slot, name, extra);
      case Command::kGetDir:
        return 0;  // nothing is listed
      case Command::kSetFileInfo:
        return operation(kCardSetFileInfo, port, slot, name);
      case Command::kDelete:
        return operation(kCardDelete, port, slot, name);
      case Command::kEntrySpace:
        // A fixed answer; the card isn't asked.
        return kEntrySpace;
      default:
        return kBadRequest;
    }
  }

  switch (row.command) {
    case Command::kGetInfo: {
      const uint32_t info = w(7);
      // Without an info block the operation still runs for its result, but has nowhere to store
      // details.
      if (info == 0) return operation(kCardGetInfo, w(1), w(2));
      // Cleared first, so fields the operation doesn't fill read as zero. The third output sits at
      // offset 144, inside the 192-byte block but past the older 64-byte one, so older callers
      // pass 0 for it.
      host_.zeroGuest(info, infoBlockBytes);
      return operation(kCardGetInfo, w(1), w(2), info, info + 4, older ? 0 : info + 144);
    }
    case Command::kClose:
      return operation(kCardClose, w(0));
    case Command::kSeek:
      return operation(kCardSeek, w(0), w(4), w(5));
    case Command::kRead:
      if (w(7) != 0) host_.zeroGuest(w(7), infoBlockBytes);
      return operation(kCardRead, w(0), w(6), nonNegative(w(3)));
    case Command::kWrite: {
      // A write may carry its first 1 to 16 bytes inside the request, at offset 32; 32 + 16 is
      // exactly the 48-byte short request. Any other head length skips this step.
      const uint32_t head = w(5);
      int32_t headResult = 0;
      if (head >= 1 && head <= 16) {
        headResult = operation(kCardWrite, w(0), request.sendAddress + 32, head);
        // The body isn't attempted after a failed head, since its data would land at the wrong
        // position.
        if (headResult < 0) return headResult;
      }
      const int32_t bodyResult = operation(kCardWrite, w(0), w(6), nonNegative(w(3)));
      if (bodyResult < 0) return bodyResult;
      // The caller gets the total: a head of 4 and a body of 512 give 516.
      return headResult + bodyResult;
    }
    case Command::kFlush:
      return operation(kCardFlush, w(0));
    case Command::kFormat:
      return operation(kCardFormat, w(1), w(2));
    case Command::kUnformat:
      return operation(kCardUnformat, w(1), w(2));
    case Command::kNoOperation:
      return 0;
    // A row added to the table without a case here is answered as a bad request.
    default:
      return kBadRequest;
  }
}

// The services keep using the host for later calls, so it must outlive them.
std::unique_ptr<IopService> makeMcservService(IopHost& host) { return std::make_unique<McservService>(host); }
std::unique_ptr<IopService> makeDbcmanService(IopHost& host) { return std::make_unique<DbcmanService>(host); }
std::unique_ptr<IopService> makeLibSdService(IopHost& host) { return std::make_unique<LibSdService>(host); }

}  // namespace zant::iop

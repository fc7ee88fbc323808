/*
 * Formats the state of the IOP services, the SIF modules and the SIF RPC layer as table rows and
 * draws them on two tabs. The DebugPanel methods at the end take copies of that state and pass
 * them to the draw functions, which call the row builders. Servers and clients take two steps:
 * their records are first read from guest memory into plain structs, then turned into text. The
 * history is pulled out of its ring and sorted once, then feeds both the tracer and the full
 * table. The filter check boxes are the only state kept here between frames.
 */
#include "shell/debug_views_iop.h"

#include <algorithm>
#include <string_view>

#include "ee/ps2_syscalls.h"
#include "platform/bytes.h"
#include "runtime/ps2_runtime.h"
#include "shell/debug_panel.h"

namespace zant::debugger {

using ps2_syscalls::RpcHistoryEntry;
using ps2_syscalls::SifRpcView;

namespace {

// Pairs one flag bit with the word shown for it.
struct FlagName {
  uint32_t bit;
  const char* name;
};
// The order of this table is the order of the names in the output. A flag without an entry here is
// dropped silently from the Flags column, so a new flag needs a line of its own.
constexpr FlagName kRpcFlagNames[] = {
    {ps2_syscalls::kRpcAsync, "nowait"},           {ps2_syscalls::kRpcIopHandled, "hle"},
    {ps2_syscalls::kRpcEndFunctionRan, "callback"}, {ps2_syscalls::kRpcRejected, "bad-client"},
    {ps2_syscalls::kRpcEeServerRan, "server"},     {ps2_syscalls::kRpcUnanswered, "unhandled"},
    {ps2_syscalls::kRpcFilledFromSend, "fallback-copy"}, {ps2_syscalls::kRpcZeroed, "fallback-zero"},
};

// The operation may be null, and building a string_view from a null pointer is undefined, so the
// pointer is tested first. The comparison is by text and not by address.
bool isCallRpc(const RpcHistoryEntry& e) { return e.operation && std::string_view(e.operation) == "CallRpc"; }

// The words of a guest record, or false when it does not map.
bool readRecord(uint8_t* rdram, uint32_t address, uint32_t bytes, uint8_t* out) {
  // Address 0 counts as no record and is turned down before the mapping is asked.
  if (address == 0 || !rdram) return false;
  const uint8_t* mapped = ps2_syscalls::guestSpan(rdram, address, bytes, 4);
  // On failure the output buffer is left unwritten, so callers may decode it only after a true
  // result.
  if (!mapped) return false;
  copyGuestBytes(mapped, out, bytes);
  return true;
}

}  // namespace

// For example, kRpcAsync together with kRpcUnanswered gives "nowait,unhandled"; a word of 0 gives
// an empty string.
std::string rpcFlagNames(uint32_t flags) {
  std::string text;
  for (const FlagName& f : kRpcFlagNames) {
    if (!(flags & f.bit)) continue;
    if (!text.empty()) text += ',';
    text += f.name;
  }
  return text;
}

// Puts the space before each byte except the first, so there is none at the end: 0x0A and 0xFF
// give "0A FF". A count of 0 gives an empty string without touching the pointer.
std::string hexByteText(const uint8_t* bytes, size_t count) {
  std::string text;
  // Two digits and a space for each byte, which is one character more than the text needs.
  text.reserve(count * 3);
  for (size_t i = 0; i < count; ++i) {
    if (i) text += ' ';
    text += format("%02X", bytes[i]);
  }
  return text;
}

std::string serviceNameOfSid(const IopSubsystem::Stats& stats, uint32_t sid) {
  // Inactive services are passed over, so a SID listed only by one of them has an empty Name cell,
  // although hleServiceRows still shows that service with "no".
  for (const auto& service : stats.services)
    if (service.active && std::find(service.sids.begin(), service.sids.end(), sid) != service.sids.end())
      return service.name;
  return {};
}

std::string moduleSummaryLine(const ps2_syscalls::SifModuleRegistrySnapshot& modules) {
  // count_if returns a signed difference type, and the cast makes it match %zu.
  const size_t loaded = static_cast<size_t>(
      std::count_if(modules.entries.begin(), modules.entries.end(), [](const ps2_syscalls::SifModuleEntry& m) { return m.loaded; }));
  return format("Tracked modules: %zu loaded=%zu nextId=%d moduleLogs=%u", modules.entries.size(), loaded,
                modules.nextId, modules.moduleLogs);
}

// Takes the registry by value because the sort by ID reorders its entries.
TextRows moduleRows(ps2_syscalls::SifModuleRegistrySnapshot modules) {
  std::sort(modules.entries.begin(), modules.entries.end(),
            [](const ps2_syscalls::SifModuleEntry& a, const ps2_syscalls::SifModuleEntry& b) { return a.id < b.id; });
  TextRows rows;
  for (const ps2_syscalls::SifModuleEntry& m : modules.entries)
    rows.push_back({format("%d", m.id), m.loaded ? "yes" : "no", format("%u", m.referenceCount), m.key, m.path});
  return rows;
}

// Gives one row for each SID and not for each service: a service with two SIDs fills two rows that
// repeat the same metrics text.
TextRows hleServiceRows(const IopSubsystem::Stats& stats, const SifRpcView& rpc) {
  TextRows rows;
  for (const auto& service : stats.services) {
    const char* active = service.active ? "yes" : "no";
    // Without this case a service that lists no SID would vanish from the table, since the loop
    // below would add nothing. Its last cell holds the number of metrics instead of their values.
    if (service.sids.empty()) {
      rows.push_back({service.name, active, "-", "-", format("%zu", service.rows.size())});
      continue;
    }
    // The dash stands only when there are no metrics; otherwise the text has to start empty, as
    // the loop appends to it.
    std::string metrics = service.rows.empty() ? "-" : "";
    for (size_t i = 0; i < service.rows.size(); ++i) {
      const IopStatisticRow& m = service.rows[i];
      // Both format strings below read a long long argument, so the value is brought to that type
      // first.
      const unsigned long long v = m.value;
      // The separator is an argument of its own and is empty for the first metric. A decimal
      // "hits" of 12 and a hexadecimal "addr" of 31 give "hits=12, addr=0x1f".
      metrics.append(format(m.hex ? "%s%s=0x%llx" : "%s%s=%llu", i ? ", " : "", m.name.c_str(), v));
    }
    for (uint32_t sid : service.sids) {
      // Tells whether an EE server is registered under the same SID. It does not depend on the
      // service being active, so both cells can say "yes".
      const bool served = std::any_of(rpc.servers.begin(), rpc.servers.end(),
                                      [sid](const ps2_syscalls::SifServerEntry& s) { return s.sid == sid; });
      rows.push_back({service.name, active, format("0x%08X", sid), served ? "yes" : "no", metrics});
    }
  }
  return rows;
}

std::string sifStateLine(const SifRpcView& rpc) {
  return format("initialized=%u servers=%zu clients=%zu nextId=%u packetIndex=%u serverIndex=%u activeQueue=0x%08X",
                rpc.initialised ? 1u : 0u, rpc.servers.size(), rpc.clients.size(), rpc.nextId, rpc.packetIndex,
                rpc.serverIndex, rpc.activeQueue);
}

// The SID and descriptor address come from the RPC state, the other fields from the guest's record
// at that address. A server whose record cannot be read keeps its row with those fields at zero,
// so zeros may mean unreadable as well as empty.
std::vector<ServerRecordRow> readServerRecords(const SifRpcView& rpc, uint8_t* rdram) {
  using D = ps2_syscalls::SifServerDescriptor;
  using zant::bytes::load32;
  std::vector<ServerRecordRow> rows;
  rows.reserve(rpc.servers.size());
  for (const ps2_syscalls::SifServerEntry& s : rpc.servers) {
    ServerRecordRow row;
    row.sid = s.sid;
    row.descriptor = s.descriptor;
    // Left uninitialised, and read only inside the branch where readRecord has filled it.
    uint8_t r[D::kBytes];
    if (readRecord(rdram, s.descriptor, D::kBytes, r)) {
      row.function = load32(r + D::kFunction);
      row.buffer = load32(r + D::kBuffer);
      row.size = load32(r + D::kSendSize);
      row.callback = load32(r + D::kReplyFunction);
      row.rpcNumber = load32(r + D::kRpcNumber);
      row.receive = load32(r + D::kReceive);
      row.receiveSize = load32(r + D::kReceiveSize);
      row.queue = load32(r + D::kQueue);
    }
    rows.push_back(row);
  }
  // The sort is not stable, so servers that share a SID may appear in either order.
  std::sort(rows.begin(), rows.end(), [](const ServerRecordRow& a, const ServerRecordRow& b) { return a.sid < b.sid; });
  return rows;
}

// Works like readServerRecords, except that the record's address is the client's key itself and
// not a field of the entry.
std::vector<ClientRecordRow> readClientRecords(const SifRpcView& rpc, uint8_t* rdram) {
  using C = ps2_syscalls::SifClientRecord;
  using zant::bytes::load32;
  std::vector<ClientRecordRow> rows;
  rows.reserve(rpc.clients.size());
  for (const auto& [address, entry] : rpc.clients) {
    ClientRecordRow row;
    row.client = address;
    row.sid = entry.sid;
    // This number comes from the RPC state, while command below is read from the guest's record.
    // They are shown in neighbouring columns and may differ.
    row.lastRpc = entry.rpcNumber;
    row.busy = entry.busy;
    uint8_t r[C::kBytes];
    if (readRecord(rdram, address, C::kBytes, r)) {
      row.command = load32(r + C::kRpcNumber);
      row.buffer = load32(r + C::kServerBuffer);
      row.callbackBuffer = load32(r + C::kServerReplyBuffer);
      row.server = load32(r + C::kServer);
    }
    rows.push_back(row);
  }
  std::sort(rows.begin(), rows.end(),
            [](const ClientRecordRow& a, const ClientRecordRow& b) { return a.client < b.client; });
  return rows;
}

// The sizes and the RPC number are printed as signed, so 0xFFFFFFFF shows as -1. The receive cell
// joins address and size, as in "0x00100000/64".
TextRows serverRows(const std::vector<ServerRecordRow>& servers, const IopSubsystem::Stats& stats) {
  TextRows rows;
  for (const ServerRecordRow& s : servers)
    rows.push_back({format("0x%08X", s.sid), serviceNameOfSid(stats, s.sid), format("0x%08X", s.descriptor),
                    format("0x%08X", s.function), format("0x%08X", s.buffer), format("%d", static_cast<int>(s.size)),
                    format("0x%08X", s.callback), format("0x%08X", s.queue),
                    format("0x%08X/%d", s.receive, static_cast<int>(s.receiveSize)),
                    format("%d", static_cast<int>(s.rpcNumber))});
  return rows;
}

// Here both RPC numbers are in hexadecimal, unlike the signed decimal one of the server table.
TextRows clientRows(const std::vector<ClientRecordRow>& clients, const IopSubsystem::Stats& stats) {
  TextRows rows;
  for (const ClientRecordRow& c : clients)
    rows.push_back({format("0x%08X", c.client), format("0x%08X", c.sid), serviceNameOfSid(stats, c.sid),
                    format("%u", c.busy ? 1u : 0u), format("0x%08X", c.lastRpc), format("0x%08X", c.command),
                    format("0x%08X", c.buffer), format("0x%08X", c.callbackBuffer), format("0x%08X", c.server)});
  return rows;
}

// Returns a reference to a single static object, so the check boxes write straight into it and
// their state survives from one frame to the next.
RpcHistoryFilters& rpcHistoryFilters() {
  static RpcHistoryFilters filters;
  return filters;
}

// Sequence 0 marks a slot that was not written yet. Once the ring has wrapped, slot order is no
// longer age order, hence the sort: slots holding 5, 6, 3, 4 come out as 3, 4, 5, 6.
std::vector<RpcHistoryEntry> collectRpcHistory(const SifRpcView& rpc) {
  std::vector<RpcHistoryEntry> entries;
  for (const RpcHistoryEntry& e : rpc.history)
    if (e.sequence != 0) entries.push_back(e);
  std::sort(entries.begin(), entries.end(),
            [](const RpcHistoryEntry& a, const RpcHistoryEntry& b) { return a.sequence < b.sequence; });
  return entries;
}

// The first number counts the entries still held in the ring and the second is the running
// sequence, so the second can be far larger.
std::string rpcEventsLine(size_t captured, uint64_t nextSequence) {
  return format("RPC events: %zu captured, nextSeq=%llu", captured, static_cast<unsigned long long>(nextSequence));
}

// Keeps only CallRpc entries, whatever the filters of the history table say. With onlyUnhandled
// set, an entry also needs the kRpcUnanswered flag.
TextRows rpcTracerRows(const std::vector<RpcHistoryEntry>& entries, bool onlyUnhandled,
                       const IopSubsystem::Stats& stats) {
  TextRows rows;
  for (const RpcHistoryEntry& e : entries) {
    if (!isCallRpc(e)) continue;
    if (onlyUnhandled && !(e.flags & ps2_syscalls::kRpcUnanswered)) continue;
    // The number after each address is the full transfer size, while the hex cells show only the
    // bytes captured. Their count is capped at the size of the entry's buffer so the read stays
    // inside it; the sizeof is right only while sendBytes and receiveBytes are arrays and not
    // pointers.
    rows.push_back({format("%llu", static_cast<unsigned long long>(e.sequence)), format("0x%08X", e.sid),
                    serviceNameOfSid(stats, e.sid), format("0x%08X", e.rpcNumber), format("0x%08X", e.pc),
                    format("0x%08X/%u", e.send, e.sendSize), format("0x%08X/%u", e.receive, e.receiveSize),
                    hexByteText(e.sendBytes, std::min<size_t>(e.sendCaptured, sizeof e.sendBytes)),
                    hexByteText(e.receiveBytes, std::min<size_t>(e.receiveCaptured, sizeof e.receiveBytes))});
  }
  return rows;
}

TextRows rpcHistoryRows(const std::vector<RpcHistoryEntry>& entries, const RpcHistoryFilters& filters,
                        const IopSubsystem::Stats& stats) {
  // Hiding bind, register and init leaves the CallRpc entries, so either box, or both, selects the
  // same rows.
  const bool callsOnly = filters.onlyCallRpc || filters.hideBindRegisterInit;
  TextRows rows;
  for (const RpcHistoryEntry& e : entries) {
    if (callsOnly && !isCallRpc(e)) continue;
    // A null operation becomes an empty cell, since a string must not be built from a null
    // pointer. The twenty cells follow kHistoryColumns.
    rows.push_back({format("%llu", static_cast<unsigned long long>(e.sequence)), e.operation ? e.operation : "",
                    format("%u", e.thread), format("0x%08X", e.pc), format("0x%08X", e.ra), format("0x%08X", e.sid),
                    serviceNameOfSid(stats, e.sid), format("0x%08X", e.rpcNumber), format("0x%08X", e.client),
                    format("0x%08X", e.server), format("0x%08X", e.send), format("%u", e.sendSize),
                    format("0x%08X", e.receive), format("%u", e.receiveSize), format("0x%08X", e.resultPointer),
                    format("0x%08X", e.mode), format("0x%08X", e.endFunction), format("0x%08X", e.endParameter),
                    format("0x%08X", e.semaphore), rpcFlagNames(e.flags)});
  }
  return rows;
}

// Needs the guest RAM besides the copies because the server and client tables read their records
// from it. With a null pointer the tables still list every registration, with the record fields at
// zero.
void drawIopSifView(const IopSubsystem::Stats& stats, const ps2_syscalls::SifModuleRegistrySnapshot& modules, const SifRpcView& rpc,
                    uint8_t* rdram) {
  separatorText("IOP / SIF modules");
  ImGui::TextUnformatted(moduleSummaryLine(modules).c_str());
  disabledText("This table is fed by SifLoadModule/SifLoadModuleBuffer/SifStopModule tracking.");
  drawTextTable(kModuleTable, moduleRows(modules), TableLook::Scrolling, 180.0f);
  separatorText("zantIOP HLE services");
  drawTextTable(kServiceTable, hleServiceRows(stats, rpc), TableLook::Plain);
  // Messages are passed through "%s" so that a percent sign in one is printed and not taken as a
  // format.
  for (const std::string& message : stats.moduleMessages) disabledText("%s", message.c_str());
  separatorText("SIF RPC state");
  ImGui::TextUnformatted(sifStateLine(rpc).c_str());
  drawTextTable(kServerTable, serverRows(readServerRecords(rpc, rdram), stats), TableLook::Scrolling, 180.0f);
  drawTextTable(kClientTable, clientRows(readClientRecords(rpc, rdram), stats), TableLook::Scrolling, 160.0f);
}

void drawRpcHistoryView(const IopSubsystem::Stats& stats, const SifRpcView& rpc) {
  // Has to be a reference: with a copy, a click on a check box would be lost at the end of the
  // frame.
  RpcHistoryFilters& filters = rpcHistoryFilters();
  const std::vector<RpcHistoryEntry> entries = collectRpcHistory(rpc);
  ImGui::TextUnformatted(rpcEventsLine(entries.size(), rpc.historySequence).c_str());
  disabledText("Ring buffer fed by SifInitRpc/SifBindRpc/SifRegisterRpc/SifCallRpc.");
  // The boxes are drawn before the rows are built, so a click already takes effect in this frame's
  // tables. This box and the next act on the full history table only.
  ImGui::Checkbox("Only CallRpc", &filters.onlyCallRpc);
  ImGui::SameLine();
  ImGui::Checkbox("Hide bind/register/init", &filters.hideBindRegisterInit);
  separatorText("IOP/RPC tracer");
  disabledText(
      "Unhandled rows are RPC calls that no HLE service or EE server callback consumed; the runtime used "
      "copy/zero fallback.");
  // Affects only the tracer; unanswered and answered calls alike stay in the full history table
  // below.
  ImGui::Checkbox("Only unhandled", &filters.onlyUnhandled);
  drawTextTable(kTracerTable, rpcTracerRows(entries, filters.onlyUnhandled, stats), TableLook::ScrollingStretch,
                220.0f);
  drawTextTable(kHistoryTable, rpcHistoryRows(entries, filters, stats), TableLook::ScrollingStretch, 360.0f);
}

}  // namespace zant::debugger

using namespace zant::debugger;

// The guest records are read while drawing, after the registry copies were taken, so their
// contents can be newer than the entries that point to them.
void DebugPanel::drawIopSifTab(PS2Runtime& runtime) {
  const IopSubsystem::Stats stats = runtime.iopStats();
  const ps2_syscalls::SifModuleRegistrySnapshot modules = ps2_syscalls::sifModuleRegistry();
  const SifRpcView rpc = ps2_syscalls::sifRpcView();
  drawIopSifView(stats, modules, rpc, runtime.memory.rdram);
}

// Passes no guest RAM, since each history entry carries its own captured bytes.
void DebugPanel::drawRpcHistoryTab(PS2Runtime& runtime) {
  const IopSubsystem::Stats stats = runtime.iopStats();
  const SifRpcView rpc = ps2_syscalls::sifRpcView();
  drawRpcHistoryView(stats, rpc);
}

#pragma once

// The IOP/SIF and RPC History tabs of the Runtime Debugger: builders of their
// rows and texts over copies of the IOP side's statistics, the SIF module
// registry and the SIF RPC state, and their drawing.

#include <cstdint>
#include <string>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "ee/ps2_sif_rpc.h"
#include "iop/iop_subsystem.h"
#include "shell/debug_views.h"

namespace zant::debugger {

// The names of the set flag bits joined with ",", in bit order.
std::string rpcFlagNames(uint32_t flags);
// The bytes as "%02X" joined by single spaces.
std::string hexByteText(const uint8_t* bytes, size_t count);
// The first active service listing the SID, else empty.
std::string serviceNameOfSid(const IopSubsystem::Stats& stats, uint32_t sid);

// --- IOP/SIF ---

std::string moduleSummaryLine(const ps2_syscalls::SifModuleRegistrySnapshot& modules);
TextRows moduleRows(ps2_syscalls::SifModuleRegistrySnapshot modules);
TextRows hleServiceRows(const IopSubsystem::Stats& stats, const ps2_syscalls::SifRpcView& rpc);
std::string sifStateLine(const ps2_syscalls::SifRpcView& rpc);

// A server row with its guest record (all zero when it could not be read).
struct ServerRecordRow {
  uint32_t sid = 0, descriptor = 0;
  uint32_t function = 0, buffer = 0, size = 0, callback = 0, rpcNumber = 0, receive = 0, receiveSize = 0, queue = 0;
};
struct ClientRecordRow {
  uint32_t client = 0, sid = 0, lastRpc = 0;
  bool busy = false;
  uint32_t command = 0, buffer = 0, callbackBuffer = 0, server = 0;
};
// Records are read through the guest address mapping; sorted by SID and by
// client address.
std::vector<ServerRecordRow> readServerRecords(const ps2_syscalls::SifRpcView& rpc, uint8_t* rdram);
std::vector<ClientRecordRow> readClientRecords(const ps2_syscalls::SifRpcView& rpc, uint8_t* rdram);
TextRows serverRows(const std::vector<ServerRecordRow>& servers, const IopSubsystem::Stats& stats);
TextRows clientRows(const std::vector<ClientRecordRow>& clients, const IopSubsystem::Stats& stats);

// --- RPC History ---

// The check boxes of the RPC History tab, for the whole process.
struct RpcHistoryFilters {
  bool onlyCallRpc = false;
  bool hideBindRegisterInit = false;
  bool onlyUnhandled = true;
};
RpcHistoryFilters& rpcHistoryFilters();

// The written ring slots, oldest first.
std::vector<ps2_syscalls::RpcHistoryEntry> collectRpcHistory(const ps2_syscalls::SifRpcView& rpc);
std::string rpcEventsLine(size_t captured, uint64_t nextSequence);
TextRows rpcTracerRows(const std::vector<ps2_syscalls::RpcHistoryEntry>& entries, bool onlyUnhandled,
                       const IopSubsystem::Stats& stats);
TextRows rpcHistoryRows(const std::vector<ps2_syscalls::RpcHistoryEntry>& entries, const RpcHistoryFilters& filters,
                        const IopSubsystem::Stats& stats);

inline constexpr const char* kModuleColumns[] = {"ID", "Loaded", "Refs", "Key", "Path"};
inline constexpr const char* kServiceColumns[] = {"Service", "Active", "SID", "EE server", "Metrics"};
inline constexpr const char* kServerColumns[] = {"SID", "Name", "sd*", "func", "buf", "size", "cfunc", "queue", "recv",
                                                 "rpc#"};
inline constexpr const char* kClientColumns[] = {"client*", "SID", "Name", "Busy", "LastRpc", "cmd", "buf", "cbuf",
                                                 "server*"};
inline constexpr const char* kTracerColumns[] = {"Seq", "SID",  "Name", "Rpc#",        "PC",
                                                 "Send", "Recv", "Send[0..15]", "Recv[0..15]"};
inline constexpr const char* kHistoryColumns[] = {"Seq",  "Op",    "TID",  "PC",        "RA",   "SID",     "Name",
                                                  "Rpc#", "Client", "Server", "Send",   "SSize", "Recv",   "RSize",
                                                  "ResultPtr", "Mode", "EndFunc", "EndParam", "Sema", "Flags"};
inline constexpr TableSpec kModuleTable{"iop_modules", kModuleColumns};
inline constexpr TableSpec kServiceTable{"iop_hle_services", kServiceColumns};
inline constexpr TableSpec kServerTable{"rpc_servers", kServerColumns};
inline constexpr TableSpec kClientTable{"rpc_clients", kClientColumns};
inline constexpr TableSpec kTracerTable{"iop_rpc_tracer", kTracerColumns};
inline constexpr TableSpec kHistoryTable{"rpc_history", kHistoryColumns};

// The tabs' drawing over gathered copies.
void drawIopSifView(const IopSubsystem::Stats& stats, const ps2_syscalls::SifModuleRegistrySnapshot& modules,
                    const ps2_syscalls::SifRpcView& rpc, uint8_t* rdram);
void drawRpcHistoryView(const IopSubsystem::Stats& stats, const ps2_syscalls::SifRpcView& rpc);

}  // namespace zant::debugger

#pragma once

// The IOP end of the SIF: the sifcmd and sifman libraries IRX modules
// import, the RPC servers guest modules register (run when the EE side calls
// them), and the modules' own traffic towards the EE through the host: SIF
// commands, calls of EE-side servers (a synchronous caller waits in the
// kernel until the completion arrives) and DMA into EE memory. Owned by the
// emulation core; game thread only.

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "iop/iop_kernel.h"
#include "iop/iop_memory.h"
#include "iop/iop_services.h"

namespace zant::iop::detail {

// A server a guest module registered (the guest's values).
struct IopRpcServer {
  uint32_t sid = 0;
  uint32_t record = 0;  // IOP address of the guest's server record
  uint32_t function = 0;
  uint32_t gp = 0;
  uint32_t buffer = 0;
  uint32_t cancelFunction = 0;
  uint32_t cancelBuffer = 0;
  uint32_t queue = 0;
};

// A call of an EE-side server waiting for its completion.
struct IopRpcPendingCall {
  uint32_t client = 0;
  uint32_t receiveBuffer = 0;
  uint32_t receiveSize = 0;
  uint32_t endFunction = 0;
  uint32_t endArgument = 0;
  uint32_t gp = 0;
  int32_t waitingThread = 0;  // 0: none
};

class SifRpcBridge final : public IopRpcBridge {
 public:
  static constexpr uint32_t kMaxCommandBytes = 112;
  static constexpr uint32_t kMinCommandBytes = 16;
  static constexpr uint32_t kMaxTransferRecords = 32;

  SifRpcBridge(IopHost& host, IopMemory& memory, NativeIopKernel& kernel);

  void reset() override;
  IopRpcResult handleGuestRpc(const IopRpcRequest& request, IopGuestExecutor& executor) override;
  bool hasServer(uint32_t sid) const override;
  uint32_t serverCount() const override;
  bool dispatchSifCmdImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;
  bool dispatchSifmanImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) override;

  // Run by the completion handed to the host with a call of an EE server.
  void completeEeCall(uint32_t callId, const uint8_t* reply, uint32_t length, IopGuestExecutor& executor);

  const IopRpcServer* server(uint32_t sid) const;
  const IopRpcPendingCall* pendingCall(uint32_t callId) const;
  size_t pendingCount() const { return pending_.size(); }
  bool sifInitialised() const { return sifInitialised_; }

 private:
  uint32_t stackArgument(const IopCpuState& state, uint32_t index) const;
  uint32_t takeTransferId();
  uint32_t sendCommand(const IopCpuState& state);
  void bind(const IopCpuState& state);
  void call(IopCpuState& state, IopGuestExecutor& executor);
  uint32_t registerServer(const IopCpuState& state);
  void removeServer(uint32_t record);
  uint32_t transferToEe(uint32_t records, uint32_t count);

  IopHost& host_;
  IopMemory& memory_;
  NativeIopKernel& kernel_;
  std::unordered_map<uint32_t, IopRpcServer> servers_;
  std::unordered_map<uint32_t, uint32_t> clients_;  // client record -> SID
  std::unordered_map<uint32_t, IopRpcPendingCall> pending_;
  std::shared_ptr<int> aliveToken_;
  uint32_t nextCallId_ = 1;
  uint32_t nextClientId_ = 1;
  uint32_t nextTransferId_ = 1;
  bool sifInitialised_ = false;
};

}  // namespace zant::iop::detail

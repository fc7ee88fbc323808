#pragma once

// The IOP side the runtime owns: who answers an EE RPC (a guest IRX server
// first, then the built-in service owning the SID), the SID map of the
// active built-in services, module loads with their fallback to built-in
// providers and the lines reporting them, and memory, heap and clock calls
// forwarded to the emulation core. Every operation runs on the game thread
// (the main thread during start-up resets) except `stats`, which the main
// thread calls: it reads relaxed counters published by the game thread and a
// snapshot of the tables and messages copied under a small lock whenever they
// change.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "iop/iop_emulator.h"
#include "iop/iop_module_registry.h"
#include "iop/iop_services_builtin.h"
#include "iop/iop_subsystem.h"

namespace zant::iop {

class IopFacade final : public IopSubsystem {
 public:
  static constexpr size_t kMaxModuleMessages = 32;
  static constexpr uint64_t kServerQueryCycles = 200000;

  // The product's core services and the three built-in services
  // (mcserv, dbcman, libsd, in that order).
  explicit IopFacade(IopHost& host);
  // Tests choose the core's services and the built-in ones.
  IopFacade(IopHost& host, const detail::IopServiceFactory& coreServices,
            std::vector<std::unique_ptr<IopService>> services);
  ~IopFacade() override;
  IopFacade(const IopFacade&) = delete;
  IopFacade& operator=(const IopFacade&) = delete;

  void reset() override;
  CycleCounters cycleCounters() override;
  Stats stats() override;
  void advance(uint64_t eeCycles) override;
  uint32_t rpcDisposition(const RpcArgumentForms& forms) override;
  IopRpcResult callRpc(const IopRpcRequest& request) override;
  bool hasRpcServer(uint32_t sid) override;
  IopModuleLoad loadModule(const std::string& path, const uint8_t* args, uint32_t argSize) override;
  IopModuleLoad loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argSize) override;
  void onEeAccess(const IopEeAccess& access) override;
  bool readIopMemory(uint32_t address, uint8_t* buffer, uint32_t size) override;
  bool writeIopMemory(uint32_t address, const uint8_t* bytes, uint32_t size) override;
  bool zeroIopMemory(uint32_t address, uint32_t size) override;
  uint32_t allocIopHeap(uint32_t size, uint32_t alignment) override;
  bool freeIopHeap(uint32_t address) override;

  detail::IopEmulator& emulator() { return state_->emulator; }
  IopModuleRegistry& registry() { return state_->registry; }

 private:
  struct State {
    State(IopHost& host, const detail::IopServiceFactory& coreServices,
          std::vector<std::unique_ptr<IopService>> services);
    IopHost& host;
    std::vector<std::unique_ptr<IopService>> services;
    std::unordered_map<uint32_t, IopService*> sidMap;
    std::vector<std::string> moduleMessages;
    std::unordered_set<std::string> reportedModules;
    std::string lastError;
    IopModuleRegistry registry;
    detail::IopEmulator emulator;
  };

  bool isActive(const IopService& service) const;
  void registerServiceModules();
  void rebuildSidMap();
  void recordModuleMessage(const std::string& path, bool fallback);
  // The counters `stats` reads, stored after every operation that runs the IOP.
  void publishCounters();
  // The tables and messages `stats` copies, taken after they change.
  void publishSnapshot();

  std::unique_ptr<State> state_;

  std::atomic<uint64_t> cycles_{0};
  std::atomic<uint64_t> instructions_{0};
  std::atomic<uint32_t> modules_{0};
  std::atomic<uint32_t> threads_{0};
  std::atomic<uint32_t> rpcServers_{0};
  std::unique_ptr<std::atomic<uint64_t>[]> serviceRequests_;

  struct Snapshot {
    std::vector<std::string> messages;
    std::vector<ServiceStats> services;  // without rows and requests
  };
  std::mutex snapshotMutex_;
  Snapshot snapshot_;
};

// The core's services as the product builds them: the kernel and the native
// libraries with the SIF side.
detail::IopServices makeIopProductServices(IopHost& host, detail::IopMemory& memory);

// The built-in services as the product lists them.
std::vector<std::unique_ptr<IopService>> makeBuiltInIopServices(IopHost& host);

// The product's factory for IopSubsystem::setFactory.
std::unique_ptr<IopSubsystem> makeIopSubsystem(IopHost& host);

}  // namespace zant::iop

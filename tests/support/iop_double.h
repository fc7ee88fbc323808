#pragma once

// A scriptable IOP side for tests of the EE side of the SIF: it answers the
// SIDs a test chooses, serves a 2 MiB IOP RAM and heap, answers module loads
// as scripted, and records every request, disposition query and EE access.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "iop/iop_subsystem.h"

namespace zant::test {

class ScriptedIop : public IopSubsystem {
 public:
  explicit ScriptedIop(zant::iop::IopHost* host = nullptr);

  // What a SID's server does with a call; the default answer of answerSid is
  // that of a built-in service: handled, reply address = receive address.
  using RpcHandler = std::function<IopRpcResult(const IopRpcRequest&)>;
  void answerSid(uint32_t sid, RpcHandler handler = {});
  // A SID hasRpcServer confirms without anyone answering its calls.
  void knowSid(uint32_t sid) { knownSids.insert(sid); }

  // Scripted answers.
  uint32_t disposition = kRpcFormUndecided;
  std::function<IopModuleLoad(const std::string& path, const std::vector<uint8_t>& args)> onLoadModule;
  std::function<IopModuleLoad(uint32_t eeAddress, const std::vector<uint8_t>& args)> onLoadModuleBuffer;
  // Called with every EE access note, after it is recorded.
  std::function<void(const IopEeAccess&)> onEeAccessSeen;

  // Records.
  struct ModuleRequest {
    std::string path;  // empty for a buffer load
    uint32_t eeAddress = 0;
    std::vector<uint8_t> args;
  };
  std::vector<IopRpcRequest> requests;
  std::vector<RpcArgumentForms> dispositionQueries;
  std::vector<uint32_t> hasServerQueries;
  std::vector<IopEeAccess> eeAccesses;
  std::vector<ModuleRequest> moduleRequests;
  std::vector<uint32_t> freedHeap;
  int resets = 0;
  uint64_t advancedCycles = 0;
  std::vector<uint64_t> advanceCalls;  // the argument of every advance
  uint64_t pending = 0;
  uint64_t threshold = 0;
  bool withoutCounters = false;  // cycleCounters answers two null pointers

  // IOP RAM (physical addresses; the mirrors map onto it).
  std::vector<uint8_t> ram;
  zant::iop::IopHost* host;

  void reset() override;
  CycleCounters cycleCounters() override {
    return withoutCounters ? CycleCounters{} : CycleCounters{&pending, &threshold};
  }
  Stats stats() override;
  void advance(uint64_t eeCycles) override {
    advancedCycles += eeCycles;
    advanceCalls.push_back(eeCycles);
  }
  uint32_t rpcDisposition(const RpcArgumentForms& forms) override;
  IopRpcResult callRpc(const IopRpcRequest& request) override;
  bool hasRpcServer(uint32_t sid) override;
  IopModuleLoad loadModule(const std::string& path, const uint8_t* args, uint32_t argSize) override;
  IopModuleLoad loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argSize) override;
  void onEeAccess(const IopEeAccess& access) override {
    eeAccesses.push_back(access);
    if (onEeAccessSeen) onEeAccessSeen(access);
  }
  bool readIopMemory(uint32_t address, uint8_t* buffer, uint32_t size) override;
  bool writeIopMemory(uint32_t address, const uint8_t* bytes, uint32_t size) override;
  bool zeroIopMemory(uint32_t address, uint32_t size) override;
  uint32_t allocIopHeap(uint32_t size, uint32_t alignment) override;
  bool freeIopHeap(uint32_t address) override;

 private:
  std::map<uint32_t, RpcHandler> handlers_;
  std::set<uint32_t> knownSids;
  std::map<uint32_t, uint32_t> heapBlocks_;  // address -> size
  uint32_t heapNext_ = 0x90000;
  int32_t nextModuleId_ = 1;
};

// Installs a factory that makes a ScriptedIop (kept in `made`) for the next
// runtime objects, and restores "no IOP" when it goes out of scope.
class ScriptedIopFactory {
 public:
  ScriptedIopFactory();
  ~ScriptedIopFactory();
  ScriptedIopFactory(const ScriptedIopFactory&) = delete;
  ScriptedIopFactory& operator=(const ScriptedIopFactory&) = delete;
  // The most recently made double (owned by its runtime object).
  static ScriptedIop* latest();
  static int made();
};

}  // namespace zant::test

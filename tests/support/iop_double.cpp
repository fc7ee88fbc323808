/*
 * Answers the EE side's calls from tables and callbacks a test fills in; RPC calls and module
 * loads are recorded before their answer is worked out. An RPC call nobody answers gets a
 * default-constructed result, and an unscripted module load succeeds with the next id. The factory
 * half shares the file-level pointer and count below with every double it makes.
 */
#include "tests/support/iop_double.h"

#include <cstring>

namespace zant::test {

namespace {
// Not owning: the runtime object holds the double. Cleared when a factory object is constructed
// and again when it is destroyed.
ScriptedIop* gLatest = nullptr;
int gMade = 0;

// Drops the top three address bits, so the mirrors meet: 0x80001000 and 0xA0001000 both index ram
// at 0x1000.
uint32_t physicalIop(uint32_t address) { return address & 0x1FFFFFFFu; }
}  // namespace

ScriptedIop::ScriptedIop(zant::iop::IopHost* host) : ram(kIopRamBytes, 0), host(host) {}

void ScriptedIop::answerSid(uint32_t sid, RpcHandler handler) {
  if (!handler) {
    handler = [](const IopRpcRequest& request) {
      IopRpcResult result;
      result.handled = 1;
      result.replyAddress = request.receiveAddress;
      return result;
    };
  }
  handlers_[sid] = std::move(handler);
}

void ScriptedIop::reset() { ++resets; }

IopSubsystem::Stats ScriptedIop::stats() {
  Stats s;
  s.modules = static_cast<uint32_t>(moduleRequests.size());
  s.rpcServers = static_cast<uint32_t>(handlers_.size());
  return s;
}

uint32_t ScriptedIop::rpcDisposition(const RpcArgumentForms& forms) {
  dispositionQueries.push_back(forms);
  return disposition;
}

IopRpcResult ScriptedIop::callRpc(const IopRpcRequest& request) {
  requests.push_back(request);
  auto it = handlers_.find(request.sid);
  if (it == handlers_.end()) return IopRpcResult{};
  return it->second(request);
}

bool ScriptedIop::hasRpcServer(uint32_t sid) {
  hasServerQueries.push_back(sid);
  return handlers_.count(sid) != 0 || knownSids.count(sid) != 0;
}

IopModuleLoad ScriptedIop::loadModule(const std::string& path, const uint8_t* args, uint32_t argSize) {
  ModuleRequest request;
  request.path = path;
  if (args && argSize) request.args.assign(args, args + argSize);
  moduleRequests.push_back(request);
  // The callback sees the recorded copy of the arguments, empty when args is null or argSize is 0.
  // Ids advance only for loads without a callback, here and in loadModuleBuffer.
  if (onLoadModule) return onLoadModule(path, moduleRequests.back().args);
  return IopModuleLoad{true, nextModuleId_++, 0};
}

IopModuleLoad ScriptedIop::loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argSize) {
  ModuleRequest request;
  request.eeAddress = eeAddress;
  if (args && argSize) request.args.assign(args, args + argSize);
  moduleRequests.push_back(request);
  if (onLoadModuleBuffer) return onLoadModuleBuffer(eeAddress, moduleRequests.back().args);
  return IopModuleLoad{true, nextModuleId_++, 0};
}

bool ScriptedIop::readIopMemory(uint32_t address, uint8_t* buffer, uint32_t size) {
  if (!isValidIopRange(address, size) || (!buffer && size)) return false;
  if (size) std::memcpy(buffer, ram.data() + physicalIop(address), size);
  return true;
}

bool ScriptedIop::writeIopMemory(uint32_t address, const uint8_t* bytes, uint32_t size) {
  if (!isValidIopRange(address, size) || (!bytes && size)) return false;
  if (size) std::memcpy(ram.data() + physicalIop(address), bytes, size);
  return true;
}

bool ScriptedIop::zeroIopMemory(uint32_t address, uint32_t size) {
  if (!isValidIopRange(address, size)) return false;
  if (size) std::memset(ram.data() + physicalIop(address), 0, size);
  return true;
}

// Hands out addresses upwards from heapNext_ and returns 0 for an empty or oversized request. From
// 0x90000, 20 bytes take 32 and the next block may start at 0x90020; with alignment 64 it starts
// at 0x90040. The sums are 64-bit so that a huge size cannot wrap past the limit check.
uint32_t ScriptedIop::allocIopHeap(uint32_t size, uint32_t alignment) {
  if (alignment < 16) alignment = 16;
  const uint64_t start = (static_cast<uint64_t>(heapNext_) + alignment - 1) / alignment * alignment;
  const uint64_t granules = (static_cast<uint64_t>(size) + 15) / 16 * 16;
  if (size == 0 || start + granules > 0x1F0000) return 0;
  heapBlocks_[static_cast<uint32_t>(start)] = static_cast<uint32_t>(granules);
  heapNext_ = static_cast<uint32_t>(start + granules);
  return static_cast<uint32_t>(start);
}

// Succeeds only for the exact start of a block still held, so a second free returns false.
// heapNext_ stays where it is: freed space is not handed out again.
bool ScriptedIop::freeIopHeap(uint32_t address) {
  freedHeap.push_back(address);
  return heapBlocks_.erase(address) != 0;
}

ScriptedIopFactory::ScriptedIopFactory() {
  gLatest = nullptr;
  gMade = 0;
  IopSubsystem::setFactory([](zant::iop::IopHost& host) -> std::unique_ptr<IopSubsystem> {
    auto iop = std::make_unique<ScriptedIop>(&host);
    // Taken before the unique_ptr moves to the caller, after which the factory has no other way to
    // reach the double.
    gLatest = iop.get();
    ++gMade;
    return iop;
  });
}

ScriptedIopFactory::~ScriptedIopFactory() {
  IopSubsystem::setFactory(nullptr);
  gLatest = nullptr;
}

ScriptedIop* ScriptedIopFactory::latest() { return gLatest; }
int ScriptedIopFactory::made() { return gMade; }

}  // namespace zant::test

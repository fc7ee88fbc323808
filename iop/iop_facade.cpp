/*
 * Joins the emulation core, which runs guest modules, with built-in services that answer RPCs on
 * the host. The module registry links the two: a service is active while the registry contains one
 * of its module names, and only active services enter the SID map. Whatever changes the registry
 * must therefore be followed by rebuildSidMap, which also publishes a new snapshot. An RPC goes to
 * the core first and reaches the SID's service only if the core leaves it unhandled. Calls that
 * run the core end with publishCounters, so that stats can be read from another thread without
 * touching the core.
 */
#include "iop/iop_facade.h"

#include <cinttypes>
#include <cstdio>

#include "iop/iop_cdvd.h"
#include "iop/iop_emulator_impl.h"
#include "iop/iop_native_services.h"
#include "iop/iop_path.h"
#include "iop/iop_rpc_bridge.h"

namespace zant::iop {

namespace {

// The id tells failure from success: loaded modules have ids from 1, and the built-in success in
// loadModule carries the same first value as this one.
constexpr IopModuleLoad kNotLoaded{true, -1, -1};

std::vector<std::string> namesOf(const IopService& service) {
  return std::vector<std::string>(service.moduleNames().begin(), service.moduleNames().end());
}

}  // namespace

detail::IopServices makeIopProductServices(IopHost& host, detail::IopMemory& memory) {
  detail::IopServices services = detail::makeIopNativeServices(host, memory);
  // The cast relies on makeIopNativeServices supplying a NativeIopKernel. The bridge and the disc
  // service are built on this same object, which stays at its address when the services are moved
  // out, since a unique_ptr holds it.
  auto& kernel = static_cast<detail::NativeIopKernel&>(*services.kernel);
  services.rpcBridge = std::make_unique<detail::SifRpcBridge>(host, memory, kernel);
  services.cdvd = std::make_unique<detail::NativeIopCdvdService>(host, memory, kernel);
  return services;
}

std::unique_ptr<IopSubsystem> makeIopSubsystem(IopHost& host) { return std::make_unique<IopFacade>(host); }

// The order counts: rpcDisposition takes the first service's nonzero answer, and the request
// counters are matched to services by index.
std::vector<std::unique_ptr<IopService>> makeBuiltInIopServices(IopHost& host) {
  std::vector<std::unique_ptr<IopService>> services;
  services.push_back(makeMcservService(host));
  services.push_back(makeDbcmanService(host));
  services.push_back(makeLibSdService(host));
  return services;
}

// Members are built in declaration order, so the core comes last and its factory runs once the
// service list and the registry exist.
IopFacade::State::State(IopHost& host_, const detail::IopServiceFactory& factory,
                        std::vector<std::unique_ptr<IopService>> services_)
    : host(host_), services(std::move(services_)), emulator(detail::IopEmulator::create(host_, factory)) {}

IopFacade::IopFacade(IopHost& host) : IopFacade(host, &makeIopProductServices, makeBuiltInIopServices(host)) {}

IopFacade::IopFacade(IopHost& host, const detail::IopServiceFactory& coreServices,
                     std::vector<std::unique_ptr<IopService>> services)
    : state_(std::make_unique<State>(host, coreServices, std::move(services))) {
  // One counter per service, at the same index as in the service list. It must exist before a call
  // can count a request or read the statistics.
  serviceRequests_ = std::make_unique<std::atomic<uint64_t>[]>(state_->services.size());
  registerServiceModules();
  rebuildSidMap();
  publishCounters();
}

IopFacade::~IopFacade() = default;

// --- Services and the SID map ---

bool IopFacade::isActive(const IopService& service) const { return state_->registry.containsAny(namesOf(service)); }

// Hands over the names of inactive services too, since a service can become active only later,
// through a module load.
void IopFacade::registerServiceModules() {
  std::vector<std::string> names;
  for (const auto& service : state_->services) {
    for (std::string_view name : service->moduleNames()) names.emplace_back(name);
  }
  state_->registry.setServiceModules(std::move(names));
}

// Builds the map from nothing, so services that are no longer active drop out and an earlier
// duplicate error disappears once the conflict is gone.
void IopFacade::rebuildSidMap() {
  State& s = *state_;
  s.sidMap.clear();
  s.lastError.clear();
  for (const auto& service : s.services) {
    if (!isActive(*service)) continue;
    for (uint32_t sid : service->serviceIds()) {
      // Two services may list the same SID as long as they are not active together. A clash
      // empties the whole map, so no built-in service gets RPCs until a later rebuild succeeds.
      if (s.sidMap.contains(sid)) {
        char line[64];
        std::snprintf(line, sizeof line, "duplicate IOP SID 0x%" PRIx32 " in core services", sid);
        s.lastError = line;
        s.sidMap.clear();
        publishSnapshot();
        return;
      }
      s.sidMap[sid] = service.get();
    }
  }
  publishSnapshot();
}

void IopFacade::recordModuleMessage(const std::string& path, bool fallback) {
  State& s = *state_;
  // One line for each exact path string, and 32 in total; beyond that a path is neither stored nor
  // logged. A reset clears both lists, so the same path can be reported again.
  if (s.moduleMessages.size() >= kMaxModuleMessages || s.reportedModules.contains(path)) return;
  s.reportedModules.insert(path);
  std::string line =
      fallback ? "[IOP:HLE] fallback module='" + path + "' physical IRX unavailable; using registered HLE provider"
               : "[IOP:load-failed] module='" + path + "' no HLE provider accepted the module; physical IRX was not loaded";
  s.moduleMessages.push_back(line);
  s.host.log(fallback ? 1 : 2, line);
  publishSnapshot();
}

// --- Statistics ---

void IopFacade::publishCounters() {
  detail::IopEmulator& e = state_->emulator;
  // Relaxed stores keep each value whole but do not tie them together: a reader may see the new
  // cycle count beside the old instruction count.
  cycles_.store(e.cycles(), std::memory_order_relaxed);
  instructions_.store(e.instructions(), std::memory_order_relaxed);
  modules_.store(e.moduleCount(), std::memory_order_relaxed);
  threads_.store(e.threadCount(), std::memory_order_relaxed);
  rpcServers_.store(e.rpcServerCount(), std::memory_order_relaxed);
}

void IopFacade::publishSnapshot() {
  const State& s = *state_;
  Snapshot next;
  next.messages = s.moduleMessages;
  // The error goes into the copy only, so it takes no place among the 32 module messages and
  // vanishes with the next rebuild that finds no clash.
  if (!s.lastError.empty()) next.messages.push_back(s.lastError);
  for (const auto& service : s.services) {
    ServiceStats row;
    row.name = std::string(service->name());
    row.sids.assign(service->serviceIds().begin(), service->serviceIds().end());
    row.active = isActive(*service);
    next.services.push_back(std::move(row));
  }
  // The copy is complete before the lock is taken, so stats waits only for the move and not for
  // the string building.
  std::lock_guard<std::mutex> lock(snapshotMutex_);
  snapshot_ = std::move(next);
}

IopSubsystem::Stats IopFacade::stats() {
  Stats stats;
  stats.cycles = cycles_.load(std::memory_order_relaxed);
  stats.instructions = instructions_.load(std::memory_order_relaxed);
  stats.modules = modules_.load(std::memory_order_relaxed);
  stats.threads = threads_.load(std::memory_order_relaxed);
  stats.rpcServers = rpcServers_.load(std::memory_order_relaxed);
  {
    // The lock ends with this block, so it is not held while collectStats takes a service's own
    // lock.
    std::lock_guard<std::mutex> lock(snapshotMutex_);
    stats.moduleMessages = snapshot_.messages;
    stats.services = snapshot_.services;
  }
  // The services' own rows come under their own locks.
  for (size_t i = 0; i < stats.services.size() && i < state_->services.size(); ++i) {
    // The snapshot has one row per service in list order, so index i means the same service in the
    // rows, the counters and the service list.
    stats.services[i].requests = serviceRequests_[i].load(std::memory_order_relaxed);
    state_->services[i]->collectStats(stats.services[i].rows);
  }
  return stats;
}

// --- Clock ---

IopSubsystem::CycleCounters IopFacade::cycleCounters() {
  return {state_->emulator.pendingCycleCounter(), state_->emulator.batchThreshold()};
}

void IopFacade::advance(uint64_t eeCycles) {
  state_->emulator.advance(eeCycles);
  publishCounters();
}

void IopFacade::reset() {
  State& s = *state_;
  // The registry goes first because service activity depends on it. The names are handed over
  // again and the map rebuilt only after the core's reset.
  s.registry.reset();
  s.moduleMessages.clear();
  s.reportedModules.clear();
  for (size_t i = 0; i < s.services.size(); ++i) {
    s.services[i]->resetStats();
    serviceRequests_[i].store(0, std::memory_order_relaxed);
  }
  s.emulator.reset();
  registerServiceModules();
  rebuildSidMap();
  publishCounters();
}

// --- RPCs ---

uint32_t IopFacade::rpcDisposition(const RpcArgumentForms& forms) {
  for (const auto& service : state_->services) {
    if (!isActive(*service)) continue;
    // Zero passes the question on to the next active service; the first nonzero answer ends the
    // search.
    if (const uint32_t answer = service->rpcDisposition(forms)) return answer;
  }
  return kRpcFormUndecided;
}

IopRpcResult IopFacade::callRpc(const IopRpcRequest& request) {
  State& s = *state_;
  const auto owner = s.sidMap.find(request.sid);
  IopRpcResult result = s.emulator.callRpc(request);
  publishCounters();
  // A SID without an active built-in owner returns the core's unhandled result as it is.
  if (result.handled || owner == s.sidMap.end()) return result;
  for (size_t i = 0; i < s.services.size(); ++i) {
    // Counts only requests passed to a built-in service, before it handles them; those the guest
    // answered are left out.
    if (s.services[i].get() == owner->second) serviceRequests_[i].fetch_add(1, std::memory_order_relaxed);
  }
  return owner->second->handleRpc(request);
}

bool IopFacade::hasRpcServer(uint32_t sid) {
  State& s = *state_;
  if (s.sidMap.contains(sid) || s.emulator.hasRpcServer(sid)) return true;
  // A freshly loaded module gets time to register its server.
  s.emulator.runFor(kServerQueryCycles);
  publishCounters();
  return s.emulator.hasRpcServer(sid);
}

// --- Modules ---

IopModuleLoad IopFacade::loadModule(const std::string& path, const uint8_t* args, uint32_t argSize) {
  State& s = *state_;
  const IopPath parsed = parseIopPath(path);
  if (parsed.kind == IopPathKind::none) return kNotLoaded;
  const bool rom = parsed.kind == IopPathKind::rom;
  // A ROM path is not tried in the core; it goes straight to the built-in providers.
  if (!rom) {
    const IopModuleLoad physical = s.emulator.loadModule(path, args, argSize);
    publishCounters();
    if (physical.moduleId > 0) {
      // Recording the path can make a service active whose module name it matches, hence the
      // rebuild right after it.
      s.registry.recordLoaded(physical.moduleId, path);
      rebuildSidMap();
      return physical;
    }
  }
  const IopModuleLoad builtIn = s.registry.loadBuiltIn(path);
  if (builtIn.moduleId < 1) {
    recordModuleMessage(path, false);
    return kNotLoaded;
  }
  rebuildSidMap();
  // For a ROM path the built-in provider is the normal route, so only other paths report a
  // fallback.
  if (!rom) recordModuleMessage(path, true);
  return {true, builtIn.moduleId, 0};
}

// An image in EE memory has no path to match, so the registry and the SID map stay as they are and
// no built-in provider steps in on failure.
IopModuleLoad IopFacade::loadModuleBuffer(uint32_t eeAddress, const uint8_t* args, uint32_t argSize) {
  const IopModuleLoad result = state_->emulator.loadModuleBuffer(eeAddress, args, argSize);
  publishCounters();
  return result;
}

// --- Memory and heap ---

void IopFacade::onEeAccess(const IopEeAccess& access) {
  // Active services see the access before the core does.
  for (const auto& service : state_->services) {
    if (isActive(*service)) service->onEeAccess(&access);
  }
  state_->emulator.onEeAccess(access);
  publishCounters();
}

bool IopFacade::readIopMemory(uint32_t address, uint8_t* buffer, uint32_t size) {
  return state_->emulator.impl().readMemory(address, buffer, size);
}

bool IopFacade::writeIopMemory(uint32_t address, const uint8_t* bytes, uint32_t size) {
  return state_->emulator.impl().writeMemory(address, bytes, size);
}

bool IopFacade::zeroIopMemory(uint32_t address, uint32_t size) {
  return state_->emulator.impl().zeroMemory(address, size);
}

uint32_t IopFacade::allocIopHeap(uint32_t size, uint32_t alignment) {
  return state_->emulator.impl().memory.allocate(size, alignment);
}

bool IopFacade::freeIopHeap(uint32_t address) {
  detail::IopMemory& memory = state_->emulator.impl().memory;
  const detail::IopBlock block = memory.findBlock(address);
  // Only a block's start address frees it: for a block at 0x20000, the address 0x20010 may find
  // the block but differs from its start, so nothing is freed and the answer is false.
  return block.found && block.start == address && memory.free(address);
}

}  // namespace zant::iop

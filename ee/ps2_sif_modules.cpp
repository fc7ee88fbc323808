// IOP modules loaded from the EE, by path or from an image in EE memory: the
// request goes to the IOP side, the answer to the guest, and the EE keeps a
// registry of what it loaded, keyed by the normalised path.

#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "ee/ps2_sif_commands.h"
#include "ee/ps2_sif_override.h"
#include "ee/ps2_syscalls_common.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::result;

constexpr uint32_t kModulePathBytes = 260;
// The size comes from the guest, so this bounds the buffer allocated for it. Exactly 0x10000 bytes
// are still accepted.
constexpr uint32_t kModuleArgumentMaxBytes = 0x10000;
// One budget shared by path loads and buffer loads.
constexpr uint32_t kModuleLogLines = 24;
constexpr uint32_t kBufferNameBytes = 2048;
// The hash that names module images starts here (it is not the usual FNV
// offset basis: the names the logs show depend on this value).
constexpr uint64_t kBufferNameStart = 0x14650fb0739d0383ull;
constexpr uint64_t kFnvPrime = 0x100000001b3ull;

// Entries are ordered by id, which gives the snapshot and the name list their order. The second
// map leads from a key back to an id, so a key moving to another id can be noticed.
struct ModuleRegistry {
  std::map<int32_t, SifModuleEntry> entries;
  std::unordered_map<std::string, int32_t> keys;
  int32_t nextId = 1;
  uint32_t moduleLogs = 0;
};

// Guards the whole registry, including the log count. It is not recursive, so code holding it must
// not call logModule or the snapshot functions.
constinit std::mutex gRegistryMutex;

ModuleRegistry& registry() {
  static ModuleRegistry r;
  return r;
}

// Caller holds the registry mutex.
void registerModule(int32_t id, const std::string& path, const std::string& key) {
  // Same id and key: the count rises, say from 1 to 2. Same id with a new key: the entry is
  // replaced and its count restarts at 1. Known key under a new id: the old entry is marked
  // unloaded and the key moves to the new id.
  ModuleRegistry& r = registry();
  auto existing = r.entries.find(id);
  if (existing != r.entries.end()) {
    SifModuleEntry& e = existing->second;
    if (e.key == key) {
      e.loaded = true;
      ++e.referenceCount;
      return;
    }
    if (!e.key.empty()) {
      auto k = r.keys.find(e.key);
      // The old key is dropped only while it still points to this id; another id may have taken it
      // over since.
      if (k != r.keys.end() && k->second == id) r.keys.erase(k);
    }
  }
  auto mapped = r.keys.find(key);
  if (mapped != r.keys.end() && mapped->second != id) {
    auto other = r.entries.find(mapped->second);
    if (other != r.entries.end()) {
      // The superseded entry stays in the registry with its key and path, but loadedSifModuleNames
      // no longer lists it.
      other->second.loaded = false;
      other->second.referenceCount = 0;
    }
  }
  r.keys[key] = id;
  r.entries[id] = SifModuleEntry{id, path, key, 1, true};
  // Keeps nextId above the ids registered here: id 7 moves it from 3 to 8, while a lower id leaves
  // it alone.
  if (id >= r.nextId) r.nextId = id + 1;
}

void logModule(const char* operation, int32_t id, const std::string& path) {
  // Takes the mutex itself, so the caller must have released it.
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  ModuleRegistry& r = registry();
  if (r.moduleLogs >= kModuleLogLines) return;
  ++r.moduleLogs;
  const std::string line =
      std::string("[SIF module] ") + operation + " id=" + std::to_string(id) + " ref=1 path=\"" + path + "\"\n";
  emitRuntimeLog(line);
}

// The module's arguments (a1 size, a2 address); false when they cannot be
// read.
bool readModuleArguments(uint8_t* rdram, R5900Context* ctx, std::vector<uint8_t>& out) {
  const uint32_t size = arg(ctx, 1);
  const uint32_t address = arg(ctx, 2);
  out.clear();
  // No arguments is a success with an empty buffer, whatever the address says.
  if (size == 0) return true;
  if (!rdram || address == 0 || size > kModuleArgumentMaxBytes) return false;
  // The buffer needs its full size before the copy, which writes through the raw pointer. After a
  // failed read its contents are not to be used.
  out.resize(size);
  return ps2_stubs::readGuestBytes(rdram, address, size, out.data());
}

// Registers (when the key is not empty) and logs a load the IOP side took.
void recordLoad(const char* operation, int32_t id, const std::string& path) {
  const std::string key = sifModuleKey(path);
  if (!key.empty()) {
    // The inner block releases the mutex before logModule locks it again. A path made only of
    // separators has an empty key: it is logged but not registered.
    std::lock_guard<std::mutex> lock(gRegistryMutex);
    registerModule(id, path, key);
  }
  logModule(operation, id, path);
}

}  // namespace

// The device prefix is kept, so "cdrom0:\SYS\A.IRX;1" gives "cdrom0:/sys/a.irx". Only ASCII
// letters are lowered, independent of the locale.
std::string sifModuleKey(const std::string& path) {
  std::string key = normalizeElfPartPath(path);
  for (char& c : key)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return key;
}

// Needs a non-null rdram, which sifLoadModuleBuffer checks first. Images that agree in their first
// 2,048 bytes get the same name and therefore the same registry key.
std::string sifModuleBufferName(const uint8_t* rdram, uint32_t address) {
  uint64_t h = kBufferNameStart;
  for (uint32_t i = 0; i < kBufferNameBytes; ++i) {
    h ^= rdram[(address + i) & (kRdramBytes - 1)];
    h *= kFnvPrime;
  }
  char name[40];
  // Zero padding keeps the name at 29 characters. It is already lower case without separators, so
  // its registry key is the name itself.
  std::snprintf(name, sizeof name, "iopbuf:fnv64:%016llx", static_cast<unsigned long long>(h));
  return name;
}

// Puts the module id in v0, or -1. The guest's path and arguments are checked before the IOP side
// is called, so bad input never reaches it.
void SifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const std::string path = readGuestText(rdram, arg(ctx, 0), kModulePathBytes);
  if (path.empty()) return result(ctx, -1);
  std::vector<uint8_t> args;
  if (!readModuleArguments(rdram, ctx, args)) return result(ctx, -1);
  if (!runtime || !runtime->iop) return result(ctx, -1);

  IopModuleLoad load;
  {
    // The scope covers just the IOP call and ends before the load is recorded.
    ps2_sif::ScopedIopMemory scope(runtime->iopHost.get(), runtime->memory.rdram);
    load = runtime->iop->loadModule(path, args.empty() ? nullptr : args.data(), static_cast<uint32_t>(args.size()));
  }
  // An accepted load with an id below 1 also counts as a failure, so the registry receives only
  // positive ids.
  if (!load.accepted || load.moduleId < 1) return result(ctx, -1);
  recordLoad("load-emulated", load.moduleId, path);
  result(ctx, load.moduleId);
}

SifModuleRegistrySnapshot sifModuleRegistry() {
  // The entries are copied under the mutex, so the caller can walk the snapshot without holding
  // it.
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  const ModuleRegistry& r = registry();
  SifModuleRegistrySnapshot s;
  for (const auto& [id, e] : r.entries) s.entries.push_back(e);
  s.nextId = r.nextId;
  s.moduleLogs = r.moduleLogs;
  return s;
}

std::vector<std::string> loadedSifModuleNames(size_t limit) {
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  std::vector<std::string> names;
  for (const auto& [id, e] : registry().entries) {
    // The limit counts names taken, not entries visited; unloaded entries do not use it up, and a
    // limit of 0 gives an empty list.
    if (names.size() >= limit) break;
    if (e.loaded) names.push_back(e.key.empty() ? e.path : e.key);
  }
  return names;
}

}  // namespace ps2_syscalls

namespace ps2_stubs {

void sifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  ps2_syscalls::SifLoadModule(rdram, ctx, runtime);
}

void sifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  using ps2_syscalls::detail::result;
  const uint32_t image = ps2_syscalls::detail::arg(ctx, 0);
  if (!rdram || image == 0) return result(ctx, -1);
  // Hashed before the load, so the name describes the image as the guest handed it over.
  const std::string name = ps2_syscalls::sifModuleBufferName(rdram, image);
  std::vector<uint8_t> args;
  if (!ps2_syscalls::readModuleArguments(rdram, ctx, args)) return result(ctx, -1);
  if (!runtime || !runtime->iop) return result(ctx, -1);

  IopModuleLoad load;
  {
    ps2_sif::ScopedIopMemory scope(runtime->iopHost.get(), runtime->memory.rdram);
    // The IOP side receives the image's guest address, not a copy; only the arguments are copied
    // out of guest memory first.
    load = runtime->iop->loadModuleBuffer(image, args.empty() ? nullptr : args.data(),
                                          static_cast<uint32_t>(args.size()));
  }
  if (!load.accepted || load.moduleId < 1) return result(ctx, -1);
  ps2_syscalls::recordLoad("load-buffer-emulated", load.moduleId, name);
  result(ctx, load.moduleId);
}

}  // namespace ps2_stubs

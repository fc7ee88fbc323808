/*
 * Keeps a process-wide list of override records and runs those that fit the loaded executable.
 * Registrations append under a lock. Matching works on a copy of the list, testing file name,
 * entry point and CRC in turn, and calls each fitting record's function on the caller's thread.
 */
#include "gamemodule/game_overrides.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "runtime/runtime_log.h"

namespace game_overrides {

namespace {

// The mutex is held for one append or one copy, not while an apply function runs, so such a
// function may register without deadlock.
struct Registry {
  std::mutex mutex;
  std::vector<GameOverrideDescriptor> descriptors;
};

// Created on first use: registrations run during static initialisation.
Registry& theRegistry() {
  static Registry registry;
  return registry;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool sameIgnoringCase(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  return true;
}

// What follows the last '/' or '\'; the whole path when that is empty.
std::string fileNameOf(const std::string& path) {
  // "cdrom0:\SLUS_999.17" gives "SLUS_999.17"; "cdrom0:SLUS_999.17" has no separator and stays
  // whole.
  const size_t sep = path.find_last_of("/\\");
  if (sep == std::string::npos) return path;
  std::string name = path.substr(sep + 1);
  return name.empty() ? path : name;
}

}  // namespace

void registerDescriptor(const GameOverrideDescriptor& descriptor) {
  if (descriptor.apply == nullptr) {
    std::fputs("[game_overrides] ignoring descriptor with null apply callback.\n", stderr);
    return;
  }
  Registry& r = theRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // The copy is shallow: the name and boot file strings must outlive the registry's use of them.
  r.descriptors.push_back(descriptor);
}

std::vector<GameOverrideDescriptor> registry() {
  Registry& r = theRegistry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.descriptors;
}

int applyMatching(PS2Runtime& runtime, const std::string& elfPath, uint32_t entryPoint, uint32_t crc,
                  bool crcKnown) {
  const std::vector<GameOverrideDescriptor> list = registry();
  if (list.empty()) return 0;
  const std::string fileName = fileNameOf(elfPath);
  int applied = 0;
  for (const GameOverrideDescriptor& d : list) {
    if (d.apply == nullptr) continue;
    if (d.bootFileName && d.bootFileName[0] != '\0' && !sameIgnoringCase(fileName, d.bootFileName)) continue;
    if (d.entryPoint != 0 && d.entryPoint != entryPoint) continue;
    // An unknown CRC rules out a record that asks for one, whatever value `crc` holds.
    if (d.crc != 0 && (!crcKnown || d.crc != crc)) continue;
    const char* name = (d.name && d.name[0] != '\0') ? d.name : "unnamed";
    RUNTIME_LOG("[game_overrides] applying '" << name << "'\n");
    d.apply(runtime);
    ++applied;
  }
  if (applied > 0) RUNTIME_LOG("[game_overrides] applied " << applied << " matching override(s).\n");
  return applied;
}

}  // namespace game_overrides

/*
 * Maps the console's card ports, names and file numbers onto host folders and streams. A guest
 * name is first folded into an absolute card path against the port's current directory, and that
 * path is then joined to the port's host folder, so the ".." folding must happen before the join.
 * The open-file table, current directories and last result sit in one shared state. Its mutex is
 * not taken by the helpers here, except by the snapshot, so callers lock around them and must not
 * hold the lock when asking for a snapshot.
 */
#include "stubs/memory_card.h"

#include <algorithm>
#include <system_error>

#include "platform/ascii.h"
#include "runtime/host_paths.h"
#include "stubs/stub_frame.h"

namespace fs = std::filesystem;

namespace ps2_stubs {

MemoryCardState& memoryCardState() {
  static MemoryCardState state;
  return state;
}

namespace {

fs::path cardRoot() {
  const HostPaths& paths = HostPaths::instance();
  fs::path root = paths.mcRoot;
  // The fallbacks run in order: the configured root, "mc0" beside the boot ELF, "mc0" in the
  // working directory, and a bare relative "mc0" when that directory cannot be read.
  if (root.empty()) {
    if (!paths.elfDirectory.empty()) {
      root = paths.elfDirectory / "mc0";
    } else {
      std::error_code ec;
      const fs::path current = fs::current_path(ec);
      root = ec || current.empty() ? fs::path("mc0") : current / "mc0";
    }
  }
  root = root.lexically_normal();
  // A root given with a trailing separator is the folder it names; port 1
  // then sits beside it, not inside port 0's card.
  if (root.has_relative_path() && root.filename().empty()) root = root.parent_path();
  return root;
}

}  // namespace

fs::path memoryCardFolder(int port) {
  const fs::path root = cardRoot();
  if (port <= 0) return root;
  const std::string name = root.filename().string();
  if (zant::ascii::toLowerCopy(name) == "mc0") return (root.parent_path() / "mc1").lexically_normal();
  // A root /g/card gives /g/card_slot1 for port 1, while /g/mc0 has already given /g/mc1. A root
  // with no last name, such as "/", holds "mc1" inside itself.
  if (!name.empty()) return (root.parent_path() / (name + "_slot" + std::to_string(port))).lexically_normal();
  return (root / "mc1").lexically_normal();
}

void ensureMemoryCardFolder(int port) {
  if (HostPaths::instance().elfPath.empty()) return;
  std::error_code ignored;
  fs::create_directories(memoryCardFolder(port), ignored);
}

std::vector<std::string> splitCardPath(const std::string& text) {
  std::vector<std::string> names;
  size_t start = 0;
  // The index runs one past the last character, so the end of the text closes the final name just
  // as a separator would: "a//b" gives "a" and "b".
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/' || text[i] == '\\') {
      if (i > start) names.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  return names;
}

std::string resolveCardPathFrom(const std::string& currentDir, const std::string& name) {
  std::string rest = name;
  std::replace(rest.begin(), rest.end(), '\\', '/');
  // The prefix does not choose the port; the caller's port argument does. With "/A/B" as current
  // directory, "mc1:../C" becomes "/A/C" and "mc1:/C" becomes "/C".
  if (zant::ascii::startsWithIgnoringCase(rest, "mc0:") || zant::ascii::startsWithIgnoringCase(rest, "mc1:"))
    rest.erase(0, 4);
  std::vector<std::string> parts;
  if (rest.empty() || rest[0] != '/') parts = splitCardPath(currentDir);
  for (std::string& part : splitCardPath(rest)) {
    if (part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string& part : parts) out += "/" + part;
  return out;
}

std::string resolveMemoryCardPath(int port, const std::string& name) {
  const MemoryCardState& state = memoryCardState();
  // A port out of range resolves against the root instead of indexing past the array.
  const std::string& current = port >= 0 && port < kCardPorts ? state.ports[port].currentDir : std::string("/");
  return resolveCardPathFrom(current, name);
}

fs::path memoryCardHostPath(int port, const std::string& cardPath) {
  fs::path host = memoryCardFolder(port);
  // A card path holds no "." or ".." and no empty name (resolveCardPathFrom),
  // so the join cannot leave the port folder.
  if (cardPath.size() > 1) host /= fs::path(cardPath.substr(1));
  return host.lexically_normal();
}

std::string readGuestName(uint8_t* rdram, uint32_t address) {
  return readGuestString(rdram, nullptr, address, kCardNameLimit);
}

int32_t allocateCardFd(MemoryCardState& state) {
  if (state.openFiles.size() >= kCardOpenFileLimit) return -1;
  // Numbers move on from the last one given, so a closed number is not handed out again at once.
  // At most 31 are taken here, so the search meets a free one within 32 tries.
  for (uint32_t tries = 0; tries < kCardFdTries; ++tries) {
    int32_t candidate = state.nextFd;
    if (candidate <= 0) candidate = 1;
    state.nextFd = candidate == INT32_MAX ? 1 : candidate + 1;
    if (!state.openFiles.contains(candidate)) return candidate;
  }
  return -1;
}

void closeCardFilesOfPort(MemoryCardState& state, int port) {
  for (auto it = state.openFiles.begin(); it != state.openFiles.end();) {
    if (it->second.port == port) {
      if (it->second.handle) std::fclose(it->second.handle);
      // Erasing invalidates the iterator, so the loop goes on from the one erase returns.
      it = state.openFiles.erase(it);
    } else {
      ++it;
    }
  }
}

void closeAllCardFiles(MemoryCardState& state) {
  for (auto& [fd, file] : state.openFiles)
    if (file.handle) std::fclose(file.handle);
  state.openFiles.clear();
}

MemoryCardSnapshot snapshotMemoryCardState() {
  MemoryCardState& state = memoryCardState();
  MemoryCardSnapshot out;
  std::lock_guard<std::mutex> hold(state.lock);
  out.nextFd = state.nextFd;
  out.lastCmd = state.lastCmd;
  out.lastResult = state.lastResult;
  out.cvCursor = state.cvCursor;
  for (int port = 0; port < kCardPorts; ++port) {
    out.ports[port].port = port;
    out.ports[port].currentDir = state.ports[port].currentDir;
    out.ports[port].formatted = state.ports[port].formatted;
    out.ports[port].hostRoot = memoryCardFolder(port);
  }
  // The table is ordered by number already.
  for (const auto& [fd, file] : state.openFiles) out.openFiles.push_back({fd, file.port, file.hostPath});
  return out;
}

}  // namespace ps2_stubs

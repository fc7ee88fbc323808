#pragma once

// The memory cards: each port is a host folder, and every folder and file of
// a card is the host folder or file of the same name inside it. This file
// owns where the port folders are, how guest card names become card paths
// and host paths (never reaching outside the port folder), and the
// process-wide card state (current directories, formatted flags, open files,
// the last command for sceMcSync) under one plain mutex. The operations are
// in memory_card_stubs.h; the launcher's save commands read the same folders
// while the game is not running.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

class PS2Runtime;

namespace ps2_stubs {

inline constexpr int kCardPorts = 2;
inline constexpr size_t kCardOpenFileLimit = 32;
inline constexpr uint32_t kCardFdTries = 65536;
inline constexpr uint32_t kCardNameLimit = 1024;

struct MemoryCardPort {
  std::string currentDir = "/";
  bool formatted = true;
  bool infoAsked = false;
};

struct MemoryCardOpenFile {
  std::FILE* handle = nullptr;  // owned; closed when the entry is removed
  int32_t port = 0;
  std::filesystem::path hostPath;
};

struct MemoryCardState {
  std::mutex lock;
  MemoryCardPort ports[kCardPorts];
  std::map<int32_t, MemoryCardOpenFile> openFiles;
  int32_t nextFd = 1;
  int32_t lastCmd = 0;
  int32_t cvCursor = 0;
  bool pending = false;
  int32_t lastResult = 0;
};

// The process's card state (never destroyed).
MemoryCardState& memoryCardState();

struct MemoryCardSnapshot {
  struct Port {
    int32_t port = 0;
    std::string currentDir;
    bool formatted = true;
    std::filesystem::path hostRoot;
  };
  struct OpenFile {
    int32_t fd = 0;
    int32_t port = 0;
    std::filesystem::path hostPath;
  };
  int32_t nextFd = 1;
  int32_t lastCmd = 0;
  int32_t lastResult = 0;
  int32_t cvCursor = 0;
  Port ports[kCardPorts];
  std::vector<OpenFile> openFiles;  // ascending by fd
};

// The port folder. Port 0 is the memory-card root of HostPaths (the
// ZANT_MC_ROOT made absolute, else "mc0" beside the boot ELF: the launcher's
// card folder game/mc0 of an install), without a trailing separator. Port 1
// is "mc1" beside a root named "mc0" (any case), else the root's name
// followed by "_slot1".
std::filesystem::path memoryCardFolder(int port);
// Creates the port folder and its missing parents (errors ignored). Nothing
// is created while no boot ELF is loaded: the folder is not known yet.
void ensureMemoryCardFolder(int port);

// The names between "/" and "\" separators, empty ones left out.
std::vector<std::string> splitCardPath(const std::string& text);
// A guest name as a card path of the port: "\" taken as "/", an "mc0:" or
// "mc1:" prefix (any case) dropped, relative names against the port's
// current directory, "." skipped and ".." folded (never above the root).
// The caller holds the state's lock.
std::string resolveMemoryCardPath(int port, const std::string& name);
// Same, against a given current directory.
std::string resolveCardPathFrom(const std::string& currentDir, const std::string& name);
// The host path of a card path: always inside the port folder.
std::filesystem::path memoryCardHostPath(int port, const std::string& cardPath);

// A guest card name: at most 1,024 bytes, empty for address 0.
std::string readGuestName(uint8_t* rdram, uint32_t address);

// The next free file number (1 upward, wrapping to 1), or -1 when 32 files
// are open or 65,536 candidates were all taken. The caller holds the lock.
int32_t allocateCardFd(MemoryCardState& state);
// Closes and removes every open file of the port. The caller holds the lock.
void closeCardFilesOfPort(MemoryCardState& state, int port);
// Closes and removes every open file. The caller holds the lock.
void closeAllCardFiles(MemoryCardState& state);

MemoryCardSnapshot snapshotMemoryCardState();

}  // namespace ps2_stubs

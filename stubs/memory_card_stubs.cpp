// The memory-card operations. Every operation reads its names first, takes
// the card lock once for its host work and table changes, records its
// command and result, releases the lock and only then logs or writes the
// small guest records.

#include "stubs/memory_card_stubs.h"

#include <array>
#include <cstring>
#include <system_error>

#include "runtime/open_files.h"
#include "runtime/runtime_log.h"
#include "stubs/memory_card.h"
#include "stubs/stub_frame.h"

namespace fs = std::filesystem;

namespace ps2_stubs {

namespace {

using Lock = std::lock_guard<std::mutex>;

uint32_t arg(const R5900Context* ctx, int n) { return ctx->r[4 + n].u32[0]; }

// The port is unsigned, so a negative guest value becomes a large number and fails the same test.
bool validPortSlot(uint32_t port, uint32_t slot) { return port < kCardPorts && slot == 0; }

// There is room for one result: the next operation overwrites one the guest has not fetched yet.
// The caller must hold the card lock.
void record(MemoryCardState& state, int32_t command, int32_t result) {
  state.lastCmd = command;
  state.lastResult = result;
  state.pending = true;
}

void logLine(const std::string& text) { emitRuntimeLog(text + "\n"); }

// A 32-bit word for the guest; skipped for address 0 or one whose four
// bytes do not lie in one region.
void putGuestWord(uint8_t* rdram, uint32_t address, uint32_t value) {
  if (address == 0) return;
  if (uint8_t* p = guestRecord(rdram, address, 4)) std::memcpy(p, &value, 4);
}

// Status following links; an entry whose status cannot be read is missing.
struct HostEntry {
  bool exists = false;
  bool folder = false;
};
HostEntry hostEntry(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) return {};
  return {true, fs::is_directory(st)};
}

// The port-and-format checks most operations start with: 0 to go on, else
// the result to record.
int32_t portCheck(const MemoryCardState& state, uint32_t port, uint32_t slot) {
  // The port test comes first because the formatted flag is read with the port as index. A bad
  // port or slot is -4 and an unformatted card is -2.
  if (!validPortSlot(port, slot)) return -4;
  if (!state.ports[port].formatted) return -2;
  return 0;
}

// Init and End: every file closed, numbers from 1, nothing pending.
void resetCards(MemoryCardState& state, bool keepFormat) {
  closeAllCardFiles(state);
  state.nextFd = 1;
  state.lastCmd = 0;
  state.lastResult = 0;
  state.pending = false;
  // Init makes both ports formatted again, while End keeps the flags, so a card left unformatted
  // stays so after End. The infoAsked flag is not reset by either.
  for (MemoryCardPort& port : state.ports) {
    port.currentDir.assign(1, '/');
    if (!keepFormat) port.formatted = true;
  }
}

const char* openModeFor(uint32_t flags, bool exists) {
  const uint32_t access = flags & kMcAccessMask;
  // Access 0 and 1 open for reading and ignore the append, create and truncate bits.
  if (access == 0 || access == 1) return "rb";
  const bool append = flags & kMcAppend, truncate = flags & kMcTruncate;
  // Create matters just for a missing file. With write access, create on an existing file gives
  // "r+b" and keeps its contents, while the same flags on a missing one give "wb". "r+b" cannot
  // create, and "wb" empties what is there, so the choice depends on whether the file exists.
  const bool creating = (flags & kMcCreate) && !exists;
  if (access == 2) {
    // Appending to a missing file opens it as new, which comes to the same thing, since its end is
    // its start.
    if (append) return exists ? "ab" : "wb";
    return truncate || creating ? "wb" : "r+b";
  }
  if (append) return exists ? "a+b" : "w+b";
  return truncate || creating ? "w+b" : "r+b";
}

// Gives the new file number, or a negative result to record. The caller has checked the port and
// holds the lock, which also keeps the existence test and the table change together with respect
// to other card operations.
int32_t openCardFile(MemoryCardState& state, uint32_t port, const std::string& name, uint32_t flags) {
  const std::string card = resolveMemoryCardPath(int(port), name);
  // The root is a folder, so it is refused as -5 like any folder found below.
  if (card == "/") return -5;
  const fs::path host = memoryCardHostPath(int(port), card);
  const HostEntry entry = hostEntry(host);
  if (entry.exists && entry.folder) return -5;
  if (!entry.exists && !(flags & kMcCreate)) return -4;
  // Opening does not create missing folders on the way: "/A/f" without "/A" gives -4 even with the
  // create flag.
  const HostEntry parent = hostEntry(host.parent_path());
  if (!parent.exists || !parent.folder) return -4;
  // The number is taken before the host file is opened: a truncating or
  // creating open that is then refused would already have changed the card.
  const int32_t numberedFrom = state.nextFd;
  const int32_t fd = allocateCardFd(state);
  if (fd < 0) return -7;
  std::FILE* file = std::fopen(host.c_str(), openModeFor(flags, entry.exists));
  if (!file) {
    // A refused open uses up no number, so the next successful open gets the one this call would
    // have given.
    state.nextFd = numberedFrom;
    return entry.exists ? -5 : -4;
  }
  state.openFiles.emplace(fd, MemoryCardOpenFile{file, int32_t(port), host});
  return fd;
}

// Null stands for an unknown number, and callers turn it into -4.
std::FILE* openStream(MemoryCardState& state, int32_t fd) {
  const auto it = state.openFiles.find(fd);
  return it == state.openFiles.end() ? nullptr : it->second.handle;
}

// Read and write: the whole range must lie in the region its address
// translates into, or nothing moves and -5 is recorded.
void transfer(uint8_t* rdram, R5900Context* ctx, bool writing) {
  const auto fd = int32_t(arg(ctx, 0));
  const uint32_t address = arg(ctx, 1);
  const auto size = int32_t(arg(ctx, 2));
  // The pointer is worked out before the lock is taken, but it is judged later: a size of 0 or
  // less records 0 whatever the file number, an unknown file records -4, and a bad buffer comes
  // last with -5.
  uint8_t* buffer = size > 0 ? guestRecord(rdram, address, uint32_t(size)) : nullptr;
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result;
    std::FILE* stream = size > 0 ? openStream(state, fd) : nullptr;
    if (size <= 0) {
      result = 0;
    } else if (!stream) {
      result = -4;
    } else if (!buffer) {
      result = -5;
    } else {
      const size_t moved = writing ? std::fwrite(buffer, 1, size_t(size), stream)
                                   : std::fread(buffer, 1, size_t(size), stream);
      // A short count alone is no error: reading 100 bytes with 40 left records 40. The error flag
      // tells a real failure from the end of the file, and it is cleared so that the next
      // operation is not blamed for it.
      if (std::ferror(stream)) {
        std::clearerr(stream);
        // The write is flushed at once, so a failure to pass the buffered bytes to the host is
        // recorded for this write and not met later at close.
        result = -5;
      } else if (writing && std::fflush(stream) != 0) {
        std::clearerr(stream);
        result = -5;
      } else {
        result = int32_t(moved);
      }
    }
    record(state, writing ? kMcCmdWrite : kMcCmdRead, result);
  }
  setReturn(ctx, 0);
}

// Format and unformat: the port's files closed, its folder emptied and made
// again.
void reformat(R5900Context* ctx, bool formatted) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = -4;
    // The formatted flag is not tested here, since formatting has to work on a port that is
    // unformatted.
    if (validPortSlot(port, slot)) {
      // Streams are closed before their files are removed, and their numbers leave the table with
      // them, so later reads on those numbers give -4.
      closeCardFilesOfPort(state, int(port));
      const fs::path folder = memoryCardFolder(int(port));
      std::error_code ec;
      fs::remove_all(folder, ec);
      ec.clear();
      fs::create_directories(folder, ec);
      // The result rests on the folder being there again; an error from remove_all is cleared
      // before that. When this fails, the current directory and the flag keep their old values and
      // -4 is recorded.
      if (!ec && hostEntry(folder).folder) {
        state.ports[port].currentDir.assign(1, '/');
        state.ports[port].formatted = formatted;
        result = 0;
      }
    }
    record(state, formatted ? kMcCmdFormat : kMcCmdUnformat, result);
  }
  setReturn(ctx, 0);
}

}  // namespace

void memoryCardInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    resetCards(state, false);
  }
  // The folders are made after the lock is released, as this needs nothing from the card state.
  ensureMemoryCardFolder(0);
  ensureMemoryCardFolder(1);
  setReturn(ctx, 0);
}

void memoryCardEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    resetCards(state, true);
  }
  setReturn(ctx, 0);
}

void sceMcGetInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  uint32_t type = 0, free = 0;
  bool format = false;
  // A bad port or slot keeps these starting values, so the guest sees zeros in the three words and
  // -4 as result.
  int32_t result = -4;
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    if (validPortSlot(port, slot)) {
      MemoryCardPort& p = state.ports[port];
      type = 2;
      format = p.formatted;
      free = p.formatted ? kMcFreeClusters : 0;
      // The first query of a formatted port records -1 and later ones 0. An unformatted port
      // records -2 each time, but that query also counts as the first, so after a format the next
      // one gives 0.
      result = !p.formatted ? -2 : (p.infoAsked ? 0 : -1);
      p.infoAsked = true;
    }
    record(state, kMcCmdGetInfo, result);
  }
  // The three out words are written on failure as well, and an address of 0 skips its word.
  putGuestWord(rdram, arg(ctx, 2), type);
  putGuestWord(rdram, arg(ctx, 3), free);
  putGuestWord(rdram, arg(ctx, 4), format ? 1 : 0);
  logLine("[MC] GetInfo port=" + std::to_string(int32_t(port)) + " type=" + std::to_string(type) +
          " free=" + std::to_string(free) + " format=" + (format ? "1" : "0") + " result=" + std::to_string(result));
  setReturn(ctx, 0);
}

void memoryCardOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1), flags = arg(ctx, 3);
  const std::string name = readGuestName(rdram, arg(ctx, 2));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = portCheck(state, port, slot);
    // On success the recorded result is the file number itself, which the guest fetches through
    // sceMcSync; v0 is 0 either way.
    if (result == 0) result = openCardFile(state, port, name, flags);
    record(state, kMcCmdOpen, result);
  }
  setReturn(ctx, 0);
}

void memoryCardClose(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const auto fd = int32_t(arg(ctx, 0));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = -4;
    if (const auto it = state.openFiles.find(fd); it != state.openFiles.end()) {
      // The entry goes even when fclose reports an error, because the stream may not be used again
      // after the call.
      result = it->second.handle && std::fclose(it->second.handle) != 0 ? -4 : 0;
      state.openFiles.erase(it);
    }
    record(state, kMcCmdClose, result);
  }
  setReturn(ctx, 0);
}

void memoryCardSeek(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const auto fd = int32_t(arg(ctx, 0));
  const auto offset = int32_t(arg(ctx, 1));
  const uint32_t origin = arg(ctx, 2);
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = -4;
    if (std::FILE* stream = openStream(state, fd)) {
      // An origin other than 1 or 2 counts from the start of the file.
      const int whence = origin == 1 ? SEEK_CUR : origin == 2 ? SEEK_END : SEEK_SET;
      const int64_t position = seekWithin32Bits(stream, offset, whence);
      // On success the new position is recorded; a negative answer from the seek becomes -5.
      result = position < 0 ? -5 : int32_t(position);
    }
    record(state, kMcCmdSeek, result);
  }
  setReturn(ctx, 0);
}

void memoryCardRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) { transfer(rdram, ctx, false); }

void memoryCardWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) { transfer(rdram, ctx, true); }

void memoryCardFlush(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const auto fd = int32_t(arg(ctx, 0));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = -4;
    // An unknown file number gives -4, and a flush the host refuses gives -5.
    if (std::FILE* stream = openStream(state, fd)) result = std::fflush(stream) == 0 ? 0 : -5;
    record(state, kMcCmdFlush, result);
  }
  setReturn(ctx, 0);
}

void memoryCardMkdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  const std::string name = readGuestName(rdram, arg(ctx, 2));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = portCheck(state, port, slot);
    if (result == 0) {
      // The port folder is made first, so a folder directly under the card's root has a parent to
      // go into.
      ensureMemoryCardFolder(int(port));
      const fs::path host = memoryCardHostPath(int(port), resolveMemoryCardPath(int(port), name));
      const HostEntry entry = hostEntry(host);
      if (!entry.exists) {
        std::error_code ec;
        // One level is made at a time: "/A/B" without "/A" records -4, while a refusal under an
        // existing parent records -5.
        if (fs::create_directory(host, ec) && !ec) result = 0;
        else result = hostEntry(host.parent_path()).exists ? -5 : -4;
      } else {
        // Making a folder that already exists succeeds, but a file of that name gives -5.
        result = entry.folder ? 0 : -5;
      }
    }
    record(state, kMcCmdMkdir, result);
  }
  setReturn(ctx, 0);
}

void memoryCardChdir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1), pathBuffer = arg(ctx, 3);
  const std::string name = readGuestName(rdram, arg(ctx, 2));
  std::string out = "/";
  int32_t result = -4;
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    if (validPortSlot(port, slot)) {
      MemoryCardPort& p = state.ports[port];
      // The path handed back is the directory in force after the call: the new one on success, the
      // old one on failure, and "/" for a bad port or slot.
      out = p.currentDir;
      if (p.formatted) {
        ensureMemoryCardFolder(int(port));
        const std::string target = name.empty() ? p.currentDir : resolveMemoryCardPath(int(port), name);
        // The current directory changes only when the target is an existing folder, so later
        // relative names do not start from a missing one through this call.
        if (hostEntry(memoryCardHostPath(int(port), target)).folder) {
          p.currentDir = target;
          out = target;
          result = 0;
        }
      } else {
        result = -2;
      }
    }
    record(state, kMcCmdChdir, result);
  }
  logLine("[MC] Chdir port=" + std::to_string(int32_t(port)) + " '" + name + "' -> result=" + std::to_string(result) +
          " cwd='" + out + "'");
  if (pathBuffer != 0) {
    // The size includes the closing null, so "/A" needs 3 bytes. A buffer that cannot hold the
    // whole text gets none of it.
    if (uint8_t* p = guestRecord(rdram, pathBuffer, uint32_t(out.size() + 1))) std::memcpy(p, out.c_str(), out.size() + 1);
  }
  setReturn(ctx, 0);
}

// Succeeds when the named entry exists and changes nothing on the host; the attributes the guest
// passes are not read.
void memoryCardSetFileInfo(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  const std::string name = readGuestName(rdram, arg(ctx, 2));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = portCheck(state, port, slot);
    if (result == 0)
      result = hostEntry(memoryCardHostPath(int(port), resolveMemoryCardPath(int(port), name))).exists ? 0 : -4;
    record(state, kMcCmdSetFileInfo, result);
  }
  setReturn(ctx, 0);
}

void memoryCardDelete(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  const std::string name = readGuestName(rdram, arg(ctx, 2));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = portCheck(state, port, slot);
    if (result == 0) {
      const std::string card = resolveMemoryCardPath(int(port), name);
      const fs::path host = memoryCardHostPath(int(port), card);
      const HostEntry entry = hostEntry(host);
      std::error_code ec;
      // The root is refused before anything is removed, since its host path is the port folder
      // itself.
      if (card == "/" || !entry.exists) {
        result = -4;
      } else if (!entry.folder) {
        result = fs::remove(host, ec) && !ec ? 0 : -5;
      } else {
        // A folder has to be empty: one with entries, or one that cannot be read, records -6 and
        // stays. An entry the host will not remove records -5.
        const bool empty = fs::is_empty(host, ec);
        if (ec || !empty) result = -6;
        else result = fs::remove(host, ec) && !ec ? 0 : -5;
      }
    }
    record(state, kMcCmdDelete, result);
  }
  setReturn(ctx, 0);
}

void memoryCardFormat(uint8_t*, R5900Context* ctx, PS2Runtime*) { reformat(ctx, true); }

void memoryCardUnformat(uint8_t*, R5900Context* ctx, PS2Runtime*) { reformat(ctx, false); }

void memoryCardGetEntSpace(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  const std::string name = readGuestName(rdram, arg(ctx, 2));
  MemoryCardState& state = memoryCardState();
  int32_t result;
  {
    Lock hold(state.lock);
    result = portCheck(state, port, slot);
    if (result == 0) {
      ensureMemoryCardFolder(int(port));
      const std::string card = resolveMemoryCardPath(int(port), name.empty() ? std::string(".") : name);
      // The answer is a constant, not a count from the host: an existing folder gives kMcEntSpace,
      // anything else -4.
      result = hostEntry(memoryCardHostPath(int(port), card)).folder ? kMcEntSpace : -4;
    }
    record(state, kMcCmdGetEntSpace, result);
  }
  logLine("[MC] GetEntSpace port=" + std::to_string(int32_t(port)) + " '" + name + "' -> result=" + std::to_string(result));
  setReturn(ctx, 0);
}

void memoryCardRename(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t port = arg(ctx, 0), slot = arg(ctx, 1);
  const std::string from = readGuestName(rdram, arg(ctx, 2));
  const std::string to = readGuestName(rdram, arg(ctx, 3));
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    int32_t result = portCheck(state, port, slot);
    if (result == 0) {
      const fs::path oldHost = memoryCardHostPath(int(port), resolveMemoryCardPath(int(port), from));
      // The new name is resolved as a full path against the current directory, not beside the old
      // entry. With "/" as current directory, renaming "/A/x" to "y" moves it to "/y".
      const std::string newCard = resolveMemoryCardPath(int(port), to);
      const fs::path newHost = memoryCardHostPath(int(port), newCard);
      // The source must exist, and the target must not be the root and needs an existing folder
      // around it. These are told apart from a host refusal, which records -5.
      if (!hostEntry(oldHost).exists || newCard == "/" || !hostEntry(newHost.parent_path()).folder) {
        result = -4;
      } else {
        std::error_code ec;
        fs::rename(oldHost, newHost, ec);
        result = ec ? -5 : 0;
      }
    }
    record(state, kMcCmdRename, result);
  }
  setReturn(ctx, 0);
}

void sceMcSync(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  bool was;
  int32_t command, result;
  MemoryCardState& state = memoryCardState();
  {
    Lock hold(state.lock);
    was = state.pending;
    // A result is handed out once: the first sync after an operation gives 1 and the next gives
    // -1. Reading and clearing under one lock keeps two callers from both taking it.
    state.pending = false;
    command = state.lastCmd;
    result = state.lastResult;
  }
  // With nothing pending, the guest's two out words are left as they were.
  if (!was) return setReturn(ctx, -1);
  logLine("[MC] Sync cmd=" + std::to_string(command) + " result=" + std::to_string(result));
  putGuestWord(rdram, arg(ctx, 1), uint32_t(command));
  putGuestWord(rdram, arg(ctx, 2), uint32_t(result));
  setReturn(ctx, 1);
}

namespace {

// Operation numbers of the IOP's card service, in order.
constexpr std::array<GuestFunction, kMcOperationCount> kOperations = {
    memoryCardInit,        sceMcGetInfo,     memoryCardOpen,   memoryCardClose,    memoryCardSeek,
    memoryCardRead,        memoryCardWrite,  memoryCardFlush,  memoryCardChdir,    memoryCardGetDir,
    memoryCardSetFileInfo, memoryCardDelete, memoryCardFormat, memoryCardUnformat, memoryCardMkdir,
};

}  // namespace

GuestFunction memoryCardOperationStub(uint32_t number) {
  // The number is an index into the table, so its order must be kept: 2 is memoryCardOpen. End,
  // GetEntSpace, Rename and Sync are not in it, and a number past its end gives null.
  return number < kOperations.size() ? kOperations[number] : nullptr;
}

// Runs a stub on a context of its own, so the registers of a calling guest thread are not touched.
// An unknown number returns -1 and leaves the card state alone.
int32_t runMemoryCardOperation(uint8_t* rdram, PS2Runtime* runtime, uint32_t number, const uint32_t (&args)[5]) {
  const GuestFunction stub = memoryCardOperationStub(number);
  if (!stub) return -1;
  R5900Context ctx;
  // The five arguments go into r4 to r8, the registers the stubs read them from, widened with
  // zeros.
  for (int i = 0; i < 5; ++i) ctx.r[4 + i].u64[0] = args[i];
  stub(rdram, &ctx, runtime);
  // The stub's v0 does not carry the outcome, so the recorded result is read instead. The snapshot
  // takes the card lock itself, so this must not be called with the lock held. The pending flag
  // stays set.
  return snapshotMemoryCardState().lastResult;
}

}  // namespace ps2_stubs

#pragma once

// The EE side of the SIF below the RPC layer: the command handlers the IOP's
// commands reach, the SIF registers, SIF DMA in both directions, the IOP heap
// requests and the small generic stubs the game's SIF library is bound to;
// the loading of IOP modules from the EE with its module registry; and the
// loading of EE executable parts into guest memory.
//
// Every guest-facing operation has the stub shape (rdram, ctx, runtime),
// reads its arguments from a0..a3 and writes v0 as a whole 128-bit register.
// None sets pc: the wrapper at the guest entry does (see sifGuestEntries).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ee/guest_entry.h"
#include "ee/ps2_sif.h"
#include "ee/ps2_syscalls.h"
#include "runtime/function_table.h"
#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// --- Commands, registers, DMA, IOP heap ---

// Packets the IOP sends are 16 to 112 bytes long.
inline constexpr uint32_t kSifCommandMinBytes = 16;
inline constexpr uint32_t kSifCommandMaxBytes = 112;

void initSifCommands(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void resetSifCommands(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 command id, a1 handler (guest address), a2 handler argument.
void addSifCommandHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void removeSifCommandHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 command id, a1 packet, a2 packet size, a3 extra source; the stack words
// at sp+16 and sp+20 are the extra destination and size. The packet goes
// nowhere; only the extra block is copied (EE to EE). v0 = 1.
void sceSifSendCmd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Reported as unimplemented.
void sceSifCmdIntrHdlr(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// a0 receive record, a1 IOP source, a2 EE destination, a3 size: IOP to EE.
void sceSifGetOtherData(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSifAllocIopHeap(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSifAllocSysMemory(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceSifFreeIopHeap(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void resetIopSide(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnArg0(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnArg1(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnOne(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void returnMinusOne(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// Whether every byte of [address, address + size) lies in mapped guest
// memory: below 0x40000000, 0x80000000..0xBFFFFFFF, or the 16 KiB scratchpad
// window at 0x70000000 (when the scratchpad exists). True for size 0; false
// without RDRAM or when the range passes the end of the address space.
bool guestRangeMapped(const uint8_t* rdram, uint32_t address, uint32_t size);

// What the tables hold now (under the SIF mutex); 0 when absent.
struct SifCommandHandler {
  uint32_t function = 0;
  uint32_t argument = 0;
};
bool sifCommandHandler(uint32_t commandId, SifCommandHandler& out);
uint32_t sifRegister(uint32_t number);

// --- Module loading ---

// a0 guest address of the module image, a1 argument size, a2 arguments.
void sifLoadModuleBuffer(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// The guest entry of the path load: forwards to ps2_syscalls::SifLoadModule.
void sifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- ELF parts ---

// a0 path, a1 section name ("all" when empty), a2 result record or 0.
void sifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- Guest entries ---

// The guest addresses of the game's SIF library and the wrappers bound there.
using SifGuestEntry = GuestEntry;
std::span<const SifGuestEntry> sifGuestEntries();
// Stores every entry's wrapper in the function table (false when a slot is
// outside the table).
bool bindSifGuestEntries();

}  // namespace ps2_stubs

namespace ps2_syscalls {

// Syscall 119 (and the forwarding entry): a0 array of transfer records, a1
// count. v0 = the transfer id, 0 on failure.
void startSifDma(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void startSifDmaForwarder(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Syscalls 121 and 122.
void writeSifRegister(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void readSifRegister(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// --- Module loading ---

// a0 guest address of the path, a1 argument size, a2 arguments.
void SifLoadModule(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The registry of modules loaded from the EE.
struct SifModuleEntry {
  int32_t id = 0;
  std::string path;  // as the guest gave it, or the "iopbuf:fnv64:" name
  std::string key;   // the normalised, lower-cased path
  uint32_t referenceCount = 0;
  bool loaded = false;
};
struct SifModuleRegistrySnapshot {
  std::vector<SifModuleEntry> entries;  // by id
  int32_t nextId = 1;
  uint32_t moduleLogs = 0;
};
SifModuleRegistrySnapshot sifModuleRegistry();
// Names of at most `limit` loaded entries in id order: the key, or the path
// when the key is empty.
std::vector<std::string> loadedSifModuleNames(size_t limit);
// The registry key of a module path.
std::string sifModuleKey(const std::string& path);
// The name of a module image in EE memory: "iopbuf:fnv64:" and 16 hex digits
// of a hash over the 2,048 bytes at rdram[(address + i) mod 32 MiB].
std::string sifModuleBufferName(const uint8_t* rdram, uint32_t address);

// --- ELF parts ---

// At most `limit` bytes from rdram[(address + i) mod 32 MiB], up to the first
// zero byte; empty for address 0 or no RDRAM.
std::string readGuestText(const uint8_t* rdram, uint32_t address, uint32_t limit);
// readGuestText with a limit of 252 bytes.
std::string readGuestString(const uint8_t* rdram, uint32_t address);
// '\' -> '/', a ";<digits>" suffix cut off, leading separators removed.
std::string normalizeElfPartPath(const std::string& path);
// The lexically normal form of base / normalised relative path.
std::string hostPathUnder(const std::string& base, const std::string& relative);
// Loads the executable part named by the guest path at pathAddress; 0 on
// success (result record written when resultAddress is not 0), -1 on failure.
int32_t SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t pathAddress,
                       const std::string& section, uint32_t resultAddress);
// The section-filter, loaded and failure line counters back to zero (tests:
// the process never resets them).
void resetElfPartLinesForTesting();

}  // namespace ps2_syscalls

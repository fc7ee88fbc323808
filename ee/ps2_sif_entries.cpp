// The guest addresses of the game's SIF, IOP-heap, module and ELF-part
// library functions and the wrappers bound there. A wrapper returns to the
// caller (pc = ra) and then runs the operation, exactly as the generated
// wrappers of the function table do.

#include <array>

#include "ee/ps2_sif_commands.h"
#include "ee/ps2_sif_rpc.h"
#include "runtime/ps2_runtime.h"

namespace ps2_stubs {

namespace {

template <GuestFunction F>
constexpr SifGuestEntry entry(uint32_t address, const char* sdkName = "") {
  return guestEntry<F>(address, sdkName);
}

constexpr std::array kEntries = {
    entry<initSifCommands>(0x3ADEA8),
    entry<resetSifCommands>(0x3AE128),
    entry<addSifCommandHandler>(0x3AE190),
    entry<removeSifCommandHandler>(0x3AE208),
    entry<sceSifSendCmd>(0x3AE258, "sceSifSendCmd"),
    entry<sceSifCmdIntrHdlr>(0x3AE410, "sceSifCmdIntrHdlr"),
    entry<sifInitRpc>(0x3AE608, "SifInitRpc"),
    entry<sceSifGetOtherData>(0x3AEAE8, "sceSifGetOtherData"),
    entry<sceSifBindRpc>(0x3AEDA0, "sceSifBindRpc"),
    entry<sceSifCallRpc>(0x3AEF70, "sceSifCallRpc"),
    entry<sceSifCheckStatRpc>(0x3AF168, "sceSifCheckStatRpc"),
    entry<addRpcQueue>(0x3AF1A8),
    entry<sifRegisterRpc>(0x3AF240, "SifRegisterRpc"),
    entry<removeRpcServer>(0x3AF310),
    entry<removeRpcQueue>(0x3AF3A8),
    entry<sceSifAllocIopHeap>(0x3B2E38, "sceSifAllocIopHeap"),
    entry<sceSifAllocSysMemory>(0x3B2EA8, "sceSifAllocSysMemory"),
    entry<sceSifFreeIopHeap>(0x3B2F28, "sceSifFreeIopHeap"),
    entry<sifLoadModuleBuffer>(0x3B34C8, "SifLoadModuleBuffer"),
    entry<sifLoadModule>(0x3B3AD8, "SifLoadModule"),
    entry<sifLoadElfPart>(0x3B3D40, "SifLoadElfPart"),
    entry<returnArg0>(0x3B3E90),
    entry<returnArg1>(0x3B3F80),
    entry<resetIopSide>(0x3B4060),
    entry<returnOne>(0x380660),
    entry<returnMinusOne>(0x3AC180),
    entry<ps2_syscalls::startSifDma>(0x3AC1A0),
    entry<ps2_syscalls::startSifDmaForwarder>(0x3AC1B0),
    entry<ps2_syscalls::writeSifRegister>(0x3AC1E0),
    entry<ps2_syscalls::readSifRegister>(0x3AC1F0),
};

}  // namespace

std::span<const SifGuestEntry> sifGuestEntries() { return kEntries; }

bool bindSifGuestEntries() { return bindGuestEntries(kEntries); }

}  // namespace ps2_stubs

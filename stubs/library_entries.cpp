// The console library's entries in this game: the DMA library and the
// graphics library.

#include "stubs/library_entries.h"

#include <array>

#include "stubs/dma_stubs.h"
#include "stubs/graphics_stubs.h"

namespace ps2_stubs {

namespace {

constexpr std::array kEntries = {
    guestEntry<dmaGetChannel>(0x37F638),
    guestEntry<dmaReset>(0x37F660),
    guestEntry<dmaPutEnvironment>(0x37F740),
    guestEntry<sceDmaSend>(0x37F968, "sceDmaSend"),
    guestEntry<sceDmaSend>(0x37FA48, "sceDmaSend"),
    guestEntry<dmaSendImmediate>(0x37F9D0),
    guestEntry<dmaSync>(0x37FC08),
    guestEntry<sceDmaRecv>(0x37FAC0, "sceDmaRecv"),
    guestEntry<sceDmaRecvN>(0x37FB08, "sceDmaRecvN"),
    guestEntry<sceDmaRecvI>(0x37FB88, "sceDmaRecvI"),
    guestEntry<sceDmaWatch>(0x37FC40, "sceDmaWatch"),
    guestEntry<sceDmaPause>(0x37FC78, "sceDmaPause"),
    guestEntry<sceGsResetGraph>(0x381670, "sceGsResetGraph"),
    guestEntry<sceGsSyncV>(0x381810, "sceGsSyncV"),
    guestEntry<sceGsSyncPath>(0x3818A8, "sceGsSyncPath"),
    guestEntry<gsSetVSyncCallback>(0x381BC0),
};

}  // namespace

std::span<const GuestEntry> consoleLibraryEntries() { return kEntries; }

bool bindConsoleLibraryEntries() { return bindGuestEntries(kEntries); }

}  // namespace ps2_stubs

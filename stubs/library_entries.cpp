// The console library's entries in this game: the DMA library, the graphics
// library, the memory-card library (three of its entries answer with the
// generic 0 and 1 stubs) and the MPEG and IPU libraries (five entries answer
// with the generic 0; sceMpegDemuxPss stays the game's own code).

#include "stubs/library_entries.h"

#include <array>

#include "stubs/dma_stubs.h"
#include "ee/ps2_sif_commands.h"
#include "ee/ps2_syscalls.h"
#include "stubs/graphics_stubs.h"
#include "stubs/memory_card_stubs.h"
#include "stubs/mpeg_stubs.h"

namespace ps2_stubs {

namespace {

// The table pairs a guest address with the stub that answers there. Its lines are grouped by
// library and are not in address order (0x37FA48 stands before 0x37F9D0), so a lookup must not
// assume sorted input. One stub may serve several addresses, as sceDmaSend does for two, but an
// address should appear once, since two lines would compete for the same slot. The text argument
// is present where the stub carries an sce name. The array takes its size from the list, so a new
// line needs no count changed.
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
    guestEntry<memoryCardInit>(0x38E148),
    guestEntry<memoryCardEnd>(0x38E318),
    guestEntry<sceMcGetInfo>(0x38EC78, "sceMcGetInfo"),
    guestEntry<memoryCardOpen>(0x38E530),
    guestEntry<memoryCardClose>(0x38E690),
    guestEntry<memoryCardSeek>(0x38E750),
    guestEntry<memoryCardRead>(0x38E8C8),
    guestEntry<memoryCardWrite>(0x38E9E0),
    guestEntry<memoryCardFlush>(0x38F378),
    guestEntry<memoryCardChdir>(0x38F048),
    guestEntry<memoryCardGetDir>(0x38EE68),
    guestEntry<memoryCardSetFileInfo>(0x38F438),
    guestEntry<memoryCardDelete>(0x38F258),
    guestEntry<memoryCardFormat>(0x38F188),
    guestEntry<memoryCardUnformat>(0x38F768),
    guestEntry<memoryCardMkdir>(0x38E658),
    guestEntry<memoryCardGetEntSpace>(0x38F838),
    guestEntry<memoryCardRename>(0x38F608),
    guestEntry<sceMcSync>(0x38EB58, "sceMcSync"),
    guestEntry<ps2_syscalls::returnZero>(0x38E3A8),
    guestEntry<ps2_syscalls::returnZero>(0x38EFB8),
    guestEntry<ps2_stubs::returnOne>(0x38E468),
    guestEntry<sceIpuInit>(0x38B770, "sceIpuInit"),
    guestEntry<sceMpegInit>(0x3841C8, "sceMpegInit"),
    guestEntry<sceMpegCreate>(0x384278, "sceMpegCreate"),
    guestEntry<mpegDelete>(0x384488),
    guestEntry<sceMpegAddCallback>(0x3846D0, "sceMpegAddCallback"),
    guestEntry<sceMpegAddStrCallback>(0x383960, "sceMpegAddStrCallback"),
    guestEntry<sceMpegDemuxPssRing>(0x383630, "sceMpegDemuxPssRing"),
    guestEntry<sceMpegGetPicture>(0x3844D0, "sceMpegGetPicture"),
    guestEntry<sceMpegIsEnd>(0x3845F8, "sceMpegIsEnd"),
    guestEntry<mpegReset>(0x384618),
    guestEntry<mpegClearRefWords>(0x384678),
    guestEntry<mpegFlushDecoder>(0x384DA8),
    guestEntry<sceMpegGetPictureRAW8>(0x384518, "sceMpegGetPictureRAW8"),
    guestEntry<sceMpegGetPictureRAW8xy>(0x384560, "sceMpegGetPictureRAW8xy"),
    guestEntry<ps2_syscalls::returnZero>(0x383328),
    guestEntry<ps2_syscalls::returnZero>(0x38B458),
    guestEntry<ps2_syscalls::returnZero>(0x38B540),
    guestEntry<ps2_syscalls::returnZero>(0x38B690),
    guestEntry<ps2_syscalls::returnZero>(0x38B9A8),
};

}  // namespace

// The span views the constant table and owns nothing. The table has static storage, so the view
// stays valid for the life of the process and callers need not copy it.
std::span<const GuestEntry> consoleLibraryEntries() { return kEntries; }

// Binding uses the same table that consoleLibraryEntries shows, so what is listed and what is
// bound cannot drift apart. The result of bindGuestEntries is passed on as it is; a caller has to
// check it, because nothing is logged or retried here.
bool bindConsoleLibraryEntries() { return bindGuestEntries(kEntries); }

}  // namespace ps2_stubs

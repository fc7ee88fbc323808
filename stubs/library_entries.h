#pragma once

// The guest addresses of the game's DMA, graphics, memory-card, MPEG and IPU
// library functions and the stubs bound there.

#include <span>

#include "ee/guest_entry.h"

namespace ps2_stubs {

std::span<const GuestEntry> consoleLibraryEntries();
// Stores every entry's wrapper in the function table (false when a slot is
// outside the table).
bool bindConsoleLibraryEntries();

}  // namespace ps2_stubs

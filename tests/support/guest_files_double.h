#pragma once

#include <cstdint>
#include <string>

#include "runtime/open_files.h"
#include "stubs/rom0_files.h"

namespace zant::test {

// Stands in for the guest file library in tests of the runtime's file
// services: opens the way that library does, without its flag handling and
// messages. "rom0:" paths become memory files over a copy of the rom0 bytes;
// other paths are resolved against the roots of HostPaths::instance() and
// opened with the stdio mode. The row is added under the table's mutex with
// the next descriptor. -1 when the path is refused or does not open.
int32_t fakeFioOpen(FioTable& table, const Rom0FileMap& rom0, const std::string& guestPath, const char* mode);

// Removes the row (destroying its file); false when the descriptor is not open.
bool fakeFioClose(FioTable& table, int32_t descriptor);

}  // namespace zant::test

#pragma once

// The PAD and File/CD tabs of the Runtime Debugger: builders of their rows
// and texts over the copies the pad library, the guest file table, the disc
// layer and the memory cards hand out, and their drawing.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/host_paths.h"
#include "runtime/open_files.h"
#include "shell/debug_views.h"
#include "stubs/cd_stubs.h"
#include "stubs/memory_card.h"
#include "stubs/pad_stubs.h"

namespace zant::debugger {

// The pressed buttons of an active-low word, joined by ", " in bit order;
// "none" when nothing is pressed.
std::string padPressedNames(uint16_t buttons);
// A path as UTF-8, or "<empty>".
std::string pathText(const std::filesystem::path& path);

std::string padGlobalLine(const ps2_stubs::PadSnapshot& pad);
std::string padOverrideLine(const ps2_stubs::PadSnapshot& pad);
TextRows padPortRows(const ps2_stubs::PadSnapshot& pad);
// "port=%zu slot=%zu ok=%u data:" and the 32 bytes of the port's last read.
std::string padReadingHead(const ps2_stubs::PadSnapshot& pad, size_t port);
std::string padReadingBytes(const ps2_stubs::PadSnapshot& pad, size_t port);

TextRows fileDescriptorRows(std::vector<OpenFileRow> files);
std::string cdStateLine(const zant::disc::CdvdSnapshot& cd);
std::string cdIndexLine(const zant::disc::CdvdSnapshot& cd);
TextRows cdFileRows(const zant::disc::CdvdSnapshot& cd);
std::string cardStateLine(const ps2_stubs::MemoryCardSnapshot& cards);
TextRows cardPortRows(const ps2_stubs::MemoryCardSnapshot& cards);
TextRows cardFileRows(const ps2_stubs::MemoryCardSnapshot& cards);

inline constexpr const char* kPadPortColumns[] = {"Port",     "Slot",   "Open",        "Mode",    "Pressure",
                                                  "Req",      "DMA",    "Read#",       "ReadAddr", "Source",
                                                  "Buttons raw", "Pressed", "LX/LY",   "RX/RY",   "Mask"};
inline constexpr const char* kFdColumns[] = {"FD", "Device", "Path"};
inline constexpr const char* kCdFileColumns[] = {"Key", "Base LBN", "End LBN", "Sectors", "Bytes", "Host path"};
inline constexpr const char* kCardPortColumns[] = {"Port", "Formatted", "Current dir", "Host root"};
inline constexpr const char* kCardFileColumns[] = {"FD", "Port", "Host path"};
inline constexpr TableSpec kPadPortTable{"pad_ports", kPadPortColumns};
inline constexpr TableSpec kFdTable{"fileio_fds", kFdColumns};
inline constexpr TableSpec kCdFileTable{"cd_files", kCdFileColumns};
inline constexpr TableSpec kCardPortTable{"mc_ports", kCardPortColumns};
inline constexpr TableSpec kCardFileTable{"mc_open_files", kCardFileColumns};

// The tabs' drawing over gathered copies.
void drawPadView(const ps2_stubs::PadSnapshot& pad);
void drawFileCdView(const HostPaths& paths, const std::vector<OpenFileRow>& files, const zant::disc::CdvdSnapshot& cd,
                    const ps2_stubs::MemoryCardSnapshot& cards);

}  // namespace zant::debugger

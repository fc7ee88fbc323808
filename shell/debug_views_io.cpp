/*
 * Turns copies of controller, open file, disc and memory card state into text lines and table
 * rows, and draws them with ImGui. Control starts in the DebugPanel tab methods at the end, which
 * gather the state and hand it to drawPadView or drawFileCdView; those call the builders and pass
 * the results to the table helper. The builders keep no state between calls, so they can be used
 * without a window. A row is a plain list of cells, so its order has to match the column array of
 * its table in the header.
 */
#include "shell/debug_views_io.h"

#include <algorithm>

#include "runtime/ps2_runtime.h"
#include "shell/debug_panel.h"

namespace zant::debugger {

namespace {
// The index is the bit number in the pad's button word, so the order is part of the meaning. Bit
// 14 is Cross, for example, so the word 0xBFFF, with only that bit clear, reads as "Cross".
constexpr const char* kButtonNames[16] = {"Select", "L3", "R3",  "Start", "Up", "Right",    "Down",   "Left",
                                          "L2",     "R2", "L1",  "R1",    "Triangle", "Circle", "Cross", "Square"};
}  // namespace

// Walks the bits from 0 up, which fixes the order of the names. 0xBFF7 has bits 3 and 14 clear and
// gives "Start, Cross"; 0xFFFF gives "none" and 0x0000 lists all sixteen names.
std::string padPressedNames(uint16_t buttons) {
  std::string text;
  for (unsigned bit = 0; bit < 16; ++bit) {
    // A set bit means released, so it is the set bits that are skipped.
    if (buttons & (1u << bit)) continue;
    if (!text.empty()) text += ", ";
    text += kButtonNames[bit];
  }
  return text.empty() ? "none" : text;
}

// Goes through u8string because string() may use the platform's narrow encoding, while ImGui
// expects UTF-8. The copy by iterators is needed because u8string returns char8_t units, which do
// not convert to std::string by themselves.
std::string pathText(const std::filesystem::path& path) {
  if (path.empty()) return "<empty>";
  const std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string padGlobalLine(const ps2_stubs::PadSnapshot& pad) {
  return format("override=%u readLogCount=%d", pad.overrideActive ? 1u : 0u, pad.readLogCount);
}

// The override word is active-low like a port's own word: drawPadView decodes it with
// padPressedNames, so 0xFFFF here means that no button is held.
std::string padOverrideLine(const ps2_stubs::PadSnapshot& pad) {
  return format("override buttons=0x%04X lx=%u ly=%u rx=%u ry=%u", pad.overrideButtons, pad.overrideLeftX,
                pad.overrideLeftY, pad.overrideRightX, pad.overrideRightY);
}

// Gives one row for each port, with fifteen cells in the order of kPadPortColumns. A cell added
// here needs its heading at the same position there.
TextRows padPortRows(const ps2_stubs::PadSnapshot& pad) {
  TextRows rows;
  for (size_t i = 0; i < ps2_stubs::kPadPorts; ++i) {
    const auto& p = pad.ports[i];
    // The override is tested first, so it is the one named when both flags are set; "fallback" is
    // left for a port where neither is.
    const char* source = p.overrideUsed ? "override" : p.hostUsed ? "backend" : "fallback";
    // The slot cell is a constant 0, since the snapshot is indexed by port alone.
    rows.push_back({format("%zu", i), format("%zu", size_t{0}), format("%u", p.open), p.analog ? "analog" : "digital",
                    format("%u", p.pressure), format("0x%08X", p.requestState), format("0x%08X", p.dmaAddress),
                    format("%u", p.readCount), format("0x%08X", p.readAddress), source, format("0x%04X", p.buttons),
                    padPressedNames(p.buttons), format("%u/%u", p.leftX, p.leftY), format("%u/%u", p.rightX, p.rightY),
                    format("0x%04X", p.pressureMask)});
  }
  return rows;
}

// The port indexes the snapshot directly without a check, so it must be below kPadPorts; the same
// holds for padReadingBytes.
std::string padReadingHead(const ps2_stubs::PadSnapshot& pad, size_t port) {
  return format("port=%zu slot=%zu ok=%u data:", port, size_t{0}, pad.ports[port].readingValid ? 1u : 0u);
}

// Each byte is followed by a space, the last one too: 0x00 and 0x41 give "00 41 ".
std::string padReadingBytes(const ps2_stubs::PadSnapshot& pad, size_t port) {
  std::string text;
  for (uint8_t b : pad.ports[port].reading) text += format("%02X ", b);
  return text;
}

// Takes the list by value so that sorting by descriptor leaves the caller's order alone;
// drawFileCdView passes a const list and gets a copy made here.
TextRows fileDescriptorRows(std::vector<OpenFileRow> files) {
  std::sort(files.begin(), files.end(),
            [](const OpenFileRow& a, const OpenFileRow& b) { return a.descriptor < b.descriptor; });
  TextRows rows;
  for (const OpenFileRow& f : files) rows.push_back({format("%d", f.descriptor), f.device, f.guestPath});
  return rows;
}

std::string cdStateLine(const zant::disc::CdvdSnapshot& cd) {
  return format("initialized=%u lastError=%d mode=0x%08X streamingLbn=0x%08X endLbn=0x%08X nextPseudoLbn=0x%08X",
                cd.initialised ? 1u : 0u, cd.lastError, cd.mediaMode, cd.position, cd.streamEnd, cd.nextPseudoLbn);
}

// An unsized image therefore prints as imageSize=18446744073709551615, which is -1 widened to 64
// bits, and not as a real length.
std::string cdIndexLine(const zant::disc::CdvdSnapshot& cd) {
  // The size is -1 while no image was sized; shown as the unsigned word.
  return format("imageValid=%u imageSize=%llu leafIndexBuilt=%u leafIndex=%zu looseIndex=%zu registeredFiles=%zu",
                cd.imageValid ? 1u : 0u, static_cast<unsigned long long>(cd.imageBytes), cd.looseBuilt ? 1u : 0u,
                static_cast<size_t>(cd.leafFiles), static_cast<size_t>(cd.looseFiles), cd.registered.size());
}

// The end cell is exclusive: a file at LBN 0x100 with 16 sectors shows 0x110, the first LBN after
// it. Rows keep the order of the registered list.
TextRows cdFileRows(const zant::disc::CdvdSnapshot& cd) {
  TextRows rows;
  for (const auto& f : cd.registered)
    rows.push_back({f.key, format("0x%08X", f.firstLbn), format("0x%08X", f.firstLbn + f.sectors),
                    format("%u", f.sectors), format("%u", f.size), pathText(f.hostPath)});
  return rows;
}

std::string cardStateLine(const ps2_stubs::MemoryCardSnapshot& cards) {
  return format("lastCmd=0x%X lastResult=%d nextFd=%d cvCursor=%d openFiles=%zu",
                static_cast<unsigned>(cards.lastCmd), cards.lastResult, cards.nextFd, cards.cvCursor,
                cards.openFiles.size());
}

// Rows follow the order of the snapshot; unlike the file descriptors, neither the ports nor the
// open card files are sorted.
TextRows cardPortRows(const ps2_stubs::MemoryCardSnapshot& cards) {
  TextRows rows;
  for (const auto& p : cards.ports)
    rows.push_back({format("%d", p.port), format("%u", p.formatted ? 1u : 0u), p.currentDir, pathText(p.hostRoot)});
  return rows;
}

TextRows cardFileRows(const ps2_stubs::MemoryCardSnapshot& cards) {
  TextRows rows;
  for (const auto& f : cards.openFiles) rows.push_back({format("%d", f.fd), format("%d", f.port), pathText(f.hostPath)});
  return rows;
}

void drawPadView(const ps2_stubs::PadSnapshot& pad) {
  separatorText("PAD global state");
  ImGui::TextUnformatted(padGlobalLine(pad).c_str());
  ImGui::SameLine();
  ImGui::TextUnformatted(padOverrideLine(pad).c_str());
  // The names go in as an argument and not as the format string, so their text is not parsed for
  // percent signs.
  ImGui::Text("override pressed: %s", padPressedNames(pad.overrideButtons).c_str());
  drawTextTable(kPadPortTable, padPortRows(pad), TableLook::Plain);
  separatorText("Last scePadRead bytes");
  for (size_t port = 0; port < ps2_stubs::kPadPorts; ++port) {
    ImGui::TextUnformatted(padReadingHead(pad, port).c_str());
    ImGui::SameLine();
    ImGui::TextUnformatted(padReadingBytes(pad, port).c_str());
  }
  separatorText("PS2 active-low button layout");
  ImGui::TextUnformatted("byte[2:3] raw is active-low: 0 means pressed, 1 means released.");
  // This legend is written out by hand and repeats the order of kButtonNames, so a change to one
  // has to be made in the other.
  ImGui::TextUnformatted("bits: Select,L3,R3,Start,Up,Right,Down,Left,L2,R2,L1,R1,Triangle,Circle,Cross,Square");
}

// Draws from its arguments alone and queries no subsystem itself.
void drawFileCdView(const HostPaths& paths, const std::vector<OpenFileRow>& files, const zant::disc::CdvdSnapshot& cd,
                    const ps2_stubs::MemoryCardSnapshot& cards) {
  separatorText("Runtime IO paths");
  DebugPanel::drawPathRow("ELF", paths.elfPath);
  DebugPanel::drawPathRow("ELF dir", paths.elfDirectory);
  DebugPanel::drawPathRow("Host root", paths.hostRoot);
  DebugPanel::drawPathRow("CD root", paths.cdRoot);
  DebugPanel::drawPathRow("CD image", paths.cdImage);
  DebugPanel::drawPathRow("MC root", paths.mcRoot);

  separatorText("FileIO descriptors");
  ImGui::Text("Open VFS descriptors: %zu", files.size());
  // A plain table held to 90 pixels: it scrolls once it has more rows.
  drawTextTable(kFdTable, fileDescriptorRows(files), TableLook::Scrolling, 90.0f);

  separatorText("CDVD / sceCd state");
  ImGui::TextUnformatted(cdStateLine(cd).c_str());
  ImGui::TextUnformatted(cdIndexLine(cd).c_str());
  // These paths come from the disc layer's own snapshot, while the CD root and image above come
  // from HostPaths, so a difference between the two can be seen on the tab.
  DebugPanel::drawPathRow("CD resolved root", cd.cdRoot);
  DebugPanel::drawPathRow("CD image path", cd.cdImage);
  DebugPanel::drawPathRow("CD image size path", cd.sizedImage);
  DebugPanel::drawPathRow("CD leaf index root", cd.looseRoot);
  drawTextTable(kCdFileTable, cdFileRows(cd), TableLook::Scrolling, 180.0f);

  separatorText("Memory card state");
  ImGui::TextUnformatted(cardStateLine(cards).c_str());
  drawTextTable(kCardPortTable, cardPortRows(cards), TableLook::Plain);
  drawTextTable(kCardFileTable, cardFileRows(cards), TableLook::Scrolling, 120.0f);
}

}  // namespace zant::debugger

using namespace zant::debugger;

// The free function drawFileCdView calls this without a panel object, so it has to stay a static
// member that is reachable from outside the class.
void DebugPanel::drawPathRow(const char* label, const std::filesystem::path& path) {
  ImGui::Text("%s: %s", label, pathText(path).c_str());
}

void DebugPanel::drawPadTab() { drawPadView(ps2_stubs::snapshotPadState()); }

// The order in which the arguments are evaluated is unspecified in C++, and the state is gathered
// by separate calls, so the sections need not describe exactly the same moment. Temporaries made
// here live until the drawing returns, which is long enough for the references it takes.
void DebugPanel::drawFileCdTab(PS2Runtime& runtime) {
  drawFileCdView(runtime.hostPaths(), listOpenFiles(runtime.openFiles), zant::disc::snapshotCdvdState(),
                 ps2_stubs::snapshotMemoryCardState());
}

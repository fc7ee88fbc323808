#pragma once

// What every Runtime Debugger tab shares: the table shapes (identifier and
// column labels, typed in once per table), the drawing of text tables, the
// separator text of this Dear ImGui (1.86 has no SeparatorText), the failure
// colour, the dump-file names with their process-wide counter, and the
// clipboard hand-off. Everything here runs on the main thread.

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <imgui.h>

namespace zant::debugger {

// A table's identifier and its column labels, in order.
struct TableSpec {
  const char* id;
  std::span<const char* const> columns;
};

// A table as text: one vector of cells per row, as many cells as columns.
using TextRows = std::vector<std::vector<std::string>>;

enum class TableLook : uint8_t {
  Plain,           // grows to fit its rows
  Scrolling,       // scrolls vertically inside the given height
  ScrollingBoth,   // and horizontally
  ScrollingStretch // vertically, columns stretched in proportion to their contents
};

// "Dump failed: %s" lines.
inline const ImVec4 kFailureColour{1.0f, 0.35f, 0.35f, 1.0f};

// The folder of every dump, under the working directory.
inline constexpr const char* kDumpFolder = "ps2_debug_dumps";

// A horizontal separator line with a label.
void separatorText(const char* label);
// printf-style text in the style's disabled colour.
void disabledText(const char* format, ...) IM_FMTARGS(1);

// Begins a table of the given shape (false when it is not drawn; then no
// EndTable). The header row is drawn.
bool beginTable(const TableSpec& spec, TableLook look, float outerHeight = 0.0f);
// A whole text table; scrolling tables are drawn through a list clipper.
void drawTextTable(const TableSpec& spec, const TextRows& rows, TableLook look, float outerHeight = 0.0f);

// The path of a new dump file: "<cwd>/ps2_debug_dumps/<name>_frame_<frame
// %08X>_<counter %04u>.txt". The folder (with missing parents) is made on
// every call; when that fails the reason is in `error`, the counter stays and
// the result is false.
bool debugDumpPath(const char* name, uint32_t frame, std::filesystem::path& path, std::string& error);
// The number the last dump took (0 before the first).
unsigned debugDumpCounter();

// Where a dump's outcome is kept between frames.
struct DumpOutcome {
  std::string lastPath;
  std::string lastError;
};
// The last-dump lines of a view: `pathFormat` in the disabled colour when a
// path is kept, "Dump failed: %s" in the failure colour when an error is.
void drawDumpOutcome(const DumpOutcome& outcome, const char* pathFormat);

// The clipboard: Dear ImGui's own unless a sink is installed (tests do).
using ClipboardSink = void (*)(const char* text);
void setClipboardSink(ClipboardSink sink);
void putOnClipboard(const std::string& text);

// Copies guest bytes that the game thread may be writing (each byte whole).
void copyGuestBytes(const uint8_t* from, uint8_t* to, size_t count);

// "%08X"-style helpers used by the builders.
std::string format(const char* fmt, ...) IM_FMTARGS(1);

}  // namespace zant::debugger

namespace zant::debugger {

// A dump button's work: empties the last error, takes a path from
// debugDumpPath and hands it to `write`; on success the path becomes the
// last path and goes to the clipboard, on failure the last path is emptied
// and the reason kept.
template <typename Write>
void runDump(DumpOutcome& outcome, const char* name, uint32_t frame, Write&& write) {
  outcome.lastError.clear();
  std::filesystem::path path;
  std::string error;
  if (debugDumpPath(name, frame, path, error) && write(path, error)) {
    const std::u8string u8 = path.u8string();
    outcome.lastPath.assign(u8.begin(), u8.end());
    putOnClipboard(outcome.lastPath);
    return;
  }
  outcome.lastPath.clear();
  outcome.lastError = error;
}

}  // namespace zant::debugger

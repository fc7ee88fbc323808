/*
 * Shared drawing and text helpers for the debugger tabs, with two pieces of process-wide state:
 * the dump counter and an optional clipboard sink. Text rows pass through drawTextTable into
 * beginTable, which turns a look into flags, size and headers. A dump takes its path from
 * debugDumpPath, and drawDumpOutcome shows the kept result in later frames. None of this state is
 * locked, so calls belong on one thread.
 */
#include "shell/debug_views.h"

#include <cstdarg>
#include <cstdio>
#include <system_error>

#include "platform/unsynchronised.h"


namespace zant::debugger {

namespace {
// Counts paths handed out, not files written: a dump whose write fails afterwards has still used
// up its number.
unsigned dumpCounter = 0;
ClipboardSink clipboardSink = nullptr;

ImGuiTableFlags tableFlags(TableLook look) {
  ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders;
  switch (look) {
    case TableLook::Plain: break;
    case TableLook::Scrolling: flags |= ImGuiTableFlags_ScrollY; break;
    case TableLook::ScrollingBoth: flags |= ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX; break;
    case TableLook::ScrollingStretch: flags |= ImGuiTableFlags_ScrollY | ImGuiTableFlags_SizingStretchProp; break;
  }
  return flags;
}
}  // namespace

void separatorText(const char* label) {
  // A label with the separator line beneath it.
  ImGui::Spacing();
  ImGui::TextUnformatted(label);
  ImGui::Separator();
}

void disabledText(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  ImGui::PushStyleColor(ImGuiCol_Text, ImGui::GetStyle().Colors[ImGuiCol_TextDisabled]);
  ImGui::TextV(fmt, args);
  ImGui::PopStyleColor();
  va_end(args);
}

bool beginTable(const TableSpec& spec, TableLook look, float outerHeight) {
  const ImVec2 size(0.0f, look == TableLook::Plain ? 0.0f : outerHeight);
  if (!ImGui::BeginTable(spec.id, static_cast<int>(spec.columns.size()), tableFlags(look), size)) return false;
  // Keeps the header row in view while the body scrolls; Dear ImGui wants this before the first
  // row is submitted.
  if (look != TableLook::Plain) ImGui::TableSetupScrollFreeze(0, 1);
  for (const char* label : spec.columns) ImGui::TableSetupColumn(label);
  ImGui::TableHeadersRow();
  return true;
}

void drawTextTable(const TableSpec& spec, const TextRows& rows, TableLook look, float outerHeight) {
  if (!beginTable(spec, look, outerHeight)) return;
  const auto drawRow = [&](const std::vector<std::string>& row) {
    ImGui::TableNextRow();
    // The double bound leaves missing cells blank and drops cells beyond the last column.
    for (size_t c = 0; c < row.size() && c < spec.columns.size(); ++c) {
      ImGui::TableSetColumnIndex(static_cast<int>(c));
      ImGui::TextUnformatted(row[c].data(), row[c].data() + row[c].size());
    }
  };
  if (look == TableLook::Plain) {
    for (const auto& row : rows) drawRow(row);
  } else {
    // The clipper submits only the rows in view, which relies on rows of equal height.
    ImGuiListClipper clipper;
    clipper.Begin(static_cast<int>(rows.size()));
    while (clipper.Step())
      for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) drawRow(rows[static_cast<size_t>(i)]);
  }
  ImGui::EndTable();
}

bool debugDumpPath(const char* name, uint32_t frame, std::filesystem::path& path, std::string& error) {
  std::error_code ec;
  std::filesystem::path folder = std::filesystem::current_path(ec);
  if (!ec) {
    folder /= kDumpFolder;
    std::filesystem::create_directories(folder, ec);
  }
  // One test covers both calls, since ec still holds a current_path failure when the folder step
  // was skipped.
  if (ec) {
    error = ec.message();
    return false;
  }
  ++dumpCounter;
  char file[256];
  // Name "gs", frame 0x1A and counter 1 give "gs_frame_0000001A_0001.txt".
  std::snprintf(file, sizeof file, "%s_frame_%08X_%04u.txt", name, frame, dumpCounter);
  path = folder / file;
  return true;
}

unsigned debugDumpCounter() { return dumpCounter; }

void drawDumpOutcome(const DumpOutcome& outcome, const char* pathFormat) {
  if (!outcome.lastPath.empty()) disabledText(pathFormat, outcome.lastPath.c_str());
  if (!outcome.lastError.empty())
    ImGui::TextColored(kFailureColour, "Dump failed: %s", outcome.lastError.c_str());
}

void setClipboardSink(ClipboardSink sink) { clipboardSink = sink; }

void putOnClipboard(const std::string& text) {
  if (clipboardSink)
    clipboardSink(text.c_str());
  else
    ImGui::SetClipboardText(text.c_str());
}

// Bytes are loaded one by one, so neighbours may come from different moments of the game's
// writing.
ZANT_UNSYNCHRONISED_READER void copyGuestBytes(const uint8_t* from, uint8_t* to, size_t count) {
  for (size_t i = 0; i < count; ++i) to[i] = zant::unsynchronised::loadWord(from[i]);
}

std::string format(const char* fmt, ...) {
  char buffer[256];
  va_list args;
  va_start(args, fmt);
  const int n = std::vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  if (n < 0) return {};
  // n leaves out the terminator, so 255 characters still fit the buffer and 256 take the second
  // pass.
  if (static_cast<size_t>(n) < sizeof buffer) return std::string(buffer, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n), '\0');
  // The first vsnprintf used up the argument list, so it has to be started again.
  va_start(args, fmt);
  std::vsnprintf(out.data(), out.size() + 1, fmt, args);
  va_end(args);
  return out;
}

}  // namespace zant::debugger

/*
 * Draws the runtime log as a filtered table and exports the same lines as text. On each draw the
 * tab copies the shared log into a vector kept for the whole process, filters that copy into a
 * list of indices, and then draws, copies or dumps from the copy without holding the log mutex. An
 * index is valid only for the copy it was built from, so the order refresh, optional clear,
 * filter, draw must stay.
 */
#include "shell/debug_views_log.h"

#include <fstream>
#include <mutex>
#include <system_error>

#include "shell/debug_panel.h"

namespace zant::debugger {

namespace {
bool endsWithLineFeed(const std::string& text) { return !text.empty() && text.back() == '\n'; }

void appendLine(std::string& out, const LogLine& line) {
  out += std::to_string(line.sequence);
  out += '\t';
  out += line.text;
  if (!endsWithLineFeed(line.text)) out += '\n';
}
}  // namespace

std::vector<LogLine> copyRuntimeLogLines() {
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  const std::deque<LogLine>& log = runtimeLog();
  return std::vector<LogLine>(log.begin(), log.end());
}

void refreshRuntimeLogCopy(std::vector<LogLine>& copy, bool& paused) {
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  const std::deque<LogLine>& log = runtimeLog();
  paused = runtimeLogPaused();
  // The size, the lines and the paused flag belong to one hold of the mutex. After the resize
  // copy[i] exists for each log line: a shorter log drops the tail entries, a longer one adds
  // empty ones that the loop fills.
  copy.resize(log.size());
  size_t i = 0;
  for (const LogLine& line : log) {
    copy[i].sequence = line.sequence;
    copy[i].text.assign(line.text);
    ++i;
  }
}

std::string callTraceFilePath() {
  // The error_code overload does not throw; on failure it gives an empty path and the result is
  // the bare file name. The u8string is copied character by character because char8_t text does
  // not convert to std::string by itself.
  std::error_code ec;
  const std::u8string u8 = (std::filesystem::current_path(ec) / "ps2_log.txt").u8string();
  return std::string(u8.begin(), u8.end());
}

namespace {
// Changes only A to Z, so the bytes of multi-byte UTF-8 characters pass through and a folded text
// keeps its length.
char foldAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

FoldedFilter::FoldedFilter(const ImGuiTextFilter& filter) : active_(filter.IsActive()) {
  for (const ImGuiTextFilter::ImGuiTextRange& range : filter.Filters) {
    // This test must come first, since the next step reads range.b[0]. A filter made only of such
    // terms is active yet leaves terms_ empty, and then pass accepts each line.
    if (range.empty()) continue;
    Term term;
    term.exclude = range.b[0] == '-';
    // A lone "-" excludes nothing.
    if (term.exclude && range.b + 1 == range.e) continue;
    // For "-DMA" the copy starts one character in and stores "dma" with exclude set.
    for (const char* c = range.b + (term.exclude ? 1 : 0); c < range.e; ++c) term.text += foldAscii(*c);
    if (!term.exclude) anyInclude_ = true;
    terms_.push_back(std::move(term));
  }
}

// The first term found decides, so order matters: for the line "GS dma", the filter "-dma,gs"
// rejects and "gs,-dma" accepts. The folded line goes into a member buffer to save an allocation
// per line, so one object must not be used by two threads at once.
bool FoldedFilter::pass(std::string_view text) {
  if (terms_.empty()) return true;
  folded_.resize(text.size());
  for (size_t i = 0; i < text.size(); ++i) folded_[i] = foldAscii(text[i]);
  const std::string_view line(folded_);
  for (const Term& term : terms_) {
    if (line.find(term.text) == std::string_view::npos) continue;
    return !term.exclude;
  }
  return !anyInclude_;
}

std::vector<uint32_t> visibleLogLines(const std::vector<LogLine>& lines, const ImGuiTextFilter& filter) {
  std::vector<uint32_t> visible;
  visible.reserve(lines.size());
  FoldedFilter folded(filter);
  for (size_t i = 0; i < lines.size(); ++i)
    if (folded.pass(lines[i].text)) visible.push_back(static_cast<uint32_t>(i));
  return visible;
}

std::string logEntriesLine(size_t count, bool paused) {
  return format("Entries: %zu / %zu%s", count, kRuntimeLogCapacity, paused ? " (paused)" : "");
}

std::string copyVisibleText(const std::vector<LogLine>& lines, const std::vector<uint32_t>& visible, bool latestFirst) {
  std::string out;
  // The backward loop tests the unsigned index before lowering it, so it ends after index 0 and
  // does not run at all for an empty list.
  if (latestFirst)
    for (size_t i = visible.size(); i-- > 0;) appendLine(out, lines[visible[i]]);
  else
    for (uint32_t i : visible) appendLine(out, lines[i]);
  return out;
}

bool dumpRuntimeLogText(const std::filesystem::path& path, const std::vector<LogLine>& lines,
                        const ImGuiTextFilter& filter, std::string& error) {
  // Binary mode keeps the line feeds as they are on Windows as well.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    error = "failed to open dump path";
    return false;
  }
  std::string text = "PS2 runtime log dump\n";
  // Counts the whole copy, not the lines that pass the filter.
  text += "entries=" + std::to_string(lines.size()) + "\n";
  text += "filter=";
  text += filter.IsActive() ? filter.InputBuf : "<none>";
  text += "\n";
  text += "ps2_log_txt=" + callTraceFilePath() + "\n\n";
  text += "seq\ttext\n";
  // The false makes the dump run oldest first, whatever order the table shows.
  text += copyVisibleText(lines, visibleLogLines(lines, filter), false);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so a failure that shows up only then, such as a full
  // disk, is caught by the test below.
  out.close();
  if (!out) {
    error = std::make_error_code(std::errc::io_error).message();
    return false;
  }
  return true;
}

LogViewState& logViewState() {
  static LogViewState state;
  return state;
}

}  // namespace zant::debugger

using namespace zant::debugger;

void DebugPanel::drawLogsTab() {
  LogViewState& state = logViewState();
  bool paused = false;
  refreshRuntimeLogCopy(state.lines, paused);

  separatorText("Runtime log ring buffer");
  ImGui::TextUnformatted(logEntriesLine(state.lines.size(), paused).c_str());
  disabledText(
      "Only lines passed to the runtime log are shown here; what the program writes straight to standard output "
      "or standard error goes to the console alone.");
  const std::string traceFile = callTraceFilePath();
  disabledText("Aggressive call trace file: %s", traceFile.c_str());
  if (ImGui::Button("Clear logs")) {
    {
      std::lock_guard<std::mutex> lock(runtimeLogMutex());
      runtimeLog().clear();
    }
    // The copy is emptied too, so that the table drawn further down in this frame is empty as
    // well.
    state.lines.clear();
  }
  ImGui::SameLine();
  // The local flag holds the value read during the refresh; it is written back only on the click
  // that flips it.
  if (ImGui::Checkbox("Pause capture", &paused)) setRuntimeLogPaused(paused);
  ImGui::SameLine();
  ImGui::Checkbox("Auto-scroll", &state.autoScroll);
  ImGui::SameLine();
  ImGui::Checkbox("Wrap", &state.wrap);
  ImGui::SameLine();
  ImGui::Checkbox("Latest first", &state.latestFirst);
  state.filter.Draw("Filter", 260.0f);
  // Filtering comes after the filter box, so typed text acts in the same frame, and after the
  // clear button, so no index points at a removed line.
  state.visible = visibleLogLines(state.lines, state.filter);
  ImGui::SameLine();
  if (ImGui::Button("Copy visible")) putOnClipboard(copyVisibleText(state.lines, state.visible, state.latestFirst));
  ImGui::SameLine();
  if (ImGui::Button("Dump logs TXT")) {
    runDump(state.dump, "runtime_log", 0, [&](const std::filesystem::path& path, std::string& error) {
      return dumpRuntimeLogText(path, state.lines, state.filter, error);
    });
  }
  drawDumpOutcome(state.dump, "Last dump: %s");
  ImGui::Separator();

  const ImGuiTableFlags flags = ImGuiTableFlags_Resizable | ImGuiTableFlags_RowBg | ImGuiTableFlags_Borders |
                                ImGuiTableFlags_ScrollY | ImGuiTableFlags_ScrollX;
  // EndTable may be called only when BeginTable returned true, hence the early return.
  if (!ImGui::BeginTable(kLogTable.id, 2, flags, ImVec2(0.0f, 430.0f))) return;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn(kLogColumns[0], ImGuiTableColumnFlags_WidthFixed, 80.0f);
  ImGui::TableSetupColumn(kLogColumns[1], ImGuiTableColumnFlags_WidthStretch);
  ImGui::TableHeadersRow();
  const int count = static_cast<int>(state.visible.size());
  const auto drawRow = [&](int row) {
    // With 5 visible lines and latest first, row 0 takes index 4, the newest. The index leads into
    // visible, whose value leads into lines.
    const int index = state.latestFirst ? count - 1 - row : row;
    const LogLine& line = state.lines[state.visible[static_cast<size_t>(index)]];
    const std::string& text = line.text;
    // The line's own line feed is not drawn: rows keep one height.
    const size_t length = endsWithLineFeed(text) ? text.size() - 1 : text.size();
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::Text("%llu", static_cast<unsigned long long>(line.sequence));
    ImGui::TableSetColumnIndex(1);
    if (state.wrap) ImGui::PushTextWrapPos(0.0f);
    // Text is drawn unformatted, so a percent sign in a log line is not taken as a format.
    ImGui::TextUnformatted(text.data(), text.data() + length);
    if (state.wrap) ImGui::PopTextWrapPos();
  };
  if (state.wrap) {
    // Wrapped rows differ in height: drawn without the clipper.
    for (int row = 0; row < count; ++row) drawRow(row);
  } else {
    ImGuiListClipper clipper;
    clipper.Begin(count);
    while (clipper.Step())
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) drawRow(row);
  }
  // Follows new lines only while the view is within 4 pixels of the end, so scrolling up holds its
  // place. It must run before EndTable, while the table's own scrolling area is current.
  if (state.autoScroll && !state.latestFirst && ImGui::GetScrollY() >= ImGui::GetScrollMaxY() - 4.0f)
    ImGui::SetScrollHereY(1.0f);
  ImGui::EndTable();
}

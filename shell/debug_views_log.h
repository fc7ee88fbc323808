#pragma once

// The Logs tab of the Runtime Debugger and the runtime log dump: the runtime
// log's lines, copied under its mutex once per frame and then drawn without
// it, filtered by a Dear ImGui text filter, copied to the clipboard or
// written to a text file.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <imgui.h>

#include "runtime/runtime_log.h"
#include "shell/debug_views.h"

namespace zant::debugger {

// All lines, oldest first, copied under the log mutex.
std::vector<LogLine> copyRuntimeLogLines();
// The same copy into `copy`, whose strings keep their storage between
// frames; also the paused flag, read under the same hold of the mutex.
void refreshRuntimeLogCopy(std::vector<LogLine>& copy, bool& paused);

// "<cwd>/ps2_log.txt" as UTF-8.
std::string callTraceFilePath();

// The filter's terms folded to lower case once, matched as the filter's own
// PassFilter matches (terms in order: an exclusion that is found rejects, an
// inclusion that is found accepts; with no inclusion term what is not
// rejected passes), but over a lower-cased copy of the line with a plain
// substring search instead of a case-folding one per position.
class FoldedFilter {
 public:
  explicit FoldedFilter(const ImGuiTextFilter& filter);
  // As the filter's IsActive: it holds a term, blank ones included.
  bool active() const { return active_; }
  bool pass(std::string_view text);

 private:
  struct Term {
    std::string text;
    bool exclude;
  };
  std::vector<Term> terms_;
  bool active_ = false;
  bool anyInclude_ = false;
  std::string folded_;
};

// The indices of the lines the filter passes (all without a term), oldest
// first.
std::vector<uint32_t> visibleLogLines(const std::vector<LogLine>& lines, const ImGuiTextFilter& filter);
std::string logEntriesLine(size_t count, bool paused);
// Sequence, tab, text and a line feed unless the text ends in one, for each
// visible line in the table's order.
std::string copyVisibleText(const std::vector<LogLine>& lines, const std::vector<uint32_t>& visible, bool latestFirst);
bool dumpRuntimeLogText(const std::filesystem::path& path, const std::vector<LogLine>& lines,
                        const ImGuiTextFilter& filter, std::string& error);

// The Logs tab's own state, for the whole process.
struct LogViewState {
  ImGuiTextFilter filter;
  bool autoScroll = true;
  bool wrap = false;
  bool latestFirst = false;
  DumpOutcome dump;
  std::vector<LogLine> lines;      // this frame's copy
  std::vector<uint32_t> visible;   // this frame's visible lines
};
LogViewState& logViewState();

inline constexpr const char* kLogColumns[] = {"Seq", "Text"};
inline constexpr TableSpec kLogTable{"runtime_logs", kLogColumns};

}  // namespace zant::debugger

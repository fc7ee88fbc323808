#pragma once

// The command-line verbs that install or inspect a disc without a window:
// "--install", "--check" and "--prepare" with its line protocol for another
// program. installCli, checkCli and prepareCommand are in launcher/verbs.h.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "launcher/install.h"

namespace zant::launcher {

// Fills `text` with the verdict line on a path: what disc it is, or what
// patch, or why it is neither; true for a disc or a recognised patch.
bool checkDisc(const std::filesystem::path& path, std::string& text);

// "<title> (<region>) <serial>, <kind>" with the variant and the size to
// install when given.
std::string describeSource(const Source& source, const std::optional<std::string>& sizeText = std::nullopt);

// Receives one protocol line (without its line break).
using EmitFn = std::function<void(const std::string& line)>;

// The "--prepare" logic: the install (when a disc is named with
// "--game=<disc>") reported as protocol lines; 0 when the game is installed.
int prepare(const std::filesystem::path& base, const std::vector<std::string>& args, const EmitFn& emit);
// prepare with every line printed on standard output and flushed.
int prepareCli(const std::filesystem::path& base, const std::vector<std::string>& args);

// "progress <fraction, %.3f, always with a point> <text>".
void emitProgress(const EmitFn& emit, double fraction, const std::string& text);
// A message line; answers 1.
int emitLine(const EmitFn& emit, const std::string& text);
// The text on one line: control bytes and runs of them fold into single
// spaces, none at either end, cut to `limit` bytes without splitting a UTF-8
// character.
std::string protocolText(const std::string& text, size_t limit);

}  // namespace zant::launcher

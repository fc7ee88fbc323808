/*
 * Runs the launcher's text commands: installing a disc from a console, checking what a disc or
 * patch is, and preparing the game for a program that reads its output line by line. The console
 * install and the prepare run both open the disc, settle which patch it needs, compare free space,
 * and call install with a progress object that remembers the last step shown. The prepare run
 * sends its protocol lines through an emit callback, with labels and messages first flattened to
 * one bounded line. Exit codes are 0 for success and 1 for any reported failure.
 */
#include "launcher/install_cli.h"

#include <charconv>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>

#include "launcher/disc_copy.h"
#include "launcher/driver.h"
#include "launcher/install_state.h"
#include "launcher/patch_variants.h"
#include "launcher/text.h"
#include "launcher/verbs.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

// Limits in bytes for the free text alone; a prefix such as "progress 0.500 " comes on top.
constexpr size_t kProgressLimit = 200;
constexpr size_t kWrongInputLimit = 300;
constexpr size_t kMessageLimit = 600;

// Turns a null field into an empty string, so that it can be dereferenced, printed or made into a
// std::string.
const char* text(const char* s) { return s ? s : ""; }

const GameInfo& game() { return discGame(); }

// The flush hands each line over at once even when stdout is a pipe, which would otherwise be
// buffered in blocks.
void printLine(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

// The "--install" progress line: rewritten in place, one finished line per step.
struct ConsoleProgress {
  // No percentage equals -1, so the first call prints whatever its label is.
  int lastPercent = -1;
  std::string lastLabel;

  bool operator()(uint64_t done, uint64_t total, const std::string& label) {
    // An empty step counts as finished, which also avoids dividing by zero. The division
    // truncates: 2 of 3 shows 66, and 100 appears only once done reaches total.
    const int percent = total == 0 ? 100 : int(done * 100 / total);
    if (percent == lastPercent && label == lastLabel) return true;
    if (label != lastLabel && !lastLabel.empty()) std::printf("\n");
    lastPercent = percent;
    lastLabel = label;
    // The carriage return goes back over the same line, and the fixed widths make the new text
    // cover the old. The line stays open, so the caller must end it.
    std::printf("\r%-24s %3d%%", label.c_str(), percent);
    std::fflush(stdout);
    return true;
  }
};

// The "--prepare" progress: a line per half per cent, and one per new step.
struct PrepareProgress {
  explicit PrepareProgress(const EmitFn& out) : emit(out) {}
  // A reference: the callback must outlive this object.
  const EmitFn& emit;
  double lastFraction = -1.0;
  std::string lastLabel;

  bool operator()(uint64_t done, uint64_t total, const std::string& label) {
    const double fraction = total == 0 ? 1.0 : double(done) / double(total);
    // With the same label, after 0.500 a call at 0.504 is dropped and one at 0.506 is sent. The
    // last call of a step can be dropped too, so prepare sends its own 1.0 at the end.
    if (label == lastLabel && fraction - lastFraction < 0.005) return true;
    lastFraction = fraction;
    lastLabel = label;
    emitProgress(emit, fraction, label);
    return true;
  }
};

// A settings file that sends a later start without arguments straight into
// the game once it is installed.
void writePrepareSettings() {
  if (!*text(game().defaultSettings)) return;
  writeSettingsWhenMissing(zant::settings::mergeChanges(text(game().defaultSettings), {{"launcher.show", "off"}}));
}

}  // namespace

// The size text is a bare number, since the templates add "GB" themselves.
std::string describeSource(const Source& source, const std::optional<std::string>& sizeText) {
  const char* kind = zant::lang::translate(source.isImage ? "disc image" : "folder");
  const char* title = zant::lang::translate(text(game().title));
  const char* region = text(game().region);
  const char* serial = text(game().serial);
  if (source.variant < 0) {
    if (!sizeText) return trArgs("{1} ({2}) {3}, {4}", {title, region, serial, kind});
    return trArgs("{1} ({2}) {3}, {4} ({5} GB to install)", {title, region, serial, kind, *sizeText});
  }
  const std::string label = variantLabel(source.variant);
  if (!sizeText) return trArgs("{1} ({2}) {3}, {4}: {5}", {title, region, serial, kind, label});
  return trArgs("{1} ({2}) {3}, {4}: {5} ({6} GB to install)", {title, region, serial, kind, label, *sizeText});
}

int installCli(const fs::path& base, const fs::path& disc, const fs::path& patchPath) {
  const std::string shownDisc = shownPath(disc);
  Source source;
  std::string reason;
  if (!openSource(disc, source, reason)) {
    std::printf("%s: %s\n", shownDisc.c_str(), reason.c_str());
    return 1;
  }
  std::printf("%s: %s\n", shownDisc.c_str(), describeSource(source).c_str());

  Patch patch;
  if (!patchPath.empty()) {
    // The order matters: recognisePatch fills in the patch that checkPatchSource then compares
    // with the disc.
    if (!recognisePatch(patchPath, patch, reason) || !checkPatchSource(source, patch, reason)) {
      std::printf("%s: %s\n", shownPath(patchPath).c_str(), reason.c_str());
      return 1;
    }
  } else if (needsPatch(source, patch, &reason)) {
    // Only an image is searched for a patch beside it. For a folder, the reason printed is the one
    // needsPatch gave.
    if (!(source.isImage && findPatchBeside(source.path, patch) && checkPatchSource(source, patch, reason))) {
      std::printf("%s: %s\n", shownDisc.c_str(), reason.c_str());
      return 1;
    }
  }

  const InstallState state = installState(base);
  // The patch has to be settled by now, because the space needed depends on it.
  const uint64_t needed = state.bytesNeeded(source, patch, true);
  const uint64_t free = freeBytes(base);
  printLine(trArgs("installing {1} GB into {2} ({3} GB free)",
                   {formatGiB(needed, "%.2f"), shownPath(base), formatGiB(free, "%.1f")}));
  // A free size of 0 does not stop the install; only a nonzero figure below the need does.
  if (free != 0 && free < needed) {
    printLine(zant::lang::translate("not enough space"));
    return 1;
  }

  ConsoleProgress progress;
  std::string error;
  VariantSetting setting{settingsFileOf(base)};
  const bool ok = install(base, source, patch, true, std::ref(progress), error, &setting);
  // Ends the progress line left open, before either outcome is printed.
  std::printf("\n");
  if (!ok) {
    printLine(trArgs("install failed: {1}", {error}));
    return 1;
  }
  printLine(zant::lang::translate("installed"));
  // A patch's variant wins over the disc's own: a plain disc (-1) with a patch for variant 2 gives
  // 2. If both are -1, the plain release went in and no variant is announced.
  const int chosen = patch.variant >= 0 ? patch.variant : source.variant;
  if (chosen >= 0) {
    // Read afresh, since the earlier state was taken before the install.
    const InstallState after = installState(base);
    bool kept = false;
    for (int i : after.keptBeside) kept = kept || i == chosen;
    // The install wrote the setting with its commit.
    if (kept && setting.written)
      printLine(trArgs("the game plays {1} from now on", {variantLabel(chosen)}));
  }
  return 0;
}

// True for a disc that opens and for a patch that is recognised; either way `out` receives the
// path and the verdict.
bool checkDisc(const fs::path& path, std::string& out) {
  Source source;
  std::string reason;
  bool opened = false;
  try {
    opened = openSource(path, source, reason);
  } catch (const std::exception& e) {
    reason = e.what();
  }
  out = shownPath(path) + ": ";
  if (opened) {
    out += describeSource(source, formatGiB(source.size, "%.2f"));
    std::string message;
    // Asked with an empty patch: a disc that still needs one counts as recognised, with the need
    // added to the verdict.
    if (needsPatch(source, Patch{}, &message)) out += ". " + message;
    return true;
  }
  // Tried only after the disc failed to open. For a patch file the patch's own reason is reported
  // instead of the disc's.
  if (looksLikeVcdiff(path)) {
    Patch patch;
    std::string why;
    if (recognisePatch(path, patch, why)) {
      out += trArgs("the patch that makes {1} from the {2} disc's image",
                    {variantLabel(patch.variant), text(game().region)});
      return true;
    }
    out += why;
    return false;
  }
  out += reason;
  return false;
}

int checkCli(const fs::path& path) {
  std::string verdict;
  const bool ok = checkDisc(path, verdict);
  std::printf("%s\n", verdict.c_str());
  return ok ? 0 : 1;
}

int prepareCommand(const fs::path& base, const std::vector<std::string>& args) {
  std::error_code ec;
  // Relative paths resolve against the base from here on, including one given with --game=.
  fs::current_path(base, ec);
  if (ec) {
    std::printf("cannot enter %s: %s\n", shownPath(base).c_str(), errorText(ec).c_str());
    return 1;
  }
  writePrepareSettings();
  return prepareCli(base, args);
}

int prepareCli(const fs::path& base, const std::vector<std::string>& args) {
  return prepare(base, args, [](const std::string& line) { printLine(line); });
}

// Returns 0 only when the game is installed at the end; otherwise the last line emitted is the
// message for the player.
int prepare(const fs::path& base, const std::vector<std::string>& args, const EmitFn& emit) {
  emitProgress(emit, 0.0, zant::lang::translate("Checking your files"));
  fs::path disc;
  bool named = false;
  const std::string option = "--game=";
  for (const std::string& arg : args) {
    // A bare "--game=" fails the size test and is reported as unknown. If the option is repeated,
    // the last one counts.
    if (arg.size() > option.size() && arg.compare(0, option.size(), option) == 0) {
      // Arguments are bytes here: the value names its file as it is.
      disc = fs::path(arg.substr(option.size()));
      named = true;
    } else {
      std::fprintf(stderr, "--prepare: %s is not an argument it takes; left out\n", arg.c_str());
    }
  }

  try {
    const bool installed = installState(base).installed;
    if (named) {
      // A path ending in a separator has an empty filename, so the whole path is shown instead.
      fs::path shownName = disc.filename();
      if (shownName.empty()) shownName = disc;
      auto wrongInput = [&](const std::string& reason) {
        // Two lines go out: one for the reading program, then the message, whose emitLine supplies
        // the exit code 1.
        emit("wrong-input game " + protocolText(reason, kWrongInputLimit));
        return emitLine(emit, shownPath(shownName) + ": " + reason);
      };

      Source source;
      std::string reason;
      if (!openSource(disc, source, reason)) return wrongInput(reason);
      if (installed) {
        std::fprintf(stderr, "--prepare: %s: %s is installed already\n", shownPath(disc).c_str(), text(game().title));
        // The disc was still opened, so a bad one is reported even now. Blanking the source makes
        // fileCount 0, which skips the install and leads to "Already installed".
        source = Source{};
      }
      Patch patch;
      if (needsPatch(source, patch, &reason) &&
          !(source.isImage && findPatchBeside(source.path, patch) && checkPatchSource(source, patch, reason)))
        return wrongInput(reason);

      if (source.fileCount > 0) {
        const uint64_t free = freeBytes(base);
        if (free != 0 && free < source.size)
          return emitLine(emit, trArgs("Not enough free space: the install needs {1} GB and the drive has {2} GB.",
                                       {formatGiB(source.size, "%.1f"), formatGiB(free, "%.1f")}));
        PrepareProgress progress(emit);
        std::string error;
        // The variant becomes the game; a variant's own disc has its files'
        // digests checked on the way.
        if (!install(base, source, patch, false, std::ref(progress), error))
          return emitLine(emit, trArgs("The install failed: {1}", {error}));
        // Success from install alone is not enough for exit code 0; the state on disk must agree.
        if (!installState(base).installed)
          return emitLine(emit, zant::lang::translate("The install finished, but the game is not ready to play."));
        emitProgress(emit, 1.0, zant::lang::translate("Installed"));
        return 0;
      }
    }
    if (installed) {
      emitProgress(emit, 1.0, zant::lang::translate("Already installed"));
      return 0;
    }
    return emitLine(emit, trArgs("The game is not installed yet: choose your {1} disc (an .iso, or the folder holding "
                                 "the disc's files).",
                                 {zant::lang::translate(text(game().title))}));
  } catch (const std::exception& e) {
    return emitLine(emit, trArgs("The install failed: {1}", {e.what()}));
  }
}

void emitProgress(const EmitFn& emit, double fraction, const std::string& label) {
  if (!(fraction >= 0.0)) fraction = 0.0;  // NaN too
  if (fraction > 1.0) fraction = 1.0;
  // Always a decimal point, whatever the process's locale.
  char number[16];
  // After the clamping the longest result is five characters, such as "1.000", so the buffer
  // suffices. to_chars writes no terminator, hence the use of result.ptr.
  const auto result = std::to_chars(number, number + sizeof number, fraction, std::chars_format::fixed, 3);
  emit("progress " + std::string(number, result.ptr) + " " + protocolText(label, kProgressLimit));
}

// Returns 1 so that a failing caller can emit its message and return in one statement.
int emitLine(const EmitFn& emit, const std::string& line) {
  emit(protocolText(line, kMessageLimit));
  return 1;
}

// Flattens text to one line: runs of spaces and control bytes become one space, and the ends are
// trimmed, so " a\t\n b " gives "a b".
std::string protocolText(const std::string& in, size_t limit) {
  std::string out;
  out.reserve(in.size());
  for (char ch : in) {
    // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is signed, and would
    // be taken for blanks.
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7F) {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
      continue;
    }
    out.push_back(ch);
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.size() > limit) {
    // Steps back while the first byte to be dropped is a UTF-8 continuation byte, so no character
    // is split. With a limit of 5, "abcdé" is 6 bytes and is cut to "abcd".
    size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out.resize(cut);
  }
  return out;
}

}  // namespace zant::launcher

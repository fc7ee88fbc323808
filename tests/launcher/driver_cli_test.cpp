// The driver as a program: arguments, environment and install base in; exit
// code, both output streams, the boot callback's arguments and the files left
// in the base out.
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/launcher/probe_game.h"
#include "tests/launcher/sha1sum.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::test::EnvChange;
using zant::test::ProcessResult;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;
using zant::test::writeFile;

// Each test runs the built probe program as a child process and compares its exit code and output,
// and in some tests the files in the install base, with what a table row expects. A run follows
// one path: a new temporary folder, a base laid out there, baseEnv for a fixed environment, then
// the row's own changes appended to it. Most tests start the child with runProcess, while the log
// tests need runWithStreams because they choose what each standard stream is connected to. The
// PROBE_ variables steer the child, for example the code its boot callback returns. The Shift test
// adds a display of its own and sends key events to it before each run.
extern char** environ;

namespace {

// Also passed as the program's name, so the boot lines are expected to show this exact path
// wherever a row says {probe}.
const std::string kProbe = std::string(ZANT_BUILD_DIR) + "/tests/launcher/driver_probe";

// The search resumes after the inserted text, so a replacement that itself contains the searched
// text is not expanded again and cannot loop. The searched text must not be empty: it would be
// found at every position and the loop would not end.
std::string replaceAll(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// The usage as the driver prints it for the probe's id: "%s" is the id and
// "%*s" as many spaces as the id has bytes.
std::string usage() {
  // Lines with "%*s" continue the entry above them. The padding stands in for the id, so their
  // text lines up whatever the id's length.
  const char* lines[] = {
      "usage: %s                      start the game: the setup first if it is not installed,",
      "       %*s                      else the launcher",
      "       %s --play               start the game at once, without the launcher",
      "       %s --launcher           open the launcher",
      "       %s --setup              open the setup",
      "       %s --install <disc> [<patch>]",
      "       %*s                      install from an .iso or the folder holding the disc's files,",
      "       %*s                      and a patch of it the game knows (an undub's .xdelta)",
      "       %s --prepare [--game=<disc>]   the same install for another launcher: no window,",
      "       %*s                      its progress as lines",
      "       %s --check <disc>       say whether an .iso or a folder is the game's disc",
      "       %s --patch <patch> <file> <result>",
      "       %*s                      apply a patch (.xdelta, VCDIFF) to a file, into a new one",
      "       %s --import-saves <card or save> [--card=2] [--replace] [--all]",
      "       %*s                      put the game's saves from a memory card (.ps2, a folder)",
      "       %*s                      or a save (.psu, .max, .sps, .xps) on the game's card",
      "       %s --export-save <name> <file.psu> [--card=2]",
      "       %*s                      write a save of the game's card as a .psu",
      "       %s --list-saves [<card or save>]",
      "       %*s                      list the saves on the game's cards, or in a file",
      "       %s <guest executable>   run the runtime on that file",
  };
  std::string out;
  for (const char* line : lines) {
    // With an id of ten bytes, "%*s" becomes ten spaces. The count is in bytes, not in characters
    // shown.
    std::string l = replaceAll(line, "%*s", std::string(std::string(probe::kId).size(), ' '));
    out += replaceAll(l, "%s", probe::kId) + "\n";
  }
  return out;
}

// The error text expected when the setup cannot open a window. Callers pass either a real path or
// the literal "{base}", which the table test fills in later.
std::string noWindowMessage(const std::string& base) {
  return std::string("Setup could not open its window.\n\nThe game can be installed from a command prompt instead:\n\n") +
         probe::kId + " --install <the disc's .iso, or the folder holding its files>\n\nIt is installed in " + base +
         "\n";
}

// Fresh is an existing folder without a game, Installed adds the game's files under "game", and
// FileNotFolder puts a plain file at the base's own path.
enum class Layout { Fresh, Installed, FileNotFolder };

// Lays out an install base; answers the digest the probe's record is to expect.
std::string makeBase(const fs::path& base, Layout layout, const std::optional<std::string>& settings) {
  // The base's path is taken by a file here, so neither settings nor a game can be put under it;
  // the digest stays empty and the settings argument is ignored.
  if (layout == Layout::FileNotFolder) {
    writeFile(base.string(), "not a folder");
    return "";
  }
  fs::create_directories(base);
  if (settings) writeFile((base / "settings.ini").string(), *settings);
  // Kept beside the base rather than in it, so a Fresh base holds nothing but the optional
  // settings file. The digest is computed for both folder layouts, though only Installed has a
  // file that matches it.
  const fs::path bootSource = base.parent_path() / "boot-file";
  // The literal is split because a hex escape takes as many hex digits as follow: written in one
  // piece, the E of ELF would become part of the escape.
  writeFile(bootSource.string(), "\x7f" "ELF probe boot file\n");
  const std::string digest = zant::test::sha1sumOf(bootSource.string());
  // The installed boot file is a byte copy of the file just hashed, so it matches the digest
  // handed to the probe. Changing one without the other would make the base look not installed.
  if (layout == Layout::Installed) {
    fs::create_directories(base / "game");
    writeFile((base / "game" / "SYSTEM.CNF").string(), "BOOT2 = cdrom0:\\SLUS_999.17;1\r\nVER = 1.00\r\n");
    fs::copy_file(bootSource, base / "game" / probe::kBootElf);
  }
  return digest;
}

// Every run starts from the same environment: nothing of the caller's that
// the driver reads leaks in, and no display is asked for the Shift key.
std::vector<EnvChange> baseEnv(const std::string& base, const std::string& digest) {
  // An entry with nullopt removes the variable. Tests append their own changes behind these and
  // rely on the later entry for a name winning, as when a row sets PROBEQUEST_LAUNCHER or the
  // Shift test sets DISPLAY.
  return {{"PROBEQUEST_INSTALL_BASE", base},
          {"PROBE_BOOT_SHA1", digest},
          {"PROBEQUEST_LAUNCHER", std::nullopt},
          {"ZANT_SETTINGS", std::nullopt},
          {"ZANT_WINDOW_TITLE", std::nullopt},
          {"ZANT_CRASH_REPORT", "0"},
          {"DISPLAY", std::nullopt},
          {probe::kDefaultedVariable, std::nullopt},
          {"LC_ALL", "C.UTF-8"}};
}

// Keeps a missing file (nullopt) apart from an empty one (""), which the table needs: one row
// expects an empty settings file to be left as it is.
std::optional<std::string> settingsIn(const fs::path& base) {
  const fs::path file = base / "settings.ini";
  if (!fs::exists(file)) return std::nullopt;
  return readFile(file.string());
}

// These two serve both as the file before a run and as the expectation after it, so any rewriting
// of an existing settings file shows as a difference.
const std::string kShowOff = "[launcher]\nshow = off\n";
const std::string kShowOn = "[launcher]\nshow = on\n";

}  // namespace

// Covers the choice between usage, a verb, a guest executable, the setup, the launcher and the
// game. Every row runs in a base of its own, so the rows can be reordered or extended freely.
TEST(DriverProgram, VerbsWindowAndGame) {
  // The rows fill this struct by position, so a new field must go in the same place in every row.
  // For the optional fields {} means no settings file, while "" means an empty one.
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the program's name
    Layout layout;
    std::optional<std::string> settings;  // settings.ini in the base before the run
    std::vector<EnvChange> env;
    int exitCode;
    std::string out;  // {base}, {probe}, {exe} and {usage} are filled in
    std::string err;
    std::optional<std::string> settingsAfter;  // nullopt: no settings.ini afterwards
  };
  const std::string defaults = probe::kDefaultSettings;
  // The game's file is expected as a path relative to the base, unlike the program's name before
  // it.
  const std::string bootLine = "boot [{probe}] [game/SLUS_999.17]\n";
  // Wrong use is expected to give exit code 1 with the usage on standard output and nothing on the
  // error stream. A verb's result normally becomes the exit code, as with 3 from the install row,
  // but a save command's 2 turns into the usage and exit code 1. PROBE_WINDOW set to 1 ends the
  // run with 0; -1 on an installed base boots in the same process, shown by {probe}; 0 boots in a
  // child, shown by {exe}, whose code 42 is passed on. Rows with a verb or a guest file expect no
  // settings file to appear.
  const Case cases[] = {
      {"help", {"--help"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"short help takes any count", {"-h", "x", "y"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"install without a disc", {"--install"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"install with three", {"--install", "a", "b", "c"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"check alone", {"--check"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"check with two", {"--check", "a", "b"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"patch with two", {"--patch", "a", "b"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"play and more", {"--play", "x"}, Layout::Installed, kShowOff, {}, 1, "{usage}", "", kShowOff},
      {"launcher and more", {"--launcher", "x"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"setup and more", {"--setup", "x"}, Layout::Fresh, {}, {}, 1, "{usage}", "", {}},
      {"install a disc", {"--install", "disc.iso"}, Layout::Fresh, {}, {{"PROBE_VERB_RESULT", "3"}}, 3,
       "install [{base}] [disc.iso] []\n", "", {}},
      {"install a disc and a patch", {"--install", "d/x.iso", "p.xdelta"}, Layout::Fresh, {}, {}, 0,
       "install [{base}] [d/x.iso] [p.xdelta]\n", "", {}},
      {"check", {"--check", "/discs/x"}, Layout::Fresh, {}, {{"PROBE_VERB_RESULT", "1"}}, 1, "check [/discs/x]\n", "",
       {}},
      {"patch", {"--patch", "p", "f", "r"}, Layout::Fresh, {}, {}, 0, "patch [p] [f] [r]\n", "", {}},
      {"prepare alone", {"--prepare"}, Layout::Fresh, {}, {}, 0, "prepare [{base}]\n", "", {}},
      {"prepare with arguments", {"--prepare", "--game=a b", "z"}, Layout::Fresh, {}, {}, 0,
       "prepare [{base}] [--game=a b] [z]\n", "", {}},
      {"import saves", {"--import-saves", "card.ps2", "--card=2"}, Layout::Fresh, {}, {}, 0,
       "import-saves [{base}] [card.ps2] [--card=2]\n", "", {}},
      {"save command reports wrong use", {"--export-save", "x"}, Layout::Fresh, {}, {{"PROBE_VERB_RESULT", "2"}}, 1,
       "export-save [{base}] [x]\n{usage}", "", {}},
      {"save command fails", {"--list-saves"}, Layout::Fresh, {}, {{"PROBE_VERB_RESULT", "1"}}, 1,
       "list-saves [{base}]\n", "", {}},
      {"a verb in other letter case is a guest executable", {"--Install", "x"}, Layout::Installed, {},
       {{"PROBE_BOOT_RESULT", "9"}}, 9, "boot [{probe}] [--Install] [x]\n", "", {}},
      {"an empty first argument is a guest executable", {""}, Layout::Fresh, {}, {}, 0, "boot [{probe}] []\n", "", {}},
      {"a guest executable", {"game.elf", "--flag"}, Layout::Fresh, {}, {}, 0, "boot [{probe}] [game.elf] [--flag]\n",
       "", {}},
      {"fresh base: default settings and the setup", {}, Layout::Fresh, {}, {}, 1, "rows\nwindow setup [{base}]\n",
       noWindowMessage("{base}"), defaults},
      {"not installed opens the setup even with the launcher off", {}, Layout::Fresh, kShowOff,
       {{"PROBE_WINDOW", "1"}}, 0, "rows\nwindow setup [{base}]\n", "", kShowOff},
      {"play when not installed opens the setup", {"--play"}, Layout::Fresh, kShowOff, {}, 1,
       "rows\nwindow setup [{base}]\n", noWindowMessage("{base}"), kShowOff},
      {"setup when installed", {"--setup"}, Layout::Installed, kShowOn, {{"PROBE_WINDOW", "1"}}, 0,
       "rows\nwindow setup [{base}]\n", "", kShowOn},
      {"launcher even with the launcher off", {"--launcher"}, Layout::Installed, kShowOff, {{"PROBE_WINDOW", "1"}}, 0,
       "rows\nwindow launcher [{base}]\n", "", kShowOff},
      {"installed, launcher off: the game at once", {}, Layout::Installed, kShowOff, {{"PROBE_BOOT_RESULT", "5"}}, 5,
       bootLine, "", kShowOff},
      {"installed, default settings: the launcher", {}, Layout::Installed, {}, {{"PROBE_WINDOW", "1"}}, 0,
       "rows\nwindow launcher [{base}]\n", "", defaults},
      {"the variable turns the launcher on", {}, Layout::Installed, kShowOff,
       {{"PROBEQUEST_LAUNCHER", "on"}, {"PROBE_WINDOW", "1"}}, 0, "rows\nwindow launcher [{base}]\n", "", kShowOff},
      {"the variable turns the launcher off", {}, Layout::Installed, kShowOn, {{"PROBEQUEST_LAUNCHER", "off"}}, 0,
       bootLine, "", kShowOn},
      {"play when installed", {"--play"}, Layout::Installed, kShowOn, {}, 0, bootLine, "", kShowOn},
      {"no window and installed: the game here", {}, Layout::Installed, kShowOn,
       {{"PROBE_WINDOW", "-1"}, {"PROBE_BOOT_RESULT", "4"}}, 4, "rows\nwindow launcher [{base}]\n" + bootLine, "",
       kShowOn},
      {"play from the window: the child's exit code", {}, Layout::Installed, kShowOn,
       {{"PROBE_WINDOW", "0"}, {"PROBE_BOOT_RESULT", "42"}}, 42,
       "rows\nwindow launcher [{base}]\nboot [{exe}] [game/SLUS_999.17]\n", "", kShowOn},
      {"settings named elsewhere: nothing written", {}, Layout::Fresh, {},
       {{"ZANT_SETTINGS", "/nonexistent/elsewhere.ini"}, {"PROBE_WINDOW", "1"}}, 0, "rows\nwindow setup [{base}]\n",
       "", {}},
      {"an empty settings file stays", {}, Layout::Fresh, "", {{"PROBE_WINDOW", "1"}}, 0,
       "rows\nwindow setup [{base}]\n", "", ""},
      {"a base that cannot be entered", {}, Layout::FileNotFolder, {}, {}, 1, "",
       "cannot enter {base}: Not a directory\n", {}},
      {"a path that is not UTF-8 reaches the verb", {"--check", "\xff\xfe disc.iso"}, Layout::Fresh, {}, {}, 0,
       "check [\xff\xfe disc.iso]\n", "", {}},
      {"a patch path that is not UTF-8", {"--install", "disc", "\xc3("}, Layout::Fresh, {}, {}, 0,
       "install [{base}] [disc] [\xc3(]\n", "", {}},
  };
  // The row that plays from the window expects the child under the program's resolved path,
  // whereas a boot in the first process shows the path it was started with. If the build folder is
  // reached through a symbolic link, the two differ.
  const std::string exe = fs::canonical(kProbe).string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each row, so a settings file written by one run cannot decide the next.
    TempDir dir;
    const fs::path base = dir.path() / "base";
    const std::string digest = makeBase(base, c.layout, c.settings);
    std::vector<EnvChange> env = baseEnv(base.string(), digest);
    // The row's changes go last so that they override the base environment.
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {kProbe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The run starts in the base's parent folder, not in the base itself.
    const ProcessResult r = runProcess(kProbe, args, env, dir.path().string());

    // Turns a row's placeholders into this run's values. The table is built before any temporary
    // folder exists, so the paths cannot be written into it directly. Text put in by one step is
    // searched by the later ones, so an inserted value must not contain a later placeholder.
    auto fill = [&](std::string text) {
      text = replaceAll(text, "{usage}", usage());
      text = replaceAll(text, "{base}", base.string());
      text = replaceAll(text, "{probe}", kProbe);
      return replaceAll(text, "{exe}", exe);
    };
    EXPECT_EQ(r.exitCode, c.exitCode);
    EXPECT_EQ(r.out, fill(c.out));
    // The error text needs filling too, because noWindowMessage was called with "{base}" when the
    // table was built.
    EXPECT_EQ(r.err, fill(c.err));
    // With a plain file at the base's path there is no folder in which to look for settings.
    if (c.layout != Layout::FileNotFolder) {
      EXPECT_EQ(settingsIn(base), c.settingsAfter);
    }
  }
}

// Checks what the boot callback finds around it: the window title, a variable with a default, the
// locale and the working folder. The base is installed with the launcher off, so a run without
// arguments goes directly to the game.
TEST(DriverProgram, GameStartedHereGetsItsEnvironment) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<EnvChange> env;
    std::string line;  // the boot callback's environment line, {base} filled in
  };
  // A default is expected to fill a variable that is unset or empty, but to leave one with a value
  // alone: "" becomes from-record, "mine" stays. All rows expect the locale C although LC_ALL is
  // C.UTF-8. The guest executable row expects neither variable to be set and the working folder to
  // remain the one the run started in.
  const Case cases[] = {
      {"defaults filled in", {}, {}, "title [Probe Quest] defaulted [from-record] locale [C] cwd [{base}]"},
      {"an empty default is replaced, a title kept",
       {},
       {{"ZANT_WINDOW_TITLE", "Own Title"}, {probe::kDefaultedVariable, ""}},
       "title [Own Title] defaulted [from-record] locale [C] cwd [{base}]"},
      {"a set default is kept", {"--play"}, {{probe::kDefaultedVariable, "mine"}},
       "title [Probe Quest] defaulted [mine] locale [C] cwd [{base}]"},
      {"a guest executable gets neither, nor the base",
       {"x.elf"},
       {},
       "title [(unset)] defaulted [(unset)] locale [C] cwd [{start}]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir.path() / "base";
    std::vector<EnvChange> env = baseEnv(base.string(), makeBase(base, Layout::Installed, kShowOff));
    // Asks the probe for the second output line, the one compared below.
    env.emplace_back("PROBE_SHOW_ENV", "1");
    env.insert(env.end(), c.env.begin(), c.env.end());
    std::vector<std::string> args = {kProbe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(kProbe, args, env, dir.path().string());
    EXPECT_EQ(r.exitCode, 0);
    // Both expected folders are resolved, since a temporary folder reached through a symbolic link
    // would otherwise differ from the working folder's real path.
    std::string want = replaceAll(c.line, "{base}", fs::canonical(base).string());
    want = replaceAll(want, "{start}", fs::canonical(dir.path()).string());
    const size_t nl = r.out.find('\n');
    // Stops here if there is no line end: npos plus one wraps to zero, and the comparison below
    // would then take the whole output for the environment line.
    ASSERT_NE(nl, std::string::npos) << r.out;
    // The first line is the boot line, which other tests check. Everything after it must be
    // exactly the one environment line.
    EXPECT_EQ(r.out.substr(nl + 1), want + "\n");
  }
}

// Checks how the install base follows from the variable, the start folder and the program's own
// folder, using both the path shown in the output and the place where the default settings land.
TEST(DriverProgram, InstallBaseRules) {
  struct Case {
    const char* name;
    std::optional<std::string> value;  // of PROBEQUEST_INSTALL_BASE; nullopt unsets it
    const char* wantUnder;             // the base, relative to the test folder
  };
  // Run from "start", the value "rel/base" must lead to "start/rel/base". An empty value counts
  // the same as an unset one.
  const Case cases[] = {
      {"relative: against the start folder", "rel/base", "start/rel/base"},
      {"absolute", "{dir}/abs", "abs"},
      {"empty: the program's folder", "", "bin"},
      {"unset: the program's folder", std::nullopt, "bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // All three candidate folders exist in each row, so a wrong choice shows up as a wrong path
    // rather than as a folder that cannot be entered.
    for (const char* sub : {"start/rel/base", "abs", "bin"}) fs::create_directories(dir.path() / sub);
    // A copy of the probe, so that its own folder is one of ours.
    const fs::path program = dir.path() / "bin" / "probe";
    // copy_file carries the permissions over as well, so the copy can be executed.
    fs::copy_file(kProbe, program);
    // Both values are empty because nothing is installed and the row supplies its own base below.
    std::vector<EnvChange> env = baseEnv("", "");
    env.emplace_back("PROBE_WINDOW", "1");
    // The unset row must add its nullopt entry too: baseEnv has already put in an empty value, and
    // without the removal this row would only repeat the empty one.
    if (c.value) env.emplace_back("PROBEQUEST_INSTALL_BASE", replaceAll(*c.value, "{dir}", dir.path().string()));
    else env.emplace_back("PROBEQUEST_INSTALL_BASE", std::nullopt);
    const ProcessResult r = runProcess(program.string(), {program.string()}, env, (dir.path() / "start").string());
    const fs::path want = dir.path() / c.wantUnder;
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "rows\nwindow setup [" + want.string() + "]\n");
    // The default settings must be in the chosen base itself, which shows that the path was used
    // and not just printed.
    EXPECT_EQ(settingsIn(want), std::string(probe::kDefaultSettings));
  }
}

// Play is chosen in the window, but the program's file is gone by the time the child is to start.
// The game must then run in the first process, and its exit code 6 must still come through.
TEST(DriverProgram, PlayChildThatCannotStartFallsBackToThisProcess) {
  TempDir dir;
  const fs::path base = dir.path() / "base";
  std::vector<EnvChange> env = baseEnv(base.string(), makeBase(base, Layout::Installed, kShowOn));
  fs::create_directories(dir.path() / "bin");
  const fs::path program = dir.path() / "bin" / "probe";
  // The run deletes its own program file, so it gets a copy; the probe itself is needed by the
  // other tests.
  fs::copy_file(kProbe, program);
  // The window deletes the program's file: the child cannot be started.
  env.insert(env.end(), {{"PROBE_WINDOW", "0"}, {"PROBE_DELETE_SELF", "1"}, {"PROBE_BOOT_RESULT", "6"}});
  const ProcessResult r = runProcess(program.string(), {program.string()}, env, dir.path().string());
  EXPECT_EQ(r.exitCode, 6);
  // The boot line carries the name this process was started with, and there is just one such line.
  EXPECT_EQ(r.out, "rows\nwindow launcher [" + base.string() + "]\nboot [" + program.string() +
                       "] [game/SLUS_999.17]\n");
  EXPECT_EQ(r.err, "the game could not be started in a process of its own; starting it in this one\n");
  // Proves that the file was really deleted; otherwise the run would not have tested a failed
  // start.
  EXPECT_FALSE(fs::exists(program));
}

namespace {

// Where a started program's standard output or error goes.
enum class Stream { Pipe, DevNull, Closed, SharedFile };

// The exit code stays -1 when the program ends by a signal, so no expected code can match it by
// accident. The captured text stays empty if neither stream was given the pipe.
struct Spawned {
  int exitCode = -1;
  std::string captured;  // what reached the pipe
};

// Runs the program with its two standard streams as asked (at most one pipe;
// SharedFile is one file both write to).
Spawned runWithStreams(const std::string& program, const std::vector<std::string>& args,
                       const std::vector<EnvChange>& changes, Stream out, Stream err,
                       const std::string& sharedFile = "") {
  // Collected by name so that a change replaces the inherited value instead of adding a second
  // entry for the same variable.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first equals sign, since a value may contain more of them. An entry without
    // one is dropped.
    const size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Applied in order, so the last change to a name wins: DISPLAY removed by baseEnv and set again
  // later ends up set.
  for (const EnvChange& c : changes) {
    if (c.second) vars[c.first] = *c.second;
    else vars.erase(c.first);
  }
  std::vector<std::string> envStrings;
  for (auto& [k, v] : vars) envStrings.push_back(k + "=" + v);
  // These pointers refer into envStrings, which must be complete before the first is taken and
  // stay unchanged until the start: growing it could move the strings.
  std::vector<char*> envp;
  for (std::string& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  // Copied because the argument array needs writable character pointers and the caller's strings
  // are const.
  std::vector<std::string> argStrings = args;
  std::vector<char*> argv;
  for (std::string& s : argStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  int pipeFds[2] = {-1, -1};
  // Close-on-exec keeps both original ends out of the started program. The copies made by dup2
  // below do not carry the flag, so only the stream that was asked for stays open there. The pipe
  // is made even if no stream uses it, and the read loop then finds its end without any text.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  int shared = -1;
  if (out == Stream::SharedFile || err == Stream::SharedFile) {
    // Opened once and duplicated for both streams, so they share one file position. Two separate
    // opens would each start at the beginning and overwrite the other's text.
    shared = open(sharedFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (shared < 0) throw std::runtime_error("cannot create " + sharedFile);
  }
  // Descriptor 1 is standard output and 2 is standard error. The actions are carried out in the
  // child in the order they are added here.
  for (auto [fd, how] : {std::pair{1, out}, std::pair{2, err}}) {
    switch (how) {
      case Stream::Pipe: posix_spawn_file_actions_adddup2(&actions, pipeFds[1], fd); break;
      case Stream::DevNull: posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", O_WRONLY, 0); break;
      case Stream::Closed: posix_spawn_file_actions_addclose(&actions, fd); break;
      case Stream::SharedFile: posix_spawn_file_actions_adddup2(&actions, shared, fd); break;
    }
  }
  pid_t pid = 0;
  // The path is used as given, without a search through PATH. A failure comes back as the return
  // value, not through errno.
  const int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // This process must give up its write end before reading: while it is open the pipe never
  // reports its end, and the loop below would wait forever.
  close(pipeFds[1]);
  if (shared >= 0) close(shared);
  if (rc != 0) {
    close(pipeFds[0]);
    throw std::runtime_error("cannot start " + program);
  }
  Spawned result;
  char buffer[4096];
  // Reads to the end before waiting for the exit, because a program that fills the pipe would
  // block on its write and never finish. An interrupted read is tried again; any other error ends
  // the loop.
  for (;;) {
    const ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n > 0) result.captured.append(buffer, size_t(n));
    else if (n == 0 || errno != EINTR) break;
  }
  close(pipeFds[0]);
  int status = 0;
  // Repeats only when a signal interrupts the wait.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace

// One run that writes a line group to each stream is repeated with different stream set-ups. In
// every row the text must arrive in exactly one place, and the other places must stay empty or
// absent.
TEST(DriverLog, WhereTheLinesGo) {
  struct Case {
    const char* name;
    Stream out, err;
    bool logInBase;        // the lines land in the base's log file
    bool captured;         // the lines reach the pipe
    bool sharedFile;       // the lines land in the one file both streams were given
  };
  // A stream that is closed or goes to /dev/null counts as unusable. With one usable stream, both
  // texts are expected there; with none, they go to the log in the base. The shared file row
  // expects that no log appears although both streams are files.
  const Case cases[] = {
      {"no usable stream: the log file", Stream::DevNull, Stream::DevNull, true, false, false},
      {"both closed: the log file", Stream::Closed, Stream::Closed, true, false, false},
      {"only output usable: both into it", Stream::Pipe, Stream::DevNull, false, true, false},
      {"only error usable: both into it", Stream::DevNull, Stream::Pipe, false, true, false},
      {"one file for both: left alone", Stream::SharedFile, Stream::SharedFile, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // The log case creates a base that does not exist yet; the others need it.
    const fs::path base = dir.path() / "new" / "base";
    if (!c.logInBase) fs::create_directories(base);
    std::vector<EnvChange> env = baseEnv(base.string(), "");
    const std::string shared = dir.file("shared.txt");
    // No argument and not installed: a line on each stream.
    const Spawned r = runWithStreams(kProbe, {kProbe}, env, c.out, c.err, shared);
    // No window result is set, so the setup fails to open its window. That failure is what puts
    // text on the error stream.
    EXPECT_EQ(r.exitCode, 1);
    const std::string outText = "rows\nwindow setup [" + base.string() + "]\n";
    const std::string errText = noWindowMessage(base.string());
    const fs::path log = base / "probequest.log";

    // Holds the text from the one place this row names, so a single comparison serves all rows.
    std::string where;
    if (c.logInBase) {
      // Ends the test if the log is missing, as reading it would then make no sense.
      ASSERT_TRUE(fs::exists(log));
      where = readFile(log.string());
    } else {
      EXPECT_FALSE(fs::exists(log));
    }
    if (c.captured) {
      where = r.captured;
    } else {
      EXPECT_EQ(r.captured, "");
    }
    if (c.sharedFile) where = readFile(shared);
    // Standard output may be buffered, error never: the two come in either order.
    EXPECT_TRUE(where == outText + errText || where == errText + outText) << where;
    // There was no earlier run in this base, so there is nothing to keep.
    EXPECT_FALSE(fs::exists(base / "probequest.prev.log"));
  }
}

// After the first run the log holds first.elf; after the second it holds second.elf and the kept
// log first.elf; after the third, third.elf and second.elf. The oldest text must be gone.
TEST(DriverLog, EachRunKeepsTheOneBefore) {
  TempDir dir;
  const fs::path base = dir.path() / "base";
  const fs::path log = base / "probequest.log", prev = base / "probequest.prev.log";
  std::vector<EnvChange> env = baseEnv(base.string(), "");
  for (const char* run : {"first.elf", "second.elf", "third.elf"}) {
    // Both streams are unusable, which is what sends the lines to the log. The base does not exist
    // before the first run.
    runWithStreams(kProbe, {kProbe, run}, env, Stream::DevNull, Stream::DevNull);
  }
  EXPECT_EQ(readFile(log.string()), "boot [" + kProbe + "] [third.elf]\n");
  EXPECT_EQ(readFile(prev.string()), "boot [" + kProbe + "] [second.elf]\n");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(base)) names.push_back(e.path().filename().string());
  // A directory is listed in no particular order, so the names are sorted before comparing.
  std::sort(names.begin(), names.end());
  // The full listing shows that no older log is left under another name and that running a guest
  // file wrote no settings.
  EXPECT_EQ(names, (std::vector<std::string>{"probequest.log", "probequest.prev.log"}));
}

// Standard output written into a file is flushed while the program runs:
// the boot callback waits until its own line is in the file.
TEST(DriverLog, OutputIntoAFileIsFlushedWhileRunning) {
  struct Case {
    const char* name;
    Stream out, err;
  };
  // Covers both ways standard output can end in a file: opened by the driver as its log, or handed
  // over by the caller.
  const Case cases[] = {
      {"the base's log file", Stream::DevNull, Stream::DevNull},
      {"a file the caller gave", Stream::SharedFile, Stream::SharedFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir.path() / "base";
    // The file in which the output must appear. The probe learns it through PROBE_LOG;
    // runWithStreams opens it only in the shared row and ignores the name otherwise.
    const std::string file = c.out == Stream::SharedFile ? dir.file("given.txt") : (base / "probequest.log").string();
    std::vector<EnvChange> env = baseEnv(base.string(), "");
    env.insert(env.end(), {{"PROBE_WAIT_FLUSH", "1"}, {"PROBE_LOG", file}});
    const Spawned r = runWithStreams(kProbe, {kProbe, "x.elf"}, env, c.out, c.err, file);
    EXPECT_EQ(r.exitCode, 0);
    const std::string text = readFile(file);
    // Searched for rather than compared whole, because the boot line may stand in the same file.
    EXPECT_NE(text.find("waiting for the flush\n"), std::string::npos) << text;
    EXPECT_NE(text.find("flushed: yes\n"), std::string::npos) << text;
  }
}

namespace {

// An X server of the test's own, so that a key held here reaches no other test.
class PrivateDisplay {
 public:
  // Starts the server and waits until it reports its display number. On any failure the name stays
  // empty, which is how the test knows to skip.
  PrivateDisplay() {
    if (!fs::exists("/usr/bin/Xvfb")) return;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The server is told by -displayfd to write its number to descriptor 3. It picks a free
    // display itself, so parallel runs do not collide over a fixed number.
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "64x64x24"};
    std::vector<char*> argv;
    for (std::string& s : args) argv.push_back(s.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // With the write end closed here, a server that dies early ends the read below instead of
    // leaving it waiting.
    close(fds[1]);
    if (rc != 0) {
      // The process id is not to be relied on after a failed start, and the destructor must not
      // signal it.
      pid_ = -1;
      close(fds[0]);
      return;
    }
    // The read blocks until the server writes its number and a line end; "42" becomes the display
    // name ":42".
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number.push_back(ch);
    close(fds[0]);
    if (!number.empty()) name_ = ":" + number;
  }
  ~PrivateDisplay() {
    // The check matters beyond skipping work: kill with -1 would signal every process this user
    // may signal. Waiting afterwards keeps the ended server from staying behind as a zombie.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  // Empty when no server could be started.
  const std::string& name() const { return name_; }

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Presses and releases keys on a display through the X test extension.
class FakeKeyboard {
 public:
  // The libraries are loaded at run time, so the test program builds and starts without them. If a
  // library or function is missing or the display refuses the connection, ready() stays false.
  explicit FakeKeyboard(const std::string& display) {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xtst = dlopen("libXtst.so.6", RTLD_NOW | RTLD_LOCAL);
    if (!x11 || !xtst) return;
    // The function types are written by hand with void* for the display, so they must agree with
    // the X headers in argument sizes and order; the compiler cannot check the casts.
    open_ = reinterpret_cast<void* (*)(const char*)>(dlsym(x11, "XOpenDisplay"));
    close_ = reinterpret_cast<int (*)(void*)>(dlsym(x11, "XCloseDisplay"));
    sync_ = reinterpret_cast<int (*)(void*, int)>(dlsym(x11, "XSync"));
    keycode_ = reinterpret_cast<unsigned char (*)(void*, unsigned long)>(dlsym(x11, "XKeysymToKeycode"));
    fake_ = reinterpret_cast<int (*)(void*, unsigned, int, unsigned long)>(dlsym(xtst, "XTestFakeKeyEvent"));
    if (open_ && close_ && sync_ && keycode_ && fake_) connection_ = open_(display.c_str());
  }
  ~FakeKeyboard() {
    if (connection_) close_(connection_);
  }
  bool ready() const { return connection_ != nullptr; }
  // Call only when ready() is true, since the function pointers may be null otherwise. The key
  // code is looked up each time because it depends on the server's keyboard map.
  void shift(bool down) {
    fake_(connection_, keycode_(connection_, 0xFFE1), down ? 1 : 0, 0);
    // Waits until the server has handled the event. Without it the key could still be up when the
    // driver starts and asks.
    sync_(connection_, 0);
  }

 private:
  // Filled in by the constructor; a connection is opened only if all five were found.
  void* (*open_)(const char*) = nullptr;
  int (*close_)(void*) = nullptr;
  int (*sync_)(void*, int) = nullptr;
  unsigned char (*keycode_)(void*, unsigned long) = nullptr;
  int (*fake_)(void*, unsigned, int, unsigned long) = nullptr;
  void* connection_ = nullptr;
};

}  // namespace

// The base has the launcher turned off, so only the held key can lead to the launcher. The test is
// skipped where no private display or key events are available.
TEST(DriverProgram, ShiftHeldAtStartOpensTheLauncher) {
  PrivateDisplay display;
  if (display.name().empty()) GTEST_SKIP() << "no Xvfb to run a display";
  // Declared after the display so that it is destroyed first and closes its connection while the
  // server is still running.
  FakeKeyboard keyboard(display.name());
  if (!keyboard.ready()) GTEST_SKIP() << "no X test extension";

  struct Case {
    const char* name;
    bool shift;
    std::vector<std::string> args;
    std::string out;
  };
  // The --play row shows that the explicit argument outweighs the key. The last row repeats the
  // first without the key, so its different result can come only from Shift.
  const Case cases[] = {
      {"Shift held", true, {}, "rows\nwindow launcher [{base}]\n"},
      {"Shift held, but --play", true, {"--play"}, "boot [{probe}] [game/SLUS_999.17]\n"},
      {"Shift released", false, {}, "boot [{probe}] [game/SLUS_999.17]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path base = dir.path() / "base";
    std::vector<EnvChange> env = baseEnv(base.string(), makeBase(base, Layout::Installed, kShowOff));
    // Placed behind the base environment, which removes DISPLAY.
    env.insert(env.end(), {{"DISPLAY", display.name()}, {"PROBE_WINDOW", "1"}});
    // Set in every row, pressed or released, as the server keeps the key's state from one run to
    // the next.
    keyboard.shift(c.shift);
    std::vector<std::string> args = {kProbe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(kProbe, args, env, dir.path().string());
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, replaceAll(replaceAll(c.out, "{base}", base.string()), "{probe}", kProbe));
  }
  keyboard.shift(false);
}

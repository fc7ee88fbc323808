#pragma once

#include <filesystem>
#include <string>
#include <vector>

// The command-line verbs and the window the driver dispatches to.
namespace zant::launcher {

// "--install <disc> [<patch>]": patch is empty when none was given.
int installCli(const std::filesystem::path& base, const std::filesystem::path& disc,
               const std::filesystem::path& patch);
// "--check <disc>": 0 when it is the game's disc, else 1.
int checkCli(const std::filesystem::path& path);
// "--prepare [--game=<disc>]": the arguments after the verb.
int prepareCommand(const std::filesystem::path& base, const std::vector<std::string>& args);

namespace vcdiff {
// "--patch <patch> <file> <result>": 0 when the result was written, else 1.
int patchCli(const std::filesystem::path& patch, const std::filesystem::path& file,
             const std::filesystem::path& result);
}  // namespace vcdiff

// The save commands: the arguments after the verb; 0, 1, or 2 for wrong arguments.
int importSaves(const std::filesystem::path& base, const std::vector<std::string>& args);
int exportSave(const std::filesystem::path& base, const std::vector<std::string>& args);
int listSaves(const std::filesystem::path& base, const std::vector<std::string>& args);

// The launcher window: -1 when no window could be opened, 0 Play, 1 quit.
int launcherApp(const std::filesystem::path& base, bool showLauncher);

}  // namespace zant::launcher

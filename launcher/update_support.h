#pragma once

// Whether this program may update itself where it runs: the rules the
// Launcher page asks before it offers the launcher.updates row, and that the
// update feature keeps once it lands beside them. Plain functions of the
// environment and the file system; nothing is kept between calls.

#include <filesystem>

namespace zant::launcher {

// RECOMPLAUNCHER is set, not empty and not exactly "0": an outside launcher
// keeps the game up to date, so this program neither checks nor offers it.
bool recompLauncherSet();

// The program's folder can take an update: it lies in no folder that the
// system's packages own (/usr and the top-level program folders; the real
// path is compared, so a link into them counts as inside), and this user may
// rename and delete in it (access with W_OK | X_OK) and in each folder below
// it that holds program files ("game", the installed disc, is left alone by
// an update and not asked about). False when the folder cannot be read.
bool updatingSupported(const std::filesystem::path& programFolder);

}  // namespace zant::launcher

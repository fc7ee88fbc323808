#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "launcher/update/release.h"

// What follows a successful update: starting the program again, and at its
// next start the note of the replaced version and the clean-up of the .old
// files the swap recorded; at every start, the put-back of a swap that was
// cut short.
namespace zant::launcher {

// The folder of the running program file: updates are installed there.
std::filesystem::path exeFolder();

// Starts folder/exeName as a new process with no arguments, in its own
// session, the same current folder, descriptors 0 to 2 as they are (on
// /dev/null where closed) and none above. The environment is this process's
// with `environment` changes laid over it. Nothing waits for it. True when it
// was started.
bool restartSelf(const UpdateTarget& target, const std::filesystem::path& folder,
                 const std::vector<std::pair<std::string, std::string>>& environment = {});

// Reads and removes the note ".update/updated-from.txt" (at most 63 bytes
// into *previous) and starts the clean-up on a detached thread; nothing when
// there is no ".update" folder. True when the note was read.
bool afterUpdate(const UpdateTarget& target, const std::filesystem::path& folder, std::string* previous);

// True from afterUpdate's start of a clean-up until that clean-up's last act.
bool updateCleanupRunning();

// Puts back the files of a swap that was cut short: each recorded file's
// .old over it, each new one removed, then ".update" goes. True when there
// was nothing to do or all went back; `report` says what was done.
bool recoverUpdate(const std::filesystem::path& folder, std::string& report);

namespace testing {
// The time between clean-up passes (250 ms by default); 0 keeps it.
void setCleanupPassMs(int ms);
}  // namespace testing

}  // namespace zant::launcher

#pragma once

#include <filesystem>
#include <string>
#include <vector>

// Where the launcher window asks the desktop for something: an open dialog
// for a disc image or folder (zenity), a web link in the default browser
// (xdg-open), and the foreground for the game's window. Programs are started
// directly with an argument vector, never through a shell. Main thread only.
namespace zant::launcher {

// True when a display is set and zenity is on PATH.
bool hasFileDialogs();
// The modal open dialog: at most one path; empty when cancelled or on any
// failure. For a file, disc images are listed first, all files second.
std::vector<std::filesystem::path> showOpenDialog(void* owner, const std::string& title, bool folder);
std::vector<std::filesystem::path> pickFile(void* owner, const std::string& title);
std::filesystem::path pickFolder(void* owner, const std::string& title);

// Opens an address starting "https://" with xdg-open; anything else is
// ignored. Returns at once: the child is reaped by reapChildren.
void openLink(const std::string& url);
// Collects the link openers that have ended, without waiting (once a frame).
void reapChildren();
// Link openers started and not yet reaped.
int childrenRunning();

// Nothing to do on X11: a new window of this program may take the focus.
void allowForegroundHandover();

}  // namespace zant::launcher

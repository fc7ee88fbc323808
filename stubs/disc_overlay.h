#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The key of a guest disc path or of a path relative to the overlay folder:
// without a "cdrom0:"/"cdrom:" prefix, '\' turned into '/', leading '/' and
// spaces and trailing spaces removed, a final ";<digits>" cut off, lower case.
std::string normaliseDiscPath(std::string_view path);

// A host folder whose files stand in for the disc's files of the same
// relative names. One process-wide overlay, guarded by one (non-recursive)
// lock; with no folder set it answers nothing.
class DiscOverlay {
 public:
  // Replaces the overlay with every regular file under the folder (walked
  // recursively). An empty folder switches the overlay off (true). A folder
  // that is missing or cannot be walked leaves the overlay empty (false).
  // Says on standard error what it did, except when switched off.
  static bool setFolder(const std::filesystem::path& folder);

  // True when the overlay holds a file for the path (a guest path or one
  // relative to the disc root); `host` is then that file. The first lookup of
  // each name by each caller tag is reported on standard error. False, with
  // `host` untouched, otherwise. `tag` may be null.
  static bool resolve(std::string_view path, std::filesystem::path& host, const char* tag);
};

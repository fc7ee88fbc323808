/*
 * Decides from the environment and the file system whether the program may update itself.
 * updatingSupported resolves the real path, tests that folder first and only then walks the tree
 * below it; an error on the way counts as no.
 */
#include "launcher/update_support.h"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

namespace fs = std::filesystem;

namespace zant::launcher {

namespace {

// Folders whose files belong to the system's packages.
constexpr const char* kSystemFolders[] = {"/usr", "/bin", "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/etc", "/boot"};

bool insideSystemFolder(const fs::path& folder) {
  const std::string text = folder.generic_string();
  for (const char* system : kSystemFolders) {
    const size_t n = std::strlen(system);
    // The match must end at a slash or at the end of the path: "/usr/lib" is inside "/usr",
    // "/usrdata" is not.
    if (text.compare(0, n, system) == 0 && (text.size() == n || text[n] == '/')) return true;
  }
  return false;
}

bool mayReplaceIn(const fs::path& folder) { return ::access(folder.c_str(), W_OK | X_OK) == 0; }

}  // namespace

bool recompLauncherSet() {
  const char* v = std::getenv("RECOMPLAUNCHER");
  return v && *v && std::strcmp(v, "0") != 0;
}

bool updatingSupported(const fs::path& programFolder) {
  std::error_code ec;
  const fs::path real = fs::canonical(programFolder, ec);
  if (ec || !fs::is_directory(real, ec)) return false;
  if (insideSystemFolder(real)) return false;
  if (!mayReplaceIn(real)) return false;
  fs::recursive_directory_iterator it(real, fs::directory_options::none, ec);
  if (ec) return false;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    const fs::directory_entry& entry = *it;
    if (it.depth() == 0 && entry.path().filename() == "game") {
      it.disable_recursion_pending();
      continue;
    }
    if (entry.is_symlink(ec)) continue;
    // Files directly in the program folder need no test, as it was checked before the walk.
    if (entry.is_regular_file(ec) && entry.path().parent_path() != real && !mayReplaceIn(entry.path().parent_path()))
      return false;
  }
  // A failed increment turns the iterator into the end one, so its error shows up only here.
  return !ec;
}

}  // namespace zant::launcher

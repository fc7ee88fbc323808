// The disc folder's loose indexes.

#include "stubs/cd_loose_index.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "platform/ascii.h"
#include "stubs/cd_files.h"
#include "stubs/cd_paths.h"

namespace zant::disc {

namespace fs = std::filesystem;

namespace {

// Maps loose names to the host files of the disc folder, in one process-wide object that is
// refilled only when the root changes. buildCdLooseIndexes() clears the maps and starts walk(),
// which sorts a folder's entries, descends into real subfolders and hands regular files to
// addFile(). Each file can enter two maps, by bare name and by relative path; emplace leaves an
// existing key alone, so walk order decides between duplicates.
CdLooseIndexes& indexes() {
  static CdLooseIndexes i;
  return i;
}

void leaveOut(const fs::path& file, const std::string& why) {
  std::fprintf(stderr, "[disc] %s is left out of the disc folder's loose names: %s\n", file.string().c_str(),
               why.c_str());
}

void addFile(CdLooseIndexes& i, const fs::path& base, const fs::path& file) {
  // Entered before the path checks, so a file refused a loose key below can still be found by its
  // bare name.
  i.leaf.emplace(zant::ascii::toLowerCopy(file.filename().string()), file);
  std::error_code ec;
  const fs::path canonical = fs::weakly_canonical(file, ec);
  if (ec) return leaveOut(file, ec.message());
  const fs::path relative = canonical.lexically_relative(base);
  if (relative.empty()) return;
  std::string key;
  try {
    key = cdLoosePathKeyFromRelative(relative);
  } catch (const std::runtime_error&) {
    return leaveOut(file, "its name is only a version suffix");
  }
  if (!key.empty()) i.loose.emplace(key, file);
}

void walk(CdLooseIndexes& i, const fs::path& base, const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw fs::filesystem_error("disc folder walk", folder, ec);
    entries.push_back(*it);
  }
  // Directory iteration has no defined order; sorting makes the same file win a duplicate key on
  // every run.
  std::sort(entries.begin(), entries.end(),
            [](const fs::directory_entry& a, const fs::directory_entry& b) { return a.path().filename() < b.path().filename(); });
  for (const fs::directory_entry& e : entries) {
    std::error_code statusEc;
    const fs::file_status status = e.status(statusEc);
    if (statusEc) {
      if (statusEc != std::errc::no_such_file_or_directory) leaveOut(e.path(), statusEc.message());
      continue;
    }
    // status follows links and symlink_status does not: a linked file is still indexed, while a
    // linked folder fails both tests, which also prevents endless cycles.
    std::error_code linkEc;
    if (fs::is_directory(e.symlink_status(linkEc)))  // linked folders are not descended into
      walk(i, base, e.path());
    else if (fs::is_regular_file(status))
      addFile(i, base, e.path());
  }
}

}  // namespace

void buildCdLooseIndexes(const fs::path& root) {
  CdvdLock lock(cdvdMutex());
  CdLooseIndexes& i = indexes();
  if (i.built && i.root == root) return;
  i.leaf.clear();
  i.loose.clear();
  i.root = root;
  // Set before the folder is examined, so a missing root leaves empty maps that count as built
  // until the root changes or resetCdLooseIndexes() runs.
  i.built = true;
  std::error_code ec;
  if (!fs::exists(root, ec)) return;
  // Must be canonical like the file paths in addFile(), or a linked root would spoil the relative
  // paths.
  const fs::path base = fs::weakly_canonical(root, ec);
  if (ec) return;
  walk(i, base, root);
}

const CdLooseIndexes& cdLooseIndexes() { return indexes(); }

void resetCdLooseIndexes() {
  CdvdLock lock(cdvdMutex());
  indexes() = CdLooseIndexes{};
}

}  // namespace zant::disc

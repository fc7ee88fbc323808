/*
 * Maps guest device paths to host files and sets the default folders. resolveHostPath parses the
 * path, picks the device's root, rejects a relative part that would leave it, and then lets
 * joinFindingCase match the guest's spelling to what is on disk. For the disc, the overlay is
 * asked before the root folder is used.
 */
#include "runtime/host_paths.h"

#include <system_error>

#include "iop/iop_path.h"
#include "platform/ascii.h"
#include "stubs/disc_overlay.h"

namespace fs = std::filesystem;

namespace {

// symlink_status does not follow links, so a link whose target is gone still counts as present.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

enum class Match { none, one, several };

// The single entry of `folder` whose name equals `name` ignoring ASCII case.
Match findIgnoringCase(const fs::path& folder, const std::string& name, fs::path& found) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  Match match = Match::none;
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    fs::path entryName = it->path().filename();
    if (!zant::ascii::equalIgnoringCase(entryName.string(), name)) continue;
    // A second match settles the answer, so the scan stops; `found` still holds the first and must
    // not be used.
    if (match == Match::one) return Match::several;
    found = folder / entryName;
    match = Match::one;
  }
  return match;
}

// root / rel with each missing element looked up ignoring case. False when an
// element matches several entries.
bool joinFindingCase(const fs::path& root, const fs::path& rel, fs::path& out) {
  fs::path exact = (root / rel).lexically_normal();
  // An exact hit wins even when other entries differ from it only in case.
  if (present(exact)) {
    out = exact;
    return true;
  }
  fs::path current = root;
  bool searching = true;  // the folder reached so far exists
  for (const fs::path& element : rel) {
    fs::path next = current / element;
    if (searching && !present(next)) {
      fs::path found;
      switch (findIgnoringCase(current, element.string(), found)) {
        case Match::several:
          return false;
        case Match::one:
          next = found;
          break;
        case Match::none:
          // Nothing can exist below a missing folder, so the remaining elements are appended
          // without a lookup.
          searching = false;  // what follows is created under the guest's names
          break;
      }
    }
    current = next;
  }
  out = current.lexically_normal();
  return true;
}

}  // namespace

HostPaths::HostPaths() {
  std::error_code ec;
  fs::path cwd = fs::current_path(ec);
  elfDirectory = (ec || cwd.empty()) ? fs::path(".") : cwd.lexically_normal();
  hostRoot = elfDirectory;
  cdRoot = elfDirectory;
  mcRoot = elfDirectory / "mc0";
}

HostPaths& HostPaths::instance() {
  static HostPaths paths;
  return paths;
}

bool staysInsideItsFolder(const fs::path& relative) {
  const fs::path rel = relative.lexically_normal();
  if (rel.has_root_path()) return false;
  auto first = rel.begin();
  if (first != rel.end()) {
    const std::string head = first->string();
    // Where drives are unknown to the file system, "C:" is an ordinary name and has_root_path does
    // not catch it, hence the test by hand.
    if (head.size() >= 2 && zant::ascii::isLetter(head[0]) && head[1] == ':') return false;  // a drive name
  }
  for (const fs::path& element : rel)
    if (element == "..") return false;
  return true;
}

bool resolveHostPath(std::string_view guestPath, const fs::path& hostRoot, const fs::path& cdRoot,
                     const fs::path& mcRoot, fs::path& hostPath) {
  hostPath.clear();
  IopPath parsed = parseIopPath(guestPath);

  const fs::path* root = nullptr;
  switch (parsed.kind) {
    case IopPathKind::none:
    case IopPathKind::rom:
    case IopPathKind::native:
      // Drive paths are not followed: they would reach any file of the host.
      return false;
    case IopPathKind::cdrom: {
      fs::path overlayFile;
      // An overlay file replaces the one on the disc and is returned as it is, without the case
      // search.
      if (DiscOverlay::resolve(parsed.relative, overlayFile, "file system")) {
        hostPath = overlayFile;
        return true;
      }
      root = &cdRoot;
      break;
    }
    case IopPathKind::host:
      root = &hostRoot;
      break;
    case IopPathKind::mc:
      root = &mcRoot;
      break;
  }
  // Joined to an empty root, the relative part would be looked up in the current folder.
  if (root->empty()) return false;

  const fs::path rel = fs::path(parsed.relative).lexically_normal();
  if (!staysInsideItsFolder(rel)) return false;

  fs::path result;
  if (!joinFindingCase(*root, rel, result)) return false;
  hostPath = result;
  return true;
}

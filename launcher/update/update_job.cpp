/*
 * Carries out one update on a worker thread and keeps the record needed to undo an interrupted
 * swap. start launches runJob, which downloads, checks, unpacks, records and then swaps the files
 * by renaming them. The owner follows it through the atomics phase, done and total, may set
 * cancel, and reads the plain result fields once hasEnded has joined the worker. The order
 * protects the installed program: its files are first moved after the digest matched, every chosen
 * entry was unpacked and the manifest was written. Each failing exit of runJob goes through
 * failJob, which removes the staging folder.
 */
#include "launcher/update/update_job.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <set>

#include "launcher/install_state.h"
#include "launcher/update/https.h"
#include "launcher/update/sha256.h"
#include "launcher/update/zip.h"
#include "platform/steps.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

// Not owned: the seam object must stay alive for as long as it is set. Null means the real file
// operations and the real free space.
const testing::UpdateFileSeam* gSeam = nullptr;

// Changes ASCII letters only and ignores the locale, so the bytes of UTF-8 names pass through
// unchanged.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return s;
}

std::string tr(const char* key) { return lang::translate(key); }
std::string tr(const char* key, const std::string& a) { return lang::format(lang::translate(key), {a}); }
std::string tr2(const char* key, const std::string& a, const std::string& b) {
  return lang::format(lang::translate(key), {a, b});
}

bool seamFails(const char* operation, const fs::path& target) {
  return gSeam && gSeam->fails && gSeam->fails(operation, target);
}

// The rename that may replace what is at `to`.
bool renameReplacing(const char* operation, const fs::path& from, const fs::path& to) {
  if (seamFails(operation, to)) return false;
  return ::rename(from.c_str(), to.c_str()) == 0;
}

// The rename that must not: where the file system cannot say so, a hard
// link (which refuses an existing name) and the unlink of the old name.
bool renameNoReplace(const char* operation, const fs::path& from, const fs::path& to) {
  if (seamFails(operation, to)) return false;
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // Only these codes mean that the flag is not supported. Any other, such as EEXIST, is a real
  // refusal and must not reach the fallback.
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  // The file is in place under its new name even if the unlink failed, so this counts as success.
  return true;
}

bool removeFile(const char* operation, const fs::path& path) {
  if (seamFails(operation, path)) return false;
  return ::unlink(path.c_str()) == 0;
}

// For a folder, the sync makes renames inside it lasting; syncing a file covers its contents but
// not its name.
bool syncPath(const fs::path& path, bool folder) {
  const int fd = ::open(path.c_str(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Links are not followed, so a dangling symbolic link counts as existing and is set aside like a
// file.
bool existsAnyKind(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

uint64_t freeBytesOf(const fs::path& folder) {
  if (gSeam && gSeam->freeBytes) return gSeam->freeBytes(folder);
  return freeBytes(folder);
}

// Appends to the whole file name: "data.bin" becomes "data.bin.old", so files that differ only in
// their extension do not collide.
fs::path oldOf(const fs::path& target) {
  fs::path old = target;
  old += ".old";
  return old;
}

// entry keeps the archive's own record for the extraction; rel is the name below the program
// folder, with '/' separators and without the shared top folder.
struct Listed {
  ZipEntry entry;
  std::string rel;
};

// The first three parameters are copies, so the caller's objects may go away while the thread
// runs. job is shared and must outlive the thread, which its destructor ensures by joining.
void runJob(UpdateTarget t, fs::path f, Release r, UpdateJob& job) {
  const fs::path staging = f / ".update";
  const fs::path files = staging / "files";
  std::error_code ec;
  // 1. Staging.
  fs::remove_all(files, ec);
  fs::create_directories(files, ec);
  if (!fs::is_directory(files, ec)) return failJob(f, job, tr("Could not make the folder {1}.", files.string()));
  // 2. Space: four times the archive, saturating rather than wrapping.
  if (r.size != 0) {
    const uint64_t avail = freeBytesOf(f);
    // An archive of 52428800 bytes needs 209715200, shown as 200 MB.
    const uint64_t need = r.size > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max()
                                                                              : r.size * 4;
    // A free space of 0 means that there was no answer, and the check is skipped.
    if (avail != 0 && avail < need)
      return failJob(f, job,
                     trNumber("Not enough space on the drive: the update needs about {1} MB while it is installed.",
                              uint64_t(need / 1048576)));
  }
  // 3. Archive file.
  const fs::path archive = staging / r.assetName;
  FILE* out = std::fopen(archive.c_str(), "wb");
  if (!out) return failJob(f, job, tr("Could not write {1}.", archive.string()));
  // 4. Fetch, every piece through one sink.
  Sha256 digest;
  uint64_t written = 0;
  // Digest and count are taken from the bytes as they arrive. A short write returns false, which
  // stops the fetch.
  const HttpSink sink = [&](const unsigned char* bytes, uint64_t count) {
    digest.update(bytes, count);
    written += count;
    return std::fwrite(bytes, 1, size_t(count), out) == size_t(count);
  };
  std::string fetchError;
  bool fetched = false;
  platform::stepReached("update: downloading");
  // A local archive replaces only the network: it passes through the same sink and meets the same
  // size and digest checks.
  if (const char* local = t.env("UPDATE_ZIP")) {
    FILE* in = std::fopen(local, "rb");
    if (in) {
      std::vector<unsigned char> piece(65536);
      fetched = true;
      for (;;) {
        if (job.cancel.load()) {
          fetched = false;
          break;
        }
        const size_t n = std::fread(piece.data(), 1, piece.size(), in);
        if (n > 0) {
          if (!sink(piece.data(), n)) {
            fetched = false;
            break;
          }
          job.done.fetch_add(int64_t(n));
        }
        // A short read means the end or an error, and ferror tells which. A file of exactly 65536
        // bytes takes a second read that returns 0.
        if (n < piece.size()) {
          if (std::ferror(in)) fetched = false;
          break;
        }
      }
      std::fclose(in);
    }
    if (!fetched && !job.cancel.load()) fetchError = std::string("cannot read ") + local;
  } else {
    fetched = httpGet(r.url, userAgent(t), false, sink, &job.done, &job.total, &job.cancel, fetchError);
  }
  // 5. Flush.
  if (fetched && (std::fflush(out) != 0 || ::fsync(fileno(out)) != 0)) {
    // Buffered data may meet a full disc only at the flush, so a completed fetch can still fail
    // here.
    fetched = false;
    fetchError = tr("could not write the download");
  }
  // 6, 7.
  std::fclose(out);
  if (!fetched) {
    // Cancelling also ends the fetch as a failure, so it is asked about first to get its own
    // message.
    if (job.cancel.load()) return failJob(f, job, tr("Cancelled"));
    return failJob(f, job, tr("The download failed: {1}.", fetchError));
  }
  job.phase = UpdateJob::Checking;
  // 8, 9: size and digest before anything of the archive is read.
  if (r.size != 0 && written != r.size)
    return failJob(f, job, tr("The download is not the size GitHub lists for it. Nothing was installed."));
  // The texts are compared directly, so r.sha256 must be in the lower-case form hexDigest gives.
  if (digest.hexDigest() != r.sha256)
    return failJob(f, job, tr("The download does not match the SHA-256 GitHub lists for it. Nothing was installed."));
  // 10. Directory.
  job.phase = UpdateJob::Unpacking;
  std::vector<ZipEntry> entries;
  std::string zipError;
  if (!listZip(archive, entries, zipError))
    return failJob(f, job, tr("The download could not be unpacked: {1}.", zipError));
  // Brings both separators to '/', so the top folder, the name check and the keep rules all see
  // one form.
  auto slashed = [](std::string name) {
    for (char& c : name)
      if (c == '\\') c = '/';
    return name;
  };
  // "pkg/lib/a" gives "pkg/", and a name without a slash gives an empty string.
  auto firstPart = [](const std::string& name) {
    const size_t slash = name.find('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  };
  // 11. Top folder.
  std::string top;
  // The top folder is dropped only when all entries share it: "pkg/a" and "pkg/lib/b" give "pkg/",
  // while an added "readme" clears it and the names are used whole.
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string part = firstPart(slashed(entries[i].name));
    if (i == 0) {
      top = part;
    } else if (part != top) {
      top.clear();
      break;
    }
  }
  // 12. Selection.
  std::vector<Listed> listed;
  uint64_t unpackTotal = 0;
  bool hasProgram = false;
  std::set<std::string> seen;
  const std::string exeLower = lower(t.exeName);
  for (const ZipEntry& e : entries) {
    const std::string name = slashed(e.name);
    if (e.isDirectory || name.empty() || name.back() == '/') continue;
    if (name.compare(0, top.size(), top) != 0) continue;
    const std::string rel = name.substr(top.size());
    if (!isSafeRelativeName(rel))
      return failJob(f, job, tr("The download names a file outside its folder ({1}). Nothing was installed.", e.name));
    // Kept files are passed over before the program is looked for, so a keep rule that covers the
    // program file makes the update fail below.
    if (t.keeps(rel, f)) continue;
    // A second entry of one name would move the first's freshly installed
    // file over the original's .old and lose it for the roll-back.
    if (!seen.insert(rel).second)
      return failJob(f, job, tr("The download could not be unpacked: {1}.", tr("{1} is in it twice", name)));
    listed.push_back({e, rel});
    unpackTotal += e.compressedSize;
    // The whole relative name has to match: for a program "demo", "Demo" counts and "bin/demo"
    // does not.
    if (lower(rel) == exeLower) hasProgram = true;
  }
  // 13.
  if (!hasProgram) return failJob(f, job, tr("The download has no {1}. Nothing was installed.", t.exeName));
  // 14. Unpack.
  platform::stepReached("update: unpacking");
  job.done = 0;
  // Never 0, so a progress fraction can be divided by it.
  job.total = int64_t(unpackTotal == 0 ? 1 : unpackTotal);
  uint64_t base = 0;
  for (const Listed& l : listed) {
    std::string error;
    // base holds the compressed sizes of the finished entries. With entries of 300 and 100 bytes,
    // 40 read of the second shows 340 of 400.
    const ZipProgress progress = [&](uint64_t read) {
      job.done = int64_t(base + read);
      return !job.cancel.load();
    };
    if (!zipExtract(archive, l.entry, files / l.rel, progress, error)) {
      if (job.cancel.load()) return failJob(f, job, tr("Cancelled"));
      return failJob(f, job, tr2("The download could not be unpacked ({1}): {2}.", l.rel, error));
    }
    base += l.entry.compressedSize;
  }
  // 15.
  if (job.cancel.load()) return failJob(f, job, tr("Cancelled"));
  // 16. The program file runs once in place; every staged file is on the
  // disc before it is moved there.
  fs::remove(archive, ec);
  for (const Listed& l : listed) {
    const fs::path staged = files / l.rel;
    // Without the execute bit the installed program could not be started.
    if (lower(l.rel) == exeLower) ::chmod(staged.c_str(), 0755);
    // Synced before the rename, since otherwise a power loss could keep the new name but lose the
    // contents.
    if (!syncPath(staged, false))
      return failJob(f, job, tr2("The download could not be unpacked ({1}): {2}.", l.rel, "could not write it"));
  }
  // cancel is not looked at from here on: the swap either runs to its end or is rolled back, never
  // left half done by a request to stop.
  job.phase = UpdateJob::Installing;
  job.done = 0;
  job.total = int64_t(listed.empty() ? 1 : listed.size());
  // The manifest before the first move: what will be replaced.
  UpdateManifest manifest;
  for (const Listed& l : listed) {
    const bool replaces = existsAnyKind(f / l.rel);
    manifest.entries.push_back({l.rel, replaces});
    // A .old left from before would be taken for this swap's own by a
    // put-back; the swap replaces it anyway.
    const fs::path old = oldOf(f / l.rel);
    if (replaces && existsAnyKind(old) && !removeFile("remove stale", old))
      return failJob(f, job, tr("Could not write {1}.", old.string()));
  }
  // A failure here still leaves every installed file under its own name, because no move has
  // begun.
  if (!writeManifest(f, manifest)) return failJob(f, job, tr("Could not write {1}.", manifestPath(f).string()));
  platform::stepReached("update: manifest written");
  // 17. Install.
  struct Moved {
    fs::path target;
    bool hadOld;
  };
  std::vector<Moved> moved;
  std::string failedName;
  for (const Listed& l : listed) {
    const fs::path target = f / l.rel;
    const fs::path old = oldOf(target);
    fs::create_directories(target.parent_path(), ec);
    bool hadOld = false;
    if (existsAnyKind(target)) {
      // If this fails, the installed file is still in place, and only the files before it need
      // undoing.
      if (!renameReplacing("set aside", target, old)) {
        failedName = l.rel;
        break;
      }
      hadOld = true;
      platform::stepReached("update: file set aside");
    }
    // A file that appeared at the target since the check makes this move fail instead of being
    // overwritten.
    if (!renameNoReplace("move in", files / l.rel, target)) {
      // This file is not in moved yet, so the roll-back below would not reach it.
      if (hadOld) renameReplacing("restore", old, target);
      failedName = l.rel;
      break;
    }
    platform::stepReached("update: file moved in");
    moved.push_back({target, hadOld});
    job.done.fetch_add(1);
  }
  // 18. Roll-back.
  if (!failedName.empty()) {
    bool allBack = true;
    // Undoes the newest move first and does not stop at a failure, so that as many files as
    // possible go back.
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) {
      const bool deleted = removeFile("remove", it->target);
      if (it->hadOld) {
        const bool restored = renameReplacing("restore", oldOf(it->target), it->target);
        if (!deleted || !restored) allBack = false;
      }
    }
    // Set before failJob, which raises finished; the owner may read the fields after that.
    job.putBackIncomplete = !allBack;
    if (allBack)
      return failJob(
          f, job,
          tr("{1} could not be replaced (is another program using it?). Every file was put back as it was.", failedName));
    return failJob(f, job,
                   tr("{1} could not be replaced (is another program using it?). Some files could not be put back: "
                      "unzip the release over this folder to finish.",
                      failedName));
  }
  // The end is recorded before the first .old is deleted. A manifest still saying "swapping" would
  // call for putting back files that are gone.
  manifest.ended = true;
  writeManifest(f, manifest);
  platform::stepReached("update: swap ended");
  // 19. Success.
  for (const Moved& m : moved)
    if (m.hadOld) removeFile("delete old", oldOf(m.target));
  // Only the unpacked files go. The manifest stays in ".update" for the clean-up after the
  // restart.
  fs::remove_all(files, ec);
  if (FILE* note = std::fopen((staging / "updated-from.txt").c_str(), "wb")) {
    const std::string from = currentVersion(t);
    std::fwrite(from.data(), 1, from.size(), note);
    std::fclose(note);
  }
  std::fprintf(stderr, "[update] %zu files of %s installed\n", listed.size(), r.version.c_str());
  job.phase = UpdateJob::Done;
  job.ok = true;
  // Must be the last store: hasEnded takes it as leave to join and to let the results be read.
  job.finished = true;
}

}  // namespace

namespace testing {
void setUpdateFileSeam(const UpdateFileSeam* seam) { gSeam = seam; }
const UpdateFileSeam* updateFileSeam() { return gSeam; }
}  // namespace testing

// lowerPath must already be lower case; only the pattern is converted. "Game/" covers "game/a.bin"
// but not "game" itself, and an empty pattern matches nothing.
bool matchesKeep(const std::string& pattern, const std::string& lowerPath) {
  const std::string q = lower(pattern);
  if (q.empty()) return false;
  if (q.back() == '/') return lowerPath.compare(0, q.size(), q) == 0;
  return lowerPath == q;
}

bool UpdateTarget::keeps(const std::string& rel, const fs::path& folder) const {
  const std::string p = lower(rel);
  // The job's own folder is kept whatever the lists say, so an archive cannot write over the
  // manifest or the staged files.
  if (p.compare(0, 8, ".update/") == 0) return true;
  for (const std::string& k : keep)
    if (matchesKeep(k, p)) return true;
  // The pattern ignores case, but the file is looked up with the spelling the archive uses.
  for (const std::string& k : keepIfPresent)
    if (matchesKeep(k, p) && existsAnyKind(folder / rel)) return true;
  return false;
}

// Compares whole names: with "game/" kept, "game/" is true and "game/mods/" is false. Entries
// without a trailing '/' name files and do not count here.
bool UpdateTarget::keepsFolder(const std::string& folder) const {
  if (folder == ".update/") return true;
  for (const std::string& k : keep)
    if (!k.empty() && k.back() == '/' && lower(k) == folder) return true;
  return false;
}

// Raises finished last, after the message is in place. ok keeps the false that start gave it.
void failJob(const fs::path& folder, UpdateJob& job, const std::string& message) {
  std::error_code ec;
  fs::remove_all(folder / ".update", ec);
  job.error = message;
  std::fprintf(stderr, "[update] failed: %s\n", message.c_str());
  job.finished = true;
}

// A download or an unpacking stops at its next look at cancel, while a swap under way is waited
// for. The join is needed because the worker uses this object's members, and destroying a joinable
// std::thread ends the program.
UpdateJob::~UpdateJob() {
  cancel = true;
  if (worker_.joinable()) worker_.join();
}

// An earlier worker must have been joined through hasEnded first, since assigning over a joinable
// std::thread ends the program. The fields are reset before the thread exists, so no reset can
// overwrite what it stores.
void UpdateJob::start(const UpdateTarget& target, const fs::path& folder, const Release& release) {
  phase = Downloading;
  done = 0;
  total = int64_t(release.size == 0 ? 1 : release.size);
  cancel = false;
  finished = false;
  ok = false;
  putBackIncomplete = false;
  error.clear();
  worker_ = std::thread(runJob, target, folder, release, std::ref(*this));
}

// The join makes the thread no longer joinable, so later calls return false until the next start.
bool UpdateJob::hasEnded() {
  if (!worker_.joinable() || !finished.load()) return false;
  worker_.join();
  return true;
}

std::string UpdateJob::phaseText() const {
  switch (phase.load()) {
    case Downloading:
      return tr("Downloading");
    case Checking:
      return tr("Checking the download");
    case Unpacking:
      return tr("Unpacking");
    case Installing:
      return tr("Installing");
    default:
      return tr("Done");
  }
}

fs::path manifestPath(const fs::path& folder) { return folder / ".update" / "manifest.txt"; }

// One line "swapping" or "ended", then one line per file: "R " for a file
// that replaced one (kept as its .old), "N " for a new one, and its name.
bool writeManifest(const fs::path& folder, const UpdateManifest& manifest) {
  const fs::path path = manifestPath(folder);
  // Written under a second name and renamed over the old one, so a reader finds either the earlier
  // manifest or the complete new one.
  fs::path fresh = path;
  fresh += ".new";
  std::string text = manifest.ended ? "ended\n" : "swapping\n";
  // A swap of one old and one new file reads "swapping", "R demo", "N lib/a.so", each on its own
  // line.
  for (const UpdateManifest::Entry& e : manifest.entries) text += (e.replaced ? "R " : "N ") + e.rel + "\n";
  FILE* out = std::fopen(fresh.c_str(), "wb");
  if (!out) return false;
  bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
  // ok stands on the right so that each call runs even after a failure; the file has to be closed
  // in any case.
  ok = std::fflush(out) == 0 && ok;
  ok = ::fsync(fileno(out)) == 0 && ok;
  ok = std::fclose(out) == 0 && ok;
  if (!ok || seamFails("manifest", path) || ::rename(fresh.c_str(), path.c_str()) != 0) {
    ::unlink(fresh.c_str());
    return false;
  }
  // The rename itself lasts through a power loss only once the folder is synced.
  return syncPath(path.parent_path(), true);
}

// On false, manifest may already hold the entries read before the bad line, so its contents must
// not be used.
bool readManifest(const fs::path& folder, UpdateManifest& manifest) {
  manifest = {};
  FILE* in = std::fopen(manifestPath(folder).c_str(), "rb");
  if (!in) return false;
  std::string text;
  char piece[4096];
  for (size_t n; (n = std::fread(piece, 1, sizeof piece, in)) > 0;) text.append(piece, n);
  std::fclose(in);
  size_t at = text.find('\n');
  if (at == std::string::npos) return false;
  const std::string head = text.substr(0, at);
  if (head != "ended" && head != "swapping") return false;
  manifest.ended = head == "ended";
  for (++at; at < text.size();) {
    const size_t end = text.find('\n', at);
    // The shortest valid line is three characters, such as "R a". A last line without its newline
    // counts as cut off and rejects the whole manifest.
    if (end == std::string::npos || end - at < 3 || text[at + 1] != ' ' || (text[at] != 'R' && text[at] != 'N'))
      return false;
    const std::string rel = text.substr(at + 2, end - at - 2);
    // The names are checked again on reading, because they are joined to the program folder and
    // the text comes from a file on the disc.
    if (!isSafeRelativeName(rel)) return false;
    manifest.entries.push_back({rel, text[at] == 'R'});
    at = end + 1;
  }
  return true;
}

}  // namespace zant::launcher

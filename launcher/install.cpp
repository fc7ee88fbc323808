#include "launcher/install.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "launcher/disc.h"
#include "launcher/disc_copy.h"
#include "launcher/install_state.h"
#include "launcher/patch_variants.h"
#include "launcher/save_commands.h"
#include "launcher/text.h"
#include "platform/steps.h"
#include "runtime/settings.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace fs = std::filesystem;

namespace {

const char* const kCouldNotCreate = "could not create {1}: {2}";
const char* const kCancelled = "cancelled";
const char* const kCopying = "Copying the game";
const char* const kApplying = "Applying the patch";
const char* const kFinishing = "Finishing";
const char* const kVariantDigest = "the disc's {1} is not {2}'s (SHA-1 {3}): a damaged or another copy";
const char* const kCouldNotMove = "could not move {1} into place: {2}";
const char* const kCouldNotWrite = "could not write {1}";
const char* const kNotCheckingOut = "the copy in {1} does not check out (a failing drive?)";
const char* const kBusy = "another install into {1} is under way: wait for it to end";

// Inside the folder of replaced things.
const char* const kAsideFiles = "files";
const char* const kAsideFolders = "beside";
const char* const kAddedList = "added";
// The variant setting a committed install still has to write: the variant's
// index and the settings file, a line each. It is written into the folder of
// replaced things before the commit renames that folder to the staging
// folder, so it exists exactly when the install has committed and the
// setting may not have been written yet.
const char* const kSettingRecord = "setting.pending";

const char* text(const char* s) { return s ? s : ""; }

testing::RenameFn& renameHook() {
  static testing::RenameFn hook;
  return hook;
}

void renamePath(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  if (renameHook()) {
    renameHook()(from, to, ec);
    return;
  }
  fs::rename(from, to, ec);
  if (ec != std::errc::cross_device_link) return;
  // A folder under "game" that lives on another drive: a file is copied
  // there, then the staged copy goes.
  std::error_code status;
  if (!fs::is_regular_file(fs::symlink_status(from, status))) return;
  std::error_code copyError;
  fs::copy_file(from, to, fs::copy_options::overwrite_existing, copyError);
  if (copyError) {
    ec = copyError;
    return;
  }
  ec.clear();
  fs::remove(from, copyError);
}

bool isMissing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

// The path of a disc name under a folder, or false when the name is not a
// plain relative one.
bool under(const fs::path& folder, const std::string& name, fs::path& out) {
  if (!isPlainDiscName(name)) return false;
  try {
    out = folder / pathFromUtf8(name);
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

// One name per line in the list of added names; "\" and line breaks escaped.
std::string escapeLine(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

std::string unescapeLine(const std::string& line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\' || i + 1 == line.size()) {
      out.push_back(line[i]);
      continue;
    }
    const char c = line[++i];
    out.push_back(c == 'n' ? '\n' : c == 'r' ? '\r' : c);
  }
  return out;
}

// Removes the folders above `path` that are empty, up to `top`.
void removeEmptyParents(fs::path path, const fs::path& top) {
  std::error_code ec;
  for (path = path.parent_path(); !path.empty() && path != top && path.native().size() > top.native().size();
       path = path.parent_path()) {
    if (!fs::remove(path, ec) || ec) return;
  }
}

// Puts back what the folder of replaced things holds; the first failure
// stops nothing but is kept in `firstError`.
bool restoreAside(const fs::path& game, std::error_code& firstError) {
  const fs::path aside = game / kReplacedFolder;
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(aside, ec);
  if (!fs::exists(status)) return true;
  if (!fs::is_directory(status)) {
    fs::remove(aside, ec);
    return true;
  }
  bool ok = true;
  auto failed = [&](const std::error_code& why) {
    if (ok) firstError = why;
    ok = false;
  };

  // What the install put where nothing was goes first.
  {
    std::ifstream added(aside / kAddedList, std::ios::in | std::ios::binary);
    std::string line;
    while (std::getline(added, line)) {
      fs::path path;
      if (!under(game, unescapeLine(line), path)) continue;
      fs::remove_all(path, ec);
      if (ec && !isMissing(ec)) {
        failed(ec);
        continue;
      }
      removeEmptyParents(path, game);
    }
  }

  // Then every replaced file back to its place.
  const fs::path files = aside / kAsideFiles;
  std::vector<fs::path> kept;
  for (fs::recursive_directory_iterator it(files, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code entryError;
    if (!it->is_directory(entryError) || it->is_symlink(entryError)) kept.push_back(it->path());
  }
  if (ec && !isMissing(ec)) failed(ec);
  for (const fs::path& from : kept) {
    const fs::path to = game / from.lexically_relative(files);
    fs::create_directories(to.parent_path(), ec);
    renamePath(from, to, ec);
    if (ec) failed(ec);
  }

  // And every replaced variant folder.
  const fs::path folders = aside / kAsideFolders;
  std::vector<fs::path> keptFolders;
  for (fs::directory_iterator it(folders, ec), end; !ec && it != end; it.increment(ec)) keptFolders.push_back(it->path());
  if (ec && !isMissing(ec)) failed(ec);
  for (const fs::path& from : keptFolders) {
    const fs::path to = game / from.filename();
    fs::remove_all(to, ec);
    renamePath(from, to, ec);
    if (ec) failed(ec);
  }

  if (ok) fs::remove_all(aside, ec);
  return ok;
}

// The moves of one install into "game", with what they replace kept aside
// until the install ends.
class Replacements {
 public:
  explicit Replacements(const fs::path& game) : game_(game), aside_(game / kReplacedFolder) {}

  // Moves a staged file to "game"/name, the file there aside first.
  bool placeFile(const fs::path& staged, const std::string& name, std::string& error) {
    fs::path dest;
    if (!under(game_, name, dest)) {
      error = trArgs(kCouldNotWrite, {shownPath(game_ / name)});
      return false;
    }
    std::error_code ec;
    const fs::file_status there = fs::symlink_status(dest, ec);
    if (fs::is_directory(there)) {
      // A folder where the disc has a file: nothing is moved.
      error = trArgs(kCouldNotMove, {shownPath(dest.filename()), errorText(std::make_error_code(std::errc::is_a_directory))});
      return false;
    }
    if (fs::exists(there)) {
      const fs::path kept = aside_ / kAsideFiles / pathFromUtf8(name);
      fs::create_directories(kept.parent_path(), ec);
      renamePath(dest, kept, ec);
      if (ec) {
        error = trArgs(kCouldNotMove, {shownPath(dest.filename()), errorText(ec)});
        return false;
      }
      zant::platform::stepReached("install: file set aside");
    } else if (!noteAdded(name, error)) {
      return false;
    }
    if (!moveIntoPlace(staged, dest, error)) return false;
    zant::platform::stepReached("install: file placed");
    return true;
  }

  // Moves "game"/key aside when it is there.
  bool setFolderAside(const std::string& key, std::error_code& ec) {
    const fs::path dest = game_ / key;
    const fs::file_status there = fs::symlink_status(dest, ec);
    ec.clear();
    if (!fs::exists(there)) return true;
    fs::create_directories(aside_ / kAsideFolders, ec);
    renamePath(dest, aside_ / kAsideFolders / key, ec);
    if (ec) return false;
    zant::platform::stepReached("install: folder set aside");
    return true;
  }

  // Renames a staged variant folder to "game"/key, whatever was there aside.
  bool placeFolder(const fs::path& staged, const std::string& key, std::string& error) {
    std::error_code ec;
    if (!setFolderAside(key, ec)) {
      error = trArgs(kCouldNotMove, {key, errorText(ec)});
      return false;
    }
    if (!noteAdded(key, error)) return false;
    renamePath(staged, game_ / key, ec);
    if (ec) {
      error = trArgs(kCouldNotMove, {key, errorText(ec)});
      return false;
    }
    zant::platform::stepReached("install: folder placed");
    return true;
  }

 private:
  // Written down before the move, so that an install that dies right after
  // it is still undone.
  bool noteAdded(const std::string& name, std::string& error) {
    std::error_code ec;
    fs::create_directories(aside_, ec);
    const fs::path list = aside_ / kAddedList;
    std::ofstream out(list, std::ios::out | std::ios::binary | std::ios::app);
    out << escapeLine(name) << '\n';
    out.close();
    if (!out) {
      error = trArgs(kCouldNotWrite, {shownPath(list)});
      return false;
    }
    zant::platform::stepReached("install: new name noted");
    return true;
  }

  fs::path game_, aside_;
};

bool writeRecord(const fs::path& aside, int variant, const fs::path& settingsFile) {
  std::error_code ec;
  fs::create_directories(aside, ec);
  std::ofstream out(aside / kSettingRecord, std::ios::out | std::ios::binary | std::ios::trunc);
  out << variant << '\n' << escapeLine(settingsFile.native()) << '\n';
  out.close();
  return bool(out);
}

// Writes the setting a committed install recorded in its staging folder;
// true when there was one.
bool finishRecordedSetting(const fs::path& staging) {
  std::ifstream in(staging / kSettingRecord, std::ios::in | std::ios::binary);
  if (!in) return false;
  std::string index, file;
  if (!std::getline(in, index) || !std::getline(in, file)) return false;
  int variant = -1;
  try {
    variant = std::stoi(index);
  } catch (const std::exception&) {
    return false;
  }
  return applyVariantSetting(fs::path(unescapeLine(file)), variant);
}

// One install's hold on a base: the lock, the staging folder and the moves.
class Session {
 public:
  explicit Session(const fs::path& base)
      : base_(base), game_(gameDir(base)), staging_(stagingDir(base)), moves_(game_) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool begin(std::string& error) {
    std::error_code ec;
    fs::create_directories(game_, ec);
    if (ec) {
      error = trArgs(kCouldNotCreate, {shownPath(game_), errorText(ec)});
      return false;
    }
    switch (lock_.take(base_, ec)) {
      case BaseLock::Outcome::Held:
        break;
      case BaseLock::Outcome::Busy:
        error = trArgs(kBusy, {shownPath(base_)});
        return false;
      case BaseLock::Outcome::Failed:
        // A drive without locks still installs; a base that cannot hold the
        // lock file cannot hold the game either.
        if (ec != std::errc::no_lock_available && ec != std::errc::operation_not_supported) {
          error = trArgs(kCouldNotCreate, {shownPath(base_ / kLockFile), errorText(ec)});
          return false;
        }
        break;
    }
    // What an install that died half way left behind.
    if (!restoreAside(game_, ec)) {
      error = trArgs(kCouldNotMove, {kReplacedFolder, errorText(ec)});
      return false;
    }
    fs::remove_all(staging_, ec);
    return true;
  }

  // Puts "game" back as it was and removes the staging folder.
  void abandon() {
    std::error_code ec;
    restoreAside(game_, ec);
    fs::remove_all(staging_, ec);
  }

  // Deletes what the install replaced. The folder becomes the (by now
  // removed) staging folder in one rename first, so that a deletion that
  // stops half way never leaves a list of added names or old files that a
  // later clean-up would put back over the finished install. That rename is
  // the install's commit: a variant setting still to be written goes with it,
  // and is written before the staging folder goes.
  void commit(VariantSetting* setting, int variant) {
    std::error_code ec;
    const fs::path aside = game_ / kReplacedFolder;
    fs::remove_all(staging_, ec);
    if (setting && !setting->file.empty()) writeRecord(aside, variant, setting->file);
    zant::platform::stepReached("install: checked");
    fs::rename(aside, staging_, ec);
    if (ec) {
      fs::remove(aside / kAddedList, ec);
      fs::remove_all(aside, ec);
    } else {
      zant::platform::stepReached("install: committed");
    }
    if (setting && !setting->file.empty()) setting->written = applyVariantSetting(setting->file, variant);
    fs::remove_all(staging_, ec);
  }

  bool fail() {
    abandon();
    return false;
  }

  const fs::path& base() const { return base_; }
  const fs::path& game() const { return game_; }
  const fs::path& staging() const { return staging_; }
  Replacements& moves() { return moves_; }

 private:
  fs::path base_, game_, staging_;
  BaseLock lock_;
  Replacements moves_;
};

// The staged files moved into "game" in the given order, the boot file last;
// a name is moved once.
bool moveAll(Session& session, const std::vector<std::string>& names, std::string& error) {
  const std::string boot = text(discGame().bootElf);
  std::set<std::string> moved;
  for (int pass = 0; pass < 2; ++pass) {
    for (const std::string& name : names) {
      if ((name == boot) != (pass == 1) || !moved.insert(name).second) continue;
      fs::path staged;
      if (!under(session.staging(), name, staged)) {
        error = trArgs(kCouldNotWrite, {shownPath(session.game() / name)});
        return false;
      }
      if (!session.moves().placeFile(staged, name, error)) return false;
    }
  }
  return true;
}

std::vector<std::string> namesOf(const DiscListing& listing) {
  std::vector<std::string> names;
  names.reserve(listing.files.size());
  for (const DiscFile& f : listing.files) names.push_back(f.name);
  return names;
}

CopyProgress phase(const InstallProgress& progress, const char* label) {
  const std::string shown = zant::lang::translate(label);
  return [&progress, shown](uint64_t done, uint64_t total) { return progress(done, total, shown); };
}

std::string notCheckingOut(const Session& session) { return trArgs(kNotCheckingOut, {shownPath(session.game())}); }

bool installPlain(Session& session, const Source& source, const InstallProgress& progress, std::string& error) {
  DiscListing listing;
  if (!readDisc(source.path, listing, error)) return session.fail();
  if (!listing.isImage) {
    std::error_code ec;
    if (fs::equivalent(listing.path, session.game(), ec) && !ec) return true;  // nothing to copy
  }
  if (!progress(0, listing.totalBytes, zant::lang::translate(kCopying))) {
    error = zant::lang::translate(kCancelled);
    return session.fail();
  }
  if (!copyDiscFiles(listing, session.staging(), phase(progress, kCopying), error)) return session.fail();
  progress(listing.totalBytes, listing.totalBytes, zant::lang::translate(kFinishing));
  zant::platform::stepReached("install: staged");
  if (!moveAll(session, namesOf(listing), error)) return session.fail();
  std::error_code ec;
  fs::remove_all(session.staging(), ec);
  if (!installState(session.base()).installed) {
    error = notCheckingOut(session);
    return session.fail();
  }
  session.commit(nullptr, -1);
  return true;
}

bool installVariant(Session& session, const Source& source, const Patch& patch, int chosen, bool keep,
                    const InstallProgress& progress, std::string& error, VariantSetting* setting) {
  const GameInfo& game = discGame();
  const GameVariant& variant = game.variants[size_t(chosen)];
  const InstallState state = installState(session.base());
  const bool keepBeside = keep && state.canKeepBeside(source, patch);
  const bool plainStays = state.installed && state.variant < 0;
  const bool withPatch = patch.variant >= 0;
  const std::string key = text(variant.key);

  DiscListing listing;
  if (!readDisc(source.path, listing, error)) return session.fail();
  const fs::path target = keepBeside ? session.staging() / key : session.staging();

  DiscListing copyList;
  copyList.isImage = listing.isImage;
  copyList.path = listing.path;
  copyList.variant = listing.variant;
  for (const DiscFile& f : listing.files) {
    const bool ofVariant = isVariantFile(variant, f.name);
    bool take;
    if (!withPatch) take = keepBeside ? ofVariant : true;
    else if (keepBeside) take = !plainStays;
    else take = !ofVariant;
    if (!take) continue;
    copyList.files.push_back(f);
    copyList.totalBytes += f.size;
  }

  DigestMap digests;
  if (!copyList.files.empty()) {
    if (!progress(0, copyList.totalBytes, zant::lang::translate(kCopying))) {
      error = zant::lang::translate(kCancelled);
      return session.fail();
    }
    if (!copyDiscFiles(copyList, withPatch ? session.staging() : target, phase(progress, kCopying), error,
                       withPatch ? nullptr : &digests))
      return session.fail();
  }

  if (withPatch) {
    if (!applyVariantPatch(source.path, patch, target, phase(progress, kApplying), error)) return session.fail();
  } else {
    const char* label = zant::lang::translate(text(variant.label));
    for (const GameFile& f : variant.files) {
      if (!*text(f.sha1)) continue;
      const auto found = digests.find(toUpperAscii(text(f.name)));
      const std::string digest = found == digests.end() ? std::string() : found->second;
      if (digest != f.sha1) {
        error = trArgs(kVariantDigest, {text(f.name), label, digest});
        return session.fail();
      }
    }
  }
  progress(1, 1, zant::lang::translate(kFinishing));
  zant::platform::stepReached("install: staged");

  if (!(keepBeside && plainStays)) {
    std::vector<std::string> names = namesOf(listing);
    // The patch may make a variant file the disc does not list.
    for (const GameFile& f : variant.files) names.push_back(toUpperAscii(text(f.name)));
    if (!moveAll(session, names, error)) return session.fail();
  }
  if (!key.empty()) {
    if (keepBeside) {
      if (!session.moves().placeFolder(target, key, error)) return session.fail();
    } else {
      // The variant is the game now: an older copy beside it goes, with the
      // install's other replaced things, once the install checks out.
      std::error_code ec;
      session.moves().setFolderAside(key, ec);
    }
  }
  std::error_code ec;
  fs::remove_all(session.staging(), ec);

  const InstallState after = installState(session.base());
  const bool placed = keepBeside ? std::find(after.keptBeside.begin(), after.keptBeside.end(), chosen) !=
                                       after.keptBeside.end()
                                 : after.variant == chosen;
  if (!after.installed || !placed) {
    error = notCheckingOut(session);
    return session.fail();
  }
  session.commit(keepBeside ? setting : nullptr, chosen);
  return true;
}

}  // namespace

namespace testing {
void setInstallRename(RenameFn rename) { renameHook() = std::move(rename); }
}  // namespace testing

BaseLock::~BaseLock() {
  if (fd_ >= 0) ::close(fd_);
}

BaseLock::Outcome BaseLock::take(const fs::path& base, std::error_code& ec) {
  fd_ = ::open((base / kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    ec = std::error_code(errno, std::system_category());
    return Outcome::Failed;
  }
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) return Outcome::Held;
    if (errno == EINTR) continue;
    const int e = errno;
    ::close(fd_);
    fd_ = -1;
    if (e == EWOULDBLOCK) return Outcome::Busy;
    ec = std::error_code(e, std::system_category());
    return Outcome::Failed;
  }
}

bool openSource(const fs::path& path, Source& source, std::string& error) {
  source = Source{};
  DiscListing listing;
  if (!readDisc(path, listing, error)) return false;
  source.path = path;
  source.isImage = listing.isImage;
  source.size = listing.totalBytes;
  source.fileCount = listing.files.size();
  source.variant = listing.variant;
  return true;
}

bool install(const fs::path& base, const Source& source, const InstallProgress& progress, std::string& error) {
  std::string message;
  if (needsPatch(source, Patch{}, &message)) {
    error = message;
    return false;
  }
  Session session(base);
  if (!session.begin(error)) return false;
  return installPlain(session, source, progress, error);
}

bool install(const fs::path& base, const Source& source, const Patch& patch, bool keep,
             const InstallProgress& progress, std::string& error, VariantSetting* setting) {
  const int chosen = patch.variant >= 0 ? patch.variant : source.variant;
  if (chosen < 0 || size_t(chosen) >= discGame().variants.size()) return install(base, source, progress, error);
  if (patch.variant >= 0 && !checkPatchSource(source, patch, error)) return false;
  Session session(base);
  if (!session.begin(error)) return false;
  return installVariant(session, source, patch, chosen, keep, progress, error, setting);
}

bool moveIntoPlace(const fs::path& from, const fs::path& to, std::string& error) {
  std::error_code ec;
  fs::create_directories(to.parent_path(), ec);
  // A file's own permissions do not stop a rename over it here: a read-only
  // file is replaced like any other.
  renamePath(from, to, ec);
  if (ec) {
    error = trArgs(kCouldNotMove, {shownPath(to.filename()), errorText(ec)});
    return false;
  }
  return true;
}

bool isVariantFile(const GameVariant& variant, const std::string& name) {
  for (const GameFile& f : variant.files)
    if (toUpperAscii(text(f.name)) == name) return true;
  return false;
}

bool restoreReplaced(const fs::path& base) {
  std::error_code ec;
  return restoreAside(gameDir(base), ec);
}

bool recoverBase(const fs::path& base, std::string& report) {
  report.clear();
  const fs::path game = gameDir(base), staging = stagingDir(base), aside = game / kReplacedFolder;
  const std::string settingsNew = settingsFileOf(base).native() + zant::settings::kNewSuffix;
  std::error_code ec;
  auto present = [](const fs::path& p) {
    std::error_code e;
    return fs::exists(fs::symlink_status(p, e));
  };
  const fs::path cards[] = {cardFolder(base, 1), cardFolder(base, 2)};
  bool cardsLeft = false;
  for (const fs::path& card : cards) cardsLeft = cardsLeft || cardFolderNeedsRecovery(card);
  // A start with nothing left over takes no lock and writes nothing.
  if (!present(aside) && !present(staging) && !present(settingsNew) && !cardsLeft) return true;

  BaseLock lock;
  if (lock.take(base, ec) == BaseLock::Outcome::Busy) {
    report = "another install or save import into " + shownPath(base) + " is under way: nothing put right";
    return false;
  }
  std::vector<std::string> done;
  if (present(settingsNew)) {
    std::remove(settingsNew.c_str());
    done.push_back(std::string("the unfinished ") + settingsNew + " removed");
  }
  if (present(aside)) {
    done.push_back(restoreAside(game, ec) ? "the interrupted install rolled back"
                                          : "the interrupted install rolled back in part: " + errorText(ec));
  }
  if (present(staging)) {
    if (finishRecordedSetting(staging)) done.push_back("the finished install's variant setting written");
    fs::remove_all(staging, ec);
    done.push_back("the staging folder removed");
  }
  for (int i = 0; i < 2; ++i) {
    const int names = recoverCardFolder(cards[i]);
    if (names == 0) continue;
    done.push_back("memory card " + std::to_string(i + 1) + ": " + std::to_string(names) +
                   (names == 1 ? " interrupted save import put right" : " interrupted save imports put right"));
  }
  for (const std::string& item : done) report += (report.empty() ? "" : "; ") + item;
  return true;
}

void removeStaging(const fs::path& base) {
  std::error_code ec;
  const fs::path game = gameDir(base);
  if (!fs::is_directory(fs::symlink_status(game, ec))) return;
  // An install that holds the base is left alone; one that died is undone
  // before its staging folder goes.
  BaseLock lock;
  if (lock.take(base, ec) == BaseLock::Outcome::Busy) return;
  restoreAside(game, ec);
  fs::remove_all(stagingDir(base), ec);
}

}  // namespace zant::launcher

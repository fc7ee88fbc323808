#pragma once

// Installing the game from the player's disc image or disc folder into the
// install base: the disc's files are staged in "game/setup.partial", the
// variant's patch or digests are applied or checked there, and the files are
// moved into "game" with the boot file last.
//
// While files are moved into "game", every file or variant folder they
// replace is moved aside into "game/setup.replaced", and every name that was
// not there before is written down in it. A failed install puts all of it
// back; a successful one commits by renaming that folder to the staging
// folder and then deletes it. An install that died before the commit is put
// back the same way, and one that died after it is finished, by the next
// start of the program (recoverBase), the next install or the clean-up.
//
// One install or save import runs on an install base at a time: it holds an
// advisory lock on "setup.lock" in the base.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

struct GameVariant;

namespace zant::launcher {

// An opened disc.
struct Source {
  std::filesystem::path path;  // as the player gave it
  bool isImage = false;
  uint64_t size = 0;       // bytes of the disc's files
  uint64_t fileCount = 0;  // files the disc lists
  int variant = -1;        // the variant whose own release the disc is, -1 for none
};

// A patch handed to the install.
struct Patch {
  std::filesystem::path path;  // empty when there is none
  int variant = -1;            // the variant it makes, -1 for none
};

// Bytes done, bytes total and the step's label; false asks to cancel.
using InstallProgress = std::function<bool(uint64_t done, uint64_t total, const std::string& label)>;

// The folder in "game" that holds what an install replaced until it ends, and
// the lock file in the base.
inline constexpr char kReplacedFolder[] = "setup.replaced";
inline constexpr char kLockFile[] = "setup.lock";

// The variant setting an install writes as part of its commit when the
// variant ends up beside the game: the setting is recorded before the commit
// and written after it, and a start that finds the record writes it, so that
// no kill leaves the variant's files without their setting.
struct VariantSetting {
  std::filesystem::path file;  // the settings file
  bool written = false;        // set by the install
};

// The advisory lock that lets one install or save import at a time work on a
// base, and keeps a start's recovery off a base that one is working on.
// Closing the descriptor releases it, in every path out and when the process
// ends.
class BaseLock {
 public:
  enum class Outcome { Held, Busy, Failed };
  BaseLock() = default;
  BaseLock(const BaseLock&) = delete;
  BaseLock& operator=(const BaseLock&) = delete;
  ~BaseLock();
  Outcome take(const std::filesystem::path& base, std::error_code& ec);

 private:
  int fd_ = -1;
};

// Reads and identifies the disc at `path`.
bool openSource(const std::filesystem::path& path, Source& source, std::string& error);

// Installs the plain release from `source`.
bool install(const std::filesystem::path& base, const Source& source, const InstallProgress& progress,
             std::string& error);
// Installs with an optional patch; with `keep` a variant goes beside the
// plain release into "game"/key when that is allowed. Without a variant from
// the patch or the disc this is the first form.
// With `setting`, a variant kept beside the game gets its setting written
// into `setting->file` as part of the install.
bool install(const std::filesystem::path& base, const Source& source, const Patch& patch, bool keep,
             const InstallProgress& progress, std::string& error, VariantSetting* setting = nullptr);

// Moves a staged file onto its final path, creating the folders above it and
// replacing a file that is there.
bool moveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to, std::string& error);

// True when `name` is one of the variant's file names upper-cased.
bool isVariantFile(const GameVariant& variant, const std::string& name);

// Puts back what an interrupted install moved aside in the base's "game"
// (files and variant folders it replaced, names it added). True when nothing
// was left to put back or all of it went back; the folder of replaced files
// is deleted only then.
bool restoreReplaced(const std::filesystem::path& base);

// Brings a base that an install, a save import or a settings write left
// half done to a whole state, before anything reads the game folder, the
// install state or the cards: the folder of replaced things is rolled back,
// a committed install's recorded setting written, the staging folder
// removed, each card's interrupted imports put right and a stale ".new"
// sibling of the settings file removed. `report` says what was done (empty
// when nothing was). A base that another process holds the lock on is left
// alone: false, with `report` saying so.
bool recoverBase(const std::filesystem::path& base, std::string& report);

namespace testing {
// The renames the install makes; an empty function restores the file
// system's own.
using RenameFn = std::function<void(const std::filesystem::path& from, const std::filesystem::path& to,
                                    std::error_code& ec)>;
void setInstallRename(RenameFn rename);
}  // namespace testing

}  // namespace zant::launcher

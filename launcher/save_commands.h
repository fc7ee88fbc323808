#pragma once

#include <filesystem>
#include <iosfwd>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/save_model.h"

struct GameInfo;

// The save commands "--import-saves", "--export-save" and "--list-saves" over
// the game's memory-card folders ("game/mc0" and "game/mc1").
namespace zant::launcher {

struct SaveOptions {
  std::vector<std::string> positional;
  int card = 1;
  bool replace = false;
  bool all = false;
  bool error = false;
};

// Unknown options are reported on err, one line each, and set the error flag.
SaveOptions parseSaveOptions(const std::vector<std::string>& args, std::ostream& err);

// A card image, a save file or a folder given on the command line.
SaveSource openSaveSource(const std::filesystem::path& path);

// The host folder of memory card 1 or 2 under an install base.
std::filesystem::path cardFolder(const std::filesystem::path& base, int card);

std::vector<std::string> gamePrefixes(const GameInfo& game);
// Empty prefixes: every save is the game's; else a case-blind (A-Z) prefix match.
bool isGameSave(const std::string& name, const std::vector<std::string>& prefixes);

// The file operations an import makes in a card folder. The host's own are
// the default; tests put failing ones in their place.
class CardFileOps {
 public:
  virtual ~CardFileOps() = default;
  // Anything at the path, a link included.
  virtual bool present(const std::filesystem::path& path);
  virtual void createFolders(const std::filesystem::path& path);
  // True when created; false with no error when something is there already.
  virtual bool createFolder(const std::filesystem::path& path, std::error_code& ec);
  virtual bool writeFile(const std::filesystem::path& path, const std::vector<uint8_t>& data);
  virtual bool rename(const std::filesystem::path& from, const std::filesystem::path& to, std::error_code& ec);
  virtual void removeAll(const std::filesystem::path& path);
};
CardFileOps& hostCardFileOps();

enum ImportResult { kImportAdded = 0, kImportReplaced = 1, kImportKept = 2, kImportFailed = 3 };

// Writes one save into a card folder through a staging folder; an existing
// save is set aside until the swap has succeeded.
int importSave(const Save& save, const std::filesystem::path& card, bool replace, std::string& error,
               CardFileOps& ops = hostCardFileOps());

// Clears what a killed import left in a card folder: staging folders go, and
// a set-aside save goes when its save is in place, else is put back. Answers
// the number of saves whose import was put right.
int recoverCardFolder(const std::filesystem::path& card, CardFileOps& ops = hostCardFileOps());
// True when a killed import left something in the card folder.
bool cardFolderNeedsRecovery(const std::filesystem::path& card);

// "  <name padded to 32> <size> <mark>" for each save.
void printSaveList(const SaveSource& source, const GameInfo& game, std::ostream& out);

// The commands with their game and streams given: 0 done, 1 failed, 2 wrong use.
int importSaves(const std::filesystem::path& base, const std::vector<std::string>& args, const GameInfo& game,
                std::ostream& out, std::ostream& err, CardFileOps& ops = hostCardFileOps());
int exportSave(const std::filesystem::path& base, const std::vector<std::string>& args, const GameInfo& game,
               std::ostream& out, std::ostream& err);
int listSaves(const std::filesystem::path& base, const std::vector<std::string>& args, const GameInfo& game,
              std::ostream& out, std::ostream& err);

}  // namespace zant::launcher

/*
 * Moves PS2 saves between files the player names and the host folders that stand for the two
 * memory cards, and lists what either side holds. Arguments are parsed into options first, then a
 * source is recognised by its content and turned into a list of saves, which is imported or
 * printed; export reads one card folder and writes a .psu file. An import builds the save in a
 * staging folder and swaps it in by renames, so the names of leftover folders alone tell a later
 * run how far a killed import got. That recovery runs before new saves are placed, and for an
 * import command only after the lock on the base has been tried. File changes in a card folder go
 * through CardFileOps, so that each step can be made to fail on purpose.
 */
#include "launcher/save_commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iostream>

#include "launcher/driver.h"
#include "launcher/install.h"
#include "launcher/mc_folder.h"
#include "launcher/mc_image.h"
#include "launcher/save_formats.h"
#include "launcher/text.h"
#include "launcher/verbs.h"
#include "platform/ascii.h"
#include "platform/steps.h"
#include "runtime/game_info.h"
#include "shell/lang.h"

namespace fs = std::filesystem;

namespace zant::launcher {
namespace {

// Host paths and names are shown as their bytes: they are UTF-8 on this
// system's folders, and a name that is not stays as it is instead of failing.
std::string hostText(const fs::path& p) { return p.native(); }
fs::path hostPath(const std::string& text) { return fs::path(text); }

std::string message(const char* key, const std::vector<MessageArg>& args) { return trArgs(key, args); }

// The count only picks the singular or plural text and is not put into it; a caller that wants the
// number shown passes it among the arguments as well.
std::string pluralMessage(unsigned long count, const char* one, const char* many, const std::vector<MessageArg>& args) {
  std::vector<std::string> texts;
  for (const MessageArg& a : args) texts.push_back(a.text);
  return zant::lang::format(zant::lang::translatePlural(count, one, many), texts);
}


// The empty GameInfo is static so that the reference returned stays valid when gameInfo() gives
// null.
const GameInfo& currentGame() {
  static const GameInfo none;
  const GameInfo* game = gameInfo();
  return game ? *game : none;
}

// Puts back or clears what an import of one name may have left: the staging
// folder goes; a set-aside save goes when the save is in its place, else it
// is put back. False when a set-aside save is left that could not be put back.
bool recoverName(const fs::path& card, const std::string& name, CardFileOps& ops, std::error_code& ec) {
  ec.clear();
  const fs::path staging = card / stagingName(name);
  const fs::path setAside = card / setAsideName(name);
  if (ops.present(staging)) ops.removeAll(staging);
  if (!ops.present(setAside)) return true;
  // A save in its place means the swap had finished, so the set-aside copy is the outdated one.
  // Without it, the set-aside copy is the only one left and must not be deleted.
  if (ops.present(card / name)) {
    ops.removeAll(setAside);
    return true;
  }
  return ops.rename(setAside, card / name, ec);
}

}  // namespace

// ---- file operations ----

bool CardFileOps::present(const fs::path& path) {
  // The status is taken of the path itself, not of what a link points to, so a dangling link still
  // counts as something in the way. A path whose status cannot be read counts as absent.
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  return !ec && fs::exists(st);
}

// A failure is not reported here; importSave meets it at its next step, when the staging folder
// cannot be created inside.
void CardFileOps::createFolders(const fs::path& path) {
  std::error_code ec;
  fs::create_directories(path, ec);
}

bool CardFileOps::createFolder(const fs::path& path, std::error_code& ec) {
  ec.clear();
  return fs::create_directory(path, ec);
}

// Empty data leaves an empty file and still succeeds, since the loop is then never entered.
bool CardFileOps::writeFile(const fs::path& path, const std::vector<uint8_t>& data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const uint8_t* p = data.data();
  size_t left = data.size();
  bool ok = true;
  while (left > 0) {
    // One write may take fewer bytes than asked, so the loop goes on from where it stopped. An
    // interrupted call is repeated; a result of zero counts as failure, or the loop might never
    // end.
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= size_t(n);
  }
  // The close comes first in the condition so that the descriptor is released after a failed write
  // too; an error that shows up only on closing also makes the result false.
  return ::close(fd) == 0 && ok;
}

bool CardFileOps::rename(const fs::path& from, const fs::path& to, std::error_code& ec) {
  ec.clear();
  fs::rename(from, to, ec);
  return !ec;
}

void CardFileOps::removeAll(const fs::path& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
}

CardFileOps& hostCardFileOps() {
  static CardFileOps ops;
  return ops;
}

// ---- parts of the commands ----

SaveOptions parseSaveOptions(const std::vector<std::string>& args, std::ostream& err) {
  // Parsing goes on after an unknown option, so each one gets its line on err. When a card is
  // given twice the last one wins: "--card=1 --card=2" selects card 2.
  SaveOptions o;
  for (const std::string& a : args) {
    if (a == "--card=1") {
      o.card = 1;
    } else if (a == "--card=2") {
      o.card = 2;
    } else if (a == "--replace") {
      o.replace = true;
    } else if (a == "--all") {
      // Only a leading "--" marks an option. "-" and "-x" are taken as positional, while "--"
      // alone and "--card=3" are reported as unknown.
      o.all = true;
    } else if (a.size() < 2 || a.compare(0, 2, "--") != 0) {
      o.positional.push_back(a);
    } else {
      err << message("{1} is not an option this command takes", {a}) << '\n';
      o.error = true;
    }
  }
  return o;
}

// Any number other than 2 gives the first card's folder.
fs::path cardFolder(const fs::path& base, int card) { return base / "game" / (card == 2 ? "mc1" : "mc0"); }

std::vector<std::string> gamePrefixes(const GameInfo& game) {
  std::vector<std::string> out;
  for (const char* p : game.savePrefixes) out.emplace_back(p ? p : "");
  return out;
}

bool isGameSave(const std::string& name, const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return true;
  // Both sides are lowered before comparing, and the search from position 0 can match at the start
  // only: prefix "AB" takes "abc" but not "cab".
  const std::string lowered = zant::ascii::toLowerCopy(name);
  for (const std::string& p : prefixes)
    if (lowered.rfind(zant::ascii::toLowerCopy(p), 0) == 0) return true;
  return false;
}

// The content decides the format, not the file's extension. On return either the error is empty or
// the list of saves is, so callers need to test the error only.
SaveSource openSaveSource(const fs::path& path) {
  SaveSource source;
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    source = openSaveFolder(path);
  } else {
    std::vector<uint8_t> bytes;
    if (!readFileBytes(path, bytes, source.error)) return source;
    // The length is passed in because the SharkPort signature holds zero bytes, at which a string
    // function would stop. Files shorter than the signature do not match.
    const auto starts = [&](size_t at, const char* text, size_t n) {
      return bytes.size() >= at + n && std::memcmp(bytes.data() + at, text, n) == 0;
    };
    if (starts(0, "Sony PS2 Memory Card Format ", 28)) {
      source.kind = "a PS2 memory card";
      MemoryCard card;
      if (card.open(bytes, source.error)) card.readSaves(source.saves, source.error);
      if (!source.error.empty()) source.saves.clear();
    } else if (starts(0, "Ps2PowerSave", 12)) {
      source.kind = "an Action Replay MAX save (.max)";
      Save save;
      if (readMax(bytes, save, source.error)) source.saves.push_back(std::move(save));
    } else if (starts(0, "\x0D\x00\x00\x00SharkPortSave", 17)) {
      source.kind = "a SharkPort / X-Port save (.sps, .xps)";
      Save save;
      if (readSharkPort(bytes, save, source.error)) source.saves.push_back(std::move(save));
    } else {
      // This format is tried last because it is recognised by parsing the whole file rather than
      // by a signature. A failed parse gives no reason of its own, hence the general message.
      Save save;
      if (readPsu(bytes, save)) {
        source.kind = "a .psu save";
        source.saves.push_back(std::move(save));
      } else {
        source.error = "not a memory card or a save this can read (.ps2, .psu, .max, .sps, .xps)";
      }
    }
  }
  if (!source.error.empty()) {
    source.saves.clear();
    return source;
  }
  // Save and file names become paths below a card folder later, so a single name that does not
  // pass rejects the entire source, not just its own save.
  for (const Save& save : source.saves) {
    if (!checkSaveNames(save, source.error)) {
      source.saves.clear();
      break;
    }
  }
  return source;
}

namespace {
// The saves whose import a staging or set-aside name in the folder belongs to.
std::vector<std::string> interruptedNames(const fs::path& card) {
  std::vector<std::string> names;
  std::error_code ec;
  // A card folder that is missing or cannot be read ends the loop at once and gives an empty list,
  // which means nothing to recover.
  fs::directory_iterator it(card, ec);
  for (const fs::directory_iterator end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (!isStagingName(name)) continue;
    // Cuts the four-character ending to get back the save's own name. One save can have left both
    // a staging and a set-aside folder, so the name is added once only.
    const std::string save = name.substr(0, name.size() - 4);
    if (std::find(names.begin(), names.end(), save) == names.end()) names.push_back(save);
  }
  return names;
}
}  // namespace

bool cardFolderNeedsRecovery(const fs::path& card) { return !interruptedNames(card).empty(); }

int recoverCardFolder(const fs::path& card, CardFileOps& ops) {
  // The names are collected before anything is changed, because recovery removes and renames
  // entries of the very folder being walked.
  const std::vector<std::string> names = interruptedNames(card);
  for (const std::string& name : names) {
    std::error_code ignored;
    // The error can be dropped here: importSave recovers the same name again before it writes, and
    // reports the failure then.
    recoverName(card, name, ops, ignored);
  }
  return int(names.size());
}

// The new save is written in full beside the old one, then the old one is renamed aside, the new
// one renamed into place, and the old one removed. If the process dies before the first rename,
// the old save is untouched; between the two, recoverName puts it back; after the second,
// recoverName drops the set-aside copy.
int importSave(const Save& save, const fs::path& card, bool replace, std::string& error, CardFileOps& ops) {
  if (!checkSaveNames(save, error)) return kImportFailed;
  const fs::path destination = card / save.name;
  std::error_code ec;
  // This must come before the test for an existing save: a save put back here counts as present,
  // and is then kept unless replacing was asked for.
  if (!recoverName(card, save.name, ops, ec)) {
    error = "cannot replace " + hostText(destination) + ": " + errorText(ec);
    return kImportFailed;
  }
  const bool present = ops.present(destination);
  if (present && !replace) return kImportKept;
  ops.createFolders(card);
  const fs::path staging = card / stagingName(save.name);
  const fs::path setAside = card / setAsideName(save.name);
  ops.removeAll(staging);

  // Creation also fails, with no error code, when something is still at the staging path; the
  // message then says so instead of giving a system error.
  if (!ops.createFolder(staging, ec)) {
    error = "cannot write in " + hostText(card) + ": " + (ec ? errorText(ec) : std::string("it is there already"));
    return kImportFailed;
  }
  for (const SaveFile& file : save.files) {
    const fs::path path = staging / file.name;
    if (!ops.writeFile(path, file.data)) {
      error = "cannot write " + hostText(path);
      ops.removeAll(staging);
      return kImportFailed;
    }
    zant::platform::stepReached("import: file staged");
  }
  // A folder with files in it cannot be replaced by a rename, so the old save has to leave its
  // place first.
  if (present) {
    if (!ops.rename(destination, setAside, ec)) {
      error = "cannot replace " + hostText(destination) + ": " + errorText(ec);
      ops.removeAll(staging);
      return kImportFailed;
    }
    zant::platform::stepReached("import: old save set aside");
  }
  if (!ops.rename(staging, destination, ec)) {
    error = "cannot write " + hostText(destination) + ": " + errorText(ec);
    // The old save goes back to its place at once. Should that fail as well, it stays under its
    // set-aside name, where the next recovery finds it.
    if (present) {
      std::error_code ignored;
      ops.rename(setAside, destination, ignored);
    }
    ops.removeAll(staging);
    return kImportFailed;
  }
  zant::platform::stepReached("import: save placed");
  // The old copy is removed only now that the new save is in place; up to here it was the only way
  // back.
  if (present) {
    ops.removeAll(setAside);
    zant::platform::stepReached("import: old save removed");
    return kImportReplaced;
  }
  return kImportAdded;
}

void printSaveList(const SaveSource& source, const GameInfo& game, std::ostream& out) {
  const std::vector<std::string> prefixes = gamePrefixes(game);
  for (const Save& save : source.saves) {
    uint64_t bytes = 0;
    for (const SaveFile& f : save.files) bytes += f.data.size();
    // Kilobytes are rounded up: 1 byte and 1024 bytes both show 1, 1025 bytes show 2, and no bytes
    // show 0. The plural follows the number of files, not the size.
    const std::string size = pluralMessage(save.files.size(), "{1} KB in {2} file", "{1} KB in {2} files",
                                           {std::to_string((bytes + 1023) / 1024), std::to_string(save.files.size())});
    std::string name = save.name;
    // Shorter names are padded to line up the sizes; longer ones are printed whole and push the
    // rest of the line to the right.
    if (name.size() < 32) name.resize(32, ' ');
    std::string mark;
    // With no prefixes isGameSave accepts every name, so the mark would say nothing and is left
    // out.
    if (!prefixes.empty() && isGameSave(save.name, prefixes))
      mark = std::string(" (") + zant::lang::translate(game.title) + ")";
    out << "  " << name << ' ' << size << mark << '\n';
  }
}

// ---- the commands ----

int importSaves(const fs::path& base, const std::vector<std::string>& args, const GameInfo& game, std::ostream& out,
                std::ostream& err, CardFileOps& ops) {
  const SaveOptions o = parseSaveOptions(args, err);
  if (o.error || o.positional.size() != 1) return 2;
  const std::string& given = o.positional[0];
  const SaveSource source = openSaveSource(hostPath(given));
  if (!source.error.empty()) {
    out << message("No saves taken from {1}: {2}", {given, source.error}) << '\n';
    return 1;
  }
  // An empty prefix list makes isGameSave accept every save, which is how --all works.
  const std::vector<std::string> prefixes = o.all ? std::vector<std::string>{} : gamePrefixes(game);
  const fs::path card = cardFolder(base, o.card);
  // One import or install at a time on a base; a base whose folder cannot
  // hold the lock file yet is imported into without it.
  BaseLock lock;
  std::error_code lockError;
  if (lock.take(base, lockError) == BaseLock::Outcome::Busy) {
    out << message("No saves taken from {1}: {2}",
                   {given, message("another install or save import into {1} is under way: wait for it to end",
                                   {hostText(base)})})
        << '\n';
    return 1;
  }
  // Recovery waits until the lock has been tried, since the staging folder of an import still
  // running looks just like a leftover and would be deleted.
  recoverCardFolder(card, ops);

  // Saves of the game are counted in met whatever becomes of them. One that is kept is no failure,
  // but a single failed save makes the command answer 1 even if the others were added.
  unsigned long skipped = 0, met = 0, failed = 0;
  for (const Save& save : source.saves) {
    if (!isGameSave(save.name, prefixes)) {
      ++skipped;
      continue;
    }
    ++met;
    std::string error;
    switch (importSave(save, card, o.replace, error, ops)) {
      case kImportAdded: out << message("{1}: added", {save.name}) << '\n'; break;
      case kImportReplaced: out << message("{1}: replaced", {save.name}) << '\n'; break;
      case kImportKept:
        out << message("{1}: on the card already, left as it is (--replace replaces it)", {save.name}) << '\n';
        break;
      default:
        ++failed;
        out << message("{1}: not added: {2}", {save.name, error}) << '\n';
        break;
    }
  }
  if (skipped > 0) {
    out << pluralMessage(skipped, "{1} save of another game left out (--all takes every save)",
                         "{1} saves of other games left out (--all takes every save)", {std::to_string(skipped)})
        << '\n';
  }
  // Leaving out other games' saves is not enough for success: a source with only those ends here
  // with 1, as does an empty one.
  if (met == 0) {
    out << message("No saves of {1} in {2} ({3})", {zant::lang::translate(game.title), given, source.kind}) << '\n';
    return 1;
  }
  out << message("Memory card {1}: {2}", {std::to_string(o.card), hostText(card)}) << '\n';
  return failed > 0 ? 1 : 0;
}

int exportSave(const fs::path& base, const std::vector<std::string>& args, const GameInfo& game, std::ostream& out,
               std::ostream& err) {
  const SaveOptions o = parseSaveOptions(args, err);
  // The parser accepts --all and --replace for all three commands, so they are refused here as
  // wrong use.
  if (o.error || o.all || o.replace || o.positional.size() != 2) return 2;
  const std::string& name = o.positional[0];
  const std::string& target = o.positional[1];
  std::error_code ec;
  const fs::path folder = cardFolder(base, o.card) / name;
  // The name comes from the command line and is joined to the card's path, so it has to pass
  // isCardName before the disk is looked at.
  if (!isCardName(name) || !fs::is_directory(folder, ec)) {
    out << message("No save named {1} on memory card {2}", {name, std::to_string(o.card)}) << '\n';
    return 1;
  }
  Save save;
  std::string error;
  // The .psu is written only after the folder was read in full; whichever step fails leaves its
  // reason in error.
  if (!readSaveFolder(folder, save, error) || !writePsu(save, hostPath(target), error)) {
    out << message("{1} not written: {2}", {target, error}) << '\n';
    return 1;
  }
  out << pluralMessage(save.files.size(), "{1} written: {2}, {3} file", "{1} written: {2}, {3} files",
                       {target, save.name, std::to_string(save.files.size())})
      << '\n';
  return 0;
}

int listSaves(const fs::path& base, const std::vector<std::string>& args, const GameInfo& game, std::ostream& out,
              std::ostream& err) {
  const SaveOptions o = parseSaveOptions(args, err);
  if (o.error || o.all || o.replace || o.positional.size() > 1) return 2;
  if (o.positional.empty()) {
    for (int card = 1; card <= 2; ++card) {
      const fs::path folder = cardFolder(base, card);
      std::error_code ec;
      SaveSource source;
      // A card folder that does not exist is no error: the source stays empty and the card is
      // listed as having no saves.
      if (fs::is_directory(folder, ec)) source = openSaveSource(folder);
      out << message("Memory card {1}: {2}", {std::to_string(card), hostText(folder)}) << '\n';
      if (!source.error.empty()) out << "  " << source.error << '\n';
      else if (source.saves.empty()) out << "  " << zant::lang::translate("no saves") << '\n';
      printSaveList(source, game, out);
    }
    // With no argument the result is 0 even when a card could not be read, as the reason is
    // printed under that card; a source named by the player answers 1 instead.
    return 0;
  }
  const std::string& given = o.positional[0];
  const SaveSource source = openSaveSource(hostPath(given));
  if (!source.error.empty()) {
    out << given << ": " << source.error << '\n';
    return 1;
  }
  out << given << ": " << source.kind << '\n';
  printSaveList(source, game, out);
  return 0;
}

// ---- the verbs as the driver calls them ----

int importSaves(const fs::path& base, const std::vector<std::string>& args) {
  // The longer overload takes the game and the streams as parameters; this one fills in the
  // running game and the standard streams, and leaves the file operations at their default.
  return importSaves(base, args, currentGame(), std::cout, std::cerr);
}

int exportSave(const fs::path& base, const std::vector<std::string>& args) {
  return exportSave(base, args, currentGame(), std::cout, std::cerr);
}

int listSaves(const fs::path& base, const std::vector<std::string>& args) {
  return listSaves(base, args, currentGame(), std::cout, std::cerr);
}

}  // namespace zant::launcher

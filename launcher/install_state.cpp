/*
 * Answers where the game lives and what an install base holds, asking the disk anew on each call.
 * installState identifies the boot file by its digest, then looks for variants through
 * variantFilesPresent; canKeepBeside and bytesNeeded combine that result with a chosen disc and
 * patch. The install base is the one answer kept for the process. The std::filesystem queries take
 * an error_code, so a failed query becomes an answer such as "not installed" or 0 instead of an
 * exception.
 */
#include "launcher/install_state.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/driver.h"
#include "launcher/install.h"
#include "launcher/patch_variants.h"
#include "launcher/sha1.h"
#include "platform/files.h"
#include "platform/program.h"
#include "runtime/game_info.h"
#include "runtime/settings.h"

namespace fs = std::filesystem;

namespace zant::launcher {
namespace {

// Strings in the game's tables may be null. As "" they can go into paths and comparisons, and
// `*text(s)` tests for null and empty at once.
const char* text(const char* s) { return s ? s : ""; }

fs::path findInstallBase() {
  if (const char* env = gameEnv("INSTALL_BASE")) {
    std::error_code ec;
    fs::path absolute = fs::absolute(fs::path(env), ec);
    // Without a current folder the value is kept as given.
    return ec ? fs::path(env) : absolute;
  }
  return exePath().parent_path();
}


}  // namespace

fs::path installBase() {
  // A local static is initialised once even when threads race for it, so a later change of folder
  // or environment cannot split one run across two bases.
  static const fs::path base = findInstallBase();
  return base;
}

fs::path exePath() {
  fs::path program = platform::programPath();
  if (!program.empty()) return program;
  std::error_code ec;
  const GameInfo* game = gameInfo();
  // current_path gives an empty path on error, which leaves the bare id as a relative path.
  return fs::current_path(ec) / text(game ? game->id : nullptr);
}

fs::path gameDir(const fs::path& base) { return base / "game"; }

fs::path stagingDir(const fs::path& base) { return base / "game" / "setup.partial"; }

std::string gameElfPath() {
  const GameInfo* game = gameInfo();
  return std::string("game/") + text(game ? game->bootElf : nullptr);
}

InstallState installState(const fs::path& base) {
  InstallState state;
  const GameInfo* game = gameInfo();
  if (!game) return state;
  const fs::path dir = gameDir(base);
  std::error_code ec;
  const fs::file_status cnf = fs::status(dir / "SYSTEM.CNF", ec);
  // The cheap look for SYSTEM.CNF comes first, so an empty base costs no hashing.
  if (ec || !fs::exists(cnf)) return state;

  // An unreadable boot file has no digest and matches nothing, even a record
  // whose expected digest is still empty.
  const std::string digest = sha1OfFile(dir / text(game->bootElf));
  if (digest.empty()) return state;
  if (game->plainReleaseAccepted && digest == text(game->bootElfSha1)) {
    state.installed = true;
  } else {
    for (const GameVariant& v : game->variants) {
      // The emptiness test also keeps a null digest out of the std::string comparison.
      if (*text(v.bootElfSha1) && digest == v.bootElfSha1) {
        state.installed = true;
        break;
      }
    }
  }
  if (!state.installed) return state;

  // Sizes alone tell the variants apart here. The first one in table order whose files lie in the
  // game folder wins, while each variant found under its own key is listed: 0 and 2 kept beside
  // give {0, 2}.
  for (size_t i = 0; i < game->variants.size(); ++i) {
    const GameVariant& v = game->variants[i];
    if (state.variant < 0 && variantFilesPresent(dir, v)) state.variant = int(i);
    // Without a key, `dir / v.key` would be the game folder itself, and the installed variant
    // would count as kept beside it.
    if (*text(v.key) && variantFilesPresent(dir / v.key, v)) state.keptBeside.push_back(int(i));
  }
  return state;
}

bool variantFilesPresent(const fs::path& folder, const GameVariant& variant) {
  // With no files to fail on, the loop would find such a variant in any folder.
  if (variant.files.empty()) return false;
  for (const GameFile& f : variant.files) {
    std::error_code ec;
    const uintmax_t size = fs::file_size(folder / text(f.name), ec);
    if (ec || size != f.size) return false;
  }
  return true;
}

bool InstallState::canKeepBeside(const Source& source, const Patch& patch) const {
  const GameInfo* game = gameInfo();
  if (!game) return false;
  const int chosen = patch.variant >= 0 ? patch.variant : source.variant;
  if (chosen < 0 || size_t(chosen) >= game->variants.size()) return false;
  if (!*text(game->variants[size_t(chosen)].key) || !game->plainReleaseAccepted) return false;
  return patch.variant >= 0 || (installed && variant < 0);
}

uint64_t InstallState::bytesNeeded(const Source& source, const Patch& patch, bool keep) const {
  const int chosen = patch.variant >= 0 ? patch.variant : source.variant;
  // With a disc of 4000 MB and a variant of 300 MB, keeping the variant beside an installed plain
  // release takes 300, keeping a patch's variant with nothing installed takes 4300, and not
  // keeping it takes 4000.
  if (chosen < 0 || !keep || !canKeepBeside(source, patch)) return source.size;
  if (installed && variant < 0) return variantBytes(chosen);
  return source.size + variantBytes(chosen);
}

uint64_t freeBytes(const fs::path& path) {
  std::error_code ec;
  // Made absolute first, since the parents of a relative path such as "a/b" run out at an empty
  // path before reaching a real folder.
  fs::path p = fs::absolute(path, ec);
  if (ec) p.clear();
  while (!p.empty()) {
    const fs::file_status s = fs::status(p, ec);
    if (!ec && fs::exists(s)) break;
    fs::path parent = p.parent_path();
    // The root is its own parent; without this test the loop would not end when the root cannot be
    // queried.
    if (parent == p) break;
    p = std::move(parent);
  }
  if (p.empty()) return 0;
  const fs::space_info space = fs::space(p, ec);
  if (ec || space.available == static_cast<uintmax_t>(-1)) return 0;
  return space.available;
}

std::string formatGiB(uint64_t bytes, const char* format) {
  char buffer[32];
  // The format must take exactly one double. 1610612736 bytes with "%.1f" give "1.5"; longer
  // output is cut to 31 characters.
  const int n = std::snprintf(buffer, sizeof buffer, format, double(bytes) / 1073741824.0);
  return n < 0 ? std::string() : std::string(buffer);
}

fs::path settingsFileOf(const fs::path& base) {
  const char* env = std::getenv("ZANT_SETTINGS");
  return env && *env ? fs::path(env) : base / "settings.ini";
}

void writeSettingsWhenMissing(const std::string& text) {
  const char* env = std::getenv("ZANT_SETTINGS");
  if ((env && *env) || text.empty()) return;
  std::error_code ec;
  // The bare name is resolved against the current folder, so it is the file settingsFileOf names
  // only while the process runs in the install base.
  const fs::file_status status = fs::status("settings.ini", ec);
  if (!ec && fs::exists(status)) return;
  zant::settings::replaceFile("settings.ini", text);
}

bool applyVariantSetting(const fs::path& settingsFile, int variantIndex) {
  const GameInfo* game = gameInfo();
  if (!game || variantIndex < 0 || size_t(variantIndex) >= game->variants.size()) return false;
  const std::string line = text(game->variants[size_t(variantIndex)].settingsLine);
  // The first "=" splits the line, so "a=b=c" sets "a" to "b=c".
  const size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  const std::string key = line.substr(0, eq);
  const std::string value = line.substr(eq + 1);

  std::string current;
  if (!zant::platform::readWholeFile(settingsFile.string(), current)) current = text(game->defaultSettings);
  const std::string merged = zant::settings::mergeChanges(current, {{key, value}});

  // The file goes first: when it cannot be written, the running value stays as it was too.
  if (!zant::settings::replaceFile(settingsFile.native(), merged)) return false;
  zant::settings::set(key.c_str(), value.c_str());
  return true;
}

}  // namespace zant::launcher

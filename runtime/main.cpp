// The program's entry: the game's record, handed to the launcher driver.
#include "gamemodule/game_module.h"
#include "launcher/driver.h"
#include "native/native_registry.h"
#include "runtime/boot.h"
#include "runtime/default_settings.h"
#include "runtime/game_identity.h"
#include "runtime/game_info.h"

namespace {

// The pieces join into one string, so each but the last must end with its own space.
const char* const kNotices =
    "The full notices and the text of each licence are in the \"licenses\" folder beside the game. "
    "This project is not affiliated with or endorsed by the publisher of Skorvanhel 2 or by the maker "
    "of the console.";

}  // namespace

// Fills one GameInfo, passes the native registry and the achievement list their tables, and only
// then starts the launcher, which gets the record by address.
int main(int argc, char** argv) {
  namespace id = skorvanhel2::identity;
  GameInfo game;
  game.title = "Skorvanhel 2";
  game.titleWord = "SKORVANHEL";
  game.titleNumber = "2";
  game.id = "skorvanhel2";
  game.envPrefix = "SKORVANHEL2";
  game.version = "v0.1.1-alpha";
  game.serial = "SLUS-99917";
  game.region = "US";
  game.bootElf = "SLUS_999.17";
  game.bootElfSha1 = id::kBootElfSha1;
  game.installSizeGb = 3.3;

  GameVariant undub;
  undub.label = "undub v1.0a (Japanese voices)";
  // The variant's file list is built from the identity table, one GameFile with name, size and
  // SHA-1 per row, so a changed file is edited there and not here.
  for (const id::FileIdentity& f : id::kUndubFiles) undub.files.push_back(GameFile{f.name, f.size, f.sha1});
  undub.key = "undub";
  undub.keepText = "Keep the English voices as well";
  undub.settingsLine = "game.voices=japanese";
  undub.help = "Voices, on the Sound page of the settings, switches between the two.";
  undub.patchFile = "Skorvanhel 2 (U) UNDUB v1.0a.xdelta";
  undub.patchSize = id::kUndubPatchSize;
  undub.patchSha1 = id::kUndubPatchSha1;
  undub.sourceSize = id::kUndubSourceSize;
  undub.sourceMd5 = id::kUndubSourceMd5;
  undub.bootElfSha1 = "";
  // The list receives a copy: a field of `undub` set after this line would not reach the launcher.
  game.variants.push_back(undub);

  game.plainReleaseAccepted = true;
  game.accent = Rgb{178, 34, 48};
  game.accentLight = Rgb{214, 58, 70};
  // These two are stored as function pointers and are not called here.
  game.addSettingRows = &skorvanhel2::addSettingRows;
  game.loadLauncherArt = &skorvanhel2::loadLauncherArt;
  game.defaultSettings = kDefaultSettingsText;
  game.achievementsJson = id::kAchievementsJson;

  // Reads two fields of the record, so achievementsJson and version must be assigned above this
  // line.
  skorvanhel2::setAchievementList(game.achievementsJson, game.version);
  // Each table travels with its own count or length; the two constants of a pair must change
  // together.
  zant::native::setUncheckedBodies({id::kUncheckedNativeBodies, id::kUncheckedNativeBodyCount});
  zant::native::setKnownSkinPackets({id::kSkinMapPacketSha1, id::kSkinMapPacketLength},
                                    {id::kSkinColourPacketSha1, id::kSkinColourPacketLength});

  game.updateRepository = id::kUpdateRepository;
  game.updateApiBase = id::kUpdateApiBase;
  game.updateDownloadPrefix = id::kUpdateDownloadPrefix;
  // Every row is name, purpose and licence in that order; all three are text, so a swapped pair
  // would still compile.
  game.credits = {
      {"Zant-Forge", "the recompiled port and its runtime", ""},
      {"GLFW", "window, OpenGL context and input", "zlib/libpng licence"},
      {"Dear ImGui", "the overlay and the launcher's user interface", "MIT licence"},
      {"The launcher's typeface", "the launcher's text", "SIL Open Font License 1.1"},
      {"FFmpeg", "decoding the game's movies", "GNU LGPL 2.1 or later"},
      {"Vulkan headers and loader", "the Vulkan renderer", "Apache License 2.0"},
      {"rcheevos", "achievement rules", "MIT licence"},
      {"XZ Utils", "decompressing the voice patch", "public domain (0BSD)"},
      {"The undub patch", "the Japanese voices", ""},
      {"Link icons", "the icons of the two links", ""},
  };
  game.notices = kNotices;
  game.projectLink = id::kProjectLink;
  game.donationLink = id::kDonationLink;
  game.envDefaults = {{"ZANT_DEBUG_PANEL", "0"}};
  game.runGame = &skorvanhel2::runGame;

  // The record lives in main's frame, so the pointer holds until runMain returns, and its result
  // becomes the exit code.
  return zant::launcher::runMain(argc, argv, &game);
}

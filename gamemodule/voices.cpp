/*
 * Hands the undub folder under cdRoot to the disc overlay when the voices setting is "japanese" in
 * any letter case, and reports the outcome on stderr.
 */
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "gamemodule/game_features.h"
#include "runtime/host_paths.h"
#include "runtime/settings.h"
#include "stubs/disc_overlay.h"

namespace skorvanhel2 {

void checkUndubVoices() {
  const char* voices = zant::settings::lookup("SKORVANHEL2_VOICES", "game.voices");
  if (voices == nullptr || lowercaseAscii(voices) != "japanese") return;
  const std::filesystem::path folder = HostPaths::instance().cdRoot / "undub";
  std::error_code error;
  // The error_code form answers false for a missing or unreadable folder instead of throwing.
  if (std::filesystem::is_directory(folder, error)) {
    if (!DiscOverlay::setFolder(folder)) return;
    std::fprintf(stderr, "[voices] japanese: the undub's files in %s\n", folder.string().c_str());
    return;
  }
  std::fprintf(stderr, "[voices] japanese: no undub beside the game (%s); the disc's own voices are played\n",
               folder.string().c_str());
}

}  // namespace skorvanhel2

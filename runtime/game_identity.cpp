// ===========================================================================
// IDENTITY VALUES OF THE SUPPORTED RELEASE - THE ONE PLACE THEY ARE KEPT.
//
// Every value below is a named placeholder until the release's own digests,
// sizes and links are entered. An empty digest or a zero size matches no
// disc, patch or file, so the setup refuses every input until then; nothing
// here pretends to be a real value.
// ===========================================================================
#include "runtime/game_identity.h"

namespace skorvanhel2::identity {

// PLACEHOLDER: SHA-1 of the unpatched release's boot executable SLUS_999.17.
const char* const kBootElfSha1 = "";

// PLACEHOLDER: the project's repository as owner/name, for the release list.
const char* const kUpdateRepository = "";

// PLACEHOLDER: the release service's REST API base, as "https://host".
const char* const kUpdateApiBase = "";

// PLACEHOLDER: the start every release archive's address must have, as
// "https://download-host/".
const char* const kUpdateDownloadPrefix = "";

// PLACEHOLDER: the project's page and its donation page.
const char* const kProjectLink = "";
const char* const kDonationLink = "";

// PLACEHOLDER: sizes and SHA-1 of the four files the undub patch replaces.
const FileIdentity kUndubFiles[4] = {
    {"K_BGM.BIN", 0, ""},
    {"K_IMAGE.BIN", 0, ""},
    {"K_MOVIE.BIN", 0, ""},
    {"K_VOICE.BIN", 0, ""},
};

// PLACEHOLDER: the supported patch file and the disc image it applies to.
const uint64_t kUndubPatchSize = 0;
const char* const kUndubPatchSha1 = "";
const uint64_t kUndubSourceSize = 0;
const char* const kUndubSourceMd5 = "";

// PLACEHOLDER: the built-in achievement definitions, rules written against the
// game's memory in the list format the achievements read ({"game", "groups",
// "achievements": [{"id", "title", "description", "group", "points",
// "trigger", ...}]}). Empty until those rules are written: the achievements
// are then off for the run.
const char* const kAchievementsJson = "";

// PLACEHOLDER: SHA-1 and length of the VU0 microprogram packets the two
// skinning routines upload: 816 bytes at guest 0x419b00 (skin: position,
// colour, map) and 768 bytes at guest 0x419400 (skin: position, colour).
// Until they are entered both bodies decline every call and the recompiled
// routines run.
const char* const kSkinMapPacketSha1 = "";
const uint32_t kSkinMapPacketLength = 0;
const char* const kSkinColourPacketSha1 = "";
const uint32_t kSkinColourPacketLength = 0;

// The native bodies not yet proven exact against the game's own recompiled
// code, by guest address. A function leaves the list once check mode has
// passed for it.
namespace {
constexpr uint32_t kUnchecked[] = {
    0x1b2e84,  // animation: pose
    0x1a5340,  // animation: translation
    0x1a5468,  // animation: rotation
    0x1af7c8,  // emit: colour, position
    0x280cbc,  // effect: full screen
};
}  // namespace
const uint32_t* const kUncheckedNativeBodies = kUnchecked;
const size_t kUncheckedNativeBodyCount = sizeof kUnchecked / sizeof kUnchecked[0];

}  // namespace skorvanhel2::identity

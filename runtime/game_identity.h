#pragma once

#include <cstddef>
#include <cstdint>

// The identity values of the product this program is built for: digests and
// sizes of the supported disc and patch, the repository and the links. They
// live in game_identity.cpp alone.
namespace skorvanhel2::identity {

extern const char* const kBootElfSha1;
extern const char* const kUpdateRepository;
extern const char* const kUpdateApiBase;
extern const char* const kUpdateDownloadPrefix;
extern const char* const kProjectLink;
extern const char* const kDonationLink;

struct FileIdentity {
  const char* name;
  uint64_t size;
  const char* sha1;
};
extern const FileIdentity kUndubFiles[4];  // K_BGM, K_IMAGE, K_MOVIE, K_VOICE after the patch
extern const uint64_t kUndubPatchSize;
extern const char* const kUndubPatchSha1;   // of the patch file's first 1 MiB
extern const uint64_t kUndubSourceSize;
extern const char* const kUndubSourceMd5;

// The built-in achievement definitions (JSON); empty leaves the feature off.
extern const char* const kAchievementsJson;

// The microprogram packets of the two skinning routines (SHA-1, length): the
// native bodies run only when the guest bytes have these digests.
extern const char* const kSkinMapPacketSha1;
extern const uint32_t kSkinMapPacketLength;
extern const char* const kSkinColourPacketSha1;
extern const uint32_t kSkinColourPacketLength;

// Guest functions whose native bodies have not yet passed check mode against
// the game's own recompiled code: in mode on their bodies never run.
extern const uint32_t* const kUncheckedNativeBodies;
extern const size_t kUncheckedNativeBodyCount;

}  // namespace skorvanhel2::identity

#pragma once

// A synthetic game disc for the install's tests, made once per test program:
// the plain release as a folder and as an image (genisoimage), the variant
// made by changing its four voice files (folder and image), and the variant's
// patch from `xdelta3 -e -S lzma`. The test game record's digests and sizes
// are computed from these files.

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/game_info.h"
#include "tests/launcher/install_game.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

using DiscFiles = std::map<std::string, std::string>;  // disc name -> bytes

struct SyntheticDisc {
  SyntheticDisc();
  SyntheticDisc(const SyntheticDisc&) = delete;
  SyntheticDisc& operator=(const SyntheticDisc&) = delete;

  // The record: "Testing Quest", one variant ("undub") with a patch.
  GameInfo game() const;

  // The record of a port that takes only the variant: the plain release is
  // not accepted, and the variant's patch also changes the boot file, whose
  // digest identifies the variant (made on first use).
  GameInfo gameNeedingPatch() const;

  // A description of both records for the install probe (key=value lines).
  std::string probeDescription() const;

  // The variant with a boot file of its own, for gameNeedingPatch.
  struct OwnBoot {
    std::filesystem::path image, patch;
    DiscFiles files;
    std::string bootSha1, patchHeadSha1;
    uint64_t patchSize = 0;
  };
  const OwnBoot& ownBoot() const;

  TempDir dir;
  std::filesystem::path plainFolder, variantFolder;
  std::filesystem::path plainImage, variantImage;
  std::filesystem::path patch;  // undub.xdelta
  DiscFiles plain;              // every file of the plain release
  DiscFiles variant;            // every file of the variant's own disc
  std::vector<std::string> voiceNames;

  std::string bootSha1;
  std::vector<std::string> voiceSha1;
  std::string patchHeadSha1, plainImageMd5;
  uint64_t patchSize = 0, plainImageSize = 0;
};

const SyntheticDisc& syntheticDisc();


// Every regular file below a folder, by its "/"-joined relative path.
DiscFiles readTree(const std::filesystem::path& folder);
void writeTree(const std::filesystem::path& folder, const DiscFiles& files);

// xdelta3 -e -f <options> -s <source> <target> <patch>.
void makePatch(const std::filesystem::path& source, const std::filesystem::path& target,
               const std::filesystem::path& patch, const std::vector<std::string>& options = {"-S", "lzma"});

std::string sha1Text(const std::string& bytes);

// Equal trees, or the names that differ (never megabytes of bytes).
::testing::AssertionResult sameFiles(const DiscFiles& got, const DiscFiles& want);

}  // namespace zant::test

#pragma once

// The variants of the game made by a patch the player supplies: recognising
// the patch, telling whether a disc needs one, checking the image it applies
// to, and applying it so that only the variant's files are written.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "launcher/disc.h"
#include "launcher/install.h"
#include "launcher/vcdiff.h"

namespace zant::launcher {

// Bytes of the patch digested to recognise it.
inline constexpr uint64_t kPatchHeadBytes = 1048576;
// The patched image's start kept in memory while looking for its folders.
inline constexpr uint64_t kMaxPatchedHead = 67108864;

// True when the file is one of the variants' patches: `patch` is then {path,
// the variant}; else {empty, -1} and the reason in `error`.
bool recognisePatch(const std::filesystem::path& path, Patch& patch, std::string& error);

// A regular file whose first four bytes can be read and whose first three
// are the VCDIFF magic.
bool looksLikeVcdiff(const std::filesystem::path& path);

// Looks in the image's folder for a patch some variant takes.
bool findPatchBeside(const std::filesystem::path& image, Patch& patch);

// True when the disc cannot be installed unpatched and no patch was given;
// `message` (when given) then names the patch to add.
bool needsPatch(const Source& source, const Patch& patch, std::string* message);

// True when the patch may be applied to this disc; else the reason.
bool checkPatchSource(const Source& source, const Patch& patch, std::string& message);

// Sum of the variant's file sizes; 0 outside the list.
uint64_t variantBytes(int variant);

// "the <label>" for a variant, else "the <region> release".
std::string variantLabel(int variant);

// Applies the patch to the image as a stream and writes only the patch's
// variant's files into `folder`, each checked by size and SHA-1, and checks
// the boot file's digest without writing it.
bool applyVariantPatch(const std::filesystem::path& image, const Patch& patch, const std::filesystem::path& folder,
                       const vcdiff::ProgressFn& progress, std::string& error);

// The first file named `name` upper-cased, or null.
const DiscFile* findDiscFile(const std::vector<DiscFile>& files, const std::string& name);

std::string decimalText(uint64_t value);

}  // namespace zant::launcher

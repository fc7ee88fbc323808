#pragma once

// Copying a disc's files into a folder, with the SHA-1 of each file computed
// on the way when asked for.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "launcher/disc.h"

namespace zant::launcher {

// Bytes copied so far and the listing's total; false cancels.
using CopyProgress = std::function<bool(uint64_t copied, uint64_t total)>;
// Disc name -> 40 lower-case hexadecimal digits.
using DigestMap = std::map<std::string, std::string>;

// Bytes moved per read and write.
inline constexpr uint64_t kCopyPiece = 0x400000;

// Copies every file of the listing, in its order, to `destination` joined
// with its disc name, through one 4 MiB buffer, calling `progress` after each
// piece. With `digests`, each file's SHA-1 is stored under its disc name (a
// later file of the same name replaces the earlier digest). On false `error`
// holds one message; what was written so far stays.
bool copyDiscFiles(const DiscListing& listing, const std::filesystem::path& destination, const CopyProgress& progress,
                   std::string& error, DigestMap* digests = nullptr);

// True when a disc name is a relative path of plain components ("A/B.BIN"):
// none empty, "." or "..", so that joined to a folder it stays inside it.
bool isPlainDiscName(const std::string& name);

// A path as UTF-8 for a message: its text, or its bytes as they are when it
// is not UTF-8, so that an odd path never ends a message with an exception.
std::string shownPath(const std::filesystem::path& path);

}  // namespace zant::launcher

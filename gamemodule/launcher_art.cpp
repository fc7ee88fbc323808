#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

#include "gamemodule/game_module.h"
#include "launcher/window/movie_still.h"
#include "runtime/picture.h"

// The launcher's backdrop for this game: a picture of the opening movie,
// found in the disc's movie pack. Runs on the launcher's backdrop worker.
namespace skorvanhel2 {
namespace {

constexpr const char* kPackName = "K_MOVIE.BIN";
constexpr char kMagic[4] = {'q', 'p', 'k', '\0'};
constexpr size_t kHeaderBytes = 32;
constexpr size_t kEntryBytes = 32;
constexpr size_t kCountAt = 16;
constexpr size_t kSizeAt = 16;
constexpr size_t kOffsetAt = 24;
constexpr uint32_t kMostEntries = 4096;
constexpr std::array<uint8_t, 16> kOpeningMovie = {0x60, 0x77, 0x4B, 0xE1, 0xA4, 0x02, 0x90, 0x13,
                                                   0xC6, 0x25, 0x84, 0xB6, 0x86, 0x34, 0x04, 0x6B};
// The pictures are taken this far into the movie; the movie must be longer.
constexpr uint64_t kStillSkip = 0xEDB800;
constexpr int32_t kStillPicture = 10;

StillDecoder decoder = nullptr;

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct CloseFile {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

namespace testing {
void setStillDecoder(StillDecoder d) { decoder = d; }
}  // namespace testing

bool loadLauncherArt(const std::string& gameFolder, zant::Picture& out) {
  // File names are bytes here: the folder and the pack's name are joined as they are.
  const std::filesystem::path path = std::filesystem::path(gameFolder) / kPackName;
  const std::unique_ptr<std::FILE, CloseFile> file(std::fopen(path.c_str(), "rb"));
  if (!file) return false;
  uint8_t header[kHeaderBytes];
  if (std::fread(header, 1, sizeof header, file.get()) != sizeof header) return false;
  if (std::memcmp(header, kMagic, sizeof kMagic) != 0) return false;
  const uint32_t count = le32(header + kCountAt);
  for (uint32_t i = 0; i < count && i < kMostEntries; ++i) {
    uint8_t entry[kEntryBytes];
    if (std::fread(entry, 1, sizeof entry, file.get()) != sizeof entry) return false;
    if (std::memcmp(entry, kOpeningMovie.data(), kOpeningMovie.size()) != 0) continue;
    if (le32(entry + kSizeAt) <= kStillSkip) return false;
    const uint64_t offset = le32(entry + kOffsetAt);
    if (decoder) return decoder(path, offset, kStillSkip, kStillPicture, &out);
    return zant::launcher::decodeMovieStill(path, offset, kStillSkip, kStillPicture, &out);
  }
  return false;
}

}  // namespace skorvanhel2

// The game's backdrop callback on movie packs written by the test: which
// entry it takes and what it asks of the still decoder (recorded in place of
// the decoder).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gamemodule/game_module.h"
#include "runtime/picture.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using zant::test::PackEntry;

struct Call {
  std::string file;
  uint64_t offset, skip;
  int32_t index;
};
// Shared with the free function the decoder hook points to, which has no fixture to write into;
// SetUp empties it for each test.
std::vector<Call> calls;
bool answer = true;

// Writes the width only when it also returns true, so a test can tell a picture that came through
// from a bare return value; 7 is just a mark to look for.
bool record(const std::filesystem::path& file, uint64_t offset, uint64_t skip, int32_t index, zant::Picture* out) {
  calls.push_back({file.string(), offset, skip, index});
  if (answer) out->width = 7;
  return answer;
}

PackEntry other(uint8_t k) { return {{k, 1, 2, 3}, "other", -1}; }
PackEntry movie(int64_t size) { return {zant::test::kOpeningMovieKey, "movie", size}; }

class LauncherArt : public ::testing::Test {
 protected:
  // The recorder's state is global, so it is reset before the hook goes in; a refusal left by one
  // test would otherwise fail the next.
  void SetUp() override {
    calls.clear();
    answer = true;
    skorvanhel2::testing::setStillDecoder(&record);
  }
  void TearDown() override { skorvanhel2::testing::setStillDecoder(nullptr); }
  // The pack written as K_MOVIE.BIN; the bytes kept for `cut` to shorten.
  zant::test::MoviePack write(const std::vector<PackEntry>& entries, int64_t count = -1, size_t cut = 0) {
    // The returned pack keeps the full bytes and offsets even when the file on disk is shortened;
    // a `cut` of 0 writes the whole pack.
    zant::test::MoviePack pack = zant::test::makeMoviePack(entries, count);
    zant::test::writeFile(dir.file("K_MOVIE.BIN"), cut ? pack.bytes.substr(0, cut) : pack.bytes);
    return pack;
  }
  zant::test::TempDir dir;
};

TEST_F(LauncherArt, TheOpeningMoviesEntryIsDecodedDeepInside) {
  // 0xEDB801 is one byte more than the skip of 0xEDB800, the smallest size that still leaves
  // something to decode. The larger second movie shows that the first match wins, not the biggest.
  const zant::test::MoviePack pack = write({other(1), other(2), movie(0xEDB801), movie(0x2000000)});
  zant::Picture picture;
  EXPECT_TRUE(skorvanhel2::loadLauncherArt(dir.path().string(), picture));
  EXPECT_EQ(picture.width, 7) << "the decoder's picture";
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].file, dir.file("K_MOVIE.BIN"));
  EXPECT_EQ(calls[0].offset, pack.offsets[2]) << "the first entry of the movie's key";
  EXPECT_EQ(calls[0].skip, 0xEDB800u);
  EXPECT_EQ(calls[0].index, 10);

  answer = false;
  EXPECT_FALSE(skorvanhel2::loadLauncherArt(dir.path().string(), picture)) << "the decoder's answer is passed on";
}

TEST_F(LauncherArt, PacksThatGiveNoPicture) {
  // The entries before the movie set its place: 4096 of them make it the 4097th, just past the
  // limit, and 4095 make it the 4096th, the last one read.
  std::vector<PackEntry> many(4096, other(9));
  many.push_back(movie(0x2000000));
  std::vector<PackEntry> last(4095, other(9));
  last.push_back(movie(0x2000000));
  struct Case {
    const char* name;
    std::vector<PackEntry> entries;
    int64_t count;
    size_t cut;
    bool calls;
  };
  // The last column is both the expected result and whether the decoder is reached, since `answer`
  // stays true here. The cut of 80 bytes ends before the table is complete, the cut of 20 inside
  // the header.
  const Case cases[] = {
      {"an entry count of 0", {movie(0x2000000)}, 0, 0, false},
      {"the movie's entry of exactly 0xEDB800 bytes", {movie(0xEDB800)}, -1, 0, false},
      {"the first entry of the key is too small", {movie(0x100), movie(0x2000000)}, -1, 0, false},
      {"no entry of the key", {other(1), other(2)}, -1, 0, false},
      {"a table cut before the movie's entry", {other(1), movie(0x2000000)}, -1, 32 + 32 + 16, false},
      {"a header cut short", {movie(0x2000000)}, -1, 20, false},
      {"the 4097th entry is not read", many, -1, 0, false},
      {"the 4096th entry is", last, -1, 0, true},
  };
  for (const Case& c : cases) {
    // The call count is checked per case, so a call from the case before must not carry over.
    calls.clear();
    write(c.entries, c.count, c.cut);
    zant::Picture picture;
    EXPECT_EQ(skorvanhel2::loadLauncherArt(dir.path().string(), picture), c.calls) << c.name;
    EXPECT_EQ(calls.size(), c.calls ? 1u : 0u) << c.name;
  }

  calls.clear();
  zant::test::MoviePack wrong = zant::test::makeMoviePack({movie(0x2000000)});
  // Apart from this one byte the pack is a usable one, so the refusal can only come from the
  // magic.
  wrong.bytes[2] = 'x';
  zant::test::writeFile(dir.file("K_MOVIE.BIN"), wrong.bytes);
  zant::Picture picture;
  EXPECT_FALSE(skorvanhel2::loadLauncherArt(dir.path().string(), picture)) << "wrong magic";
  EXPECT_FALSE(skorvanhel2::loadLauncherArt(dir.file("nowhere"), picture)) << "no pack";
  EXPECT_TRUE(calls.empty());
}

}  // namespace

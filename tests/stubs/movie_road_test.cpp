// The movie road end to end: an ffmpeg-made program stream (MPEG-2 video and
// an LPCM track) on a genisoimage disc, found, streamed and played by a guest
// thread through the library's entries over the scheduler's vertical blanks.
// The pictures are compared with ffmpeg's own decoding of the same stream, the
// sound with its decoded samples.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/disc_fixtures.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/movie_road.h"
#include "tests/support/stub_kit.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zant::test {
namespace {

// ffmpeg's decoding of a stream file into raw bytes of the given format.
std::string ffmpegDecode(const std::string& input, const std::vector<std::string>& options) {
  TempDir dir;
  const std::string out = dir.file("decoded.raw");
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-i", input};
  args.insert(args.end(), options.begin(), options.end());
  args.insert(args.end(), {"-y", out});
  const ProcessResult r = runProcess("/usr/bin/ffmpeg", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.exitCode == 0 ? readFile(out) : std::string();
}

TEST(MovieRoad, APlayedProgramStreamGivesEveryPictureAtItsBlankAndTheSoundInOrder) {
  resetStubCounters();
  TempDir dir;
  MovieSpec spec;
  spec.width = 320;
  spec.height = 224;
  spec.rate = "30000/1001";  // two vertical blanks a picture
  spec.frames = 24;
  spec.sound = true;
  const std::string movie = makeMovie(spec);
  ASSERT_FALSE(movie.empty());
  putFile(dir.path() / "tree" / "MOVIE" / "INTRO.PSS", movie);
  makeIsoWithGenisoimage(dir.path() / "tree", dir.path() / "disc.iso", {});
  const std::string stream = (dir.path() / "tree" / "MOVIE" / "INTRO.PSS").string();
  const std::string frames = ffmpegDecode(stream, {"-map", "0:v", "-f", "rawvideo", "-pix_fmt", "rgba"});
  const std::string samples = ffmpegDecode(stream, {"-map", "0:a", "-f", "s16be"});
  const size_t frameBytes = size_t(spec.width) * size_t(spec.height) * 4;
  ASSERT_EQ(frames.size(), frameBytes * size_t(spec.frames));

  MovieRoadResult r;
  {
    OutputCapture quiet;  // the stream's start and read lines
    r = playMovieRoad(dir.path() / "disc.iso", "cdrom0:\\MOVIE\\INTRO.PSS;1");
  }
  ASSERT_TRUE(r.finished) << "sceMpegIsEnd never answered 1 (" << r.frames << " blanks)";
  EXPECT_GT(r.nodataCalls, 1u);  // every picture request found data through the no-data callback
  EXPECT_EQ(r.sectorsRead, (movie.size() + 2047) / 2048);

  // Every picture in order, two blanks after the one before, matching ffmpeg.
  ASSERT_EQ(r.pictures.size(), size_t(spec.frames));
  for (size_t i = 0; i < r.pictures.size(); ++i) {
    SCOPED_TRACE("picture " + std::to_string(i));
    const MovieRoadPicture& p = r.pictures[i];
    EXPECT_EQ(p.number, i);
    EXPECT_EQ(p.frame, r.pictures[0].frame + 2 * i);
    ASSERT_EQ(p.width, spec.width);
    ASSERT_EQ(p.height, spec.height);
    const std::vector<uint8_t> rows = stripsToRows(p.strips, p.width, p.height);
    const auto* want = reinterpret_cast<const uint8_t*>(frames.data() + i * frameBytes);
    int worst = 0;
    uint64_t total = 0;
    bool alpha = true;
    for (size_t at = 0; at < frameBytes; at += 4) {
      for (size_t k = 0; k < 3; ++k) {
        const int d = std::abs(int(rows[at + k]) - int(want[at + k]));
        worst = std::max(worst, d);
        total += uint64_t(d);
      }
      alpha = alpha && rows[at + 3] == 0x80;
    }
    EXPECT_TRUE(alpha);
    EXPECT_LE(double(total) / double(frameBytes / 4 * 3), 2.0);  // mean difference per channel
    EXPECT_LE(worst, 24) << "a pixel far from ffmpeg's";
  }
  // The end comes when the last picture's two blanks are over.
  EXPECT_EQ(r.endFrame, r.pictures.back().frame + 2);

  // The sound blocks in stream order: the stamps they carry rise and their samples
  // (after each packet's 7-byte sub-stream and LPCM header) are ffmpeg's.
  ASSERT_FALSE(r.sounds.empty());
  std::string got;
  int64_t lastStamp = -1;
  for (size_t i = 0; i < r.sounds.size(); ++i) {
    const MovieRoadSound& s = r.sounds[i];
    ASSERT_GT(s.payload.size(), 7u);
    EXPECT_EQ(s.payload[0], 0xA0);
    if (s.pts >= 0) {
      EXPECT_GT(s.pts, lastStamp) << i;
      lastStamp = s.pts;
    }
    got.append(s.payload.begin() + 7, s.payload.end());
  }
  EXPECT_EQ(got.size(), samples.size());
  EXPECT_TRUE(got == samples) << "the sound differs from ffmpeg's samples";
}

}  // namespace
}  // namespace zant::test

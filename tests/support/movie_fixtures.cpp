#include "tests/support/movie_fixtures.h"

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace zant::test {

std::string makeMovie(const MovieSpec& spec) {
  TempDir dir;
  const std::string out = dir.file("movie.bin");
  const std::string size = std::to_string(spec.width) + "x" + std::to_string(spec.height);
  std::string video = spec.source;
  video += (video.find('=') == std::string::npos ? "=" : ":");
  video += "size=" + size + ":rate=" + spec.rate;
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", video};
  if (spec.sound) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  args.insert(args.end(), {"-frames:v", std::to_string(spec.frames), "-c:v", spec.codec, "-pix_fmt", "yuv420p"});
  if (!spec.bitrate.empty()) args.insert(args.end(), {"-b:v", spec.bitrate, "-maxrate", spec.bitrate, "-bufsize", "1835k"});
  if (spec.sound) args.insert(args.end(), {"-c:a", "pcm_s16be", "-ac", "2", "-shortest"});
  args.insert(args.end(), spec.extra.begin(), spec.extra.end());
  args.insert(args.end(), {"-f", spec.format, "-y", out});
  const ProcessResult r = runProcess("/usr/bin/ffmpeg", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return {};
  return readFile(out);
}

}  // namespace zant::test

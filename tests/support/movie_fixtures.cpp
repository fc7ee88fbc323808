/*
 * Runs ffmpeg and ffprobe to make test movies and to supply reference frames, and lays out movie
 * packs byte by byte. A tool that fails is reported as a test failure rather than an exception, so
 * callers may still receive an empty result.
 */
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
  // The first option follows "=", later ones ":". So "testsrc2" becomes
  // "testsrc2=size=320x224:rate=25", while "color=c=0x3366cc" goes on with ":size=".
  video += (video.find('=') == std::string::npos ? "=" : ":");
  video += "size=" + size + ":rate=" + spec.rate;
  std::vector<std::string> args = {"ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i", video};
  if (spec.sound) {
    args.insert(args.end(), {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000"});
  }
  args.insert(args.end(), {"-frames:v", std::to_string(spec.frames), "-c:v", spec.codec, "-pix_fmt", "yuv420p"});
  if (!spec.bitrate.empty()) args.insert(args.end(), {"-b:v", spec.bitrate, "-maxrate", spec.bitrate, "-bufsize", "1835k"});
  // The sine source has no end of its own; -shortest stops the sound with the video.
  if (spec.sound) args.insert(args.end(), {"-c:a", "pcm_s16be", "-ac", "2", "-shortest"});
  // Extra options come after the defaults, so they can override them, but before the output name,
  // where they still apply.
  args.insert(args.end(), spec.extra.begin(), spec.extra.end());
  args.insert(args.end(), {"-f", spec.format, "-y", out});
  const ProcessResult r = runProcess("/usr/bin/ffmpeg", args);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  if (r.exitCode != 0) return {};
  return readFile(out);
}

MoviePack makeMoviePack(const std::vector<PackEntry>& entries, int64_t countField) {
  auto put32 = [](std::string& b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + size_t(i)] = char((v >> (8 * i)) & 0xFF);
  };
  MoviePack pack;
  const size_t table = 32 + 32 * entries.size();
  pack.bytes.assign(table, '\0');
  pack.bytes.replace(0, 4, std::string("qpk\0", 4));
  put32(pack.bytes, 16, uint32_t(countField < 0 ? int64_t(entries.size()) : countField));
  // Data starts at multiples of 2048. With two entries the table ends at 96, so the first data
  // goes to 2048; if it is 3000 bytes long, the second goes to 6144. An entry without data gets
  // offset 0 and adds no padding.
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackEntry& e = entries[i];
    const size_t at = 32 + 32 * i;
    for (size_t k = 0; k < 16; ++k) pack.bytes[at + k] = char(e.key[k]);
    uint32_t offset = 0;
    if (!e.data.empty()) {
      pack.bytes.resize((pack.bytes.size() + 2047) / 2048 * 2048, '\0');
      offset = uint32_t(pack.bytes.size());
      pack.bytes += e.data;
    }
    // The size field may differ from the stored data, which lets a test describe a damaged pack.
    put32(pack.bytes, at + 16, uint32_t(e.size < 0 ? int64_t(e.data.size()) : e.size));
    put32(pack.bytes, at + 24, offset);
    pack.offsets.push_back(offset);
  }
  return pack;
}

std::vector<ProbedFrame> probeFrames(const std::string& path) {
  const ProcessResult r = runProcess("/usr/bin/ffprobe", {"ffprobe", "-v", "error", "-show_frames", "-show_entries",
                                                          "frame=pkt_pos,pict_type", "-of", "compact=p=0:nk=1", path});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::vector<ProbedFrame> frames;
  size_t start = 0;
  while (start < r.out.size()) {
    size_t end = r.out.find('\n', start);
    if (end == std::string::npos) end = r.out.size();
    const std::string line = r.out.substr(start, end - start);
    // Moves on before the checks, so a skipped line cannot stall the loop.
    start = end + 1;
    // "position|type|..." lines; the side data's own lines start otherwise.
    const size_t bar = line.find('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 >= line.size()) continue;
    // Everything before the bar must be digits: "4096|I" is kept as position 4096 and type I,
    // "N/A|I" is dropped.
    if (line.find_first_not_of("0123456789") != bar) continue;
    frames.push_back({std::stoll(line.substr(0, bar)), line[bar + 1]});
  }
  return frames;
}

std::string decodedPicture(const std::string& path, int n) {
  TempDir dir;
  const std::string out = dir.file("picture.yuv");
  // The comma is escaped because a bare one would end the filter.
  const ProcessResult r = runProcess(
      "/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-nostdin", "-i", path, "-vf", "select=eq(n\\," + std::to_string(n) + ")",
                          "-vsync", "0", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "yuv420p", "-y", out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.exitCode == 0 ? readFile(out) : std::string();
}

}  // namespace zant::test

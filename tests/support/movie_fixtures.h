#pragma once

// Movies made at test time by ffmpeg from its generated sources: MPEG-1 and
// MPEG-2 video as elementary streams or program streams, optionally with
// LPCM sound, for the movie decoder's tests and benchmarks.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zant::test {

struct MovieSpec {
  std::string source = "testsrc2";  // a lavfi video source: "testsrc2", "color=c=0x3366cc", ...
  int width = 320;
  int height = 224;
  std::string rate = "25";  // frames a second, as ffmpeg takes them ("30000/1001")
  int frames = 12;
  std::string codec = "mpeg2video";  // or "mpeg1video"
  // "vob" (MPEG-2 packs), "mpeg" (MPEG-1 packs), or the elementary stream's
  // own format ("mpeg2video", "mpeg1video").
  std::string format = "vob";
  std::string bitrate;            // e.g. "5M"; empty: ffmpeg's default
  bool sound = false;             // a sine tone as 48 kHz LPCM (program streams only)
  std::vector<std::string> extra;  // more output options
};

// The movie's bytes; an empty string (and a test failure) when ffmpeg fails.
std::string makeMovie(const MovieSpec& spec);

// The game's movie pack ("qpk"): a 32-byte header, 32-byte entries (name
// key, size at 16, offset at 24, little-endian) and each entry's data at the
// next 2048-byte boundary after the entries.
struct PackEntry {
  std::array<uint8_t, 16> key{};
  std::string data;
  int64_t size = -1;  // the size field; -1: the data's size
};
inline constexpr std::array<uint8_t, 16> kOpeningMovieKey = {0x60, 0x77, 0x4B, 0xE1, 0xA4, 0x02, 0x90, 0x13,
                                                             0xC6, 0x25, 0x84, 0xB6, 0x86, 0x34, 0x04, 0x6B};
struct MoviePack {
  std::string bytes;
  std::vector<uint32_t> offsets;  // each entry's data offset
};
// countField: the header's entry count (-1: the number of entries).
MoviePack makeMoviePack(const std::vector<PackEntry>& entries, int64_t countField = -1);

// Frames of an ffmpeg-decodable file as ffprobe lists them in display
// order: the byte position of the packet each came from and its type.
struct ProbedFrame {
  int64_t position = -1;
  char type = '?';
};
std::vector<ProbedFrame> probeFrames(const std::string& path);
// Picture n (display order, 0 first) of the file decoded by ffmpeg to raw
// 8-bit 4:2:0 (the luma plane, then Cb and Cr, no padding).
std::string decodedPicture(const std::string& path, int n);

}  // namespace zant::test

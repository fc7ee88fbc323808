#pragma once

// Movies made at test time by ffmpeg from its generated sources: MPEG-1 and
// MPEG-2 video as elementary streams or program streams, optionally with
// LPCM sound, for the movie decoder's tests and benchmarks.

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

}  // namespace zant::test

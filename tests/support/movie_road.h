#pragma once

// The movie road as the game walks it, for tests and benchmarks: a guest
// thread of hand-written functions in the form of recompiled code finds a
// movie on a disc image with sceCdSearchFile, streams it with sceCdStStart
// and blocking sceCdStRead calls into a guest ring, and plays it through the
// movie library's entries bound at the game's addresses: sceMpegGetPicture
// paced against the scheduler's vertical blanks, its no-data callback reading
// the next sectors and handing them to sceMpegDemuxPssRing, a sound callback
// taking the LPCM blocks, and sceMpegIsEnd asked after every request (with a
// frame wait when no picture came) until it answers 1. The runtime's own
// scheduler runs on a host clock that moves only when it sleeps, in turbo
// mode: vertical blanks come as fast as the host runs them.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace zant::test {

struct MovieRoadPicture {
  uint32_t number = 0;  // the record's picture number
  uint64_t frame = 0;   // the vertical blank the thread got it at
  int32_t width = 0;
  int32_t height = 0;
  std::vector<uint8_t> strips;  // the guest buffer's C x R x 64 bytes (when kept)
};

struct MovieRoadSound {
  int64_t pts = -1;
  std::vector<uint8_t> payload;
};

struct MovieRoadResult {
  bool finished = false;  // sceMpegIsEnd answered 1 before the time limit
  std::vector<MovieRoadPicture> pictures;
  std::vector<MovieRoadSound> sounds;
  uint64_t endFrame = 0;     // the vertical blank of the first 1 from sceMpegIsEnd
  uint64_t nodataCalls = 0;  // runs of the no-data callback
  uint64_t sectorsRead = 0;  // delivered by sceCdStRead
  uint64_t frames = 0;       // vertical blanks the run took
};

struct MovieRoadOptions {
  bool keepStrips = true;
  uint64_t frameLimit = 100000;  // vertical blanks before the run gives up
};

// Plays the disc file `discName` (e.g. "\\MOVIE\\INTRO.PSS;1") of the ISO
// image. Sets and restores the host paths; resets the movie and disc state
// before and after.
MovieRoadResult playMovieRoad(const std::filesystem::path& image, const std::string& discName,
                              const MovieRoadOptions& options = {});

// Picture strips (block (c, r) at (c x R + r) x 64 holding pixels 16c to
// 16c + 15 of row r) back to w x h RGBA rows.
std::vector<uint8_t> stripsToRows(const std::vector<uint8_t>& strips, int32_t w, int32_t h);

}  // namespace zant::test

#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "runtime/picture.h"

// The backdrop's picture from one of the game's movies: a stretch of an MPEG
// program stream in a file becomes one RGBA picture, its letterbox bars cut
// away. Runs on the backdrop job's worker with its own buffers and decoder;
// nothing here keeps state between calls.
namespace zant::launcher {

// The picture number `index` (0 first, in display order) of the movie whose
// program stream starts at `offset` in `file`, taken from the first group of
// pictures at least `skip` bytes after the start (the movie's sequence header
// is kept from its start). True when `out` was filled; on any failure `out`
// is left as it was.
bool decodeMovieStill(const std::filesystem::path& file, uint64_t offset, uint64_t skip, int32_t index,
                      Picture* out);

// Up to `length` bytes of the file from `offset` (fewer at its end); empty
// when it cannot be opened or `offset` lies beyond its end.
std::vector<uint8_t> readFileRange(const std::filesystem::path& file, uint64_t offset, uint64_t length);

// The payload of the first video stream (E0) of an MPEG program stream's
// bytes: MPEG-2 packets only; other streams and MPEG-1 packet headers are
// passed over.
std::vector<uint8_t> videoElementaryStream(const std::vector<uint8_t>& bytes);

// The steps of decodeMovieStill after decoding, on a picture's planes
// (8-bit 4:2:0: the chroma planes have (width + 1) / 2 samples a row and
// (height + 1) / 2 rows, each at its own stride).
struct YuvPlanes {
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  int yStride = 0, cStride = 0;
  int width = 0, height = 0;
};
// The kept rows [start, end) after the letterbox rule; false when fewer than
// 16 rows hold content.
bool letterboxRows(const YuvPlanes& planes, int* start, int* end);
// Rows [start, end) converted to RGBA (the integer BT.601 limited-range form).
void convertRows(const YuvPlanes& planes, int start, int end, Picture* out);

namespace testing {
// What the last decodeMovieStill in this thread did: the reads it made and
// the pictures the decoder delivered, and whether it sent the end of stream.
struct StillTrace {
  int reads = 0;
  int pictures = 0;
  bool endSent = false;
};
StillTrace lastStillTrace();
}  // namespace testing

}  // namespace zant::launcher

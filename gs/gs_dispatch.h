#pragma once

// The draw dispatch's process-wide texture-source statistics and its line,
// and the test hook that bypasses copies of whole uploads. The counters are
// atomic: every back end's dispatch counts into them under its own lock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// Where the dispatch's texture lookups took their texels from.
struct GsTextureCounters {
  std::atomic<std::uint64_t> lookups{0};
  std::atomic<std::uint64_t> fromUpload{0}, uploadsDecoded{0};  // a copy of the uploaded image
  std::atomic<std::uint64_t> fromBlocks{0}, blocksDecoded{0};   // a copy of uploaded blocks
  // From local memory, by why no copy of the uploaded image served.
  std::atomic<std::uint64_t> notUploaded{0}, beyondImage{0}, overwritten{0};
  std::atomic<std::uint64_t> ringHits{0};  // copies that a recent primitive used too
};
GsTextureCounters& gsTextureCounters();

// A plain copy of the counters.
struct GsTextureFigures {
  std::uint64_t lookups = 0, fromUpload = 0, uploadsDecoded = 0, fromBlocks = 0, blocksDecoded = 0;
  std::uint64_t notUploaded = 0, beyondImage = 0, overwritten = 0, ringHits = 0;
};
GsTextureFigures gsTextureFigures();

// The "[gs-textures]" line with its new line, for `copies` decoded copies of
// `copyBytes` bytes in all.
std::string formatTexturesLine(const GsTextureFigures& figures, std::size_t copies, std::uint64_t copyBytes);

namespace gs_dispatch::testing {
// Copies of whole uploads on (the default) or bypassed, for comparisons of
// the two roads.
void setUploadCopies(bool enabled);
// Zeroes the counters.
void resetTextureCounters();
}  // namespace gs_dispatch::testing

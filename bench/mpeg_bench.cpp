// The movie path: demultiplexing, decoding and RGBA conversion of a program
// stream fed from a guest ring in 64 KiB chunks, the whole movie road (disc
// stream, no-data callback, paced pictures written as strips, sound offers,
// the end) with the vertical blanks as fast as the host runs them, and the
// demultiplexer alone over streams of growing length.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "tests/support/disc_fixtures.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/movie_road.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace zant::mpeg;

constexpr uint32_t kHandle = 0x400000;
constexpr uint32_t kRing = 0x800000;
constexpr uint32_t kRingBytes = 0x400000;
constexpr uint32_t kChunk = 0x10000;

zant::test::MovieSpec movieSpec(bool sound) {
  zant::test::MovieSpec spec;
  spec.width = 640;
  spec.height = 448;
  spec.rate = "30000/1001";
  spec.frames = 150;
  spec.bitrate = "5M";
  spec.sound = sound;
  return spec;
}

const std::string& movie() {
  static const std::string bytes = zant::test::makeMovie(movieSpec(false));
  return bytes;
}

// Feeds the stream through a guest ring in 64 KiB chunks; the pictures the
// chunks gave are counted and dropped.
uint64_t play(std::vector<uint8_t>& rdram, const std::string& stream) {
  std::lock_guard<std::mutex> lock(mpegLock());
  MpegHandleState& s = mpegHandleState(kHandle);
  MpegEvents events;
  uint64_t pictures = 0;
  uint32_t ring = 0;
  for (size_t at = 0; at < stream.size(); at += kChunk) {
    const uint32_t n = static_cast<uint32_t>(std::min<size_t>(kChunk, stream.size() - at));
    if (ring + n > kRingBytes) ring = 0;
    std::memcpy(rdram.data() + kRing + ring, stream.data() + at, n);
    takeRingBytes(kHandle, s, rdram.data(), kRing + ring, n, events);
    ring += n;
    pictures += s.pictures.size();
    s.pictures.clear();
    events.clear();
  }
  std::vector<uint32_t> handles;
  endMpegStreamsLocked(handles);
  pictures += s.pictures.size();
  s.pictures.clear();
  return pictures;
}

void BM_PlayProgramStream640x448(benchmark::State& state) {
  std::vector<uint8_t> rdram(0x2000000);
  const std::string& stream = movie();
  uint64_t pictures = 0;
  for (auto _ : state) {
    resetMpegState();
    pictures += play(rdram, stream);
  }
  state.SetItemsProcessed(static_cast<int64_t>(pictures));
  state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  state.counters["stream_bytes"] = static_cast<double>(stream.size());
}
BENCHMARK(BM_PlayProgramStream640x448)->Unit(benchmark::kMillisecond)->UseRealTime();

// The road over a disc image holding the movie with its LPCM track.
void BM_MovieRoad640x448(benchmark::State& state) {
  static const zant::test::TempDir dir;
  static const std::filesystem::path image = [] {
    zant::test::putFile(dir.path() / "tree" / "MOVIE" / "INTRO.PSS", zant::test::makeMovie(movieSpec(true)));
    zant::test::makeIsoWithGenisoimage(dir.path() / "tree", dir.path() / "disc.iso", {});
    return dir.path() / "disc.iso";
  }();
  zant::test::MovieRoadOptions options;
  options.keepStrips = false;
  uint64_t pictures = 0, sectors = 0, blanks = 0;
  for (auto _ : state) {
    const zant::test::MovieRoadResult r = zant::test::playMovieRoad(image, "cdrom0:\\MOVIE\\INTRO.PSS;1", options);
    if (!r.finished || r.pictures.size() != 150) state.SkipWithError("the movie did not play to its end");
    pictures += r.pictures.size();
    sectors += r.sectorsRead;
    blanks += r.frames;
  }
  state.counters["pictures_per_s"] = benchmark::Counter(static_cast<double>(pictures), benchmark::Counter::kIsRate);
  state.counters["sectors_per_s"] = benchmark::Counter(static_cast<double>(sectors), benchmark::Counter::kIsRate);
  state.counters["vblanks_per_s"] = benchmark::Counter(static_cast<double>(blanks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MovieRoad640x448)->Unit(benchmark::kMillisecond)->UseRealTime();

void appendPacket(std::string& out, uint8_t id, size_t payload, uint8_t first) {
  const size_t length = 3 + payload;
  out += std::string{'\0', '\0', '\1', static_cast<char>(id), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF), '\x81', '\0', '\0'};
  out.append(payload, static_cast<char>(first));
}

// Packs of sound and padding, as a movie's sound-only stretches are.
std::string soundStream(size_t bytes) {
  std::string out;
  out.reserve(bytes + 4096);
  while (out.size() < bytes) {
    out += std::string{'\0', '\0', '\1', '\xBA', '\x44', '\0', '\4', '\0', '\4', '\1', '\1', '\x89', '\xC3', '\xF8'};
    appendPacket(out, 0xBD, 2000, '\xA0');
    appendPacket(out, 0xBE, 30, '\xFF');
  }
  return out;
}

void BM_DemultiplexByLength(benchmark::State& state) {
  std::vector<uint8_t> rdram(0x2000000);
  const std::string stream = soundStream(static_cast<size_t>(state.range(0)) << 20);
  for (auto _ : state) {
    resetMpegState();
    {
      std::lock_guard<std::mutex> lock(mpegLock());
      mpegStream().callbacks[kHandle].push_back(MpegRegisteredCallback{2, 0, 0x100000, 0, 1, true});
    }
    benchmark::DoNotOptimize(play(rdram, stream));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(stream.size()));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DemultiplexByLength)->Arg(1)->Arg(5)->Arg(10)->Arg(25)->Arg(50)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();

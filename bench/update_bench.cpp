// The update's inputs: DEFLATE decoding and CRC-32 against zlib's on the
// same bytes, the archive's SHA-256 against coreutils' sha256sum of the same
// bytes, and reading a release list of 8 MiB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstring>
#include <string>

#include "launcher/update/https.h"
#include "launcher/update/release.h"
#include "launcher/update/sha256.h"
#include "launcher/update/zip.h"

namespace {

// 200 MiB still fits zlib's 32-bit byte counts, and it must stay at or above the 64 MiB that the
// checksum and digest benchmarks read from its start.
constexpr size_t kArchiveBytes = 200u << 20;

// Bytes with repeats at distances up to 32 KiB: about what a program's
// archive holds, compressing to roughly a third.
std::string makeData(size_t size) {
  std::string out;
  out.reserve(size);
  // The fixed seed gives the same bytes in every run. The generator wraps at 32 bits, and its low
  // bits repeat soonest, so each use shifts some of them away.
  uint32_t x = 12345;
  auto next = [&] { return x = x * 1103515245u + 12345u; };
  while (out.size() < size) {
    const uint32_t r = next() >> 8;
    // Once more than 64 bytes exist, about three turns in four copy earlier data and the rest add
    // up to 8 fresh bytes.
    if (out.size() > 64 && (r & 3) != 0) {
      // The distance is between 1 and the smaller of the bytes so far and 32,768, DEFLATE's
      // window, so it can't reach before the start. Lengths run from 3 to 62.
      const size_t distance = 1 + (next() >> 4) % std::min<size_t>(out.size(), 32768);
      const size_t length = 3 + (next() >> 4) % 60;
      // Copying one byte at a time lets a repeat overlap itself: after "ab", distance 2 and length
      // 6 append "ababab". The source index moves on because the string grows with each push.
      for (size_t i = 0; i < length && out.size() < size; ++i) out.push_back(out[out.size() - distance]);
    } else {
      for (int i = 0; i < 8 && out.size() < size; ++i) out.push_back(char(next() >> 16));
    }
  }
  return out;
}

// Made on first use and then kept, so every benchmark that asks for it sees the same bytes.
const std::string& plain() {
  static const std::string data = makeData(kArchiveBytes);
  return data;
}

// The raw DEFLATE stream of the data, made by zlib at its default level.
const std::string& deflated() {
  static const std::string stream = [] {
    const std::string& in = plain();
    z_stream z{};
    // Negative window bits ask zlib for a raw stream without header or checksum, with a 32 KiB
    // window; the zlib decoder below must be given the same -15.
    deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    // deflateBound gives room for the worst case, so a single Z_FINISH call can write the whole
    // stream. The string is cut to the real length afterwards.
    std::string out(deflateBound(&z, uLong(in.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = uInt(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = uInt(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  }();
  return stream;
}

void BM_Inflate(benchmark::State& state) {
  // Fetched before the loop, so making and compressing the data is not timed.
  const std::string& stream = deflated();
  for (auto _ : state) {
    size_t at = 0;
    uint64_t produced = 0;
    const bool ok = zant::launcher::inflate(
        [&](unsigned char* buffer, size_t capacity) {
          // Hands over at most what is left. After the last byte n is 0, which is how the source
          // reports its end.
          const size_t n = std::min(capacity, stream.size() - at);
          std::memcpy(buffer, stream.data() + at, n);
          at += n;
          return n;
        },
        [&](const unsigned char* bytes, size_t count) {
          // The decoded bytes are only counted, not stored, so the time is the decoder's own.
          // Returning true lets it go on.
          benchmark::DoNotOptimize(bytes);
          produced += count;
          return true;
        });
    // The length is compared too, so a stream that stops early doesn't pass as a fast run.
    if (!ok || produced != kArchiveBytes) state.SkipWithError("inflate failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArchiveBytes));
}
BENCHMARK(BM_Inflate)->Unit(benchmark::kMillisecond);

// zlib in the same shape: 64 KiB of input and output at a time.
void BM_ZlibInflate(benchmark::State& state) {
  const std::string& stream = deflated();
  std::string window(65536, '\0');
  for (auto _ : state) {
    z_stream z{};
    inflateInit2(&z, -15);
    size_t at = 0;
    uint64_t produced = 0;
    int rc = Z_OK;
    // Z_OK means there is more to do. The end of the stream and every error leave the loop, and
    // the check below accepts only Z_STREAM_END.
    while (rc == Z_OK) {
      // Input is refilled only when zlib has used all of it, as one call may fill the window with
      // input still unread.
      if (z.avail_in == 0) {
        const size_t n = std::min<size_t>(65536, stream.size() - at);
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data() + at));
        z.avail_in = uInt(n);
        at += n;
      }
      z.next_out = reinterpret_cast<Bytef*>(window.data());
      z.avail_out = uInt(window.size());
      rc = ::inflate(&z, Z_NO_FLUSH);
      // The output window is offered whole on every turn, so its size less the space left is what
      // this call produced.
      produced += window.size() - z.avail_out;
      benchmark::DoNotOptimize(window.data());
    }
    inflateEnd(&z);
    if (rc != Z_STREAM_END || produced != kArchiveBytes) state.SkipWithError("zlib failed");
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kArchiveBytes));
}
BENCHMARK(BM_ZlibInflate)->Unit(benchmark::kMillisecond);

void BM_Crc32(benchmark::State& state) {
  const std::string& data = plain();
  // Both CRC benchmarks read the first 64 MiB of the same data and start from 0, so their rates
  // compare directly.
  const size_t n = 64u << 20;
  for (auto _ : state) benchmark::DoNotOptimize(zant::launcher::crc32(0, data.data(), n));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Crc32)->Unit(benchmark::kMillisecond);

void BM_ZlibCrc32(benchmark::State& state) {
  const std::string& data = plain();
  const size_t n = 64u << 20;
  for (auto _ : state) benchmark::DoNotOptimize(::crc32(0, reinterpret_cast<const Bytef*>(data.data()), uInt(n)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_ZlibCrc32)->Unit(benchmark::kMillisecond);

// Our digest over 64 MiB in memory: the processor's SHA instructions where
// it has them (0) and the portable rounds (1).
void BM_Sha256(benchmark::State& state) {
  const std::string& data = plain();
  const size_t n = 64u << 20;
  // The choice outlasts this function, so it is set back to false after the loop; otherwise later
  // digests would keep the portable rounds.
  zant::launcher::testing::usePortableSha256(state.range(0) != 0);
  for (auto _ : state) {
    // A digest gathers state as it is fed, so each iteration needs a new one.
    zant::launcher::Sha256 d;
    d.update(data.data(), n);
    benchmark::DoNotOptimize(d.hexDigest());
  }
  zant::launcher::testing::usePortableSha256(false);
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Sha256)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// sha256sum of the same 64 MiB from a file in the page cache; wall time.
void BM_Sha256sum(benchmark::State& state) {
  const std::string& data = plain();
  const size_t n = 64u << 20;
  const std::string file = (std::filesystem::temp_directory_path() / "zant-bench-sha256.bin").string();
  if (FILE* out = std::fopen(file.c_str(), "wb")) {
    std::fwrite(data.data(), 1, n, out);
    std::fclose(out);
  }
  // posix_spawn takes pointers to mutable characters, so the arguments are kept in strings that
  // stay alive through the whole loop.
  std::string tool = "/usr/bin/sha256sum", flag = "-b", name = file;
  char* argv[] = {tool.data(), flag.data(), name.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The child's standard output goes to /dev/null, so its digest line doesn't mix with the
  // benchmark's report.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    int status = 0;
    // waitpid must return this child, and any non-zero status, whether from an exit code or a
    // signal, counts as failure.
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv, nullptr) != 0 || waitpid(pid, &status, 0) != pid ||
        status != 0) {
      state.SkipWithError("sha256sum failed");
      break;
    }
    // The work happens in another process, whose CPU time the benchmark doesn't see, so wall time
    // is passed in by hand. It includes starting the program.
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  posix_spawn_file_actions_destroy(&actions);
  std::remove(file.c_str());
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(n));
}
BENCHMARK(BM_Sha256sum)->UseManualTime()->Unit(benchmark::kMillisecond);

// A release list just under 8 MiB: releases with long notes and several
// assets each, the newest acceptable one last.
void BM_ReadReleaseList(benchmark::State& state) {
  zant::launcher::testing::UpdateSeam seam;
  seam.downloadPrefix = "https://dl.example/";
  // The seam is a local object registered by pointer, so it has to be unregistered before this
  // function returns.
  zant::launcher::testing::setUpdateSeam(&seam);
  std::string list = "[";
  const std::string notes(4000, 'n');
  // An entry takes roughly 5,000 bytes, so stopping 10,000 short of 8 MiB leaves room for the last
  // one to stay below that size.
  for (int i = 0; list.size() < (8u << 20) - 10000; ++i) {
    if (i) list += ",\n";
    // Versions rise from v1.0.0, the same as the current version passed to the reader, so the
    // highest stands at the end. The notes end in escape sequences, so the reader meets those as
    // well as plain text.
    list += "{\"tag_name\":\"v1." + std::to_string(i) + ".0\",\"draft\":false,\"html_url\":\"https://example/r\","
            "\"published_at\":\"2026-01-01T00:00:00Z\",\"body\":\"" + notes + "\\n\\u00e9\",\"assets\":[";
    for (int a = 0; a < 4; ++a)
      list += std::string(a ? "," : "") + "{\"name\":\"g" + std::to_string(a) +
              "-linux-x86_64.zip\",\"size\":123456789,\"browser_download_url\":\"https://dl.example/x\","
              "\"digest\":\"sha256:" + std::string(64, 'e') + "\"}";
    list += "]}";
  }
  list += "]";
  for (auto _ : state) {
    zant::launcher::Release r;
    std::string error;
    if (!zant::launcher::readReleases(list, "1.0.0", "-linux-x86_64.zip", &r, &error))
      state.SkipWithError("nothing chosen");
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(list.size()));
  zant::launcher::testing::setUpdateSeam(nullptr);
}
BENCHMARK(BM_ReadReleaseList)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

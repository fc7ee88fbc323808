// The achievements' per-frame evaluation over rcheevos, their start with a
// full-size list, and how long an unlock holds the lock the overlay waits on.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "gamemodule/achievements.h"
#include "gamemodule/json.h"

namespace {

using zant::achievements::AchievementState;

constexpr int kRules = 141;

// Log lines go nowhere while measured.
class QuietStderr {
 public:
  QuietStderr() : saved_(::dup(2)) {
    std::fflush(stderr);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::close(null);
  }
  ~QuietStderr() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A rule of about `bytes` bytes: 8-, 16- and 32-bit comparisons over the
// game's variables (two 4 KiB areas, as the game's rules read its counters
// and flags), one of them (the byte at `gate`) false while memory is zero.
std::string rule(std::mt19937& rng, size_t bytes, uint32_t gate) {
  static const char* const sizes[] = {"0xH", "0x ", "0xX"};
  char text[64];
  std::snprintf(text, sizeof text, "0xH%06x=1", gate);
  std::string out = text;
  while (out.size() + 20 < bytes) {
    const int size = static_cast<int>(rng() % 3);
    const uint32_t address = ((rng() & 1) ? 0x4C3000u : 0x579000u) + static_cast<uint32_t>(rng() % 0x1000u);
    std::snprintf(text, sizeof text, "_%s%06x<%u", sizes[size], address, static_cast<unsigned>(1000u + rng() % 50000u));
    out += text;
  }
  return out;
}

std::string listText(size_t ruleBytes, bool spread) {
  std::mt19937 rng(78);
  std::string text = "{\n \"game\": \"Bench\",\n \"achievements\": [";
  for (int n = 0; n < kRules; ++n) {
    const size_t bytes = spread ? 64 + rng() % (ruleBytes - 64) : ruleBytes;
    text += (n ? ",\n  " : "\n  ") + std::string("{\"id\": ") + std::to_string(100 + n) + ", \"title\": \"Title " +
            std::to_string(n) + "\", \"description\": \"A description of the achievement\", \"points\": 5, " +
            "\"trigger\": " + json::quote(rule(rng, bytes, 0x1000 + n)) + "}";
  }
  return text + "\n ]\n}\n";
}

void setUp(const std::string& unlockFile) {
  ::setenv("ZANT_ACHIEVEMENTS_FILE", unlockFile.c_str(), 1);
  ::unsetenv("ZANT_ACHIEVEMENT_LIST");
  ::unsetenv("ZANT_ACHIEVEMENT_PREVIEW");
  ::unsetenv("ZANT_ACHIEVEMENTS_ALL");
}

std::string tempFile(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

// One vertical blank of 141 rules of 64 bytes up to the argument's size
// (2048: up to 2 KB; 880: about the built-in list's 75 KB in all); p99 of the
// frames as a counter (aim: < 150 us).
void BM_OnVerticalBlank(benchmark::State& state) {
  setUp(tempFile("zant_bench_achievements_none.json"));
  std::filesystem::remove(tempFile("zant_bench_achievements_none.json"));
  const std::string text = listText(static_cast<size_t>(state.range(0)), true);
  AchievementState s;
  std::vector<uint8_t> ram(zant::achievements::kRdramSize, 0);
  {
    QuietStderr quiet;
    if (!s.start(text.c_str())) state.SkipWithError("no rules started");
  }
  std::vector<double> frames;
  uint64_t count = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    s.onVerticalBlank(ram.data(), ++count, nullptr);
    frames.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    ram[(count * 4093) % ram.size()] ^= 1;  // memory moves from frame to frame
  }
  std::sort(frames.begin(), frames.end());
  if (!frames.empty()) state.counters["p99_us"] = frames[frames.size() * 99 / 100];
  state.counters["list_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_OnVerticalBlank)->Arg(2048)->Arg(880)->Unit(benchmark::kMicrosecond);

// start() with a 75 KB list (aim: < 20 ms).
void BM_Start(benchmark::State& state) {
  setUp(tempFile("zant_bench_achievements_none.json"));
  std::filesystem::remove(tempFile("zant_bench_achievements_none.json"));
  const std::string text = listText(440, false);
  QuietStderr quiet;
  for (auto _ : state) {
    AchievementState s;
    benchmark::DoNotOptimize(s.start(text.c_str()));
  }
  state.counters["list_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_Start)->Unit(benchmark::kMillisecond);

// Frames that unlock three rules each (the file written outside the lock);
// the longest lock hold of all as a counter (aim: < 200 us).
void BM_UnlockLockHold(benchmark::State& state) {
  const std::string file = tempFile("zant_bench_achievements.json");
  setUp(file);
  const std::string text = listText(512, false);
  std::unique_ptr<AchievementState> s;
  std::vector<uint8_t> ram(zant::achievements::kRdramSize, 0);
  int next = kRules;
  uint64_t count = 0;
  uint64_t longest = 0;
  QuietStderr quiet;
  for (auto _ : state) {
    if (next + 3 > kRules) {
      state.PauseTiming();
      if (s) longest = std::max(longest, s->longestUnlockLockNs());
      std::filesystem::remove(file);
      std::fill(ram.begin(), ram.end(), 0);
      s = std::make_unique<AchievementState>();
      s->popupsSetting = 1;
      s->start(text.c_str());
      s->onVerticalBlank(ram.data(), ++count, nullptr);
      next = 0;
      state.ResumeTiming();
    }
    for (int i = 0; i < 3; ++i) ram[0x1000 + next++] = 1;
    s->onVerticalBlank(ram.data(), ++count, nullptr);
  }
  if (s) longest = std::max(longest, s->longestUnlockLockNs());
  state.counters["longest_lock_us"] = static_cast<double>(longest) / 1000.0;
  std::filesystem::remove(file);
}
BENCHMARK(BM_UnlockLockHold)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

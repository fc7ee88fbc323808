// The launcher's backdrop still and its Achievements sheet: decodeMovieStill
// on a 640 x 448 letterboxed movie inside a movie pack (made by ffmpeg here,
// picture 10 after 0xEDB800 bytes, as the game's art callback asks), and the
// Launcher page's main-thread CPU time per frame with the sheet open on 163
// entries in a 1920 x 1080 window (a private Xvfb of 2560 x 1440).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/launcher_page_frames.h"
#include "launcher/window/movie_still.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/movie_fixtures.h"
#include "tests/support/temp_dir.h"


// Both benchmarks build their input before any timing starts. The first writes a generated movie
// into a pack file and times repeated decodes from the movie's offset in it. The second writes two
// JSON files, names them in environment variables and leaves the frame loop to
// timeLauncherPageFrames, which makes the page itself, so the variables have to be set before that
// call.
static void BM_DecodeMovieStill(benchmark::State& state) {
  zant::test::TempDir dir;
  zant::test::MovieSpec spec;
  spec.width = 640;
  spec.height = 448;
  spec.frames = 330;
  // Noise makes the pictures costly to encode: 330 of them must average over 47,209 bytes for the
  // stream to pass offset 0xEDB800 (15,579,136). The two 64-line bars leave 320 lines of picture.
  spec.extra = {"-q:v", "2", "-bf", "0", "-g", "12", "-sc_threshold", "1000000000", "-flags", "+cgop", "-vf",
                "noise=alls=12:allf=t,drawbox=x=0:y=0:w=640:h=64:color=black:t=fill,"
                "drawbox=x=0:y=384:w=640:h=64:color=black:t=fill"};
  const zant::test::MoviePack pack =
      zant::test::makeMoviePack({{{1}, "other", -1}, {zant::test::kOpeningMovieKey, zant::test::makeMovie(spec), -1}});
  const std::string path = dir.file("K_MOVIE.BIN");
  zant::test::writeFile(path, pack.bytes);
  for (auto _ : state) {
    zant::Picture picture;
    if (!zant::launcher::decodeMovieStill(path, pack.offsets[1], 0xEDB800, 10, &picture)) {
      state.SkipWithError("no picture");
      // SkipWithError only marks the run as failed; the loop has to be left explicitly.
      break;
    }
    benchmark::DoNotOptimize(picture.pixels.data());
  }
}
BENCHMARK(BM_DecodeMovieStill)->Unit(benchmark::kMillisecond)->MinTime(2.0);

static void BM_AchievementsSheetFrame1080(benchmark::State& state) {
  zant::test::XServer::setScreenSize(2560, 1440);
  if (!zant::test::XServer::instance().available()) {
    state.SkipWithError("no display");
    return;
  }
  zant::test::TempDir dir;
  // 163 entries in six groups, every third unlocked.
  std::string list = R"({"game": "Bench", "groups": [)";
  for (int g = 0; g < 6; ++g) list += (g ? "," : "") + std::string("{\"id\": \"g") + std::to_string(g) + "\", \"title\": \"Group " + std::to_string(g) + "\"}";
  list += R"(], "achievements": [)";
  std::string unlocked = R"({"unlocked": [)";
  // Group i % 6 gives g1 28 entries (1, 7, up to 163) and the other five 27 each.
  for (int i = 1; i <= 163; ++i) {
    list += (i > 1 ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"title\": \"An achievement with a long title, number " +
            std::to_string(i) + "\", \"description\": \"What the player does to earn it, told in one line that is cut to fit\", \"group\": \"g" +
            std::to_string(i % 6) + "\", \"points\": 10, \"trigger\": \"0xH0001=1\"}";
    // The first unlocked id is 3, so the comma starts after it; ids 3 to 162 give 54 entries.
    if (i % 3 == 0) unlocked += (i > 3 ? "," : "") + std::string("{\"id\": ") + std::to_string(i) + ", \"when\": 1700000000}";
  }
  zant::test::writeFile(dir.file("list.json"), list + "]}");
  zant::test::writeFile(dir.file("unlocked.json"), unlocked + "]}");
  setenv("ZANT_ACHIEVEMENT_LIST", dir.file("list.json").c_str(), 1);
  setenv("ZANT_ACHIEVEMENTS_FILE", dir.file("unlocked.json").c_str(), 1);
  zant::test::useTestGame();
  setenv("SKORVANHEL2_LAUNCHER_OPEN", "achievements", 1);
  setenv("ZANT_SETTINGS", "/nonexistent/zant-bench/settings.ini", 1);
  zant::bench::timeLauncherPageFrames(state);
  // The environment belongs to the whole process, so a later benchmark would otherwise inherit
  // these.
  unsetenv("SKORVANHEL2_LAUNCHER_OPEN");
  unsetenv("ZANT_ACHIEVEMENT_LIST");
  unsetenv("ZANT_ACHIEVEMENTS_FILE");
}
// Manual time takes the CPU seconds that timeLauncherPageFrames reports for each frame instead of
// wall time.
BENCHMARK(BM_AchievementsSheetFrame1080)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3.0);

BENCHMARK_MAIN();

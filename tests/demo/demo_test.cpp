// The demo game run as a program: from `main` through the launcher driver,
// the boot callback and the run loop, on a display of the test's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/demo/demo_pattern.h"
#include "tests/platform/x_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// After every other header: Xlib's macros (None, Bool, Status) clash with them.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace fs = std::filesystem;
using zant::test::runProcess;

namespace {

const std::string kDemo = std::string(ZANT_BUILD_DIR) + "/tests/demo/zant_demo";
const std::string kDemoElf = std::string(ZANT_BUILD_DIR) + "/tests/demo/guest/demo/demo.elf";

std::vector<zant::test::EnvChange> demoEnvironment(const zant::test::TempDir& dir, const std::string& title) {
  // ZANT_DEBUG_PANEL=0 as in normal play: the Runtime Debugger window starts
  // closed and leaves the picture free.
  return {{"ZANT_CRASH_REPORT", "0"},
          {"ZANT_DEBUG_PANEL", "0"},
          {"ZANT_SETTINGS", dir.file("settings.ini")},
          {"ZANT_WINDOW_HIDDEN", "1"},
          {"ZANT_WINDOW_TITLE", title},
          {"SDL_AUDIODRIVER", "dummy"},
          {"LIBGL_ALWAYS_SOFTWARE", "1"},
          {"ZANT_EXIT_AT", std::nullopt},
          {"ZANT_FRAME_DUMP_DIR", std::nullopt},
          {"ZANT_FRAME_DUMP_AT", std::nullopt},
          {"ZANT_FRAME_DUMP_EVERY", std::nullopt},
          {"ZANT_TURBO", std::nullopt},
          {"DEMO_STUCK_HOST_WAIT", std::nullopt}};
}

zant::test::ProcessResult runDemo(const zant::test::TempDir& dir, std::vector<zant::test::EnvChange> env) {
  return runProcess(kDemo, {kDemo, kDemoElf}, env, dir.path().string());
}

std::string decodeRgba(const std::string& path) {
  auto r = runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  return r.out;
}

std::set<std::string> filesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
  return names;
}

// The top-level window with this name, or 0.
Window findWindow(Display* display, const std::string& name) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  Window found = 0;
  if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
  for (unsigned i = 0; i < count && !found; ++i) {
    char* title = nullptr;
    if (XFetchName(display, children[i], &title) && title) {
      if (name == title) found = children[i];
      XFree(title);
    }
  }
  if (children) XFree(children);
  return found;
}

// Waits for the window, lets the game run `after`, then asks the window to
// close as a window manager does. Runs beside the blocking runProcess.
class WindowCloser {
 public:
  WindowCloser(std::string title, std::chrono::milliseconds after)
      : thread_([this, title = std::move(title), after] {
          Display* d = zant::test::XServer::instance().display();
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          Window w = 0;
          while (!w && std::chrono::steady_clock::now() < giveUp) {
            w = findWindow(d, title);
            if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (!w) return;
          std::this_thread::sleep_for(after);
          XEvent e{};
          e.xclient.type = ClientMessage;
          e.xclient.window = w;
          e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
          e.xclient.format = 32;
          e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
          e.xclient.data.l[1] = CurrentTime;
          XSendEvent(d, w, False, NoEventMask, &e);
          XSync(d, False);
          sent_ = true;
        }) {}
  ~WindowCloser() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool sent() const { return sent_; }

 private:
  std::atomic<bool> sent_{false};
  std::thread thread_;
};

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

// The dumped frames are the picture the guest uploaded into GS local memory,
// its left half in the colour the worker thread handed over through the
// semaphore, as frame output shows it; ZANT_EXIT_AT=1 ends the run at frame
// 59 after its dump.
TEST(DemoGame, FrameDumpsShowTheUploadedPicture) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  const std::string dumps = dir.file("dumps");
  fs::create_directory(dumps);
  auto env = demoEnvironment(dir, "demo dumps");
  env.push_back({"ZANT_FRAME_DUMP_DIR", dumps});
  env.push_back({"ZANT_FRAME_DUMP_AT", "0.5"});
  env.push_back({"ZANT_EXIT_AT", "1"});
  auto r = runDemo(dir, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(endsWith(r.err, "[run] ZANT_EXIT_AT reached at emu=0.98s\n")) << r.err;
  EXPECT_NE(r.out.find("Starting execution at address 0x100010"), std::string::npos) << r.out;
  // Exit at a set time ends the process inside the loop.
  EXPECT_EQ(r.out.find("[run] exiting loop"), std::string::npos) << r.out;

  // 0.5 s and 1 s are frames 29 and 59.
  ASSERT_EQ(filesIn(dumps), (std::set<std::string>{"f_0000.48.png", "f_0000.98.png"}));
  for (const char* name : {"f_0000.48.png", "f_0000.98.png"}) {
    SCOPED_TRACE(name);
    const std::vector<uint8_t> want = demo::pattern(demo::kBackground);
    const std::string got = decodeRgba(dumps + "/" + name);
    ASSERT_EQ(got.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(got.data())));
  }
}

// A periodic dump: every 0.25 s is every 14th frame.
TEST(DemoGame, PeriodicDumpsAreNamedByTheirTime) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  const std::string dumps = dir.file("dumps");
  fs::create_directory(dumps);
  auto env = demoEnvironment(dir, "demo periodic");
  env.push_back({"ZANT_FRAME_DUMP_DIR", dumps});
  env.push_back({"ZANT_FRAME_DUMP_EVERY", "0.25"});
  env.push_back({"ZANT_EXIT_AT", "0.8"});  // frame 47
  auto r = runDemo(dir, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(endsWith(r.err, "[run] ZANT_EXIT_AT reached at emu=0.78s\n")) << r.err;
  EXPECT_EQ(filesIn(dumps),
            (std::set<std::string>{"f_0000.23.png", "f_0000.47.png", "f_0000.70.png", "f_0000.78.png"}));
}

// Closing the window ends the loop; the game thread stops and the process
// ends with 0.
TEST(DemoGame, ClosingTheWindowEndsTheRun) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  WindowCloser closer("demo close", std::chrono::milliseconds(300));
  auto r = runDemo(dir, demoEnvironment(dir, "demo close"));
  closer.join();
  ASSERT_TRUE(closer.sent());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const size_t requested = r.out.find("[run] window close requested, breaking out of loop");
  ASSERT_NE(requested, std::string::npos) << r.out;
  // The scheduler's stop ends the game thread, then the shut-down ends the run.
  EXPECT_TRUE(std::regex_search(
      r.out, std::regex("Game thread returned\\. PC=0x[0-9a-f]+ RA=0x[0-9a-f]+\n\\[run\\] exiting loop$")))
      << r.out;
  EXPECT_LT(requested, r.out.find("Game thread returned."));
}

// A guest held in a host wait that ignores the stop: after 5 s the program
// says so, with the guest's last known pc, and ends with 0 without it.
TEST(DemoGame, AGameThreadThatDoesNotStopIsLeftAfterFiveSeconds) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  auto env = demoEnvironment(dir, "demo stuck");
  env.push_back({"DEMO_STUCK_HOST_WAIT", "1"});
  WindowCloser closer("demo stuck", std::chrono::milliseconds(300));
  const auto began = std::chrono::steady_clock::now();
  auto r = runDemo(dir, env);
  const auto took = std::chrono::steady_clock::now() - began;
  closer.join();
  ASSERT_TRUE(closer.sent());
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.err, std::regex("\\[run\\] the game's thread did not stop within 5 s "
                                                 "\\(PC=0x[1-9a-f][0-9a-f]*\\): the program ends without it\n")))
      << r.err;
  EXPECT_NE(r.out.find("[run] window close requested, breaking out of loop"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("[run] exiting loop"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Game thread returned."), std::string::npos) << r.out;
  EXPECT_LT(took, std::chrono::seconds(25));
}

// ZANT_WINDOW_DUMP adds a picture of the whole window to each frame dump (the
// exit frame's dump ends the run before its window is drawn); ZANT_PERF_LOG
// prints the speed every half second.
TEST(DemoGame, WindowDumpsAndThePerformanceLog) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  const std::string dumps = dir.file("dumps");
  fs::create_directory(dumps);
  auto env = demoEnvironment(dir, "demo window dumps");
  env.push_back({"ZANT_FRAME_DUMP_DIR", dumps});
  env.push_back({"ZANT_FRAME_DUMP_AT", "0.5"});
  env.push_back({"ZANT_EXIT_AT", "1"});
  env.push_back({"ZANT_WINDOW_DUMP", "1"});
  env.push_back({"ZANT_PERF_LOG", "0.5"});
  auto r = runDemo(dir, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesIn(dumps), (std::set<std::string>{"f_0000.48.png", "w_0000.48.png", "f_0000.98.png"}));
  // Frames 29 and 58, as the first host frame that sees them: on a loaded
  // machine one host frame can span several emulated ones, so the first line
  // may come a few frames late (the second is the last frame, 59).
  EXPECT_TRUE(std::regex_match(
      r.err, std::regex("\\[perf\\] emu=0\\.[5-9]s wall=[0-9]+\\.[0-9]s speed=[0-9]+\\.[0-9]{2}x \\(recent [0-9]+\\.[0-9]{2}x\\)\n"
                        "\\[perf\\] emu=1\\.0s wall=[0-9]+\\.[0-9]s speed=[0-9]+\\.[0-9]{2}x \\(recent [0-9]+\\.[0-9]{2}x\\)\n"
                        "\\[run\\] ZANT_EXIT_AT reached at emu=0\\.98s\n")))
      << r.err;

  // The window: 960 x 720 (4:3 at 720 rows), the 512 x 448 picture stretched
  // over all of it.
  const std::string window = decodeRgba(dumps + "/w_0000.48.png");
  ASSERT_EQ(window.size(), size_t(960) * 720 * 4);
  const uint8_t* px = reinterpret_cast<const uint8_t*>(window.data()) + (size_t(360) * 960 + 200) * 4;
  uint8_t want[4];
  demo::patternPixel(106, 224, demo::kBackground, want);
  EXPECT_EQ(px[0], want[0]);
  EXPECT_EQ(px[1], want[1]);
  EXPECT_EQ(px[2], want[2]);
}

namespace {

// Presses keys into the game's window through XTest at set times after it
// appears, then asks it to close. Runs beside the blocking runProcess.
class KeyScript {
 public:
  struct Step {
    std::chrono::milliseconds at;  // after the window appeared
    const char* key;               // null: close the window
    // When set, the step also waits (up to 20 s) for this file to be written
    // whole: the game writes it once the state the step acts on is drawn.
    std::string after = {};
  };
  KeyScript(std::string title, std::vector<Step> steps)
      : thread_([this, title = std::move(title), steps = std::move(steps)] {
          auto& x = zant::test::XServer::instance();
          Display* d = x.display();
          const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          Window w = 0;
          while (!w && std::chrono::steady_clock::now() < giveUp) {
            w = findWindow(d, title);
            if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          if (!w) return;
          const auto began = std::chrono::steady_clock::now();
          for (const Step& step : steps) {
            std::this_thread::sleep_until(began + step.at);
            if (!step.after.empty()) {
              // There, and no longer growing: the game has written it whole.
              const auto waitUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
              std::error_code ec;
              std::uintmax_t last = 0;
              while (std::chrono::steady_clock::now() < waitUntil) {
                const std::uintmax_t size = std::filesystem::file_size(step.after, ec);
                if (!ec && size > 0 && size == last) break;
                last = ec ? 0 : size;
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
              }
            }
            if (step.key) {
              // Held for a few frames even of a slow build (the pad reading
              // sees keys held at a frame, and a tap between two frames is
              // gone), and released before the menu's repeat starts at 0.4 s.
              x.key(step.key, true);
              std::this_thread::sleep_for(std::chrono::milliseconds(250));
              x.key(step.key, false);
              continue;
            }
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = w;
            e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
            e.xclient.data.l[1] = CurrentTime;
            XSendEvent(d, w, False, NoEventMask, &e);
            XSync(d, False);
          }
          done_ = true;
        }) {}
  ~KeyScript() { join(); }
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  bool done() const { return done_; }

 private:
  std::atomic<bool> done_{false};
  std::thread thread_;
};

struct Rgb {
  int r, g, b;
};

Rgb pixelAt(const std::string& rgba, int width, int x, int y) {
  const auto* p = reinterpret_cast<const uint8_t*>(rgba.data()) + (size_t(y) * size_t(width) + size_t(x)) * 4;
  return {p[0], p[1], p[2]};
}

void expectNear(Rgb got, Rgb want, int tolerance, const char* what) {
  EXPECT_NEAR(got.r, want.r, tolerance) << what;
  EXPECT_NEAR(got.g, want.g, tolerance) << what;
  EXPECT_NEAR(got.b, want.b, tolerance) << what;
}

}  // namespace

// With ZANT_SETTINGS_MENU_GRAB the settled states of the menu are saved as
// pictures: the hint, the open menu, the moved selection and, when the menu
// shuts while the hint still shows, the hint again. The shut state after the
// hint draws no overlay (the debugger is closed), so it is never taken.
TEST(DemoGame, SettingsMenuPicturesOfEachSettledState) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
#if defined(__SANITIZE_THREAD__)
  // The pictures follow keys injected on a wall-clock schedule; in the
  // ThreadSanitizer build on a loaded machine a moved selection was missed
  // (no race reported). The three other builds check the pictures.
  GTEST_SKIP() << "picture timing is not kept under ThreadSanitizer";
#endif
  using std::chrono::milliseconds;
  struct Case {
    const char* name;
    milliseconds closeAt;
    std::set<std::string> files;
  };
  const Case cases[] = {
      {"closed after the hint", milliseconds(8000), {"menu_000.png", "menu_001.png", "menu_002.png"}},
      {"closed during the hint", milliseconds(3500),
       {"menu_000.png", "menu_001.png", "menu_002.png", "menu_003.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    zant::test::TempDir dir;
    const std::string shots = dir.file("shots");
    fs::create_directory(shots);
    const std::string title = std::string("demo menu ") + (c.closeAt.count() > 7000 ? "late" : "early");
    auto env = demoEnvironment(dir, title);
    env.push_back({"ZANT_WINDOW_HIDDEN", std::nullopt});  // shown, so that it has the keyboard
    env.push_back({"ZANT_SETTINGS_MENU_GRAB", shots + "/menu"});
    // Down once the open menu has been drawn: a slow build may take longer
    // than the gap to show it.
    KeyScript script(title, {{milliseconds(1500), "F2"},
                             {milliseconds(2300), "Down", shots + "/menu_001.png"},
                             {c.closeAt, "F2"},
                             {c.closeAt + milliseconds(1000), nullptr}});
    auto r = runDemo(dir, env);
    script.join();
    ASSERT_TRUE(script.done());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(filesIn(shots), c.files);
    EXPECT_FALSE(fs::exists(dir.path() / "imgui.ini"));

    // The open menu at 960 x 720 (s = 1): the 800 x 560 panel at (80, 80)
    // over the dimmed picture, its first row selected, then its second.
    const std::string open = decodeRgba(shots + "/menu_001.png");
    const std::string moved = decodeRgba(shots + "/menu_002.png");
    ASSERT_EQ(open.size(), size_t(960) * 720 * 4);
    ASSERT_EQ(moved.size(), open.size());
    // Left of the panel: the picture's left half (33, 96, 192) under the dim (0, 0, 0, 120).
    expectNear(pixelAt(open, 960, 40, 360), {17, 51, 102}, 3, "dim outside the panel");
    // Inside, away from rows and text: the panel (17, 17, 21, 240) over that.
    expectNear(pixelAt(open, 960, 90, 360), {17, 19, 26}, 3, "panel inside");
    // The selection (222, 176, 92, 44) on row 0 (y 160.5 to 198.5), then on row 1.
    expectNear(pixelAt(open, 960, 105, 180), {52, 46, 37}, 4, "row 0 selected");
    expectNear(pixelAt(moved, 960, 105, 180), {17, 19, 26}, 3, "row 0 after the move");
    expectNear(pixelAt(moved, 960, 105, 218), {52, 46, 37}, 4, "row 1 selected");
  }
}

// Without ZANT_DEBUG_PANEL=0 the Runtime Debugger window is open over the game
// from the first frame (its CPU tab reading the running game), and the window
// dump shows it.
TEST(DemoGame, RuntimeDebuggerStartsOpenWithoutTheZeroSwitch) {
  ZANT_REQUIRE_DISPLAY();
  zant::test::TempDir dir;
  const std::string dumps = dir.file("dumps");
  fs::create_directory(dumps);
  auto env = demoEnvironment(dir, "demo debugger");
  env.push_back({"ZANT_DEBUG_PANEL", std::nullopt});
  env.push_back({"ZANT_FRAME_DUMP_DIR", dumps});
  env.push_back({"ZANT_FRAME_DUMP_AT", "0.5"});
  env.push_back({"ZANT_EXIT_AT", "1"});
  env.push_back({"ZANT_WINDOW_DUMP", "1"});
  auto r = runDemo(dir, env);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string window = decodeRgba(dumps + "/w_0000.48.png");
  ASSERT_EQ(window.size(), size_t(960) * 720 * 4);
  // (200, 360) shows the picture's background colour when nothing covers it;
  // the debugger's window (from (60, 60), 780 x 620) covers it now.
  const uint8_t* px = reinterpret_cast<const uint8_t*>(window.data()) + (size_t(360) * 960 + 200) * 4;
  uint8_t picture[4];
  demo::patternPixel(106, 224, demo::kBackground, picture);
  EXPECT_FALSE(px[0] == picture[0] && px[1] == picture[1] && px[2] == picture[2]);
}

// ZANT_CRASH_TEST=2:overflow: at vertical blank 119 the scheduler, about to
// resume the main thread from its vertical-blank wait, overflows the game
// thread's stack on purpose. The report comes from the game thread's
// alternate stack, walks the recursion past its first 32 frames and ends the
// process with the code's low byte.
TEST(DemoGame, AStackOverflowOnTheGameThreadIsReported) {
  ZANT_REQUIRE_DISPLAY();
#if defined(__SANITIZE_THREAD__)
  // Under ThreadSanitizer the overflowed process is killed by the kernel
  // before the reporter runs (a null write is still reported there).
  GTEST_SKIP() << "a stack overflow is not reported in a ThreadSanitizer build";
#endif
  zant::test::TempDir dir;
  auto env = demoEnvironment(dir, "demo overflow");
  // The sanitizers keep their hands off the fault signals, so that the
  // reporter's own handlers see them.
  env.push_back({"ASAN_OPTIONS",
                 "handle_segv=0:handle_sigbus=0:handle_abort=0:handle_sigill=0:handle_sigfpe=0:detect_leaks=0"});
  env.push_back({"ZANT_CRASH_REPORT", std::nullopt});
  env.push_back({"ZANT_CRASH_TEST", "2:overflow"});
  // A run that never reaches the crash ends at 6 s instead of hanging.
  env.push_back({"ZANT_EXIT_AT", "6"});
  auto r = runDemo(dir, env);
  EXPECT_EQ(r.exitCode, 0xFD) << r.err;
  EXPECT_EQ(r.err.find("[run] ZANT_EXIT_AT reached"), std::string::npos) << r.err;
  std::vector<std::string> lines;
  std::istringstream in(r.err);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  const auto has = [&lines](const std::string& pattern) {
    const std::regex re(pattern);
    return std::any_of(lines.begin(), lines.end(), [&re](const std::string& l) { return std::regex_match(l, re); });
  };
  const char* present[] = {
      "ZANT_CRASH_TEST: crashing on purpose \\(overflow\\)",
      "\\[crash\\] stack overflow \\(0xC00000FD\\), at 0x[0-9a-f]{16} on thread [0-9]+",
      "\\[crash\\] at zant_demo\\+0x[0-9a-f]+, thread \"GameThread\"",
      "\\[crash\\] stack:",
      "\\[crash\\]    0  .*",
      "\\[crash\\]   31  .*",
      "\\[crash\\]   \\.\\.\\.",
      "\\[crash\\] guest pc=0x[0-9a-f]{8} ra=0x[0-9a-f]{8} sp=0x[0-9a-f]{8} \\(the emulated CPU, on the game thread\\)",
      "\\[crash\\] (the outermost frames of the stack:|the stack goes on further than was walked; the last frames "
      "reached:)",
      "\\[crash\\]    0  .*recurseWithoutEnd.*",
      "\\[crash\\] end of the report: the program ends with code 0xC00000FD"};
  for (const char* p : present) EXPECT_TRUE(has(p)) << p << "\n" << r.err;
  EXPECT_FALSE(has("\\[crash\\]   32  .*recurseWithoutEnd.*")) << r.err;
  EXPECT_FALSE(has("\\[crash\\] \\(the report did not come to its end: cut short\\)")) << r.err;
}

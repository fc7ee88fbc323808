// PS2Runtime::run in this process, on a display of the test's own: the ways
// out of the loop, the hooks, and the picture the window shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "ee/ee_scheduler.h"
#include "gpu/gs_gpu_context.h"
#include "gpu/gs_gpu_gl_executor.h"
#include "gpu/gs_gpu_present.h"
#include "gpu/gs_gpu_renderer.h"
#include "gs/gs_backend.h"
#include "tests/support/quiet_gs_backend.h"
#include "iop/host_audio.h"
#include "platform/gl_texture.h"
#include "platform/window.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "runtime/run_loop.h"
#include "runtime/runtime_log.h"
#include "shell/frame_dump.h"
#include "shell/menu.h"
#include "tests/platform/x_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// After every other header: Xlib's macros (None, Bool, Status) clash with them.
#include <X11/Xlib.h>

namespace {

constexpr uint32_t kEntry = 0x100008;

// What the hooks saw.
struct HookCounts {
  int initialised = 0;
  std::atomic<int> frames{0};
  int shutdowns = 0;
  std::function<void(PS2Runtime*, int frame)> onFrame;
};

void onInitialised(PS2Runtime*, void* user) { ++static_cast<HookCounts*>(user)->initialised; }
void onFrame(PS2Runtime* runtime, void* user) {
  auto* c = static_cast<HookCounts*>(user);
  const int frame = ++c->frames;
  if (c->onFrame) c->onFrame(runtime, frame);
}
void onShutdown(PS2Runtime*, void* user) { ++static_cast<HookCounts*>(user)->shutdowns; }

// Guest code at the entry.
void faultingGuest(uint8_t*, R5900Context*, PS2Runtime*) { throw std::runtime_error("boom"); }
void stoppingGuest(uint8_t*, R5900Context*, PS2Runtime* runtime) { runtime->scheduler()->requestShutdown(); }
// Runs for ever, a millisecond of emulated time at a time (as a loop's yield
// check charges it), and honours the stop.
void patientGuest(uint8_t*, R5900Context*, PS2Runtime* runtime) {
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ps2_runtime::checkYield(runtime, 294912);
}

// A back end that shows a frame of a chosen size, or none.
class SizedFrames final : public zant::test::QuietGsBackend {
 public:
  uint32_t width = 0, height = 0;  // 0: no frame

  static void pixel(uint32_t x, uint32_t y, uint8_t* out) {
    out[0] = uint8_t(x);
    out[1] = uint8_t(y);
    out[2] = uint8_t((x >> 8) * 64 + (y >> 8) * 16);
    out[3] = 255;
  }
  void finish() override { ++finishes; }
  FrameImage outputFrame(const DisplayParams&) override {
    ++outputs;
    FrameImage f;
    if (width == 0) return f;
    const uint32_t stride = std::max<uint32_t>(width, 640);
    f.width = width;
    f.height = height;
    f.rgba.assign(size_t(stride) * height * 4, 0);
    for (uint32_t y = 0; y < height; ++y)
      for (uint32_t x = 0; x < width; ++x) pixel(x, y, &f.rgba[(size_t(y) * stride + x) * 4]);
    return f;
  }

  std::atomic<int> finishes{0}, outputs{0};
};

// The runtime log's lines since `first`, joined.
std::string logSince(uint64_t first) {
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  std::string text;
  for (const LogLine& l : runtimeLog())
    if (l.sequence >= first) text += l.text;
  return text;
}

uint64_t nextLogSequence() {
  std::lock_guard<std::mutex> lock(runtimeLogMutex());
  return runtimeLog().empty() ? 1 : runtimeLog().back().sequence + 1;
}

class RunLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!zant::test::XServer::instance().available()) GTEST_SKIP() << zant::test::XServer::instance().why();
    setenv("ZANT_SETTINGS", dir.file("settings.ini").c_str(), 1);
    setenv("ZANT_WINDOW_HIDDEN", "1", 1);
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    zant::host::quitRequested.store(false);
    firstLine = nextLogSequence();
  }
  void TearDown() override {
    PS2Runtime::setFunction(kEntry, nullptr);
    zant::host::quitRequested.store(false);
    HostAudio::setMuted(false);
  }

  // Builds and initialises a runtime with guest code at the entry, then runs it.
  void run(GuestFunction guest, GSRasterBackend* backend = nullptr) {
    runtime = std::make_unique<PS2Runtime>();
    runtime->setHostHooks(&onInitialised, &onFrame, &onShutdown, &hooks);
    ASSERT_TRUE(runtime->initialize("run loop test"));
    runtime->gs.setHistoryFrozen(false);  // the present records are counted
    if (backend) runtime->gs.backend = backend;
    PS2Runtime::setFunction(kEntry, guest);
    runtime->mainContext.pc = kEntry;
    runtime->run();
  }

  zant::test::TempDir dir;
  HookCounts hooks;
  std::unique_ptr<PS2Runtime> runtime;
  uint64_t firstLine = 0;
};

}  // namespace

// A game thread that ends by itself ends the loop; the shut-down still runs
// the shutdown hook and logs its end, and run returns.
TEST_F(RunLoop, AGameThreadThatEndsEndsTheLoop) {
  struct Case {
    const char* name;
    GuestFunction guest;
    const char* err;
    const char* log;
  };
  const Case cases[] = {
      {"a fault", &faultingGuest, "Error during program execution: boom\n", ""},
      {"the scheduler's own stop", &stoppingGuest, "", "Game thread returned. PC=0x100008 RA=0x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks.initialised = hooks.shutdowns = 0;
    firstLine = nextLogSequence();
    ::testing::internal::CaptureStderr();
    run(c.guest);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(hooks.initialised, 1);
    EXPECT_EQ(hooks.shutdowns, 1);
    EXPECT_FALSE(runtime->hooksActive);
    const std::string log = logSince(firstLine);
    EXPECT_EQ(log.rfind("Starting execution at address 0x100008", 0), 0u) << log;
    EXPECT_NE(log.find(c.log), std::string::npos) << log;
    EXPECT_TRUE(log.size() >= 18 && log.substr(log.size() - 18) == "[run] exiting loop") << log;
    EXPECT_EQ(log.find("window close requested"), std::string::npos) << log;
    EXPECT_FALSE(zant::platform::windowReady());
    // The start of the run: sp and the mirrors.
    EXPECT_EQ(runtime->guestSp.load(), 0x1FFFFF0u);
    runtime.reset();
  }
}

// The window's close request (as a window manager sends it) and a confirmed
// quit both stop the game thread, run the shutdown hook and close the window.
TEST_F(RunLoop, CloseRequestsStopTheRun) {
  for (const bool fromMenu : {false, true}) {
    SCOPED_TRACE(fromMenu ? "quit from the menu" : "window close");
    hooks.shutdowns = 0;
    hooks.frames = 0;
    firstLine = nextLogSequence();
    hooks.onFrame = [fromMenu](PS2Runtime*, int frame) {
      if (frame > 600) zant::host::quitRequested.store(true);  // 10 s at most
      if (frame != 3) return;
      if (fromMenu) {
        zant::host::quitRequested.store(true);
        return;
      }
      Display* d = zant::test::XServer::instance().display();
      // Found by its name, as a window manager knows it.
      Window root = 0, parent = 0, *children = nullptr;
      unsigned count = 0;
      XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
      for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (XFetchName(d, children[i], &name) && name) {
          if (std::string(name) == "run loop test") {
            XEvent e{};
            e.xclient.type = ClientMessage;
            e.xclient.window = children[i];
            e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
            e.xclient.format = 32;
            e.xclient.data.l[0] = long(XInternAtom(d, "WM_DELETE_WINDOW", False));
            XSendEvent(d, children[i], False, NoEventMask, &e);
          }
          XFree(name);
        }
      }
      if (children) XFree(children);
      XSync(d, False);
    };
    run(&patientGuest);
    EXPECT_GE(hooks.frames.load(), 3);
    EXPECT_EQ(hooks.shutdowns, 1);
    EXPECT_TRUE(HostAudio::muted());
    EXPECT_TRUE(runtime->isStopRequested());
    const std::string log = logSince(firstLine);
    const size_t close = log.find("[run] window close requested, breaking out of loop");
    ASSERT_NE(close, std::string::npos) << log;
    EXPECT_LT(close, log.find("Game thread returned."));
    EXPECT_TRUE(log.size() >= 18 && log.substr(log.size() - 18) == "[run] exiting loop") << log;
    EXPECT_FALSE(zant::platform::windowReady());
    runtime.reset();
    HostAudio::setMuted(false);
    zant::host::quitRequested.store(false);
  }
}

// The picture: a frame that fits is shown from the top-left of the 640 x 512
// texture, a larger one at its own size, a missing one as black; each is
// letterboxed into the window (4:3 by default: the whole 960 x 720 window).
TEST_F(RunLoop, TheWindowShowsTheFrameLetterboxed) {
  struct Probe {
    int sx, sy;       // window pixel
    uint32_t x, y;    // frame pixel it shows (0 width: black)
  };
  struct Case {
    const char* name;
    uint32_t width, height;
  };
  const Case cases[] = {{"512 x 448", 512, 448}, {"1280 x 1024", 1280, 1024}, {"no frame", 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SizedFrames frames;
    frames.width = c.width;
    frames.height = c.height;
    std::vector<uint8_t> screen;
    int sw = 0, sh = 0;
    hooks.frames = 0;
    hooks.onFrame = [&](PS2Runtime* rt, int frame) {
      // Wait for a few emulated frames, then read what was drawn (10 s at most).
      if (frame > 600) zant::host::quitRequested.store(true);
      if (frame < 5 || rt->eeScheduler()->frameCount() < 2 || !screen.empty()) return;
      screen = zant::platform::readScreenPixels();
      sw = zant::platform::renderWidth();
      sh = zant::platform::renderHeight();
      zant::host::quitRequested.store(true);
    };
    run(&patientGuest, &frames);
    ASSERT_FALSE(screen.empty());
    ASSERT_EQ(sw, 960);
    ASSERT_EQ(sh, 720);
    EXPECT_GT(frames.outputs.load(), 0);
    EXPECT_EQ(frames.finishes.load(), frames.outputs.load());
    // Probes away from the frame's steps, where the filter cannot blur them.
    for (const auto& [sx, sy] : std::vector<std::pair<int, int>>{{100, 100}, {700, 300}, {600, 650}}) {
      SCOPED_TRACE(std::to_string(sx) + "," + std::to_string(sy));
      const uint8_t* got = &screen[(size_t(sy) * size_t(sw) + size_t(sx)) * 4];
      uint8_t want[4] = {0, 0, 0, 255};
      if (c.width != 0) {
        const uint32_t x = uint32_t((sx + 0.5) * c.width / sw), y = uint32_t((sy + 0.5) * c.height / sh);
        SizedFrames::pixel(x, y, want);
      }
      for (int i = 0; i < 3; ++i) EXPECT_NEAR(int(got[i]), int(want[i]), 3) << "channel " << i;
    }
    // Each valid frame taken leaves a present record with its size.
    std::vector<GsDrawRecord> history;
    runtime->gs.copyDrawHistory(history);
    const auto presents = std::count_if(history.begin(), history.end(), [&](const GsDrawRecord& r) {
      return r.kind == GsDrawRecord::Present && r.width == c.width && r.height == c.height;
    });
    if (c.width != 0) EXPECT_GE(presents, 1);
    else EXPECT_EQ(presents, 0);
    runtime.reset();
    zant::host::quitRequested.store(false);
  }
}

namespace {
// What the game thread last read of the published window size.
std::atomic<int32_t> gSeenWidth{0}, gSeenHeight{0};
void sizeWatchingGuest(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  gSeenWidth.store(zant::host::windowWidth.load(std::memory_order_relaxed));
  gSeenHeight.store(zant::host::windowHeight.load(std::memory_order_relaxed));
  patientGuest(rdram, ctx, runtime);
}
}  // namespace

// The game thread may not ask the window layer: the loop publishes the
// window's size for it every frame.
TEST_F(RunLoop, TheWindowSizeIsPublishedForTheGameThread) {
  zant::host::windowWidth.store(0);
  zant::host::windowHeight.store(0);
  gSeenWidth.store(0);
  gSeenHeight.store(0);
  hooks.onFrame = [&](PS2Runtime*, int frame) {
    if (gSeenWidth.load() != 0 || frame > 600) zant::host::quitRequested.store(true);
  };
  run(&sizeWatchingGuest);
  EXPECT_EQ(gSeenWidth.load(), 960);
  EXPECT_EQ(gSeenHeight.load(), 720);
}

namespace {

// The X window of the main window, found by its name.
Window mainXWindow(Display* d, const char* title) {
  Window root = 0, parent = 0, *children = nullptr, found = 0;
  unsigned count = 0;
  XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count);
  for (unsigned i = 0; i < count && !found; ++i) {
    char* name = nullptr;
    if (XFetchName(d, children[i], &name) && name) {
      if (std::string(name) == title) found = children[i];
      XFree(name);
    }
  }
  if (children) XFree(children);
  return found;
}

}  // namespace

// The GPU renderer's newest presented surface replaces the CPU picture with
// the next emulated frame; a due frame dump reads that surface back.
TEST_F(RunLoop, APresentedGpuSurfaceIsShownAndDumped) {
  FrameDumpConfig dumps;
  dumps.directory = dir.file("dumps");
  dumps.everyFrames = 1;
  std::filesystem::create_directory(dumps.directory);
  zant::debug::testing::setFrameDumpConfig(dumps);
  SizedFrames frames;
  frames.width = 512;
  frames.height = 448;
  std::vector<uint8_t> screen;
  uint64_t publishedAt = 0, sequence = 0;
  zant::platform::Texture surface;
  hooks.onFrame = [&](PS2Runtime* rt, int frame) {
    if (frame > 600) zant::host::quitRequested.store(true);
    const uint64_t emulated = rt->eeScheduler()->frameCount();
    // Only once frame 1 has been shown and dumped: the guest can reach frame 1
    // between this host frame's picture and this call, and the surface would
    // then be frame 1's picture.
    const bool cpuFrameDumped = zant::debug::lastDumpedFrame().load(std::memory_order_acquire) >= 1;
    if (publishedAt == 0 && frame >= 3 && emulated >= 1 && cpuFrameDumped) {
      surface = zant::platform::loadTextureFilled(320, 240, {200, 40, 90, 255});
      publishedAt = emulated;
    }
    // The renderer presents a new surface every frame from then on.
    if (surface.id != 0) GSGpu::publishPresentedFrame({surface.id, 320, 240, ++sequence});
    if (publishedAt != 0 && emulated >= publishedAt + 3 && screen.empty()) {
      screen = zant::platform::readScreenPixels();
      zant::host::quitRequested.store(true);
    }
  };
  run(&patientGuest, &frames);
  GSGpu::publishPresentedFrame({});
  zant::debug::testing::setFrameDumpConfig(FrameDumpConfig{});
  ASSERT_FALSE(screen.empty());
  // 320 x 240 is 4:3: the whole 960 x 720 window.
  for (const size_t at : {size_t(10) * 960 + 10, size_t(360) * 960 + 480, size_t(700) * 960 + 950}) {
    EXPECT_EQ(screen[at * 4], 200);
    EXPECT_EQ(screen[at * 4 + 1], 40);
    EXPECT_EQ(screen[at * 4 + 2], 90);
  }
  // The dumps: the CPU picture before, the surface after.
  const std::string surfaceDump = zant::debug::dumpFileName(dumps.directory, 'f', publishedAt + 2);
  auto r = zant::test::runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-i", surfaceDump, "-f", "rawvideo",
                                                      "-pix_fmt", "rgba", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out.size(), size_t(320) * 240 * 4);
  EXPECT_EQ(r.out.substr(0, 4), std::string("\xC8\x28\x5A\xFF", 4));
  const std::string cpuDump = zant::debug::dumpFileName(dumps.directory, 'f', 1);
  r = zant::test::runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-i", cpuDump, "-f", "rawvideo", "-pix_fmt",
                                                 "rgba", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), size_t(512) * 448 * 4);
  runtime.reset();
}

// A present copy made by the OpenGL executor on the renderer's worker reaches
// the window through the presentation fence and the published texture, and a
// due frame dump reads it back.
TEST_F(RunLoop, APresentCopyOfTheOpenGlExecutorIsShownAndDumped) {
  FrameDumpConfig dumps;
  dumps.directory = dir.file("dumps");
  dumps.everyFrames = 1;
  std::filesystem::create_directory(dumps.directory);
  zant::debug::testing::setFrameDumpConfig(dumps);
  SizedFrames frames;
  frames.width = 512;
  frames.height = 448;
  std::vector<uint8_t> screen;
  uint64_t presentedAt = 0;
  std::unique_ptr<GSGpu::Renderer> renderer;
  hooks.onFrame = [&](PS2Runtime* rt, int frame) {
    if (frame > 600) zant::host::quitRequested.store(true);
    const uint64_t emulated = rt->eeScheduler()->frameCount();
    if (!renderer && frame >= 3 && emulated >= 1) {
      GSGpu::testing::reset();
      if (!GSGpu::ensureSecondGlContext()) {
        zant::host::quitRequested.store(true);
        return;
      }
      renderer = GSGpu::Renderer::startWith([] { return std::make_unique<GSGpu::gl::GlExecutor>(); });
      GSGpu::Command& define = renderer->appendCommand(GSGpu::Op::DefineSurface);
      define.surface = 1, define.width = 320, define.height = 240;
      std::vector<uint8_t>& bytes = renderer->state().batch.bytes;
      for (int i = 0; i < 320 * 240; ++i) bytes.insert(bytes.end(), {30, 160, 220, 0});
      GSGpu::Command& rows = renderer->appendCommand(GSGpu::Op::WriteColorRows);
      rows.surface = 1, rows.width = 320, rows.height = 240, rows.length = bytes.size();
      presentedAt = emulated;
    }
    // The renderer presents every frame from then on.
    if (renderer) {
      auto copy = renderer->requestPresentCopy(1, 0, 0, 320, 240);
      copy->wait();
      EXPECT_TRUE(copy->ok);
    }
    if (presentedAt != 0 && emulated >= presentedAt + 3 && screen.empty()) {
      screen = zant::platform::readScreenPixels();
      GSGpu::destroyRenderer(renderer);
      zant::host::quitRequested.store(true);
    }
  };
  run(&patientGuest, &frames);
  GSGpu::destroyRenderer(renderer);
  GSGpu::publishPresentedFrame({});
  zant::debug::testing::setFrameDumpConfig(FrameDumpConfig{});
  ASSERT_FALSE(screen.empty()) << "no second OpenGL context";
  for (const size_t at : {size_t(10) * 960 + 10, size_t(360) * 960 + 480, size_t(700) * 960 + 950}) {
    EXPECT_EQ(screen[at * 4], 30);
    EXPECT_EQ(screen[at * 4 + 1], 160);
    EXPECT_EQ(screen[at * 4 + 2], 220);
  }
  const std::string surfaceDump = zant::debug::dumpFileName(dumps.directory, 'f', presentedAt + 2);
  auto r = zant::test::runProcess("/usr/bin/ffmpeg", {"ffmpeg", "-v", "error", "-i", surfaceDump, "-f", "rawvideo",
                                                      "-pix_fmt", "rgba", "-"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(r.out.size(), size_t(320) * 240 * 4);
  EXPECT_EQ(r.out.substr(0, 4), std::string("\x1E\xA0\xDC\xFF", 4));  // opaque: the copy's alpha is set
  GSGpu::testing::reset();
  runtime.reset();
}

// Under the "pause" policy losing the focus mutes the sound and holds the
// game; getting it back unmutes, releases the pad and lets the game run.
TEST_F(RunLoop, UnfocusedPauseHoldsTheGameUntilTheFocusReturns) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  setenv("ZANT_UNFOCUSED", "pause", 1);
  unsetenv("ZANT_WINDOW_HIDDEN");
  run_loop::resetUnfocusedPolicyCache();
  Display* d = zant::test::XServer::instance().display();
  enum Phase { WaitFocus, Unfocused, Held, Refocused, Done } phase = WaitFocus;
  int phaseFrame = 0;
  uint64_t heldFrame = 0;
  bool mutedWhileAway = false, heldWhileAway = false, unmutedAfter = false, released = false, ranAfter = false;
  hooks.onFrame = [&](PS2Runtime* rt, int frame) {
    if (frame > 900) zant::host::quitRequested.store(true);
    const uint64_t emulated = rt->eeScheduler()->frameCount();
    switch (phase) {
      case WaitFocus:
        if (zant::platform::windowFocused() && emulated >= 2) {
          XSetInputFocus(d, PointerRoot, RevertToPointerRoot, CurrentTime);
          XSync(d, False);
          phase = Unfocused;
          phaseFrame = frame;
        }
        break;
      case Unfocused:
        if (zant::host::unfocusedPause.load()) {
          mutedWhileAway = HostAudio::muted();
          heldFrame = emulated;
          phase = Held;
          phaseFrame = frame;
        } else if (frame - phaseFrame > 300) {
          zant::host::quitRequested.store(true);
        }
        break;
      case Held:
        // A dozen host frames later the game has not moved on (the vertical
        // blank that was under way may still end).
        if (frame - phaseFrame == 12) {
          heldWhileAway = emulated <= heldFrame + 1;
          XSetInputFocus(d, mainXWindow(d, "run loop test"), RevertToPointerRoot, CurrentTime);
          XSync(d, False);
          phase = Refocused;
          phaseFrame = frame;
        }
        break;
      case Refocused:
        if (!zant::host::unfocusedPause.load() && !released) {
          unmutedAfter = !HostAudio::muted();
          released = zant::host::menuPadHold.load() == 2;
          heldFrame = emulated;
        } else if (released && emulated >= heldFrame + 3) {
          ranAfter = true;
          phase = Done;
          zant::host::quitRequested.store(true);
        } else if (frame - phaseFrame > 300) {
          zant::host::quitRequested.store(true);
        }
        break;
      case Done:
        break;
    }
  };
  run(&patientGuest);
  unsetenv("ZANT_UNFOCUSED");
  setenv("ZANT_WINDOW_HIDDEN", "1", 1);
  run_loop::resetUnfocusedPolicyCache();
  zant::host::unfocusedPause.store(false);
  zant::host::menuPadHold.store(0);
  EXPECT_TRUE(mutedWhileAway);
  EXPECT_TRUE(heldWhileAway);
  EXPECT_TRUE(unmutedAfter);
  EXPECT_TRUE(released);
  EXPECT_TRUE(ranAfter);
  runtime.reset();
}

// F2 opens the settings menu once the overlay shows it: the game is held
// while it is open and runs again once F2 has closed it.
TEST_F(RunLoop, F2OpensTheMenuWhichHoldsTheGame) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  unsetenv("ZANT_WINDOW_HIDDEN");
  auto& x = zant::test::XServer::instance();
  enum Phase { WaitFocus, Opening, Held, Closing, Done } phase = WaitFocus;
  int phaseFrame = 0;
  uint64_t heldFrame = 0;
  bool opened = false, heldWhileOpen = false, ranAfter = false;
  hooks.onFrame = [&](PS2Runtime* rt, int frame) {
    Menu::instance().view();  // as the overlay asks for it each frame
    if (frame > 900) zant::host::quitRequested.store(true);
    const uint64_t emulated = rt->eeScheduler()->frameCount();
    auto pressF2 = [&](Phase next) {
      x.key("F2", true);
      x.key("F2", false);
      phase = next;
      phaseFrame = frame;
    };
    switch (phase) {
      case WaitFocus:
        if (zant::platform::windowFocused() && emulated >= 2) pressF2(Opening);
        break;
      case Opening:
        if (zant::host::menuOpen.load()) {
          opened = Menu::instance().shown.open;
          heldFrame = emulated;
          phase = Held;
          phaseFrame = frame;
        } else if (frame - phaseFrame > 300) {
          zant::host::quitRequested.store(true);
        }
        break;
      case Held:
        if (frame - phaseFrame == 12) {
          heldWhileOpen = emulated <= heldFrame + 1;
          heldFrame = emulated;
          pressF2(Closing);
        }
        break;
      case Closing:
        if (!zant::host::menuOpen.load() && emulated >= heldFrame + 3) {
          ranAfter = true;
          phase = Done;
          zant::host::quitRequested.store(true);
        } else if (frame - phaseFrame > 300) {
          zant::host::quitRequested.store(true);
        }
        break;
      case Done:
        break;
    }
  };
  run(&patientGuest);
  setenv("ZANT_WINDOW_HIDDEN", "1", 1);
  menu_testing::reset();
  zant::host::menuOpen.store(false);
  zant::host::menuPadHold.store(0);
  EXPECT_TRUE(opened);
  EXPECT_TRUE(heldWhileOpen);
  EXPECT_TRUE(ranAfter);
  runtime.reset();
}

// F11 switches the window to the remembered fullscreen kind (borderless
// before any choice) and back to the window it was.
TEST_F(RunLoop, F11TwiceReturnsToTheWindow) {
  ZANT_REQUIRE_PRIVATE_DISPLAY();
  unsetenv("ZANT_WINDOW_HIDDEN");
  auto& x = zant::test::XServer::instance();
  int stage = 0, stageFrame = 0;
  bool wentBorderless = false, cameBack = false;
  int widthBefore = 0, heightBefore = 0;
  hooks.onFrame = [&](PS2Runtime*, int frame) {
    namespace p = zant::platform;
    if (frame > 900) zant::host::quitRequested.store(true);
    auto press = [&] {
      x.key("F11", true);
      x.key("F11", false);
      stageFrame = frame;
      ++stage;
    };
    switch (stage) {
      case 0:
        if (p::windowFocused()) {
          widthBefore = p::screenWidth();
          heightBefore = p::screenHeight();
          press();
        }
        break;
      case 1:
        if (p::windowBorderless() && !p::windowFullscreen()) {
          wentBorderless = true;
          press();
        } else if (frame - stageFrame > 300) {
          zant::host::quitRequested.store(true);
        }
        break;
      case 2:
        if (!p::windowBorderless() && !p::windowFullscreen() && p::screenWidth() == widthBefore &&
            p::screenHeight() == heightBefore) {
          cameBack = true;
          zant::host::quitRequested.store(true);
        } else if (frame - stageFrame > 300) {
          zant::host::quitRequested.store(true);
        }
        break;
    }
  };
  run(&patientGuest);
  setenv("ZANT_WINDOW_HIDDEN", "1", 1);
  EXPECT_EQ(widthBefore, 960);
  EXPECT_EQ(heightBefore, 720);
  EXPECT_TRUE(wentBorderless);
  EXPECT_TRUE(cameBack);
  runtime.reset();
}

// The automatic update end to end under a private Xvfb: an old build of a
// launcher on the driver, started in a program folder with an installed game,
// finds a newer release in a local list, installs the newer build from a
// local archive or over the loopback HTTPS server, starts it, and the new one
// shows the toast in its screenshot and quits.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/launcher/sha1sum.h"
#include "tests/launcher/update/https_fixture.h"
#include "tests/launcher/window/window_support.h"
#include "tests/platform/x_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

const bool kScreen = (zant::test::XServer::setScreenSize(1920, 1080), true);

// Every regular file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = readFile(e.path().string());
  return out;
}

// Polls for a PNG that reads whole, for at most `seconds`.
zant::test::Png waitForPng(const fs::path& path, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (fs::exists(path)) {
      zant::test::Png png = zant::test::readPng(path.string());
      if (png.width > 0) return png;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

class UpdateEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)kScreen;
    ZANT_REQUIRE_PRIVATE_DISPLAY();
    folder = dir.path() / "program folder";
    fs::create_directories(folder / "game");
    fs::copy_file(ZANT_PROBE_OLD, folder / "testingquest2");
    writeFile((folder / "game" / "SYSTEM.CNF").string(), "BOOT2 = cdrom0:\\SLUS_999.17;1\n");
    writeFile((folder / "game" / "SLUS_999.17").string(), "");
    writeFile((folder / "game" / "notes.old").string(), "the player's");
    writeFile((folder / "settings.ini").string(), "; the player's own\n[launcher]\nshow = on\n");
    // The release: the newer build under the program's name, and a file of
    // settings that must not replace the player's.
    const fs::path pkg = dir.path() / "pkg";
    fs::create_directories(pkg);
    fs::copy_file(ZANT_PROBE_NEW, pkg / "testingquest2");
    writeFile((pkg / "settings.ini").string(), "; the release's\n");
    zip = dir.file("testingquest2-0.0.2-linux-x86_64.zip");
    const zant::test::ProcessResult zipped =
        runProcess("/usr/bin/zip", {"zip", "-q", "-j", zip, (pkg / "testingquest2").string(),
                                    (pkg / "settings.ini").string()});
    ASSERT_EQ(zipped.exitCode, 0) << zipped.err;
  }

  // The list naming the archive at `address`, with its size and digest.
  void listRelease(const std::string& address) {
    writeFile(dir.file("releases.json"),
              "[{\"tag_name\":\"v0.0.2\",\"html_url\":\"https://example.org/r\",\"body\":\"- Faster\","
              "\"published_at\":\"2026-01-02T10:00:00Z\",\"assets\":[{\"name\":\"testingquest2-0.0.2-linux-x86_64.zip\","
              "\"browser_download_url\":\"" +
                  address + "\",\"digest\":\"sha256:" + zant::test::sha256sumOf(zip) +
                  "\",\"size\":" + std::to_string(fs::file_size(zip)) + "}]}]");
  }

  // Runs the old build with the automatic update and checks what the new
  // one left: its screenshot with the toast, the folder as the update
  // leaves it.
  void updateAndCheck(const std::vector<zant::test::EnvChange>& extra) {
    const auto before = snapshot(folder);
    std::vector<zant::test::EnvChange> env = {
        {"SKORVANHEL2_LAUNCHER_AUTO", "update"},    {"SKORVANHEL2_LAUNCHER_GRAB", "shot"},
        {"SKORVANHEL2_UPDATE_AS", "0.0.1"},         {"SKORVANHEL2_UPDATE_API", dir.file("releases.json")},
        {"SKORVANHEL2_INSTALL_BASE", std::nullopt}, {"SKORVANHEL2_UPDATE_CHECK", std::nullopt},
        {"LIBGL_ALWAYS_SOFTWARE", "1"},             {"ZANT_SETTINGS", std::nullopt},
    };
    env.insert(env.end(), extra.begin(), extra.end());
    const std::string program = (folder / "testingquest2").string();
    const zant::test::ProcessResult old = runProcess(program, {program}, env, folder.string());
    EXPECT_EQ(old.exitCode, 0) << old.out << old.err;
    // The new build runs in a session of its own: its screenshot is polled for.
    const zant::test::Png shot = waitForPng(folder / "shot_after_0.png", 90);
    ASSERT_EQ(shot.width, 1280) << old.err;
    // The toast's box, centred 40 above the bottom, above its text: its fill
    // (24, 24, 30) at alpha 240 over the dark backdrop.
    const std::vector<int> box = shot.at(640, 720 - 40 - 13);
    EXPECT_NEAR(box[0], 23, 4) << "toast red";
    EXPECT_NEAR(box[2], 29, 4) << "toast blue";
    EXPECT_GE(box[2] - box[0], 4) << "the toast's bluish grey";
    const std::vector<int> beside = shot.at(100, 720 - 40 - 13);
    EXPECT_LT(beside[2] - beside[0], 4) << "the backdrop beside the toast";
    EXPECT_LT(beside[0], 20);

    // The new build is in place; the player's settings and the game are as
    // they were; the clean-up removed the replaced program and ".update".
    EXPECT_EQ(readFile((folder / "testingquest2").string()), readFile(ZANT_PROBE_NEW));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while ((fs::exists(folder / ".update") || fs::exists(folder / "testingquest2.old")) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(fs::exists(folder / ".update"));
    EXPECT_FALSE(fs::exists(folder / "testingquest2.old"));
    auto after = snapshot(folder);
    for (const char* name : {"settings.ini", "game/SYSTEM.CNF", "game/SLUS_999.17", "game/notes.old"})
      EXPECT_EQ(after[name], before.at(name)) << name;
    EXPECT_NE(old.err.find("[update] 1 files of 0.0.2 installed"), std::string::npos) << old.err;
  }

  TempDir dir;
  fs::path folder;
  std::string zip;
};

}  // namespace

TEST_F(UpdateEndToEnd, ALocalArchiveIsInstalledAndTheNewBuildStarts) {
  listRelease("https://dl.example/testingquest2-0.0.2-linux-x86_64.zip");
  updateAndCheck({{"SKORVANHEL2_UPDATE_ZIP", zip}, {"UPDATE_PROBE_PREFIX", "https://dl.example/"}});
}

TEST_F(UpdateEndToEnd, TheArchiveComesOverHttps) {
  TempDir certificates;
  zant::test::LoopbackHttps server(certificates.path().string());
  listRelease(server.url("/file?" + zip));
  updateAndCheck({{"SKORVANHEL2_UPDATE_ZIP", std::nullopt},
                  {"UPDATE_PROBE_PREFIX", server.url("/")},
                  {"UPDATE_PROBE_CA", server.caFile}});
  EXPECT_NE(readFile(server.log).find("/file?"), std::string::npos) << "downloaded from the server";
}

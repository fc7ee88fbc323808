// The restart of the program, the note and clean-up at its next start, and
// the put-back of a swap cut short by a killed process.
#include "launcher/update/after_update.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "launcher/update/update_job.h"
#include "tests/launcher/sha1sum.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using namespace zant::launcher;
using zant::test::readFile;
using zant::test::runProcess;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

// Path of the helper program, set by the build. It is copied as the program to restart, and run
// with "swap" or "start" for the killed swaps.
const std::string kProbe = ZANT_UPDATE_PROBE;

// Maps each regular file's path, relative to the folder, to its content. Directories do not
// appear, so a leftover empty one has to be checked for separately.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = readFile(e.path().string());
  return out;
}

// Polls every 5 ms and gives up with false after ms milliseconds. The steady clock keeps changes
// of the system time out of the limit.
bool waitFor(const std::function<bool()>& done, int ms = 10000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

UpdateTarget testTarget() {
  UpdateTarget t;
  t.exeName = "skorvanhel2";
  t.envPrefix = "SKORVANHEL2";
  t.version = "0.2.0";
  t.keep = {"game/"};
  t.keepIfPresent = {"settings.ini"};
  return t;
}

// A folder after an ended swap: the recorded .old files, a player's own
// foo.old (not recorded), a notes.old with no counterpart, .old files in
// game/ and in .update, and the note.
void leaveEndedSwap(const fs::path& f, const std::string& note) {
  fs::create_directories(f / "game");
  fs::create_directories(f / "lib");
  for (const char* name : {"skorvanhel2", "skorvanhel2.old", "lib/a.so", "lib/a.so.old", "foo", "foo.old",
                           "notes.old", "game/disc", "game/disc.old", "lib/b.OLD", "lib/b"})
    writeFile((f / name).string(), name);
  UpdateManifest m;
  m.ended = true;
  // The entries marked true have an .old file in this folder. lib/new.so is marked false and has
  // none.
  m.entries = {{"skorvanhel2", true}, {"lib/a.so", true}, {"lib/new.so", false}};
  fs::create_directories(f / ".update");
  // A failed ASSERT returns from this helper only, which is why it is void; the calling test runs
  // on.
  ASSERT_TRUE(writeManifest(f, m));
  writeFile((f / ".update" / "updated-from.txt").string(), note);
}

}  // namespace

TEST(RestartSelf, StartsTheProgramAloneInItsOwnSession) {
  TempDir dir;
  const fs::path folder = dir.path() / "with space";
  fs::create_directories(folder);
  fs::copy_file(kProbe, folder / "skorvanhel2");
  fs::permissions(folder / "skorvanhel2", fs::perms(0755));
  // A descriptor that would be inherited without the close-from.
  const int leak = ::open("/dev/null", O_RDONLY);
  // Must lie beyond the standard streams 0 to 2, which the started program is expected to have
  // open anyway.
  ASSERT_GE(leak, 3);
  const std::string mark = dir.file("mark");
  ASSERT_TRUE(restartSelf(testTarget(), folder, {{"UPDATE_PROBE_MARK", mark}}));
  ::close(leak);
  ASSERT_TRUE(waitFor([&] { return fs::exists(mark); }));
  EXPECT_EQ(readFile(mark), "open open open high=0 own-session args=0");
  // The extra variable reaches the started program without being set in this process.
  EXPECT_EQ(getenv("UPDATE_PROBE_MARK"), nullptr);
  EXPECT_FALSE(restartSelf(testTarget(), dir.path() / "missing"));
}

TEST(AfterUpdate, ReadsTheNoteAndCleansUpOnlyTheRecordedOldFiles) {
  // An empty note still counts as an update: afterUpdate answers true and sets previous to the
  // empty text.
  for (const char* note : {"0.1.0", ""}) {
    SCOPED_TRACE(note);
    TempDir dir;
    const fs::path f = dir.path();
    leaveEndedSwap(f, note);
    std::string previous = "unset";
    EXPECT_TRUE(afterUpdate(testTarget(), f, &previous));
    EXPECT_EQ(previous, note);
    // The clean-up goes on after afterUpdate has returned, so the folder may be compared only once
    // it has ended.
    ASSERT_TRUE(waitFor([] { return !updateCleanupRunning(); }));
    std::map<std::string, std::string> want;
    // Only skorvanhel2.old and lib/a.so.old are gone. foo.old stays although foo exists beside it,
    // because the manifest does not list foo.
    for (const char* name : {"skorvanhel2", "lib/a.so", "foo", "foo.old", "notes.old", "game/disc", "game/disc.old",
                             "lib/b.OLD", "lib/b"})
      want[name] = name;
    EXPECT_EQ(snapshot(f), want);
    EXPECT_FALSE(fs::exists(f / ".update"));
  }
  TempDir empty;
  std::string previous = "unset";
  EXPECT_FALSE(afterUpdate(testTarget(), empty.path(), &previous));
  // The starting value shows that previous is left untouched when there was no update, rather than
  // set to an empty text.
  EXPECT_EQ(previous, "unset");
  EXPECT_FALSE(updateCleanupRunning());
}

TEST(AfterUpdate, FailingDeletesAreRetriedAndAnUnreadableRecordKeepsEveryOld) {
  TempDir dir;
  const fs::path f = dir.path();
  leaveEndedSwap(f, "0.1.0");
  int refusals = 0;
  zant::launcher::testing::UpdateFileSeam seam;
  // The count rises only for the clean-up of this one file, as the earlier conditions cut the
  // expression short. Calls 1 to 3 are refused and the fourth passes, hence the 4 expected below.
  seam.fails = [&refusals](const char* op, const fs::path& p) {
    return std::string(op) == "clean up" && p.filename() == "skorvanhel2.old" && ++refusals <= 3;
  };
  zant::launcher::testing::setUpdateFileSeam(&seam);
  // At 20 ms a pass, the 40 passes of the second part take about 0.8 s, well inside waitFor's 10
  // s.
  zant::launcher::testing::setCleanupPassMs(20);
  afterUpdate(testTarget(), f, nullptr);
  ASSERT_TRUE(waitFor([] { return !updateCleanupRunning(); }));
  EXPECT_EQ(refusals, 4);
  EXPECT_FALSE(fs::exists(f / "skorvanhel2.old"));
  EXPECT_FALSE(fs::exists(f / ".update"));

  // Refused for good: 40 passes, then .update stays for the next start.
  leaveEndedSwap(f, "0.1.0");
  // Starts so low that the count stays below 3 throughout: after 40 tries it is -960, and each try
  // was refused.
  refusals = -1000;
  afterUpdate(testTarget(), f, nullptr);
  ASSERT_TRUE(waitFor([] { return !updateCleanupRunning(); }));
  EXPECT_EQ(refusals, -1000 + 40);
  EXPECT_TRUE(fs::exists(f / "skorvanhel2.old"));
  EXPECT_TRUE(fs::exists(f / ".update"));
  // The seam is a local object, so it is taken out before the test ends, and only after the
  // clean-up that uses it has stopped.
  zant::launcher::testing::setUpdateFileSeam(nullptr);
  zant::launcher::testing::setCleanupPassMs(0);

  // A damaged record: only .update goes.
  leaveEndedSwap(f, "0.1.0");
  // The first line still says the swap ended, but the second is no valid entry. The whole record
  // is then disregarded, so even the .old files it used to name stay.
  writeFile((f / ".update" / "manifest.txt").string(), "ended\nX what\n");
  afterUpdate(testTarget(), f, nullptr);
  ASSERT_TRUE(waitFor([] { return !updateCleanupRunning(); }));
  EXPECT_FALSE(fs::exists(f / ".update"));
  EXPECT_TRUE(fs::exists(f / "skorvanhel2.old"));
  EXPECT_TRUE(fs::exists(f / "lib/a.so.old"));
}

// A swap killed at each of its step points, then a plain start: the folder
// is the old version byte for byte.
TEST(RecoverUpdate, AKilledSwapIsPutBack) {
  TempDir dir;
  const std::string zip = dir.file("release.zip");
  const zant::test::ProcessResult made = runProcess(
      "/usr/bin/python3",
      {"python3", "-c",
       "import sys, zipfile\n"
       "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
       "for n, d in (('a.txt', 'new a'), ('new.txt', 'n'), ('skorvanhel2', 'new program'), ('lib/b.so', 'new b')):\n"
       "  z.writestr(n, d)\n"
       "z.close()\n",
       zip});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string digest = zant::test::sha256sumOf(zip);
  struct Point {
    const char* step;
    int count;
  };
  // The count picks which arrival at the step ends the process. The zip holds four files, so the
  // fourth "file moved in" has all of them in place with the swap not yet ended, and that still
  // has to be undone.
  const Point points[] = {{"update: manifest written", 1}, {"update: file set aside", 1},
                          {"update: file moved in", 1},    {"update: file set aside", 2},
                          {"update: file moved in", 3},    {"update: file moved in", 4},
                          {"update: swap ended", 1}};
  for (const Point& p : points) {
    SCOPED_TRACE(std::string(p.step) + " #" + std::to_string(p.count));
    const fs::path f = dir.path() / "program";
    fs::remove_all(f);
    fs::create_directories(f / "lib");
    writeFile((f / "a.txt").string(), "old a");
    writeFile((f / "skorvanhel2").string(), "old program");
    writeFile((f / "lib/b.so").string(), "old b");
    // A leftover under the very name that a.txt would be set aside as. It is not expected back, so
    // it is taken out of the wanted snapshot below.
    writeFile((f / "a.txt.old").string(), "stale");
    auto before = snapshot(f);
    before.erase("a.txt.old");
    const zant::test::ProcessResult swap =
        runProcess(kProbe, {kProbe, "swap", f.string(), zip, digest, p.step, std::to_string(p.count)});
    // Exit code 0 would mean that the swap ran through without reaching the step, and the checks
    // below would say nothing about recovery.
    ASSERT_NE(swap.exitCode, 0) << "not killed";
    // A new process, so the recovery has only what the killed one left on disk to go by.
    const zant::test::ProcessResult start = runProcess(kProbe, {kProbe, "start", f.string()});
    EXPECT_EQ(start.exitCode, 0) << start.out;
    if (std::string(p.step) == "update: swap ended") {
      // Past the end of the swap nothing is put back: the new version stands.
      EXPECT_EQ(readFile((f / "skorvanhel2").string()), "new program");
      continue;
    }
    // The exact match also demands that new.txt, the .old files and any file in .update are gone.
    EXPECT_EQ(snapshot(f), before);
  }
}

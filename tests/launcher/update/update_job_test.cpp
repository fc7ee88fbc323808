// The update job on a temporary program folder with archives made by
// Python's zipfile and digests from sha256sum, the archive given as a local
// file through SKORVANHEL2_UPDATE_ZIP.
#include "launcher/update/update_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/steps.h"
#include "tests/launcher/sha1sum.h"
#include "tests/launcher/update/zip_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
using zant::launcher::Release;
using zant::launcher::UpdateJob;
using zant::launcher::UpdateManifest;
using zant::launcher::UpdateTarget;
using zant::test::readFile;
using zant::test::TempDir;
using zant::test::writeFile;

namespace {

using Files = zant::test::ZipFiles;
using zant::test::makeZip;

// Every regular file below a folder with its bytes.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  // Folders are not listed, so an empty one left behind does not show when two snapshots are
  // compared; the tests ask for ".update" by name for that reason.
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder))
    if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = readFile(e.path().string());
  return out;
}

// The step hook is handed only the step's name, so the job to cancel and the step to cancel it at
// reach the hook through these two. run() sets the job, the test sets the step, and TearDown
// clears both.
UpdateJob* gJob = nullptr;
const char* gCancelAt = nullptr;
void cancelAtStep(const char* step) {
  if (gJob && gCancelAt && std::string(step) == gCancelAt) gJob->cancel = true;
}

// A program folder with an old program, settings and a game file, and a target that describes it.
// A test changes the folder or the seams first, then calls run(), which returns once the job has
// ended, and then reads the job's results and the folder. The one job object serves all runs of a
// test.
class UpdateJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = dir.path() / "program folder";
    fs::create_directories(folder / "game");
    writeFile((folder / "skorvanhel2").string(), "old program");
    writeFile((folder / "settings.ini").string(), "[player]\n");
    writeFile((folder / "game" / "SLES_123.45").string(), "disc");
    target.repository = "owner/skorvanhel2";
    target.assetSuffix = "-linux-x86_64.zip";
    target.version = "0.1.0";
    target.exeName = "skorvanhel2";
    target.envPrefix = "SKORVANHEL2";
    // Entries below game/ are never installed, while settings.ini is installed where the folder
    // has none.
    target.keep = {"game/"};
    target.keepIfPresent = {"settings.ini"};
    archive = dir.file("release.zip");
  }
  void TearDown() override {
    unsetenv("SKORVANHEL2_UPDATE_ZIP");
    // Tests hand in the address of a seam on their own stack, so the pointer must not stay set
    // after the test.
    zant::launcher::testing::setUpdateFileSeam(nullptr);
    zant::platform::testing::setStepHook(nullptr);
    gJob = nullptr;
    gCancelAt = nullptr;
  }

  // Makes the archive, lists it with its true size and digest, runs the job
  // to its end.
  void run(const Files& entries, uint64_t listedSize = ~0ull, const std::string& listedDigest = "") {
    makeZip(archive, entries);
    release.version = "0.2.0";
    release.assetName = "skorvanhel2-0.2.0-linux-x86_64.zip";
    release.url = "https://example.invalid/none";
    // The default ~0 asks for the archive's true size. A 0 is passed on as it is, which is how a
    // test lists a release without a size.
    release.size = listedSize == ~0ull ? fs::file_size(archive) : listedSize;
    release.sha256 = listedDigest.empty() ? zant::test::sha256sumOf(archive) : listedDigest;
    // The job takes the archive from this path; the address above is under .invalid, a reserved
    // name that never resolves.
    setenv("SKORVANHEL2_UPDATE_ZIP", archive.c_str(), 1);
    // Set before the start, because a step hook may run as soon as the job does and needs the job
    // to cancel.
    gJob = &job;
    job.start(target, folder, release);
    while (!job.hasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  TempDir dir;
  fs::path folder;
  UpdateTarget target;
  std::string archive;
  Release release;
  UpdateJob job;
};

}  // namespace

TEST_F(UpdateJobTest, InstallsWhatTheArchiveHoldsByItsRules) {
  struct Case {
    const char* name;
    bool settingsPresent;
    Files entries;
    std::map<std::string, std::string> installed;  // expected afterwards (besides game/)
  };
  const std::vector<Case> cases = {
      {"one top folder is installed from inside it",
       true,
       {{"pkg/skorvanhel2", "new program"}, {"pkg/data/x.txt", "x"}},
       {{"skorvanhel2", "new program"}, {"data/x.txt", "x"}, {"settings.ini", "[player]\n"}}},
      {"mixed tops keep their own layout",
       true,
       {{"a/one", "1"}, {"b/two", "2"}, {"skorvanhel2", "new"}},
       {{"a/one", "1"}, {"b/two", "2"}, {"skorvanhel2", "new"}, {"settings.ini", "[player]\n"}}},
      {"game and staging entries in any case are left out, settings kept",
       true,
       {{"GAME/SLES_123.45", "bad"}, {"Game/new", "bad"}, {".Update/files/x", "bad"}, {"settings.ini", "theirs"},
        {"skorvanhel2", "new"}},
       {{"skorvanhel2", "new"}, {"settings.ini", "[player]\n"}}},
      {"settings installed when missing, back-slashes as folders",
       false,
       {{"settings.ini", "theirs"}, {"lib\\x.so", "so"}, {"skorvanhel2", "new"}},
       {{"skorvanhel2", "new"}, {"settings.ini", "theirs"}, {"lib/x.so", "so"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture's own steps are repeated by hand so that a case begins with the starting folder;
    // otherwise files of the case before, such as data/x.txt, would turn up in the snapshot.
    TearDown();
    fs::remove_all(dir.path());
    fs::create_directories(dir.path());
    SetUp();
    if (!c.settingsPresent) fs::remove(folder / "settings.ini");
    run(c.entries);
    ASSERT_TRUE(job.ok) << job.error;
    EXPECT_EQ(job.phase.load(), UpdateJob::Done);
    // The table leaves out what is the same in all cases: the untouched game file and the note of
    // the version that was replaced, which is the target's 0.1.0 and not the release's 0.2.0.
    std::map<std::string, std::string> want = c.installed;
    want["game/SLES_123.45"] = "disc";
    want[".update/updated-from.txt"] = "0.1.0";
    std::map<std::string, std::string> got = snapshot(folder);
    // The manifest must be there, but its text is not compared; it is taken out of the map and
    // read back through readManifest below.
    ASSERT_EQ(got.count(".update/manifest.txt"), 1u);
    got.erase(".update/manifest.txt");
    EXPECT_EQ(got, want);
    UpdateManifest m;
    ASSERT_TRUE(zant::launcher::readManifest(folder, m));
    EXPECT_TRUE(m.ended);
    // The mask is 0777, so the program must come out readable and executable for everyone and
    // writable for its owner only.
    EXPECT_EQ(fs::status(folder / "skorvanhel2").permissions() & fs::perms::all, fs::perms(0755));
  }
}

TEST_F(UpdateJobTest, RefusedArchivesChangeNothing) {
  struct Case {
    const char* name;
    Files entries;
    std::string message;
  };
  // Back-slashes count as folder separators: a\..\..\evil goes down one folder and up two, so it
  // ends outside just as ../evil does, and a\b is the same name as a/b.
  const std::vector<Case> cases = {
      // The zip reader refuses these already when it lists the directory.
      {"parent folder", {{"skorvanhel2", "new"}, {"../evil", "x"}},
       "The download could not be unpacked: the archive names a file outside its folder."},
      {"parent folder through back-slashes", {{"skorvanhel2", "new"}, {"a\\..\\..\\evil", "x"}},
       "The download could not be unpacked: the archive names a file outside its folder."},
      {"drive colon", {{"skorvanhel2", "new"}, {"c:evil", "x"}},
       "The download names a file outside its folder (c:evil). Nothing was installed."},
      {"program only in a sub-folder", {{"bin/skorvanhel2", "new"}, {"readme", "x"}},
       "The download has no skorvanhel2. Nothing was installed."},
      {"one name twice", {{"skorvanhel2", "new"}, {"a/b", "1"}, {"a\\b", "2"}},
       "The download could not be unpacked: a/b is in it twice."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A refused archive leaves the folder as it was, so the cases can share one folder without
    // setting it up again.
    const auto before = snapshot(folder);
    run(c.entries);
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.error, c.message);
    EXPECT_EQ(snapshot(folder), before);
    EXPECT_FALSE(fs::exists(folder / ".update"));
    // This is where ../evil lands when taken from the program folder, a place the snapshot does
    // not cover.
    EXPECT_FALSE(fs::exists(dir.path() / "evil"));
  }
}

TEST_F(UpdateJobTest, SizeDigestAndSpaceRules) {
  const Files entries = {{"skorvanhel2", "new program"}};
  uint64_t free = 0;
  zant::launcher::testing::UpdateFileSeam seam;
  // Holds a reference, so the loop changes the answer for a case without setting the seam again.
  seam.freeBytes = [&free](const fs::path&) { return free; };
  zant::launcher::testing::setUpdateFileSeam(&seam);
  struct Case {
    const char* name;
    uint64_t size;  // ~0: the true size
    std::string digest;
    uint64_t free;
    std::string message;
  };
  const std::string zeros(64, '0');
  // The space needed is four times the listed size: 300 MiB needs 1200, and 1199 is refused. Four
  // times 2^62 would be 2^64, which wraps to 0 in 64 bits; the need stops at 2^64 - 1 instead,
  // which is the 17592186044415 MB of the message. The space message for these sizes, far from the
  // archive's true one, shows that space is checked before the size is compared.
  const std::vector<Case> cases = {
      {"size differs", 5, "", 0, "The download is not the size GitHub lists for it. Nothing was installed."},
      {"digest differs", ~0ull, zeros, 0,
       "The download does not match the SHA-256 GitHub lists for it. Nothing was installed."},
      {"digest differs, size unlisted", 0, zeros, 0,
       "The download does not match the SHA-256 GitHub lists for it. Nothing was installed."},
      {"300 MiB with little space", 300ull << 20, "", 1199ull << 20,
       "Not enough space on the drive: the update needs about 1200 MB while it is installed."},
      {"2^62 does not wrap to nothing", 1ull << 62, "", 1ull << 63,
       "Not enough space on the drive: the update needs about 17592186044415 MB while it is installed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    free = c.free;
    const auto before = snapshot(folder);
    run(entries, c.size, c.digest);
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.error, c.message);
    EXPECT_EQ(snapshot(folder), before);
  }
  // Exactly four times the size is enough; 0 is no answer.
  for (uint64_t answer : {uint64_t(0), uint64_t(4) * 1000}) {
    free = answer;
    makeZip(archive, entries);
    run(entries);
    EXPECT_TRUE(job.ok) << answer << ": " << job.error;
  }
}

TEST_F(UpdateJobTest, CancelDuringDownloadAndUnpackLeavesNoStaging) {
  // Setting the flag from inside the step stops the job at a known point, with no dependence on
  // timing.
  zant::platform::testing::setStepHook(cancelAtStep);
  for (const char* step : {"update: downloading", "update: unpacking"}) {
    SCOPED_TRACE(step);
    gCancelAt = step;
    const auto before = snapshot(folder);
    run({{"skorvanhel2", std::string(100000, 'p')}, {"data", "d"}});
    EXPECT_FALSE(job.ok);
    EXPECT_EQ(job.error, "Cancelled");
    EXPECT_FALSE(fs::exists(folder / ".update"));
    EXPECT_EQ(snapshot(folder), before);
  }
}

TEST_F(UpdateJobTest, ReplaceFailureRollsBack) {
  writeFile((folder / "a.txt").string(), "old a");
  writeFile((folder / "b.txt").string(), "old b");
  const Files entries = {{"a.txt", "new a"}, {"new.txt", "n"}, {"skorvanhel2", "new"}, {"b.txt", "new b"}};
  std::string failMove, failRestore;
  zant::launcher::testing::UpdateFileSeam seam;
  // The names are held by reference, so the test picks the failing file between runs. Only the
  // last part of the path is compared.
  seam.fails = [&](const char* op, const fs::path& target) {
    const std::string name = target.filename().string();
    return (std::string(op) == "move in" && name == failMove) ||
           (std::string(op) == "restore" && name == failRestore);
  };
  zant::launcher::testing::setUpdateFileSeam(&seam);
  const auto before = snapshot(folder);
  // The failure moves through the archive, so the roll-back is tried after different amounts of
  // work. new.txt had no old version: putting things back means it must be gone, which the
  // snapshot comparison shows.
  for (const char* k : {"a.txt", "new.txt", "skorvanhel2", "b.txt"}) {
    SCOPED_TRACE(k);
    failMove = k;
    run(entries);
    EXPECT_FALSE(job.ok);
    EXPECT_FALSE(job.putBackIncomplete);
    EXPECT_EQ(job.error, std::string(k) +
                             " could not be replaced (is another program using it?). Every file was put back as it was.");
    EXPECT_EQ(snapshot(folder), before);
  }
  // Two failures in one run: b.txt does not go in, and then a.txt does not go back. The job must
  // own up to the mixed folder through its flag and a message of its own.
  failMove = "b.txt";
  failRestore = "a.txt";
  run(entries);
  EXPECT_FALSE(job.ok);
  EXPECT_TRUE(job.putBackIncomplete);
  EXPECT_EQ(job.error,
            "b.txt could not be replaced (is another program using it?). Some files could not be put back: unzip the "
            "release over this folder to finish.");
}

TEST_F(UpdateJobTest, PhaseTextAndKeepRules) {
  // Phases 4 and 5 share one text.
  const char* texts[] = {"Downloading", "Checking the download", "Unpacking", "Installing", "Done", "Done"};
  for (int p = 0; p < 6; ++p) {
    job.phase = p;
    EXPECT_EQ(job.phaseText(), texts[p]);
  }
  struct Keep {
    const char* pattern;
    const char* path;
    bool kept;
  };
  // A pattern ending in a slash covers what lies below that folder, in any letter case, and the
  // slash keeps game/ from matching gamer/x. A pattern without one must be the whole path, so
  // settings.ini.bak is not kept.
  for (const Keep& k : {Keep{"game/", "game/x", true}, Keep{"GAME/", "game/x", true}, Keep{"game/", "gamer/x", false},
                        Keep{"settings.ini", "settings.ini", true}, Keep{"settings.ini", "settings.ini.bak", false},
                        Keep{"", "", false}})
    EXPECT_EQ(zant::launcher::matchesKeep(k.pattern, k.path), k.kept) << k.pattern << " " << k.path;
  // The staging folder counts as kept although the target's list does not name it. Only a listed
  // folder itself answers yes, not one inside it, nor a file from keepIfPresent.
  EXPECT_TRUE(target.keepsFolder(".update/"));
  EXPECT_TRUE(target.keepsFolder("game/"));
  EXPECT_FALSE(target.keepsFolder("game/sub/"));
  EXPECT_FALSE(target.keepsFolder("settings.ini/"));
}

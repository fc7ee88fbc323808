// The release check's rules: versions, the choice from a release list, names,
// the outside-launcher switch and the check thread over a local list file.
#include "launcher/update/release.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "launcher/update/https.h"
#include "runtime/game_info.h"
#include "tests/support/temp_dir.h"

using zant::launcher::Release;
using zant::launcher::UpdateCheck;
using zant::launcher::UpdateTarget;

namespace {

// Checks how versions are ordered, which names are accepted, which release is chosen from a JSON
// list, and how UpdateCheck reports the outcome of its thread. asset(), release() and list() build
// the JSON text from the inside out, and readReleases or a local file takes it from there. The
// Releases fixture installs a download prefix through the seam, without which no address is
// accepted. Environment variables belong to the whole process, so the tests that set them also
// remove them.
const std::string kPrefix = "https://dl.example/";
// A SHA-256 digest is 64 hex digits, written here with the algorithm's name in front.
const std::string kDigest = "sha256:" + std::string(64, 'a');

// The size goes in without quotes, so a row can pass -1, nan or a quoted "5". Nothing is escaped,
// so a quote or backslash in an argument would change the JSON.
std::string asset(const std::string& name, const std::string& url, const std::string& digest,
                  const std::string& size = "1000") {
  return "{\"name\":\"" + name + "\",\"browser_download_url\":\"" + url + "\",\"digest\":\"" + digest +
         "\",\"size\":" + size + "}";
}
// Meets every condition the table below varies: suffix, address prefix and digest. A row built on
// it can fail only for its release's own sake.
std::string goodAsset(const std::string& size = "1000") {
  return asset("game-linux-x86_64.zip", kPrefix + "a/game-linux-x86_64.zip", kDigest, size);
}
// extra goes in front of the other members and must bring its own trailing comma, as in
// "draft":true, for a draft.
std::string release(const std::string& tag, const std::string& assets, const std::string& extra = "") {
  return "{" + extra + "\"tag_name\":\"" + tag + "\",\"html_url\":\"https://example/r/" + tag +
         "\",\"body\":\"notes of " + tag + "\",\"published_at\":\"2026-05-01T10:00:00Z\",\"assets\":[" + assets +
         "]}";
}
// The newline after the closing bracket checks that white space behind the list is accepted.
std::string list(const std::vector<std::string>& releases) {
  std::string out = "[";
  for (size_t i = 0; i < releases.size(); ++i) out += (i ? "," : "") + releases[i];
  return out + "]\n";
}

class Releases : public ::testing::Test {
 protected:
  void SetUp() override {
    seam_.downloadPrefix = kPrefix;
    zant::launcher::testing::setUpdateSeam(&seam_);
  }
  // seam_ is a member of the test object, so its address must be withdrawn before the object is
  // destroyed.
  void TearDown() override { zant::launcher::testing::setUpdateSeam(nullptr); }
  zant::launcher::testing::UpdateSeam seam_;
};

// Each pair is compared in both directions, and two falses mean equal rank. Numbers compare as
// numbers (10 is above 9) and a missing one counts as 0, so 1.2 equals 1.2.0. A finished release
// ranks above rc, rc above beta and beta above alpha. 4294967296 is 2^32 and wraps to 0, which
// puts it below 0.1.
TEST(Versions, CompareAsReleasesAreOrdered) {
  struct Case {
    const char* a;
    const char* b;
    bool aNewer, bNewer;
  } cases[] = {
      {"1.10.0", "1.9.3", true, false},
      {"1.2", "1.2.0", false, false},
      {"1.2.0", "1.2.0-rc.2", true, false},
      {"1.2.0-rc.2", "1.2.0-rc.1", true, false},
      {"1.2.0-beta", "1.2.0-alpha.5", true, false},
      {"1.2.0-alpha.5", "1.2.0-preview3", true, false},
      {"v1.2.0-beta.1", "1.2.0-beta.1", false, false},
      {"1.2.0-source", "1.2.0-rc", false, false},  // "source" holds "rc"
      {"1.2.0-rc.1", "1.2.0-source", true, false},
      {"1.2.0-source", "1.2.0-beta.9", true, false},
      {"2.0", "1.99.99", true, false},
      {"4294967296.0", "0.1", false, true},  // numbers wrap at 32 bits
  };
  for (const Case& c : cases) {
    // compareVersions(a, b) is true only if a is the newer; equal versions give false both ways.
    EXPECT_EQ(zant::launcher::compareVersions(c.a, c.b), c.aNewer) << c.a << " vs " << c.b;
    EXPECT_EQ(zant::launcher::compareVersions(c.b, c.a), c.bNewer) << c.b << " vs " << c.a;
  }
  const auto v = zant::launcher::parseVersion("v1.2.0-beta.1");
  // The leading "v" is dropped and the stage does not add to the numbers.
  EXPECT_EQ(v.numbers, (std::vector<uint32_t>{1, 2, 0}));
  EXPECT_EQ(v.stage, 1);
  EXPECT_EQ(v.stageNumber, 1u);
  // A trailing dot adds no further 0 to the numbers.
  EXPECT_EQ(zant::launcher::parseVersion("1.2.").numbers, (std::vector<uint32_t>{1, 2}));
}

// Needs a number, a dot and another digit, after an optional "v". "1" and a bare hash such as
// "3f2a9c1" therefore do not count as versions.
TEST(Versions, WhatLooksLikeAVersion) {
  struct Case {
    const char* text;
    bool looks;
  } cases[] = {{"1.2", true},   {"v 1.0-beta", true}, {"dev", false},   {"", false},
               {"1.", false},   {"1", false},         {"vv", false},    {"a1.2", false},
               {"3f2a9c1", false}, {".5", false},     {"10.0.1", true}};
  for (const Case& c : cases) EXPECT_EQ(zant::launcher::looksLikeVersion(c.text), c.looks) << '"' << c.text << '"';
}

// The rule works on the parts between slashes: an empty part, "." or ".." is refused, while dots
// inside a longer part, as in "a..b" or "..a", are fine. Backslashes, colons and control
// characters are refused too.
TEST(Names, SafeRelativeNames) {
  struct Case {
    const char* name;
    bool safe;
  } cases[] = {{"a.zip", true},   {"dir/file", true}, {"", false},       {"/abs", false},    {"a\\b", false},
               {"c:x", false},    {"a//b", false},    {"a/", false},     {"./a", false},     {"a/../b", false},
               {"..", false},     {"a..b", true},     {"a\x1f", false},  {"..a", true}};
  for (const Case& c : cases) EXPECT_EQ(zant::launcher::isSafeRelativeName(c.name), c.safe) << '"' << c.name << '"';
}

// The text is compared, not its numeric value: "0" and the empty string are off, but "00" is on.
TEST(Names, RecompLauncherSwitch) {
  struct Case {
    const char* value;  // null: unset
    bool set;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"00", true}, {"yes", true}};
  for (const Case& c : cases) {
    if (c.value) {
      setenv("RECOMPLAUNCHER", c.value, 1);
    } else {
      unsetenv("RECOMPLAUNCHER");
    }
    EXPECT_EQ(zant::launcher::recompLauncherSet(), c.set) << (c.value ? c.value : "(unset)");
  }
  unsetenv("RECOMPLAUNCHER");
}

// The name is the part after the slash, or the whole repository if it has none, with spaces turned
// into hyphens.
TEST(Names, UserAgent) {
  UpdateTarget t;
  t.repository = "acme/My Game";
  t.version = "1.2 beta";
  EXPECT_EQ(zant::launcher::userAgent(t), "My-Game/1.2-beta");
  t.repository = "Solo Name";
  EXPECT_EQ(zant::launcher::userAgent(t), "Solo-Name/1.2-beta");
}

TEST_F(Releases, ChoosesTheNewestAcceptableRelease) {
  // A SHA-1 digest has 40 hex digits. It is well formed, so the row using it tests the choice of
  // algorithm and not the length.
  const std::string sha1Digest = "sha1:" + std::string(40, 'b');
  struct Case {
    const char* name;
    std::string text;
    bool found;
    std::string tag;  // of the chosen release
    // Rows that leave the size out expect the 1000 that asset() writes by default.
    uint64_t size = 1000;
  } cases[] = {
      {"newest of several, any order",
       list({release("v1.1.0", goodAsset()), release("v1.3.0", goodAsset()), release("v1.2.0", goodAsset())}), true,
       "v1.3.0"},
      {"a draft with the newest tag is skipped",
       list({release("v2.0.0", goodAsset(), "\"draft\":true,"), release("v1.1.0", goodAsset())}), true, "v1.1.0"},
      {"a draft that is not a bool does not skip",
       list({release("v2.0.0", goodAsset(), "\"draft\":\"yes\",")}), true, "v2.0.0"},
      {"a SHA-1 digest is skipped, an older acceptable release chosen",
       list({release("v2.0.0", asset("g-linux-x86_64.zip", kPrefix + "g-linux-x86_64.zip", sha1Digest)),
             release("v1.5.0", goodAsset())}),
       true, "v1.5.0"},
      {"a digest in capitals is lower-cased",
       list({release("v1.5.0", asset("g-linux-x86_64.zip", kPrefix + "x", "SHA256:" + std::string(64, 'A')))}), true,
       "v1.5.0"},
      {"a '/' in the asset name",
       list({release("v1.5.0", asset("a/g-linux-x86_64.zip", kPrefix + "x", kDigest))}), false, ""},
      {"'..' in the asset name", list({release("v1.5.0", asset("..-linux-x86_64.zip", kPrefix + "x", kDigest))}),
       true, "v1.5.0"},  // ".." within a name part is a name
      {"an asset named '..' plus the suffix in a folder",
       list({release("v1.5.0", asset("../-linux-x86_64.zip", kPrefix + "x", kDigest))}), false, ""},
      {"an address outside the download prefix",
       list({release("v1.5.0", asset("g-linux-x86_64.zip", "https://evil.example/g.zip", kDigest))}), false, ""},
      {"the Windows archive only",
       list({release("v1.5.0", asset("g-win64.zip", kPrefix + "g-win64.zip", kDigest))}), false, ""},
      {"the first qualifying asset wins",
       list({release("v1.5.0", asset("bad-linux-x86_64.zip", "http://x", kDigest) + "," + goodAsset("77"))}), true,
       "v1.5.0", 77},
      {"nothing newer", list({release("v1.0.0", goodAsset()), release("v0.9", goodAsset())}), false, ""},
      {"of two equal versions the first wins",
       list({release("v1.4", goodAsset("1")), release("1.4.0", goodAsset("2"))}), true, "v1.4", 1},
      {"an empty array", "[]", false, ""},
      {"not objects and no tags", "[1, \"x\", {\"assets\":[]}, null]", false, ""},
      {"size 0", list({release("v1.5.0", goodAsset("0"))}), true, "v1.5.0", 0},
      {"size -1", list({release("v1.5.0", goodAsset("-1"))}), true, "v1.5.0", 0},
      {"size 1e400", list({release("v1.5.0", goodAsset("1e400"))}), true, "v1.5.0", 0},
      {"size nan", list({release("v1.5.0", goodAsset("nan"))}), true, "v1.5.0", 0},
      {"size 2^64", list({release("v1.5.0", goodAsset("18446744073709551616"))}), true, "v1.5.0", 0},
      {"size 2^60", list({release("v1.5.0", goodAsset("1152921504606846976"))}), true, "v1.5.0",
       uint64_t(1) << 60},
      {"size 2.9 truncates", list({release("v1.5.0", goodAsset("2.9"))}), true, "v1.5.0", 2},
      {"size as a string", list({release("v1.5.0", goodAsset("\"5\""))}), true, "v1.5.0", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Release r;
    std::string error;
    // The running version is 1.0.0, so v1.0.0 and v0.9 are not newer and give no release.
    EXPECT_EQ(zant::launcher::readReleases(c.text, "1.0.0", "-linux-x86_64.zip", &r, &error), c.found);
    // Finding nothing to offer is not an error; the text stays empty unless the list itself cannot
    // be read.
    EXPECT_EQ(error, "");
    if (!c.found) continue;
    EXPECT_EQ(r.tag, c.tag);
    // A size that is negative, not finite, not a number or too large for 64 bits becomes 0, and
    // the release is still chosen. 2^60 fits and is kept, and 2.9 loses its fraction.
    EXPECT_EQ(r.size, c.size);
  }
}

TEST_F(Releases, FillsTheChosenRelease) {
  Release r;
  std::string error;
  ASSERT_TRUE(zant::launcher::readReleases(list({release("v1.2.0-beta.1", goodAsset())}), "1.0", "-linux-x86_64.zip",
                                           &r, &error));
  // The display form drops the "v" and puts a space where the hyphen was; the page address keeps
  // the tag as it is.
  EXPECT_EQ(r.version, "1.2.0 beta.1");
  EXPECT_EQ(r.pageUrl, "https://example/r/v1.2.0-beta.1");
  EXPECT_EQ(r.notes, "notes of v1.2.0-beta.1");
  // Just the day is kept from the full time stamp.
  EXPECT_EQ(r.date, "2026-05-01");
  EXPECT_EQ(r.url, kPrefix + "a/game-linux-x86_64.zip");
  EXPECT_EQ(r.assetName, "game-linux-x86_64.zip");
  // Stored without the "sha256:" in front, as bare hex digits.
  EXPECT_EQ(r.sha256, std::string(64, 'a'));
  // No suffix accepts nothing; no download prefix accepts no address.
  EXPECT_FALSE(zant::launcher::readReleases(list({release("v2.0", goodAsset())}), "1.0", "", &r, &error));
  // The update code holds the address of seam_, so clearing the field here affects the next call
  // without installing the seam again.
  seam_.downloadPrefix.clear();
  EXPECT_FALSE(
      zant::launcher::readReleases(list({release("v2.0", goodAsset())}), "1.0", "-linux-x86_64.zip", &r, &error));
}

TEST_F(Releases, ListsThatDoNotReadAreReported) {
  // "[] x" and "[1]]" begin with a complete array. The JSON reader stops after that value, so
  // readReleases has to reject the remainder itself.
  for (const std::string& text : {std::string("[{\"tag_name\":\"v2\"},]"), std::string("[] x"), std::string("{}"),
                                 std::string(""), std::string("[1]]")}) {
    Release r;
    std::string error;
    EXPECT_FALSE(zant::launcher::readReleases(text, "1.0", "-linux-x86_64.zip", &r, &error)) << text;
    EXPECT_EQ(error, "GitHub's list of releases could not be read") << text;
  }
  Release r;
  EXPECT_FALSE(zant::launcher::readReleases("[,", "1.0", "x", &r, nullptr));  // no error wanted
}

// The check thread over SKORVANHEL2_UPDATE_API: the outcome after poll.
struct CheckOutcome {
  bool available;
  Release release;
  std::string error;
};
// Starts one check, waits for its result and copies it out, since the UpdateCheck ends with this
// function.
CheckOutcome runCheck(const UpdateTarget& target) {
  UpdateCheck check;
  // Before start() there is nothing to collect, so poll() must return false and not wait.
  EXPECT_FALSE(check.poll());
  check.start(target);
  // Limits the wait to 20 seconds; a check that has not finished by then fails the expectation on
  // state below.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!check.poll() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // The poll() that returned true has also let go of the state shared with the thread.
  EXPECT_EQ(check.state, nullptr);
  EXPECT_FALSE(check.poll());  // once per start
  return {check.available, check.release, check.error};
}

TEST_F(Releases, CheckOverALocalList) {
  zant::test::TempDir dir;
  zant::test::writeFile(dir.file("list.json"),
                        list({release("v1.1.0", goodAsset()), release("v0.5.0", goodAsset())}));
  UpdateTarget t;
  t.repository = "acme/game";
  t.assetSuffix = "-linux-x86_64.zip";
  t.envPrefix = "SKORVANHEL2";
  // Names a file instead of a web address, so the check reads the list without any network.
  setenv("SKORVANHEL2_UPDATE_API", dir.file("list.json").c_str(), 1);
  unsetenv("SKORVANHEL2_UPDATE_AS");
  // The list's newest release is v1.1.0. Version 1.2.0 finds nothing newer, but with the override
  // 0.1 the same program is offered v1.1.0. "dev" does not look like a version, so the check ends
  // with an error instead of comparing.
  struct Case {
    const char* version;
    const char* as;  // SKORVANHEL2_UPDATE_AS, null: unset
    bool available;
    const char* tag;
    const char* error;
  } cases[] = {
      {"1.0.0", nullptr, true, "v1.1.0", ""},
      {"1.2.0", nullptr, false, "", ""},
      {"1.2.0", "0.1", true, "v1.1.0", ""},
      {"1.2.0", "", false, "", ""},  // empty counts as unset
      {"dev", nullptr, false, "", "a build from a source tree (dev)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " as " + (c.as ? c.as : "(unset)"));
    t.version = c.version;
    if (c.as) {
      setenv("SKORVANHEL2_UPDATE_AS", c.as, 1);
    } else {
      unsetenv("SKORVANHEL2_UPDATE_AS");
    }
    // The override wins only if it is set and not empty, which is the same rule currentVersion()
    // must follow.
    EXPECT_EQ(zant::launcher::currentVersion(t), c.as && *c.as ? c.as : c.version);
    const CheckOutcome o = runCheck(t);
    EXPECT_EQ(o.available, c.available);
    EXPECT_EQ(o.error, c.error);
    if (c.available) {
      EXPECT_EQ(o.release.tag, c.tag);
    }
  }
  // Removed so that the remaining checks run as plain 1.0.0, for which the good list would have
  // offered a release.
  unsetenv("SKORVANHEL2_UPDATE_AS");
  t.version = "1.0.0";
  setenv("SKORVANHEL2_UPDATE_API", dir.file("missing.json").c_str(), 1);
  const CheckOutcome missing = runCheck(t);
  EXPECT_FALSE(missing.available);
  // A file that cannot be opened is named in the error, unlike the bad list below, which gives the
  // general message for unreadable lists.
  EXPECT_EQ(missing.error, "cannot read " + dir.file("missing.json"));
  zant::test::writeFile(dir.file("bad.json"), "[1,]");
  setenv("SKORVANHEL2_UPDATE_API", dir.file("bad.json").c_str(), 1);
  EXPECT_EQ(runCheck(t).error, "GitHub's list of releases could not be read");
  unsetenv("SKORVANHEL2_UPDATE_API");
}

TEST(UpdateTargets, OfTheRunningGame) {
  GameInfo game;
  game.id = "skorvanhel2";
  game.envPrefix = "SKORVANHEL2";
  game.version = "1.0";
  game.updateRepository = "acme/game";
  // The asset suffix is not taken from the game's fields, and the program's name comes from its
  // id.
  const UpdateTarget t = zant::launcher::updateTargetOf(game);
  EXPECT_EQ(t.assetSuffix, "-linux-x86_64.zip");
  EXPECT_EQ(t.exeName, "skorvanhel2");
  EXPECT_EQ(t.repository, "acme/game");
  EXPECT_EQ(t.keep, std::vector<std::string>{"game/"});
  EXPECT_EQ(t.keepIfPresent, std::vector<std::string>{"settings.ini"});
  setenv("SKORVANHEL2_UPDATE_ZIP", "", 1);
  // env() puts the prefix and an underscore in front of the name and treats an empty value as
  // unset.
  EXPECT_EQ(t.env("UPDATE_ZIP"), nullptr);
  setenv("SKORVANHEL2_UPDATE_ZIP", "z", 1);
  // t was built before this value was set, so env() must read the environment at each call.
  ASSERT_NE(t.env("UPDATE_ZIP"), nullptr);
  EXPECT_STREQ(t.env("UPDATE_ZIP"), "z");
  unsetenv("SKORVANHEL2_UPDATE_ZIP");
}

}  // namespace

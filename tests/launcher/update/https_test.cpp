// The download over a loopback HTTPS server started here (Python's
// http.server wrapped in ssl), with a test CA and certificates made by openssl
// at test time and handed over only through the test seam.
#include "launcher/update/https.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "launcher/update/release.h"
#include "launcher/update/update_job.h"
#include "tests/launcher/sha1sum.h"
#include "tests/launcher/update/https_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

// Runs httpGet, and the UpdateCheck and UpdateJob built on it, against loopback TLS listeners. The
// suite starts one server and copies its ports, CA file and log path into static members; SetUp
// hands the address of seam_ to the update code, so a test can change a field of seam_ in mid-run.
// download() gathers the outcome of one transfer in a Got, and logged() reads back what the server
// recorded. The log is shared by the whole suite, so a path whose log lines are counted must be
// requested by one test.
extern char** environ;

using zant::launcher::httpGet;
using zant::test::readFile;
using zant::test::runProcess;

namespace {

// One server serves the whole suite because its constructor makes four RSA keys and starts a
// Python process. The members are static since SetUpTestSuite runs without a test object.
class Https : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only the loopback server is ever talked to.
    dir_ = new zant::test::TempDir;
    // The folder must exist first: the keys, the certificates and the request log are all written
    // into it.
    server_ = new zant::test::LoopbackHttps(dir_->path().string());
    good_ = server_->good;
    otherHost_ = server_->otherHost;
    unknownCa_ = server_->unknownCa;
    log_ = server_->log;
    seam_.caFile = server_->caFile;
    // A short limit lets the stalled body in Answers fail after about a second instead of holding
    // up the suite.
    seam_.stallSeconds = 1;
    seam_.connectTimeoutMs = 5000;
  }
  static void TearDownTestSuite() {
    // The server goes before its folder: its destructor stops the process and waits for it, so the
    // log is no longer in use when the folder is deleted.
    delete server_;
    delete dir_;
  }
  void SetUp() override { zant::launcher::testing::setUpdateSeam(&seam_); }
  void TearDown() override { zant::launcher::testing::setUpdateSeam(nullptr); }

  // The default argument is evaluated at each call, so it gives the port stored by SetUpTestSuite
  // and not the initial 0.
  static std::string url(const std::string& path, int port = good_) {
    return "https://localhost:" + std::to_string(port) + path;
  }
  // The request log's lines for a path.
  static std::vector<std::string> logged(const std::string& path) {
    std::vector<std::string> lines;
    std::istringstream in(readFile(log_));
    // The tab is part of the match, so "/ok" does not pick up the line of "/ok?agent". The query
    // counts as part of the path.
    for (std::string line; std::getline(in, line);)
      if (line.compare(0, path.size() + 1, path + "\t") == 0) lines.push_back(line);
    return lines;
  }

  static zant::test::TempDir* dir_;
  static zant::test::LoopbackHttps* server_;
  static int good_, otherHost_, unknownCa_;
  static std::string log_;
  static zant::launcher::testing::UpdateSeam seam_;
};
zant::test::TempDir* Https::dir_ = nullptr;
zant::test::LoopbackHttps* Https::server_ = nullptr;
int Https::good_ = 0, Https::otherHost_ = 0, Https::unknownCa_ = 0;
std::string Https::log_;
zant::launcher::testing::UpdateSeam Https::seam_;

// What one download gave.
struct Got {
  bool ok = false;
  std::string error;
  std::string body;
  int calls = 0;
  uint64_t largest = 0;  // the largest piece
  // Copies of the two atomics, taken after httpGet has returned.
  int64_t received = 0, total = 0;
};

// The preset -7 is no possible length, so a total that is still -7 afterwards shows that httpGet
// stored none.
Got download(const std::string& address, int64_t presetTotal = -7, bool apiHeaders = false) {
  Got g;
  std::atomic<int64_t> received{0}, total{presetTotal};
  const zant::launcher::HttpSink sink = [&](const unsigned char* bytes, uint64_t count) {
    ++g.calls;
    g.largest = std::max(g.largest, count);
    g.body.append(reinterpret_cast<const char*>(bytes), size_t(count));
    // True accepts the piece; false would end the transfer with "could not write the download", as
    // CancelAndRefusal shows.
    return true;
  };
  g.ok = httpGet(address, "Agent/1", apiHeaders, sink, &received, &total, nullptr, g.error);
  g.received = received;
  g.total = total;
  return g;
}

// Builds the body expected from the server: whole 256-byte blocks of a fixed pattern (3, 10, 17
// and so on, modulo 256), then 'x' for the rest. For 100000 bytes, 100000 / 256 * 256 is 99840, so
// the last 160 bytes are 'x'.
std::string bodyOf(size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) out.push_back(i < size / 256 * 256 ? char((i % 256 * 7 + 3) & 0xFF) : 'x');
  return out;
}

TEST_F(Https, Answers) {
  struct Case {
    const char* name;
    std::string address;
    bool ok;
    const char* error;
    size_t bodySize;
    int64_t total;  // after the call; -7 is the preset
  } cases[] = {
      {"200 with Content-Length", url("/ok"), true, "", 100000, 100000},
      {"200 without Content-Length", url("/nolength"), true, "", 100000, -7},
      {"200 with an empty body", url("/empty"), true, "", 0, -7},
      {"404", url("/missing"), false, "GitHub answered 404", 0, -7},
      {"302 to https", url("/to-https"), true, "", 100000, 100000},
      {"302 to http", url("/to-http"), false, "GitHub could not be reached (error 1)", 0, -7},
      {"certificate for another host", url("/ok", otherHost_), false, "GitHub could not be reached (error 60)", 0,
       -7},
      {"certificate from an unknown CA", url("/ok", unknownCa_), false, "GitHub could not be reached (error 60)", 0,
       -7},
      {"a stalled body", url("/stall"), false, "the download stopped (error 28)", 10, 1000},
      {"plain http", "http://localhost:" + std::to_string(good_) + "/plain", false,
       nullptr /* below */, 0, -7},
      {"no host", "https:///ok", false, "not an https address: https:///ok", 0, -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Got g = download(c.address);
    EXPECT_EQ(g.ok, c.ok);
    // A null error stands for the plain http row: its message repeats the address, whose port is
    // known only at run time.
    EXPECT_EQ(g.error, c.error ? std::string(c.error) : "not an https address: " + c.address);
    EXPECT_EQ(g.body.size(), c.bodySize);
    if (c.ok) {
      // Compared inside EXPECT_TRUE so that a mismatch does not print two strings of 100000 bytes.
      EXPECT_TRUE(g.body == bodyOf(c.bodySize));
    }
    // Holds for failures too: the stalled body counts the 10 bytes that came before the stop.
    EXPECT_EQ(g.received, int64_t(g.body.size()));
    // The total is stored before the body is complete, so the stalled row has 1000 although the
    // call fails.
    EXPECT_EQ(g.total, c.total);
    EXPECT_LE(g.largest, 65536u);
    if (c.bodySize == 0) {
      // An empty body means no call of the sink at all, not one call with a count of 0.
      EXPECT_EQ(g.calls, 0);
    }
  }
  EXPECT_TRUE(logged("/plain").empty());  // no connection for plain http
}

TEST_F(Https, CancelAndRefusal) {
  std::atomic<int64_t> received{0};
  std::atomic<bool> cancel{true};
  std::string error;
  int calls = 0;
  // Set before the call: no piece reaches the sink.
  EXPECT_FALSE(httpGet(
      url("/big"), "Agent/1", false, [&](const unsigned char*, uint64_t) { return ++calls, true; }, &received,
      nullptr, &cancel, error));
  EXPECT_EQ(error, "Cancelled");
  EXPECT_EQ(calls, 0);

  // Set by the sink while it takes the first piece: the second never comes.
  cancel = false;
  // calls is still 0 from the refused start above, so the 1 expected below belongs to this
  // transfer alone.
  EXPECT_FALSE(httpGet(
      url("/big"), "Agent/1", false,
      [&](const unsigned char*, uint64_t) {
        ++calls;
        cancel = true;
        // The sink accepts the piece, so the stop must come from the flag; that is why the error
        // is "Cancelled" and not the one for a refused write.
        return true;
      },
      &received, nullptr, &cancel, error));
  EXPECT_EQ(error, "Cancelled");
  EXPECT_EQ(calls, 1);

  // A sink that refuses its first piece; received is not advanced for it.
  received = 5;
  calls = 0;
  EXPECT_FALSE(httpGet(
      url("/big"), "Agent/1", false, [&](const unsigned char*, uint64_t) { return ++calls, false; }, &received,
      nullptr, nullptr, error));
  EXPECT_EQ(error, "could not write the download");
  EXPECT_EQ(calls, 1);
  // Still 5, so httpGet must not reset the counter at its start either; a caller sets the starting
  // value itself.
  EXPECT_EQ(received, 5);

  // The whole 1 MiB body otherwise, in pieces of at most 64 KiB.
  const Got g = download(url("/big"));
  EXPECT_TRUE(g.ok) << g.error;
  EXPECT_EQ(g.received, 1 << 20);
  EXPECT_EQ(g.total, 1 << 20);
  // With 1048576 bytes and this limit the sink is called at least 16 times.
  EXPECT_LE(g.largest, 65536u);
}

TEST_F(Https, HeadersAndUserAgent) {
  zant::launcher::UpdateTarget t;
  // The spaces here and in the version must come out as hyphens in the user agent, and the part
  // before the slash must be dropped.
  t.repository = "acme/My Game";
  t.version = "1.2 beta";
  std::string error;
  const zant::launcher::HttpSink sink = [](const unsigned char*, uint64_t) { return true; };
  // The query gives this request a log path of its own, apart from the "/ok" requests of the other
  // tests.
  ASSERT_TRUE(httpGet(url("/ok?agent"), zant::launcher::userAgent(t), false, sink, nullptr, nullptr, nullptr, error))
      << error;
  ASSERT_EQ(logged("/ok?agent").size(), 1u);
  // The fields after the path are the user agent, the Accept header and the API version; "-"
  // stands for a header that was not sent.
  EXPECT_EQ(logged("/ok?agent")[0], "/ok?agent\tMy-Game/1.2-beta\t*/*\t-");

  // The release list through the check: the API headers go with it only.
  seam_.apiBase = "https://localhost:" + std::to_string(good_);
  // A release is accepted only if its archive address starts with this prefix.
  seam_.downloadPrefix = "https://dl.example/";
  t.repository = "acme/game";
  t.version = "1.0.0";
  t.assetSuffix = "-linux-x86_64.zip";
  t.envPrefix = "SKORVANHEL2";
  // Values left in the environment would replace the list's source or the version 1.0.0 and change
  // the rows below.
  unsetenv("SKORVANHEL2_UPDATE_API");
  unsetenv("SKORVANHEL2_UPDATE_AS");
  // The repository selects the server's answer. For acme/huge the error is the one httpGet gives
  // when a sink returns false, so there the check's own sink ends the transfer.
  struct Case {
    const char* repository;
    bool available;
    const char* error;
    const char* logLine;
  } cases[] = {
      {"acme/game", true, "", "[update] 9.0.0 is out (this is 1.0.0)\n"},
      {"acme/huge", false, "could not write the download",
       "[update] no newer release: could not write the download\n"},
      {"acme/none", false, "GitHub answered 404", "[update] no newer release: GitHub answered 404\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.repository);
    t.repository = c.repository;
    ::testing::internal::CaptureStderr();
    zant::launcher::UpdateCheck check;
    check.start(t);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // available, error and release are read after poll() has returned true. The deadline ends the
    // wait if that does not happen.
    while (!check.poll() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The capture ends here, so the line must be on stderr by the time poll() returns true.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.logLine);
    EXPECT_EQ(check.available, c.available);
    EXPECT_EQ(check.error, c.error);
    if (c.available) {
      EXPECT_EQ(check.release.tag, "v9.0.0");
    }
  }
  // seam_ outlives this test, so the fields are cleared for the next one, and before the ASSERT
  // below can return early.
  seam_.apiBase.clear();
  seam_.downloadPrefix.clear();
  const auto lines = logged("/repos/acme/game/releases?per_page=20");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "/repos/acme/game/releases?per_page=20\tgame/1.0.0\tapplication/vnd.github+json\t2022-11-28");
}

}  // namespace

// The update job fetching its archive from the loopback server: installed
// with the digest checked on the way, and a cancel during a download that
// stalls ends it with no staging folder left.
TEST_F(Https, UpdateJobDownloadsAndCancels) {
  namespace fs = std::filesystem;
  zant::test::TempDir dir;
  const fs::path folder = dir.path() / "program";
  fs::create_directories(folder);
  zant::test::writeFile((folder / "skorvanhel2").string(), "old");
  const std::string zip = dir.file("release.zip");
  // The program is packed under a top folder "pkg" but expected directly in the program folder, so
  // the job has to drop that folder.
  const auto made = runProcess("/usr/bin/python3", {"python3", "-c",
                                                    "import sys, zipfile\n"
                                                    "z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n"
                                                    "z.writestr('pkg/skorvanhel2', 'new program ' * 5000)\n"
                                                    "z.close()\n",
                                                    zip});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  unsetenv("SKORVANHEL2_UPDATE_ZIP");
  zant::launcher::UpdateTarget t;
  t.repository = "acme/game";
  t.version = "0.1.0";
  t.exeName = "skorvanhel2";
  t.envPrefix = "SKORVANHEL2";
  zant::launcher::Release r;
  r.version = "0.2.0";
  r.assetName = "release.zip";
  r.url = url("/file?" + zip);
  // Size and digest are taken from the real archive, as the job checks the download against them.
  r.size = fs::file_size(zip);
  r.sha256 = zant::test::sha256sumOf(zip);
  {
    // The inner scope destroys the first job before the second one works on the same folder.
    zant::launcher::UpdateJob job;
    job.start(t, folder, r);
    while (!job.hasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // ok and error are read only after hasEnded() has turned true.
    ASSERT_TRUE(job.ok) << job.error;
    EXPECT_EQ(job.phase.load(), zant::launcher::UpdateJob::Done);
    std::string want;
    for (int i = 0; i < 5000; ++i) want += "new program ";
    EXPECT_EQ(readFile((folder / "skorvanhel2").string()), want);
  }
  r.url = url("/stall");
  // Matches the length the server announces for /stall, of which 10 bytes arrive. The digest is
  // still the zip's, but this body never completes.
  r.size = 1000;
  zant::launcher::UpdateJob job;
  job.start(t, folder, r);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits for those 10 bytes so that the cancel lands in mid-download. It must also come before
  // the stall limit of one second, which would end the job with a different error.
  while (job.done.load() < 10 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(job.phase.load(), zant::launcher::UpdateJob::Downloading);
  job.cancel = true;
  while (!job.hasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_FALSE(job.ok);
  EXPECT_EQ(job.error, "Cancelled");
  EXPECT_FALSE(fs::exists(folder / ".update"));
}

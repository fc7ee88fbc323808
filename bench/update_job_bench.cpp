// The update job on a release of about 100 MB served by the tests' loopback
// HTTPS server: its download with the SHA-256 (up to the digest's check)
// against curl fetching the same file from the same server followed by
// sha256sum, and its unpack and swap (up to the job's end) against
// `unzip -o -q` of the same archive over a folder of the same files. Wall
// time of each, as manual time.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "launcher/update/https.h"
#include "launcher/update/release.h"
#include "launcher/update/sha256.h"
#include "launcher/update/update_job.h"
#include "tests/launcher/update/https_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;
namespace zl = zant::launcher;

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// A file of `size` bytes: random (as compressed data is) or text lines that
// compress to about a fifth.
void writeData(const fs::path& path, size_t size, bool random, uint64_t seed) {
  std::string data;
  data.reserve(size);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  while (data.size() < size) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    if (random) {
      for (int i = 0; i < 8 && data.size() < size; ++i) data.push_back(char(x >> (8 * i)));
    } else {
      data += "entry " + std::to_string(x % 100000) + " = " + std::to_string((x >> 20) % 1000) + "\n";
    }
  }
  data.resize(size);
  FILE* out = std::fopen(path.c_str(), "wb");
  std::fwrite(data.data(), 1, data.size(), out);
  std::fclose(out);
}

// The release: the program and eight data files in one archive, made once.
struct Release {
  zant::test::TempDir root;
  std::unique_ptr<zant::test::LoopbackHttps> server;
  fs::path pkg, zip;
  std::vector<std::string> names;
  zl::Release release;
  zl::UpdateTarget target;
  zl::testing::UpdateSeam seam;

  Release() {
    fs::create_directories(root.path() / "certs");
    server = std::make_unique<zant::test::LoopbackHttps>((root.path() / "certs").string());
    pkg = root.path() / "pkg";
    fs::create_directories(pkg);
    names = {"testingquest2"};
    writeData(pkg / "testingquest2", 24u << 20, true, 1);
    for (int i = 0; i < 8; ++i) {
      names.push_back("data" + std::to_string(i) + ".bin");
      writeData(pkg / names.back(), i < 3 ? 16u << 20 : 24u << 20, i < 3, uint64_t(i) + 2);
    }
    zip = root.path() / "testingquest2-linux-x86_64.zip";
    std::vector<std::string> args = {"zip", "-q", "-j", zip.string()};
    for (const std::string& n : names) args.push_back((pkg / n).string());
    zant::test::runProcess("/usr/bin/zip", args);
    const zant::test::ProcessResult sum = zant::test::runProcess("/usr/bin/sha256sum", {"sha256sum", "-b", zip.string()});
    release.version = "0.3.0";
    release.assetName = zip.filename().string();
    release.url = server->url("/file?" + zip.string());
    release.size = fs::file_size(zip);
    release.sha256 = sum.out.substr(0, 64);
    target.repository = "acme/game";
    target.version = "0.2.0";
    target.exeName = "testingquest2";
    target.envPrefix = "SKORVANHEL2";
    target.keep = {"game/"};
    target.keepIfPresent = {"settings.ini"};
    seam.caFile = server->caFile;
    unsetenv("SKORVANHEL2_UPDATE_ZIP");
  }

  // A program folder holding the release's files as the version before it.
  fs::path freshFolder() const {
    const fs::path folder = root.path() / "program";
    fs::remove_all(folder);
    fs::create_directories(folder / "game");
    for (const std::string& n : names) writeData(folder / n, 1u << 20, true, 99);
    return folder;
  }
};

Release& theRelease() {
  static Release r;
  return r;
}

// Runs the job over a fresh folder: the time until it is past its digest
// check (the download and the check) and from there to its end (the unpack
// and the swap).
bool runJob(double& download, double& install) {
  Release& r = theRelease();
  const fs::path folder = r.freshFolder();
  zl::testing::setUpdateSeam(&r.seam);
  zl::UpdateJob job;
  const Clock::time_point start = Clock::now();
  job.start(r.target, folder, r.release);
  while (job.phase.load() < zl::UpdateJob::Unpacking && !job.finished.load())
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  const Clock::time_point checked = Clock::now();
  while (!job.hasEnded()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const Clock::time_point end = Clock::now();
  zl::testing::setUpdateSeam(nullptr);
  download = seconds(start, checked);
  install = seconds(checked, end);
  return job.ok;
}

bool runTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int status = 0;
  const bool ok = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), nullptr) == 0 &&
                  waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  return ok;
}

void BM_JobDownloadWithSha256(benchmark::State& state) {
  for (auto _ : state) {
    double download = 0, install = 0;
    if (!runJob(download, install)) {
      state.SkipWithError("the job failed");
      break;
    }
    state.SetIterationTime(download);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(theRelease().release.size));
}
BENCHMARK(BM_JobDownloadWithSha256)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CurlThenSha256sum(benchmark::State& state) {
  Release& r = theRelease();
  const std::string file = (r.root.path() / "curl.zip").string();
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    if (!runTool({"/usr/bin/curl", "-s", "-f", "--cacert", r.server->caFile, "-o", file, r.release.url}) ||
        !runTool({"/usr/bin/sha256sum", "-b", file})) {
      state.SkipWithError("curl or sha256sum failed");
      break;
    }
    state.SetIterationTime(seconds(start, Clock::now()));
    std::remove(file.c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.release.size));
}
BENCHMARK(BM_CurlThenSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_JobUnpackAndSwap(benchmark::State& state) {
  for (auto _ : state) {
    double download = 0, install = 0;
    if (!runJob(download, install)) {
      state.SkipWithError("the job failed");
      break;
    }
    state.SetIterationTime(install);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(theRelease().release.size));
}
BENCHMARK(BM_JobUnpackAndSwap)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnzipOverTheFolder(benchmark::State& state) {
  Release& r = theRelease();
  for (auto _ : state) {
    const fs::path folder = r.freshFolder();
    const Clock::time_point start = Clock::now();
    if (!runTool({"/usr/bin/unzip", "-o", "-q", r.zip.string(), "-d", folder.string()})) {
      state.SkipWithError("unzip failed");
      break;
    }
    state.SetIterationTime(seconds(start, Clock::now()));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(r.release.size));
}
BENCHMARK(BM_UnzipOverTheFolder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();

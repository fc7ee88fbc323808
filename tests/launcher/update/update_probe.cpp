// A stand-in program for the update's restart and swap tests.
//   (no arguments)                      writes the state of its descriptors
//                                       and session to $UPDATE_PROBE_MARK, and
//                                       to $UPDATE_PROBE_ENV_MARK the values
//                                       of the variables a restart after an
//                                       automatic update sets
//   swap <folder> <zip> <sha256> <step> <n>
//                                       runs an update job from the local
//                                       archive and is killed (SIGKILL) at
//                                       the n-th time it reaches the step
//   start <folder>                      what every start does first: puts
//                                       back a swap that was cut short
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "launcher/update/after_update.h"
#include "launcher/update/update_job.h"
#include "platform/steps.h"

namespace {
const char* killStep = nullptr;
int killAt = 0;
void killHook(const char* step) {
  if (killStep && std::strcmp(step, killStep) == 0 && --killAt == 0) ::kill(::getpid(), SIGKILL);
}
}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace zant::launcher;
  if (argc == 1) {
    if (const char* envMark = std::getenv("UPDATE_PROBE_ENV_MARK")) {
      std::string text;
      for (const char* name : {"SKORVANHEL2_LAUNCHER_AUTO", "SKORVANHEL2_UPDATE_CHECK", "SKORVANHEL2_LAUNCHER_GRAB"}) {
        const char* v = std::getenv(name);
        text += std::string(name) + "=" + (v ? v : "(unset)") + "\n";
      }
      FILE* out = std::fopen((std::string(envMark) + ".part").c_str(), "wb");
      if (!out) return 3;
      std::fputs(text.c_str(), out);
      std::fclose(out);
      std::rename((std::string(envMark) + ".part").c_str(), envMark);
    }
    const char* mark = std::getenv("UPDATE_PROBE_MARK");
    if (!mark) return std::getenv("UPDATE_PROBE_ENV_MARK") ? 0 : 2;
    std::string text;
    for (int fd = 0; fd <= 2; ++fd) text += ::fcntl(fd, F_GETFD) != -1 ? "open " : "closed ";
    int high = 0;
    for (int fd = 3; fd < 1024; ++fd) high += ::fcntl(fd, F_GETFD) != -1;
    text += "high=" + std::to_string(high) + (::getsid(0) == ::getpid() ? " own-session" : " same-session");
    text += std::string(" args=") + std::to_string(argc - 1);
    FILE* out = std::fopen((std::string(mark) + ".part").c_str(), "wb");
    if (!out) return 3;
    std::fputs(text.c_str(), out);
    std::fclose(out);
    std::rename((std::string(mark) + ".part").c_str(), mark);
    return 0;
  }
  const std::string mode = argv[1];
  if (mode == "start" && argc == 3) {
    std::string report;
    const bool ok = recoverUpdate(argv[2], report);
    std::printf("%s\n", report.c_str());
    return ok ? 0 : 1;
  }
  if (mode == "swap" && argc == 7) {
    UpdateTarget t;
    t.exeName = "skorvanhel2";
    t.envPrefix = "SKORVANHEL2";
    t.version = "0.1.0";
    t.keep = {"game/"};
    Release r;
    r.version = "0.2.0";
    r.assetName = "release.zip";
    r.sha256 = argv[4];
    setenv("SKORVANHEL2_UPDATE_ZIP", argv[3], 1);
    killStep = argv[5];
    killAt = std::atoi(argv[6]);
    zant::platform::testing::setStepHook(killHook);
    UpdateJob job;
    job.start(t, argv[2], r);
    while (!job.hasEnded()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return job.ok ? 0 : 1;
  }
  return 2;
}

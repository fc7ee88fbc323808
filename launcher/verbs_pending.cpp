// Verbs whose own code has not landed yet. Each one is removed from this file
// when its real implementation is added; until then it says so and fails.
#include <cstdio>

#include "launcher/verbs.h"

namespace zant::launcher {
namespace {
int pending(const char* what) {
  std::fprintf(stderr, "%s is not part of this build yet\n", what);
  return 1;
}
}  // namespace

int installCli(const std::filesystem::path&, const std::filesystem::path&, const std::filesystem::path&) {
  return pending("--install");
}

int checkCli(const std::filesystem::path&) { return pending("--check"); }

int prepareCommand(const std::filesystem::path&, const std::vector<std::string>&) { return pending("--prepare"); }


int launcherApp(const std::filesystem::path&, bool) { return -1; }

}  // namespace zant::launcher

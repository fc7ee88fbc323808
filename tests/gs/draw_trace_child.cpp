// Draws one point in each of frames 1 to 6 with the history frozen, so that
// only the draw trace (read from the environment) prints anything.
#include <memory>

#include "tests/gs/gif_harness.h"

int main() {
  gstest::RecordingBackend backend;
  std::uint64_t privileged[GsPriv::WORDS] = {};
  auto fe = std::make_unique<GsFrontEnd>();
  fe->backend = &backend;
  fe->gsPrivileged = privileged;
  fe->setHistoryFrozen(true);
  fe->writeRegister(0x00, gstest::prim(0));
  for (std::uint64_t frame = 1; frame <= 6; ++frame) {
    privileged[GsPriv::VBLANK_COUNT] = frame;
    fe->writeRegister(0x05, gstest::xyz(16, 16, 0));
  }
  std::vector<GsDrawRecord> history;
  fe->copyDrawHistory(history);
  return backend.draws().size() == 6 && history.empty() ? 0 : 1;
}

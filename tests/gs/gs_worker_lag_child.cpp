// Runs the workers with the GS lag from the environment (read once per
// process) and prints what the EE side would see; exit code 1 on a mismatch.

#include <cstdio>
#include <memory>

#include "gs/gs_worker.h"
#include "runtime/ps2_memory.h"
#include "tests/gs/gif_harness.h"

int main() {
  PS2Memory mem;
  if (!mem.initialize()) return 2;
  gstest::RecordingBackend backend;
  auto fe = std::make_unique<GsFrontEnd>();
  fe->backend = &backend;
  fe->gsPrivileged = mem.gsPrivileged;
  GsWorker& gs = GsWorker::instance();
  gs.prepare(fe.get(), mem.gsPrivileged);
  gs.start();
  int bad = 0;
  std::printf("lag %u\n", gsLagFrames());

  // IMR masks SIGNAL and FINISH after a reset: the EE posts a mark and goes
  // on; a CSR access then waits for the mark.
  bad += !gs.signalFinishMasked();
  gs.awaitSignalFinish();
  gs.waitForLag(EeWaitSite::CsrRead);
  std::printf("masked mark %llu seen %llu\n", static_cast<unsigned long long>(gs.syncMarkCounter()),
              static_cast<unsigned long long>(gs.lastSyncMark()));

  // Unmasked, the EE waits for the GS at once.
  mem.gsPrivileged[PS2Memory::kImr] = 0;
  bad += gs.signalFinishMasked();
  gs.awaitSignalFinish();
  std::printf("unmasked mark %llu seen %llu\n", static_cast<unsigned long long>(gs.syncMarkCounter()),
              static_cast<unsigned long long>(gs.lastSyncMark()));

  DisplaySnapshot snapshot;
  snapshot.frame = 7;
  snapshot.pmode = 0x55;
  gs.postDisplaySnapshot(snapshot);
  gs.waitIdle(EeWaitSite::Vblank);
  DisplaySnapshot seen;
  bad += !gs.displaySnapshot(seen);
  std::printf("snapshot %llu 0x%llx\n", static_cast<unsigned long long>(seen.frame),
              static_cast<unsigned long long>(seen.pmode));

  // With the VU1 thread, the mark queues behind VIF1 work there.
  Vu1Worker::instance().start(mem);
  gs.awaitSignalFinish();
  gs.waitForLag(EeWaitSite::CsrRead);
  std::printf("through vu1 mark %llu\n", static_cast<unsigned long long>(gs.lastSyncMark()));

  Vu1Worker::instance().stop();
  gs.stop();
  gs.prepare(nullptr, nullptr);
  return bad ? 1 : 0;
}

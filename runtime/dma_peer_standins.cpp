// Stand-ins, for the program only, of the VIF command processors, the GIF path
// batcher and the "GS" and "VU1" workers, which are built separately: with
// them, this file and its library leave the build.
//
// No guest code runs in this build, so no DMA reaches the VIF or GIF side:
// those entry points refuse loudly. The workers run no threads, which is the
// workers' own road with their threads switched off: GIF packets are parsed
// on the thread that hands them over.

#include <atomic>
#include <stdexcept>

#include "gs/gs_front_end.h"
#include "gs/gs_worker_services.h"
#include "vu/gif_batcher_services.h"
#include "vu/vif_services.h"

namespace {
[[noreturn]] void notInThisBuild(const char* what) {
  throw std::logic_error(std::string(what) + " is not part of this build");
}
constinit std::atomic<GsFrontEnd*> gFrontEnd{nullptr};
}  // namespace

namespace Vif0 {
void process(PS2Memory&, const uint8_t*, uint32_t) { notInThisBuild("the VIF0 command processor"); }
}  // namespace Vif0

namespace Vif1 {
void process(PS2Memory&, const uint8_t*, uint32_t) { notInThisBuild("the VIF1 command processor"); }
}  // namespace Vif1

void GifBatcher::add(uint8_t, const uint8_t*, uint32_t, bool) { notInThisBuild("the GIF path batcher"); }
void GifBatcher::flush() { notInThisBuild("the GIF path batcher"); }

void scanGifForSignal(GifSignalScan&, const uint8_t*, uint32_t, bool) { notInThisBuild("the GIF signal scan"); }
bool gifHasSignalOrFinish(const uint8_t*, uint32_t) { notInThisBuild("the GIF signal scan"); }
uint32_t gsLagFrames() { return 0; }

Vu1Worker& Vu1Worker::instance() {
  static Vu1Worker worker;
  return worker;
}
void Vu1Worker::start(PS2Memory&) {}
void Vu1Worker::stop() {}
bool Vu1Worker::running() const { return false; }
bool Vu1Worker::onWorkerThread() const { return false; }
bool Vu1Worker::isOtherThread() const { return false; }
void Vu1Worker::push(int32_t, const uint8_t*, uint32_t) { notInThisBuild("the VU1 worker"); }
void Vu1Worker::pushBuffer(int32_t, std::vector<uint8_t>&) { notInThisBuild("the VU1 worker"); }
void Vu1Worker::pushPath3(const uint8_t*, uint32_t) { notInThisBuild("the VU1 worker"); }
bool Vu1Worker::waitIdleCounted(EeWaitSite) { return false; }

GsWorker& GsWorker::instance() {
  static GsWorker worker;
  return worker;
}
void GsWorker::prepare(GsFrontEnd* frontEnd, uint64_t*) { gFrontEnd.store(frontEnd); }
void GsWorker::start() {}
void GsWorker::stop() {}
bool GsWorker::running() const { return false; }
void GsWorker::submitPacket(const uint8_t* data, uint32_t size) {
  if (GsFrontEnd* fe = gFrontEnd.load(); fe && data && size) fe->processGifPacket(data, size);
}
void GsWorker::awaitSignalFinish() {}
bool GsWorker::waitForLag(EeWaitSite) { return false; }

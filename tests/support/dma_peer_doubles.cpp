// The recording doubles themselves: the two VIF processors, the GIF
// batcher, the VU1 and GS workers and their scanners, each call recorded
// in the shared event list (tests/support/dma_peers.h). A test that runs the
// real VIF links the event list alone (zant_dma_peer_log).

#include <cstring>

#include "runtime/ps2_memory.h"
#include "tests/support/dma_peers.h"
#include "vu/vif.h"

using zant::test::PeerEvent;

namespace Vif0 {
void process(PS2Memory&, const uint8_t* data, uint32_t size) { zant::test::recordPeerEvent(PeerEvent::Vif0, 0, data, size); }
}  // namespace Vif0

namespace Vif1 {
// The run loop arms the VIF1 trace; the double only keeps the count.
constinit std::atomic<int32_t> traceBudget{0};
void process(PS2Memory& memory, const uint8_t* data, uint32_t size) {
  zant::test::recordPeerEvent(PeerEvent::Vif1, 0, data, size);
  if (zant::test::dmaPeers().onVif1) zant::test::dmaPeers().onVif1(memory, data, size);
}
}  // namespace Vif1

// The batcher keeps its entries in submission order; the ordering rule of a
// flush is the batcher's own business and not what these tests look at.
void GifBatcher::add(uint8_t path, const uint8_t* data, uint32_t size, bool fromDirectHl) {
  zant::test::recordPeerEvent(PeerEvent::GifAdd, path, data, size, fromDirectHl);
  if (!data || size < 16 || !sink) return;
  GifBatchEntry entry;
  entry.path = path;
  entry.fromDirectHl = path == 2 && fromDirectHl;
  if (!zant::test::dmaPeers().countOnly) entry.bytes.assign(data, data + size);
  batch.push_back(std::move(entry));
}

void GifBatcher::flush() {
  zant::test::recordPeerEvent(PeerEvent::GifFlush, 0, nullptr, 0);
  if (!sink) return;
  for (const GifBatchEntry& e : batch)
    if (!e.bytes.empty()) sink(e.bytes.data(), static_cast<uint32_t>(e.bytes.size()));
  batch.clear();
}

Vu1Worker& Vu1Worker::instance() {
  static Vu1Worker worker;
  return worker;
}
bool Vu1Worker::onWorkerThread() const { return zant::test::dmaPeers().onWorkerThread; }
bool Vu1Worker::isOtherThread() const { return zant::test::dmaPeers().separateWorker; }
void Vu1Worker::push(int32_t kind, const uint8_t* data, uint32_t size) {
  zant::test::recordPeerEvent(PeerEvent::Vu1Push, kind, data, size);
}
// The worker hands an out-of-line buffer back to the packet pool once it has
// run it; the double does so at once.
void Vu1Worker::pushBuffer(int32_t kind, std::vector<uint8_t>& buffer) {
  zant::test::recordPeerEvent(PeerEvent::Vu1PushBuffer, kind, buffer.data(), static_cast<uint32_t>(buffer.size()));
  std::vector<uint8_t> taken;
  taken.swap(buffer);
  PacketPool::instance().recycle(taken);
}
void Vu1Worker::pushPath3(const uint8_t* data, uint32_t size) {
  zant::test::recordPeerEvent(PeerEvent::Vu1PushPath3, 1, data, size);
}
bool Vu1Worker::waitIdleCounted(EeWaitSite site) {
  if (!zant::test::dmaPeers().countOnly)
    zant::test::dmaPeers().events.push_back({PeerEvent::WaitIdleCounted, static_cast<int32_t>(site), false, {}});
  return false;
}

GsWorker& GsWorker::instance() {
  static GsWorker worker;
  return worker;
}
void GsWorker::awaitSignalFinish() { zant::test::recordPeerEvent(PeerEvent::AwaitSignalFinish, 0, nullptr, 0); }
bool GsWorker::waitForLag(EeWaitSite site) {
  zant::test::recordPeerEvent(PeerEvent::WaitForLag, static_cast<int32_t>(site), nullptr, 0);
  return false;
}

bool GsWorker::waitIdle(EeWaitSite site) {
  zant::test::DmaPeers& p = zant::test::dmaPeers();
  zant::test::recordPeerEvent(PeerEvent::WaitIdle, static_cast<int32_t>(site), nullptr, 0);
  if (p.onWaitIdle) p.onWaitIdle(site);
  return p.waitIdleWaits;
}
bool GsWorker::signalFinishMasked() const { return zant::test::dmaPeers().finishMasked; }
bool GsWorker::onWorkerThread() const { return zant::test::dmaPeers().onGsThread; }
void GsWorker::postDisplaySnapshot(const DisplaySnapshot& snapshot) {
  zant::test::DmaPeers& p = zant::test::dmaPeers();
  zant::test::recordPeerEvent(PeerEvent::PostDisplaySnapshot, static_cast<int32_t>(snapshot.frame), nullptr, 0);
  p.lastSnapshot = snapshot;
  p.haveSnapshot = true;
}
bool GsWorker::displaySnapshot(DisplaySnapshot& out) const {
  zant::test::DmaPeers& p = zant::test::dmaPeers();
  if (!p.haveSnapshot) return false;
  out = p.lastSnapshot;
  return true;
}
void GsWorker::waitForAppliedSnapshot(uint64_t frame) {
  zant::test::recordPeerEvent(PeerEvent::WaitAppliedSnapshot, static_cast<int32_t>(frame), nullptr, 0);
}

uint32_t gsLagFrames() { return zant::test::dmaPeers().lagFrames; }

// The two scanners behave as the GS side's: the tests need their answers.
void scanGifForSignal(GifSignalScan& state, const uint8_t* data, uint32_t size, bool final) {
  const uint32_t total = size / 16;
  uint32_t pos = state.position;
  while (pos < total && !state.found) {
    uint64_t lo, hi;
    std::memcpy(&lo, data + 16 * uint64_t(pos), 8);
    std::memcpy(&hi, data + 16 * uint64_t(pos) + 8, 8);
    const uint64_t nloop = lo & 0x7FFF;
    const uint32_t flg = static_cast<uint32_t>(lo >> 58) & 3;
    uint32_t nreg = static_cast<uint32_t>(lo >> 60);
    if (nreg == 0) nreg = 16;
    if (flg == 1) {
      pos += static_cast<uint32_t>((nloop * nreg + 1) / 2 + 1);
      continue;
    }
    if (flg >= 2) {
      pos += static_cast<uint32_t>(nloop + 1);
      continue;
    }
    bool hasAd = false;
    for (uint32_t r = 0; r < nreg; ++r) hasAd |= ((hi >> (4 * r)) & 0xF) == 0xE;
    const uint64_t need = nloop * nreg;
    if (!hasAd) {
      pos += static_cast<uint32_t>(need + 1);
      continue;
    }
    if (!final && pos + 1 + need > total) break;
    uint32_t q = pos + 1;
    for (uint64_t i = 0; i < need && q < total; ++i, ++q) {
      if (((hi >> (4 * (i % nreg))) & 0xF) != 0xE) continue;
      const uint8_t reg = data[16 * uint64_t(q) + 8];
      if (reg == 0x60 || reg == 0x61) {
        state.found = true;
        break;
      }
    }
    pos = state.found ? q : static_cast<uint32_t>(pos + 1 + need);
  }
  state.position = pos;
}

bool gifHasSignalOrFinish(const uint8_t* data, uint32_t size) {
  for (uint32_t off = 8; off + 8 <= size; off += 8) {
    uint64_t w;
    std::memcpy(&w, data + off, 8);
    if (w == 0x60 || w == 0x61) return true;
  }
  return false;
}

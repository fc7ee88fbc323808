/*
 * Keeps the one shared DmaPeers object that the doubles write to through recordPeerEvent and that
 * tests read back with only, count and sequence. Its state carries over from one test to the next
 * until reset is called.
 */
#include "tests/support/dma_peers.h"

#include <cstring>


namespace zant::test {

void recordPeerEvent(PeerEvent::Kind kind, int32_t arg, const uint8_t* data, uint32_t size, bool flag) {
  DmaPeers& p = dmaPeers();
  p.calls++;
  p.bytesSeen += size;
  // The totals above are updated before this return, so they run in both modes; only the event and
  // its copy of the bytes are skipped.
  if (p.countOnly) return;
  PeerEvent e{kind, arg, flag, {}};
  if (data && size) e.bytes.assign(data, data + size);
  p.events.push_back(std::move(e));
}

const char* peerEventName(PeerEvent::Kind kind) {
  // Indexed by the enum value, so the entries must stay in the order of PeerEvent::Kind.
  static const char* const names[] = {"Vif0",         "Vif1",         "GifAdd",
                                      "GifFlush",     "GifSink",      "DirectSink",
                                      "Vu1Push",      "Vu1PushBuffer", "Vu1PushPath3",
                                      "AwaitSignalFinish", "WaitForLag", "WaitIdleCounted",
                                      "WaitIdle",     "PostDisplaySnapshot", "WaitAppliedSnapshot"};
  return names[kind];
}

DmaPeers& dmaPeers() {
  static DmaPeers peers;
  return peers;
}

// Drops the callbacks too, so nothing captured by one test is called during the next.
void DmaPeers::reset() {
  events.clear();
  separateWorker = false;
  onWorkerThread = false;
  lagFrames = 0;
  countOnly = false;
  bytesSeen = 0;
  calls = 0;
  onVif1 = nullptr;
  waitIdleWaits = false;
  finishMasked = false;
  onGsThread = false;
  onWaitIdle = nullptr;
  lastSnapshot = DisplaySnapshot{};
  haveSnapshot = false;
}

std::vector<PeerEvent> DmaPeers::only(PeerEvent::Kind kind) const {
  std::vector<PeerEvent> out;
  for (const PeerEvent& e : events)
    if (e.kind == kind) out.push_back(e);
  return out;
}

size_t DmaPeers::count(PeerEvent::Kind kind) const {
  size_t n = 0;
  for (const PeerEvent& e : events) n += e.kind == kind;
  return n;
}

std::string DmaPeers::sequence() const {
  std::string out;
  for (const PeerEvent& e : events) {
    if (e.kind == PeerEvent::WaitIdleCounted) continue;
    if (!out.empty()) out += ' ';
    out += peerEventName(e.kind);
  }
  return out;
}

void recordSink(GifBatcher& batcher) {
  batcher.sink = [](const uint8_t* data, uint32_t size) { recordPeerEvent(PeerEvent::GifSink, 0, data, size); };
}

}  // namespace zant::test

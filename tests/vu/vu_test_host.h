#pragma once

// Test host for the vector units: records what a unit hands out (log lines,
// GIF packets with the rounding mode in force at the hand-over) and gives
// units on the heap (they are too large for a test's stack).

#include <cfenv>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "vu/vu_core.h"
#include "vu/vu_host.h"

namespace vutest {

struct Packet {
  enum class Road { Path1, FrontEnd } road;
  const void* target;  // the owner or the front end it went to
  std::vector<uint8_t> bytes;
  int roundingMode;
  uint64_t cycle;
};

class Recorder {
 public:
  Recorder() {
    current() = this;
    VuHostBindings b;
    b.submitPath1 = [](PS2Memory* owner, const uint8_t* data, uint32_t size) {
      current()->add(Packet::Road::Path1, owner, data, size);
    };
    b.processGifPacket = [](GsFrontEnd* gs, const uint8_t* data, uint32_t size) {
      current()->add(Packet::Road::FrontEnd, gs, data, size);
    };
    b.appendLog = [](const char* text) { current()->log.emplace_back(text); };
    bindVuHost(b);
  }
  ~Recorder() {
    bindVuHost(VuHostBindings{});
    current() = nullptr;
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // The unit whose cycle is recorded with each packet.
  const VuCore* unit = nullptr;
  std::vector<Packet> packets;
  std::vector<std::string> log;

 private:
  static Recorder*& current() {
    static Recorder* r = nullptr;
    return r;
  }
  void add(Packet::Road road, const void* target, const uint8_t* data, uint32_t size) {
    packets.push_back(Packet{road, target, std::vector<uint8_t>(data, data + size), std::fegetround(),
                             unit != nullptr ? unit->cycle : 0});
  }
};

inline std::unique_ptr<VuCore> makeUnit(uint8_t index) { return std::make_unique<VuCore>(index); }

// Opaque stand-ins for the memory system and the GS front end: the unit only
// passes these pointers on.
inline PS2Memory* fakeOwner() {
  static int tag = 0;
  return reinterpret_cast<PS2Memory*>(&tag);
}
inline GsFrontEnd* fakeFrontEnd() {
  static int tag = 0;
  return reinterpret_cast<GsFrontEnd*>(&tag);
}

}  // namespace vutest

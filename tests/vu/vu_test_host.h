#pragma once

// Test host for the vector units: records what a unit hands out (log lines,
// GIF packets with the rounding mode in force at the hand-over) and gives
// units on the heap (they are too large for a test's stack).

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "vu/vu_core.h"
#include "vu/vu_host.h"

namespace vutest {

// A stand-in for the memory system a unit runs for: both units' micro and
// data memories and their microcode write counters. Units are handed its
// address as their owner; the test host answers for it.
struct Memories {
  alignas(16) uint8_t vu0Micro[4096] = {};
  alignas(16) uint8_t vu0Data[4096] = {};
  alignas(16) uint8_t vu1Micro[16384] = {};
  alignas(16) uint8_t vu1Data[16384] = {};
  std::atomic<uint64_t> vu0Writes{1};
  std::atomic<uint64_t> vu1Writes{1};

  PS2Memory* owner() { return reinterpret_cast<PS2Memory*>(this); }
  uint8_t* micro(uint8_t unit) { return unit == 1 ? vu1Micro : vu0Micro; }
  uint8_t* data(uint8_t unit) { return unit == 1 ? vu1Data : vu0Data; }
  uint32_t size(uint8_t unit) const { return unit == 1 ? 16384u : 4096u; }
  std::atomic<uint64_t>& writes(uint8_t unit) { return unit == 1 ? vu1Writes : vu0Writes; }

  // Writes pairs into a unit's micro memory at a byte offset, as an upload
  // does: the write counter moves.
  void loadMicrocode(uint8_t unit, uint32_t offset, const std::vector<uint64_t>& pairs) {
    std::memcpy(micro(unit) + offset, pairs.data(), pairs.size() * 8);
    writes(unit).fetch_add(1);
  }
  void putQword(uint8_t unit, uint32_t qword, const uint32_t lanes[4]) {
    std::memcpy(data(unit) + (qword * 16) % size(unit), lanes, 16);
  }
  void putFloats(uint8_t unit, uint32_t qword, float x, float y, float z, float w) {
    const float lanes[4] = {x, y, z, w};
    std::memcpy(data(unit) + (qword * 16) % size(unit), lanes, 16);
  }
};

inline std::unique_ptr<Memories> makeMemories() { return std::make_unique<Memories>(); }

// One instruction pair as micro memory holds it: the lower word first.
constexpr uint64_t pairOf(uint32_t lowerWord, uint32_t upperWord) {
  return static_cast<uint64_t>(lowerWord) | static_cast<uint64_t>(upperWord) << 32;
}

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
    b.appendLog = [](const char* text) {
      std::lock_guard<std::mutex> lock(current()->mutex_);
      current()->log.emplace_back(text);
    };
    b.ownerUnit = [](PS2Memory* owner, uint8_t unit) -> VuOwnerUnit {
      Recorder* r = current();
      std::lock_guard<std::mutex> lock(r->mutex_);
      for (Memories* m : r->memories_) {
        if (m->owner() == owner) return VuOwnerUnit{m->micro(unit), &m->writes(unit)};
      }
      return VuOwnerUnit{};
    };
    bindVuHost(b);
  }
  ~Recorder() {
    bindVuHost(VuHostBindings{});
    current() = nullptr;
  }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Memories whose address the host answers for as an owner.
  void attach(Memories& m) {
    std::lock_guard<std::mutex> lock(mutex_);
    memories_.push_back(&m);
  }

  // The unit whose cycle is recorded with each packet.
  const VuCore* unit = nullptr;
  std::vector<Packet> packets;
  std::vector<std::string> log;
  // Called after each packet is recorded, with its target (the owner or the
  // front end): lets a test act on the EE side at the moment of a hand-over.
  std::function<void(const void* target)> onPacket;

 private:
  static Recorder*& current() {
    static Recorder* r = nullptr;
    return r;
  }
  void add(Packet::Road road, const void* target, const uint8_t* data, uint32_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      packets.push_back(Packet{road, target, std::vector<uint8_t>(data, data + size), std::fegetround(),
                               unit != nullptr ? unit->cycle : 0});
    }
    if (onPacket) onPacket(target);
  }
  std::mutex mutex_;
  std::vector<Memories*> memories_;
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

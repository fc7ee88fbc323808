// The road from a VIF1 buffer through VU1 to GIF path 1, driven by a small
// VIF1 stand-in of this test (MPG, UNPACK V4-32, ITOP, MSCAL, MSCNT, FLUSH),
// on the calling thread and on a worker thread that takes the buffers with
// their D/T stop enables; the finishing of open microprograms before the
// next code; and the VU0 call from the EE's COP2 state.

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/vu/vu_programs.h"
#include "tests/vu/vu_rig.h"
#include "vu/vu_calls.h"

namespace {

using namespace vuenc;
using vutest::bits;
using vutest::Memories;
using vutest::nopPair;
using vutest::pairOf;
using vutest::Recorder;

// VIF codes.
constexpr uint32_t vifCode(uint32_t cmd, uint32_t num, uint32_t imm) { return cmd << 24 | (num & 0xFF) << 16 | (imm & 0xFFFF); }
constexpr uint32_t kNop = 0x00, kItop = 0x04, kFlushE = 0x10, kFlush = 0x11, kFlushA = 0x13, kMscal = 0x14,
                   kMscnt = 0x17, kMpg = 0x4A, kUnpackV4_32 = 0x6C;

// The VU1 side of VIF1 as far as this road needs it.
class MiniVif1 {
 public:
  MiniVif1(Memories& mem, VuCore& vu1) : mem_(mem), vu1_(vu1) {}

  // Runs the codes; returns the stop result of the last microprogram call.
  VuStopBits process(const std::vector<uint32_t>& words, VuStopBits enables) {
    VuRunTarget target{mem_.vu1Micro, 16384, mem_.vu1Data, 16384, nullptr, mem_.owner()};
    size_t k = 0;
    while (k < words.size()) {
      const uint32_t code = words[k++];
      const uint32_t cmd = code >> 24;
      const uint32_t num = (code >> 16) & 0xFF;
      const uint32_t imm = code & 0xFFFF;
      if (cmd == kNop) continue;
      if (cmd == kItop) {
        itops_ = imm & 0x3FF;
      } else if (cmd == kFlushE || cmd == kFlush || cmd == kFlushA) {
        stops_ = vu1FinishMicroprogram(vu1_, target);
      } else if (cmd == kMscal) {
        stops_ = vu1StartMicroprogram(vu1_, target, imm * 8, 0, itops_, enables);
      } else if (cmd == kMscnt) {
        stops_ = vu1ContinueMicroprogram(vu1_, target, 0, itops_, enables);
      } else if (cmd == kMpg) {
        const uint32_t pairs = num == 0 ? 256 : num;
        vu1Finish(target);  // the console's VIF waits for the unit before an upload too
        std::memcpy(mem_.vu1Micro + (imm * 8) % 16384, &words[k], pairs * 8);
        mem_.vu1Writes.fetch_add(1);
        k += pairs * 2;
      } else if (cmd == kUnpackV4_32) {
        const uint32_t qwords = num == 0 ? 256 : num;
        std::memcpy(mem_.vu1Data + (imm & 0x3FF) * 16, &words[k], qwords * 16);
        k += qwords * 4;
      } else {
        ADD_FAILURE() << "code " << std::hex << code << " is not part of this stand-in";
        return stops_;
      }
    }
    return stops_;
  }

 private:
  void vu1Finish(const VuRunTarget& target) { vu1FinishMicroprogram(vu1_, target); }

  Memories& mem_;
  VuCore& vu1_;
  uint32_t itops_ = 0;
  VuStopBits stops_;
};

// A worker thread that takes VIF1 buffers with the stop enables read on the
// submitting thread, and gives the stop result back when the submitter waits.
class Vif1Worker {
 public:
  Vif1Worker(Memories& mem, VuCore& vu1) : vif_(mem, vu1), thread_([this] { run(); }) {}
  ~Vif1Worker() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  void push(std::vector<uint32_t> words, VuStopBits enables) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_.push_back(Item{std::move(words), enables});
    }
    wake_.notify_all();
  }
  // Waits until everything queued has run; returns the last stop result.
  VuStopBits drain() {
    std::unique_lock<std::mutex> lock(mutex_);
    idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    return stops_;
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  struct Item {
    std::vector<uint32_t> words;
    VuStopBits enables;
  };
  void run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      const VuStopBits stops = vif_.process(item.words, item.enables);
      lock.lock();
      stops_ = stops;
      busy_ = false;
      idle_.notify_all();
    }
  }

  MiniVif1 vif_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Item> queue_;
  bool busy_ = false;
  bool stop_ = false;
  VuStopBits stops_;
  std::thread thread_;
};

void appendMpg(std::vector<uint32_t>& out, uint32_t at, const std::vector<uint64_t>& pairs) {
  out.push_back(vifCode(kMpg, static_cast<uint32_t>(pairs.size()), at / 8));
  for (uint64_t p : pairs) {
    out.push_back(static_cast<uint32_t>(p));
    out.push_back(static_cast<uint32_t>(p >> 32));
  }
}

void appendUnpack(std::vector<uint32_t>& out, uint32_t qword, const uint8_t* bytes, uint32_t qwords) {
  out.push_back(vifCode(kUnpackV4_32, qwords, qword));
  const size_t at = out.size();
  out.resize(at + qwords * 4);
  std::memcpy(&out[at], bytes, qwords * 16);
}

std::vector<uint8_t> expectedTransformPacket(const std::vector<std::array<int32_t, 4>>& vertices, uint32_t count) {
  std::vector<uint8_t> packet(16 + vertices.size() * 16);
  const uint64_t tag[2] = {count | 1ull << 15 | 1ull << 60, 0x5};
  std::memcpy(packet.data(), tag, 16);
  std::memcpy(packet.data() + 16, vertices.data(), vertices.size() * 16);
  return packet;
}

// Vertices whose transform is exact, with the bytes FTOI4 gives for them.
const std::vector<vuprog::Vertex> kVertices = {
    {1, 2, 3, 1}, {-3, 0.5f, -5, 0.5f}, {10, -20, 7, 2}, {0.25f, 0.75f, -1, 0.25f}, {0, 0, -0.046875f, 1},
    {0, 0, 0.046875f, 1},
};
const std::vector<std::array<int32_t, 4>> kTransformed = {
    {80, 96, 24, 16}, {-32, 80, -80, 16}, {144, -96, 28, 16}, {80, 112, -32, 16}, {64, 64, 0, 16}, {64, 64, 0, 16},
};

std::vector<uint32_t> transformBuffer() {
  std::vector<uint32_t> buffer;
  buffer.push_back(vifCode(kItop, 0, static_cast<uint32_t>(kVertices.size())));
  appendMpg(buffer, 0, vuprog::vertexTransform());
  std::vector<uint8_t> data(16 * (vuprog::kInputQword + kVertices.size()));
  vuprog::putTransformData(data.data(), kVertices);
  appendUnpack(buffer, 0, data.data(), static_cast<uint32_t>(data.size() / 16));
  buffer.push_back(vifCode(kMscal, 0, 0));
  return buffer;
}

TEST(VuRoad, VertexTransformBufferGivesTheExpectedPath1PacketOnBothThreads) {
  const std::vector<uint8_t> expected = expectedTransformPacket(kTransformed, static_cast<uint32_t>(kTransformed.size()));
  for (bool onWorker : {false, true}) {
    SCOPED_TRACE(onWorker ? "through the worker" : "on the calling thread");
    Recorder host;
    auto mem = vutest::makeMemories();
    auto vu1 = vutest::makeUnit(1);
    host.attach(*mem);
    host.unit = vu1.get();
    VuStopBits stops;
    if (onWorker) {
      Vif1Worker worker(*mem, *vu1);
      worker.push(transformBuffer(), VuStopBits{});
      stops = worker.drain();
    } else {
      MiniVif1 vif(*mem, *vu1);
      stops = vif.process(transformBuffer(), VuStopBits{});
    }
    ASSERT_EQ(host.packets.size(), 1u);
    EXPECT_EQ(host.packets[0].road, vutest::Packet::Road::Path1);
    EXPECT_EQ(host.packets[0].target, mem->owner());
    EXPECT_EQ(host.packets[0].bytes, expected);
    EXPECT_FALSE(stops.d);
    EXPECT_FALSE(stops.t);
    EXPECT_FALSE(vu1->runOpen);
    EXPECT_EQ(vu1->pc, 0xB8u + 8);
    EXPECT_TRUE(host.log.empty());
    // Every pair was interpreted and the decode cache was bound to the upload.
    EXPECT_EQ(vu1->nativePairs, 0u);
    EXPECT_EQ(vu1->boundWriteCounter, mem->vu1Writes.load());
  }
}

// A loop of `count` iterations of four pairs, then a one-qword packet of its
// own (qword `tagQword`) kicked with the E bit.
std::vector<uint64_t> longProgram(uint32_t count, uint32_t tagQword) {
  return {
      pairOf(lower(lo::IADDIU, (count >> 11) & 0xF, 1, 0, count & 0x7FF), kUpperNop),  // VI1 = count
      pairOf(lower(lo::ISUBIU, 0, 1, 1, 1), kUpperNop),                                // loop: VI1--
      nopPair(),
      pairOf(branch(lo::IBNE, 0, 1, -3), kUpperNop),                                   // back to the ISUBIU
      nopPair(),                                                                       // delay slot
      pairOf(lower(lo::IADDIU, 0, 2, 0, tagQword), kUpperNop),
      pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop | kEBit),
      nopPair(),
  };
}

void putTag(Memories& mem, uint32_t qword, uint32_t marker) {
  const uint32_t tag[4] = {0x00008000u, 0x10000000u, marker, 0};  // EOP, NLOOP 0
  mem.putQword(1, qword, tag);
}

TEST(VuRoad, OpenMicroprogramIsFinishedBeforeTheNextCodeActs) {
  struct Case {
    const char* name;
    uint32_t secondCode;  // what follows the MSCAL of the long program
    size_t packetsAfterFirstBuffer;
  };
  const std::vector<Case> cases = {
      {"MSCAL", vifCode(kMscal, 0, 0x100 / 8), 2},
      {"MSCNT", vifCode(kMscnt, 0, 0), 2},
      {"FLUSH", vifCode(kFlush, 0, 0), 1},
      {"FLUSHE", vifCode(kFlushE, 0, 0), 1},
      {"FLUSHA", vifCode(kFlushA, 0, 0), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder host;
    auto mem = vutest::makeMemories();
    auto vu1 = vutest::makeUnit(1);
    host.attach(*mem);
    putTag(*mem, 0x10, 0xAAAA);
    putTag(*mem, 0x20, 0xBBBB);
    std::vector<uint32_t> buffer;
    appendMpg(buffer, 0, longProgram(30000, 0x10));  // about 120,000 cycles: past one call's budget
    appendMpg(buffer, 0x100, {pairOf(lower(lo::IADDIU, 0, 2, 0, 0x20), kUpperNop),
                              pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop | kEBit), nopPair()});
    buffer.push_back(vifCode(kMscal, 0, 0));
    MiniVif1 vif(*mem, *vu1);
    vif.process(buffer, VuStopBits{});
    EXPECT_TRUE(vu1->runOpen);
    EXPECT_TRUE(host.packets.empty());
    vif.process({c.secondCode}, VuStopBits{});
    ASSERT_EQ(host.packets.size(), c.packetsAfterFirstBuffer);
    uint32_t marker;
    std::memcpy(&marker, host.packets[0].bytes.data() + 8, 4);
    EXPECT_EQ(marker, 0xAAAAu);  // the long program's own packet comes first, whole
    if (c.packetsAfterFirstBuffer == 2) {
      std::memcpy(&marker, host.packets[1].bytes.data() + 8, 4);
      // MSCAL starts the second program at 0x100; MSCNT goes on from the end of
      // the first, over empty pairs, into it.
      EXPECT_EQ(marker, 0xBBBBu);
    }
    EXPECT_FALSE(vu1->runOpen);
    EXPECT_EQ(vu1->vi[1], 0u);
    EXPECT_TRUE(host.log.empty());
  }
}

TEST(VuRoad, MicroprogramThatNeverEndsIsCutOffAfterTheCapWithOneWarning) {
  Recorder host;
  auto mem = vutest::makeMemories();
  auto vu1 = vutest::makeUnit(1);
  host.attach(*mem);
  putTag(*mem, 0x20, 0xBBBB);
  std::vector<uint32_t> buffer;
  appendMpg(buffer, 0, {pairOf(branch(lo::B, 0, 0, -1), kUpperNop), nopPair()});  // B to itself, forever
  appendMpg(buffer, 0x100, {pairOf(lower(lo::IADDIU, 0, 2, 0, 0x20), kUpperNop),
                            pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop | kEBit), nopPair()});
  buffer.push_back(vifCode(kMscal, 0, 0));
  buffer.push_back(vifCode(kMscal, 0, 0x100 / 8));
  MiniVif1 vif(*mem, *vu1);
  vif.process(buffer, VuStopBits{});
  ASSERT_EQ(host.packets.size(), 1u);  // the second program ran after the cut
  ASSERT_EQ(host.log.size(), 1u);
  EXPECT_NE(host.log[0].find("[VU1] microprogram still running after 4194304 cycles"), std::string::npos);
  EXPECT_EQ(vu1->cycle, kVu1CallBudget + kVu1FinishCycleCap + 3);
  // The warning is given once.
  vif.process({vifCode(kMscal, 0, 0), vifCode(kMscal, 0, 0x100 / 8)}, VuStopBits{});
  EXPECT_EQ(host.packets.size(), 2u);
  EXPECT_EQ(host.log.size(), 1u);
}

TEST(VuRoad, StopEnablesTravelWithTheBufferAndTheStopResultComesBack) {
  // A D bit on the second pair and a T bit on the fourth.
  const std::vector<uint64_t> program = {
      pairOf(vutest::mark(1, 1), kUpperNop), pairOf(vutest::mark(2, 2), kUpperNop | kDBit),
      pairOf(vutest::mark(3, 3), kUpperNop), pairOf(vutest::mark(4, 4), kUpperNop | kTBit),
      pairOf(vutest::mark(5, 5), kUpperNop | kEBit), nopPair(),
  };
  struct Case {
    const char* name;
    VuStopBits enables;
    bool stoppedByD;
    bool stoppedByT;
    uint32_t lastMark;
    bool thenContinue;  // an MSCNT follows and runs to the E bit
  };
  const std::vector<Case> cases = {
      {"no stops enabled", {false, false}, false, false, 5, false},
      {"D enabled", {true, false}, true, false, 2, false},
      {"T enabled", {false, true}, false, true, 4, false},
      {"D enabled, then MSCNT without enables runs on to the end", {true, false}, false, false, 5, true},
  };
  for (bool onWorker : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (onWorker ? " (worker)" : ""));
      Recorder host;
      auto mem = vutest::makeMemories();
      auto vu1 = vutest::makeUnit(1);
      host.attach(*mem);
      std::vector<uint32_t> buffer;
      appendMpg(buffer, 0, program);
      buffer.push_back(vifCode(kMscal, 0, 0));
      VuStopBits stops;
      if (onWorker) {
        Vif1Worker worker(*mem, *vu1);
        worker.push(buffer, c.enables);
        if (c.thenContinue) worker.push({vifCode(kMscnt, 0, 0)}, VuStopBits{});
        stops = worker.drain();
      } else {
        MiniVif1 vif(*mem, *vu1);
        stops = vif.process(buffer, c.enables);
        if (c.thenContinue) stops = vif.process({vifCode(kMscnt, 0, 0)}, VuStopBits{});
      }
      EXPECT_EQ(stops.d, c.stoppedByD);
      EXPECT_EQ(stops.t, c.stoppedByT);
      for (uint32_t r = 1; r <= 5; ++r) EXPECT_EQ(vu1->vi[r] & 0xFFFF, r <= c.lastMark ? r : 0u) << "VI" << r;
    }
  }
}

TEST(VuRoad, ContinueStoresTopAndItopAndClearsTheStopResult) {
  Recorder host;
  auto mem = vutest::makeMemories();
  auto vu1 = vutest::makeUnit(1);
  host.attach(*mem);
  mem->loadMicrocode(1, 0, {pairOf(vutest::mark(1, 1), kUpperNop | kDBit),
                            pairOf(lowerExt(lx::XTOP, 0, 2, 0), kUpperNop),
                            pairOf(lowerExt(lx::XITOP, 0, 3, 0), kUpperNop | kEBit), nopPair()});
  const VuRunTarget target{mem->vu1Micro, 16384, mem->vu1Data, 16384, nullptr, mem->owner()};
  VuStopBits stops = vu1StartMicroprogram(*vu1, target, 0, 0x11, 0x22, VuStopBits{true, false});
  EXPECT_TRUE(stops.d);
  EXPECT_EQ(vu1->pc, 0x08u);
  stops = vu1ContinueMicroprogram(*vu1, target, 0x133, 0x244, VuStopBits{true, false});
  EXPECT_FALSE(stops.d);
  EXPECT_EQ(vu1->top, 0x133u);
  EXPECT_EQ(vu1->itop, 0x244u);
  EXPECT_EQ(vu1->vi[2], 0x133u);
  EXPECT_EQ(vu1->vi[3], 0x244u);
}

TEST(VuRoad, VuZeroCallRunsOnTheCop2StateAndStoresItBack) {
  Recorder host;
  auto mem = vutest::makeMemories();
  auto vu0 = vutest::makeUnit(0);
  host.attach(*mem);
  // VF3 = VF1 + VF2, VI3 = VI1 + VI2, R stepped, then a D bit (enabled by
  // DE0) on the pair after the E-bit pair's delay slot never reached.
  mem->loadMicrocode(0, 0x40, {pairOf(lowerFn(lf::IADD, 3, 1, 2), upper(up::ADD, XYZW, 3, 1, 2)),
                               pairOf(lowerExt(lx::RNEXT, 0, 0, 0), kUpperNop | kEBit), nopPair(),
                               nopPair(kDBit)});
  const VuRunTarget target{mem->vu0Micro, 4096, mem->vu0Data, 4096, nullptr, mem->owner()};
  VuCop2Registers cop2;
  cop2.vf[1][0] = bits(1.5f);
  cop2.vf[2][0] = bits(2.0f);
  cop2.vf[0][0] = bits(9.0f);  // VF0 is forced to (0, 0, 0, 1) in the unit
  cop2.vi[1] = 0xFFFF;         // -1, sign-extended into the unit
  cop2.vi[2] = 3;
  cop2.r = 0xFFFFFFFFu;  // only the low 23 bits are taken
  cop2.fbrst = 0x4;
  cop2.vpuStat = 0xAB07;
  cop2.status = 0x040;
  cop2.itop = 0x55;
  ASSERT_TRUE(vu0CallMicroprogram(*vu0, target, cop2, 0x47));  // rounded down to 0x40
  EXPECT_EQ(cop2.vf[3][0], bits(3.5f));
  EXPECT_EQ(cop2.vf[3][3], 0u);
  EXPECT_EQ(cop2.vf[0][3], bits(1.0f));
  EXPECT_EQ(cop2.vi[3], 2u);
  EXPECT_EQ(cop2.r, 0x3FFFFFFEu | ((0x3FFFFFFFu >> 4 ^ 0x3FFFFFFFu >> 22) & 1));
  EXPECT_EQ(cop2.status, 0x041u);  // Z of the zero fields, with the sticky bit that was there
  EXPECT_EQ(cop2.mac, 0x7u);
  EXPECT_EQ(cop2.pc, 0x58u);
  EXPECT_EQ(cop2.itop, 0x55u);
  EXPECT_EQ(cop2.vpuStat, 0xAB00u);  // no stop was reached; the VU1 half is kept
  EXPECT_EQ(vu0->itop, 0x55u);

  // A D bit reached with DE0 set stops the unit and shows in VPU-STAT.
  mem->loadMicrocode(0, 0x80, {pairOf(vutest::mark(1, 1), kUpperNop | kDBit), nopPair(kEBit), nopPair()});
  cop2.vpuStat = 0xFF00;
  ASSERT_TRUE(vu0CallMicroprogram(*vu0, target, cop2, 0x80));
  EXPECT_EQ(cop2.vpuStat, 0xFF02u);
  EXPECT_EQ(cop2.vi[1], 1u);
  cop2.fbrst = 0x8;  // only T enabled: the D bit has no effect
  ASSERT_TRUE(vu0CallMicroprogram(*vu0, target, cop2, 0x80));
  EXPECT_EQ(cop2.vpuStat, 0xFF00u);

  // Nothing runs past the micro memory or without memories.
  VuCop2Registers untouched = cop2;
  EXPECT_FALSE(vu0CallMicroprogram(*vu0, target, cop2, 4096));
  VuRunTarget noData = target;
  noData.data = nullptr;
  EXPECT_FALSE(vu0CallMicroprogram(*vu0, noData, cop2, 0));
  EXPECT_EQ(std::memcmp(&untouched, &cop2, sizeof cop2), 0);
  EXPECT_TRUE(vu0CallMicroprogram(*vu0, target, cop2, 4096 - 8));
}

}  // namespace

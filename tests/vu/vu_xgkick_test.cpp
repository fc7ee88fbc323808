// XGKICK: rate, tag lengths, wrap-around, faults, the hand-over roads and
// rounding mode, the trace, and the drain's fast-forward against stepping.

#include <gtest/gtest.h>

#include <cfenv>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "tests/vu/vu_test_host.h"
#include "vu/vu_core.h"

namespace {

using vutest::makeUnit;
using vutest::Packet;
using vutest::Recorder;

constexpr uint32_t kDataSize = 16384;

uint64_t tagWord(uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg) {
  return (nloop & 0x7FFFull) | (uint64_t(eop) << 15) | (uint64_t(flg & 3) << 58) | (uint64_t(nreg & 0xF) << 60);
}

void putTag(std::vector<uint8_t>& data, uint32_t qword, uint32_t nloop, bool eop, uint32_t flg, uint32_t nreg,
            uint64_t regs = 0x0000000000000E41ull) {
  const uint64_t low = tagWord(nloop, eop, flg, nreg);
  std::memcpy(&data[(qword * 16) % data.size()], &low, 8);
  std::memcpy(&data[(qword * 16 + 8) % data.size()], &regs, 8);
}

std::vector<uint8_t> patterned(uint32_t size) {
  std::vector<uint8_t> d(size);
  for (uint32_t k = 0; k < size; ++k) d[k] = static_cast<uint8_t>(k * 7 + (k >> 8));
  return d;
}

void bindMemories(VuCore& u, std::vector<uint8_t>& data, PS2Memory* owner, GsFrontEnd* gs) {
  u.dataMemory = data.data();
  u.dataMemorySize = static_cast<uint32_t>(data.size());
  u.owner = owner;
  u.gifSink = gs;
}

// Cycle steps until the transfer ends (as the loop steps it).
uint64_t stepToEnd(VuCore& u, uint64_t maxSteps = 20000) {
  uint64_t steps = 0;
  while (u.xgkickRunning && steps < maxSteps) {
    u.advanceCycles(u.cycle + 1);
    ++steps;
  }
  return steps;
}

std::vector<uint8_t> expectedBytes(const std::vector<uint8_t>& data, uint32_t startQword, uint32_t bytes) {
  std::vector<uint8_t> out(bytes);
  const uint64_t base = uint64_t(startQword) * 16;
  for (uint32_t k = 0; k < bytes; ++k) out[k] = data[(base + k) % data.size()];
  return out;
}

struct KickCase {
  const char* name;
  uint32_t start;  // qword address
  std::function<void(std::vector<uint8_t>&, uint32_t startQword)> build;
  uint64_t steps;      // the step that hands over or faults
  uint32_t bytes;      // handed-over size, 0 for a fault
  int32_t fault;       // 0, -5 or -8
};

const KickCase kKickCases[] = {
    {"PACKED 2 x 1 with EOP", 0, [](auto& d, uint32_t s) { putTag(d, s, 2, true, 0, 1); }, 5, 48, 0},
    {"REGLIST 1 x 3 rounds up to whole qwords", 3, [](auto& d, uint32_t s) { putTag(d, s, 1, true, 1, 3); }, 5, 48,
     0},
    {"REGLIST 3 x 1", 3, [](auto& d, uint32_t s) { putTag(d, s, 3, true, 1, 1); }, 5, 48, 0},
    {"NREG 0 means 16", 9, [](auto& d, uint32_t s) { putTag(d, s, 1, true, 0, 0); }, 33, 272, 0},
    {"an EOP tag with NLOOP 0", 0, [](auto& d, uint32_t s) { putTag(d, s, 0, true, 2, 0); }, 1, 16, 0},
    {"two tags form one packet", 40,
     [](auto& d, uint32_t s) {
       putTag(d, s, 1, false, 0, 1);
       putTag(d, s + 2, 2, true, 2, 0);
     },
     9, 80, 0},
    {"a packet at the last qword wraps", 1023, [](auto& d, uint32_t s) { putTag(d, s, 2, true, 0, 1); }, 5, 48, 0},
    {"the start address wraps modulo data memory", 0x500, [](auto& d, uint32_t s) { putTag(d, s, 1, true, 2, 0); },
     3, 32, 0},
    {"exactly 64 KiB", 7, [](auto& d, uint32_t s) { putTag(d, s, 4095, true, 2, 0); }, 8191, 65536, 0},
    {"IMAGE 0x7FFF does not fit", 0, [](auto& d, uint32_t s) { putTag(d, s, 0x7FFF, true, 2, 0); }, 1, 0, -5},
    {"one qword over 64 KiB", 0, [](auto& d, uint32_t s) { putTag(d, s, 4096, true, 2, 0); }, 1, 0, -5},
    {"FLG 3", 0, [](auto& d, uint32_t s) { putTag(d, s, 1, true, 3, 0); }, 1, 0, -8},
    {"FLG 3 on a second tag", 100,
     [](auto& d, uint32_t s) {
       putTag(d, s, 1, false, 2, 0);
       putTag(d, s + 2, 1, true, 3, 0);
     },
     5, 0, -8},
    {"a second tag past 64 KiB", 0,
     [](auto& d, uint32_t s) {
       putTag(d, s, 4094, false, 2, 0);  // ends at 65,520
       putTag(d, s + 4095, 1, true, 2, 0);
     },
     8191, 0, -5},
    {"a copy past 65,520", 0,
     [](auto& d, uint32_t s) {
       putTag(d, s, 4095, false, 2, 0);  // ends at 65,536 without EOP
     },
     8193, 0, -5},
};

TEST(VuXgkick, RateLengthsAndFaults) {
  for (const KickCase& c : kKickCases) {
    SCOPED_TRACE(c.name);
    Recorder host;
    auto unit = makeUnit(1);
    host.unit = unit.get();
    std::vector<uint8_t> data = patterned(kDataSize);
    c.build(data, c.start);
    bindMemories(*unit, data, vutest::fakeOwner(), nullptr);
    unit->cycle = 1000;
    unit->startXgkick(c.start);
    EXPECT_EQ(unit->xgkickAddress, (c.start * 16) % kDataSize);
    EXPECT_EQ(unit->xgkickStartCycle, 1000u);
    EXPECT_TRUE(unit->hasPendingWork()) << "a transfer alone is pending work";
    testing::internal::CaptureStderr();
    const uint64_t steps = stepToEnd(*unit);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(steps, c.steps);
    EXPECT_FALSE(unit->xgkickRunning);
    if (c.fault == 0) {
      ASSERT_EQ(host.packets.size(), 1u);
      const Packet& p = host.packets[0];
      EXPECT_EQ(p.road, Packet::Road::Path1);
      EXPECT_EQ(p.target, vutest::fakeOwner());
      EXPECT_EQ(p.bytes.size(), c.bytes);
      EXPECT_TRUE(p.bytes == expectedBytes(data, c.start, c.bytes)) << "the packet is data memory from the start";
      EXPECT_EQ(p.cycle, 1000 + c.steps);
      EXPECT_EQ(unit->xgkickPacketBytes, c.bytes);
      EXPECT_TRUE(host.log.empty());
      EXPECT_FALSE(unit->stopRequested);
    } else {
      EXPECT_TRUE(host.packets.empty()) << "nothing reaches the GIF";
      ASSERT_EQ(host.log.size(), 1u);
      char line[96];
      std::snprintf(line, sizeof line, "[VU1 reserved lower] cycle=%llu pc=0x0 instruction=0x%x\n",
                    static_cast<unsigned long long>(1000 + c.steps), static_cast<uint32_t>(c.fault));
      EXPECT_EQ(host.log[0], line);
      EXPECT_TRUE(unit->stopRequested);
    }
  }
}

TEST(VuXgkick, HandOverRoads) {
  struct Case {
    const char* name;
    PS2Memory* owner;
    GsFrontEnd* gs;
    size_t packets;
    Packet::Road road;
  };
  const Case cases[] = {
      {"owner: GIF path 1", vutest::fakeOwner(), vutest::fakeFrontEnd(), 1, Packet::Road::Path1},
      {"no owner: the front end parses it", nullptr, vutest::fakeFrontEnd(), 1, Packet::Road::FrontEnd},
      {"neither: dropped", nullptr, nullptr, 0, Packet::Road::Path1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder host;
    auto unit = makeUnit(1);
    std::vector<uint8_t> data = patterned(kDataSize);
    putTag(data, 0, 0, true, 0, 1);
    bindMemories(*unit, data, c.owner, c.gs);
    unit->startXgkick(0);
    EXPECT_EQ(stepToEnd(*unit), 1u);
    ASSERT_EQ(host.packets.size(), c.packets);
    if (c.packets) {
      EXPECT_EQ(host.packets[0].road, c.road);
      EXPECT_EQ(host.packets[0].bytes.size(), 16u);
    }
  }
}

TEST(VuXgkick, StartsThatDoNothing) {
  Recorder host;
  std::vector<uint8_t> data = patterned(kDataSize);
  putTag(data, 0, 0, true, 0, 1);
  auto vu0 = makeUnit(0);
  bindMemories(*vu0, data, nullptr, vutest::fakeFrontEnd());
  vu0->startXgkick(0);
  EXPECT_FALSE(vu0->xgkickRunning) << "VU0 has no XGKICK";

  auto vu1 = makeUnit(1);
  std::vector<uint8_t> tiny(15);
  bindMemories(*vu1, tiny, nullptr, vutest::fakeFrontEnd());
  vu1->startXgkick(0);
  EXPECT_FALSE(vu1->xgkickRunning) << "data memory below 16 bytes";
  vu1->dataMemory = nullptr;
  vu1->dataMemorySize = kDataSize;
  vu1->startXgkick(0);
  EXPECT_FALSE(vu1->xgkickRunning);

  bindMemories(*vu1, data, nullptr, vutest::fakeFrontEnd());
  vu1->startXgkick(0);
  vu1->dataMemory = nullptr;
  vu1->stepXgkick();
  EXPECT_TRUE(vu1->xgkickRunning) << "a step without data memory leaves the transfer";
  EXPECT_EQ(vu1->xgkickCredit, 1u);
  EXPECT_EQ(vu1->xgkickCopied, 0u);
  EXPECT_TRUE(host.packets.empty());
}

TEST(VuXgkick, ARestartReplacesTheTransfer) {
  Recorder host;
  auto unit = makeUnit(1);
  std::vector<uint8_t> data = patterned(kDataSize);
  putTag(data, 0, 8, true, 2, 0);
  putTag(data, 64, 1, true, 2, 0);
  bindMemories(*unit, data, nullptr, vutest::fakeFrontEnd());
  unit->startXgkick(0);
  unit->advanceCycles(4);
  unit->startXgkick(64);
  EXPECT_EQ(unit->xgkickCopied, 0u);
  EXPECT_EQ(stepToEnd(*unit), 3u);
  ASSERT_EQ(host.packets.size(), 1u);
  EXPECT_TRUE(host.packets[0].bytes == expectedBytes(data, 64, 32));
}

TEST(VuXgkick, ClearAndResetEndATransfer) {
  Recorder host;
  auto unit = makeUnit(1);
  std::vector<uint8_t> data = patterned(kDataSize);
  putTag(data, 0, 8, true, 2, 0);
  bindMemories(*unit, data, nullptr, vutest::fakeFrontEnd());
  unit->startXgkick(0);
  unit->advanceCycles(3);
  unit->clearPipelines();
  EXPECT_FALSE(unit->xgkickRunning);
  EXPECT_EQ(unit->xgkickCopied, 0u);
  unit->advanceCycles(40);
  EXPECT_TRUE(host.packets.empty());
}

TEST(VuXgkick, Trace) {
  std::vector<uint8_t> data(kDataSize);
  putTag(data, 1023, 2, true, 0, 1, 0);
  const uint32_t words[8] = {0x3F800000u, 0xC0000000u, 0x3F000000u, 0, 0, 0, 0, 0};
  std::memcpy(&data[0], words, sizeof words);
  struct Case {
    int level;
    std::string out;
  };
  const Case cases[] = {
      {0, ""},
      {1,
       "[vu1] xgkick addr=1023 bytes=48 cycle=5\n"
       "[vu1]   out   0: 00008002 10000000 00000000 00000000   4.5921e-41  2.5244e-29  0  0\n"
       "[vu1]   out   1: 3f800000 c0000000 3f000000 00000000   1 -2  0.5  0\n"
       "[vu1]   out   2: 00000000 00000000 00000000 00000000   0  0  0  0\n"},
      {2,
       "[vu1] xgkick addr=1023 bytes=48 cycle=5\n"
       "[vu1] o 00008002 10000000 00000000 00000000\n"
       "[vu1] o 3f800000 c0000000 3f000000 00000000\n"
       "[vu1] o 00000000 00000000 00000000 00000000\n"},
  };
  for (const Case& c : cases) {
    Recorder host;
    auto unit = makeUnit(1);
    bindMemories(*unit, data, vutest::fakeOwner(), nullptr);
    unit->startXgkick(1023);
    setVuXgkickTraceLevel(c.level);
    testing::internal::CaptureStderr();
    stepToEnd(*unit);
    const std::string err = testing::internal::GetCapturedStderr();
    setVuXgkickTraceLevel(0);
    EXPECT_EQ(err, c.out) << "level " << c.level;
  }
}

TEST(VuXgkick, TraceListsAtMostFortyQwordsBelowLevelTwo) {
  std::vector<uint8_t> data(kDataSize);
  putTag(data, 0, 49, true, 2, 0);  // 50 qwords
  for (int level : {1, 2}) {
    Recorder host;
    auto unit = makeUnit(1);
    bindMemories(*unit, data, vutest::fakeOwner(), nullptr);
    unit->startXgkick(0);
    setVuXgkickTraceLevel(level);
    testing::internal::CaptureStderr();
    stepToEnd(*unit);
    const std::string err = testing::internal::GetCapturedStderr();
    setVuXgkickTraceLevel(0);
    size_t lines = 0;
    for (char ch : err) lines += ch == '\n';
    EXPECT_EQ(lines, level == 2 ? 51u : 41u) << "level " << level;
  }
}

// The hand-over runs under the rounding mode of the run's caller at every
// site that steps the transfer; the unit's own mode is back afterwards.
TEST(VuXgkick, HandOverRunsUnderTheCallersRoundingMode) {
  struct Site {
    const char* name;
    std::function<void(VuCore&)> run;
  };
  const Site sites[] = {
      {"the loop's cycle step",
       [](VuCore& u) {
         while (u.xgkickRunning) {
           ++u.cycle;
           u.tickPipelines();
           u.stepXgkick();
         }
       }},
      {"advanceCycles", [](VuCore& u) { u.advanceCycles(u.cycle + 100); }},
      {"drain with only the transfer pending", [](VuCore& u) { u.drainPipelines(); }},
      {"drain cycle by cycle",
       [](VuCore& u) {
         u.scheduleP(1.0f, 50);  // other pending work: no fast-forward
         u.drainPipelines();
       }},
  };
  for (int callerMode : {FE_TONEAREST, FE_UPWARD}) {
    for (const Site& site : sites) {
      SCOPED_TRACE(site.name);
      Recorder host;
      auto unit = makeUnit(1);
      std::vector<uint8_t> data = patterned(kDataSize);
      putTag(data, 0, 20, true, 2, 0);
      bindMemories(*unit, data, vutest::fakeOwner(), nullptr);
      ASSERT_EQ(std::fesetround(callerMode), 0);
      {
        VuRunRounding rounding(*unit);
        unit->startXgkick(0);
        site.run(*unit);
        EXPECT_EQ(std::fegetround(), FE_TOWARDZERO) << "the unit's mode is back after the hand-over";
      }
      EXPECT_EQ(std::fegetround(), callerMode);
      std::fesetround(FE_TONEAREST);
      ASSERT_EQ(host.packets.size(), 1u);
      EXPECT_EQ(host.packets[0].roundingMode, callerMode);
    }
  }
}

// Random packets (and random garbage) drained with the fast-forward give the
// same packets, cycles, faults and state as stepping cycle by cycle.
TEST(VuXgkick, DrainFastForwardEqualsStepping) {
  std::mt19937 rng(0xC1C);
  for (int round = 0; round < 300; ++round) {
    std::vector<uint8_t> data(kDataSize);
    for (auto& b : data) b = static_cast<uint8_t>(rng());
    const uint32_t start = rng() % 2048;
    if (round % 5 != 0) {
      // A chain of well-formed tags, now and then a bad one.
      uint32_t q = start;
      const int tags = 1 + rng() % 6;
      for (int t = 0; t < tags; ++t) {
        const bool last = t == tags - 1;
        uint32_t flg = rng() % 3;
        if (rng() % 40 == 0) flg = 3;
        uint32_t nloop = rng() % (rng() % 8 == 0 ? 3000 : 40);
        if (rng() % 50 == 0) nloop = 0x7FFF;
        const uint32_t nreg = rng() % 16;
        putTag(data, q, nloop, last, flg, nreg, rng());
        const uint64_t n = nreg == 0 ? 16 : nreg;
        const uint64_t bytes = flg == 0 ? nloop * n * 16 : flg == 1 ? ((nloop * n + 1) & ~1ull) * 8 : nloop * 16;
        q = static_cast<uint32_t>(q + 1 + bytes / 16);
      }
    }
    const uint64_t before = rng() % 12;
    const bool otherWork = rng() % 4 == 0;

    Recorder host;
    auto stepped = makeUnit(1);
    auto drained = makeUnit(1);
    std::vector<uint8_t> dataB = data;
    bindMemories(*stepped, data, vutest::fakeOwner(), nullptr);
    bindMemories(*drained, dataB, vutest::fakeOwner(), nullptr);
    auto begin = [&](VuCore& u) {
      host.unit = &u;
      u.cycle = 500;
      u.startXgkick(start);
      if (otherWork) u.scheduleQ(2.0f, 7, 0);
      u.advanceCycles(u.cycle + before);
    };

    testing::internal::CaptureStderr();
    begin(*stepped);
    while (stepped->hasPendingWork()) {
      ++stepped->cycle;
      stepped->reportedCycle = stepped->cycle;
      stepped->tickPipelines();
      if (stepped->xgkickRunning) stepped->stepXgkick();
    }
    const std::vector<Packet> steppedPackets = std::move(host.packets);
    const std::vector<std::string> steppedLog = std::move(host.log);
    host.packets.clear();
    host.log.clear();
    begin(*drained);
    drained->drainPipelines();
    testing::internal::GetCapturedStderr();
    const std::vector<Packet>& drainedPackets = host.packets;
    const std::vector<std::string>& drainedLog = host.log;

    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(drained->cycle, stepped->cycle);
    EXPECT_EQ(drained->reportedCycle, stepped->reportedCycle);
    EXPECT_EQ(drained->stopRequested, stepped->stopRequested);
    EXPECT_EQ(drained->xgkickCopied, stepped->xgkickCopied);
    EXPECT_EQ(drained->xgkickPacketBytes, stepped->xgkickPacketBytes);
    EXPECT_FALSE(drained->hasPendingWork());
    EXPECT_EQ(drained->q, stepped->q);
    EXPECT_EQ(drainedLog, steppedLog);
    ASSERT_EQ(drainedPackets.size(), steppedPackets.size());
    for (size_t k = 0; k < steppedPackets.size(); ++k) {
      EXPECT_TRUE(drainedPackets[k].bytes == steppedPackets[k].bytes);
      EXPECT_EQ(drainedPackets[k].cycle, steppedPackets[k].cycle);
    }
    EXPECT_EQ(std::memcmp(drained->xgkickStaging, stepped->xgkickStaging, stepped->xgkickCopied), 0);
  }
}

TEST(VuXgkick, DrainEndsAtOnceWithNothingPending) {
  auto unit = makeUnit(1);
  unit->cycle = 42;
  unit->drainPipelines();
  EXPECT_EQ(unit->cycle, 42u);
}

}  // namespace

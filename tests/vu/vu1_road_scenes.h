#pragma once

// What the tests of the VIF1-VU1-GIF road share, on the bare road and in the
// runtime: where the road runs, the EE's stop bits, where VIF1 data is put
// for DMA, marker packets and the program that runs past one call's budget.

#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/vu/vif_stream.h"
#include "tests/vu/vu_programs.h"

namespace roadtest {

enum class Thread { Calling, Worker };

inline const char* nameOf(Thread t) { return t == Thread::Calling ? "CallingThread" : "Worker"; }

// COP2 FBRST stop enables of VU1 and the VPU-STAT stop bits.
inline constexpr uint32_t kFbrstDe1 = 0x400, kFbrstTe1 = 0x800;
inline constexpr uint32_t kVpuD1 = 0x200, kVpuT1 = 0x400;

// VIF1 data and its DMA tag in RDRAM.
inline constexpr uint32_t kDataAddress = 0x100000;
inline constexpr uint32_t kTagAddress = 0x0F0000;

// A one-qword GIF packet (EOP, NLOOP 0) with a marker in its high half.
inline std::vector<uint8_t> markerTag(uint32_t marker) {
  return viftest::packed<uint32_t>({0x00008000u, 0x10000000u, marker, 0});
}

inline uint32_t markerOf(const std::vector<uint8_t>& packet) {
  uint32_t v = 0;
  if (packet.size() >= 12) std::memcpy(&v, packet.data() + 8, 4);
  return v;
}

// Loads a program that runs past one call's budget (about 120,000 cycles)
// and kicks marker 0xAAAA at its end, a short one at 0x100 that kicks
// 0xBBBB, and starts the first.
inline viftest::Stream overBudgetStart() {
  using namespace vuenc;
  using vutest::pairOf;
  viftest::Stream s;
  s.mpg(0, vuprog::countdownKick(30000, 0x10));
  s.mpg(0x100 / 8, {pairOf(lower(lo::IADDIU, 0, 2, 0, 0x20), kUpperNop),
                    pairOf(lowerExt(lx::XGKICK, 0, 0, 2), kUpperNop | kEBit), vuprog::nop()});
  s.unpack(viftest::V4_32, 0x10, 1, markerTag(0xAAAA));
  s.unpack(viftest::V4_32, 0x20, 1, markerTag(0xBBBB));
  s.op(viftest::MSCAL, 0);
  return s;
}

}  // namespace roadtest

#pragma once

// The vector-unit side of the calls that start and continue microprograms:
// VIF1's MSCAL/MSCALF and MSCNT on VU1, and the EE's VCALLMS/VCALLMSR on VU0.
// The runtime's callbacks choose the memories, the D/T stop enables and the
// guest context, and then come here.
//
// A VU1 microprogram that spends its call's budget stays open; before a new
// start, a continue, a VIF1 upload (MPG) or a VIF1 FLUSH code acts, the unit
// is run on until the open microprogram has ended or stopped (the console's
// VIF waits for the unit the same way), so its results and its XGKICK packet
// are not lost.

#include <cstdint>

class GsFrontEnd;
class PS2Memory;
class VuCore;

// The memories and receivers of a unit's runs.
struct VuRunTarget {
  const uint8_t* micro = nullptr;
  uint32_t microSize = 0;
  uint8_t* data = nullptr;
  uint32_t dataSize = 0;
  GsFrontEnd* gs = nullptr;
  PS2Memory* owner = nullptr;
};

// D-bit and T-bit stops: the enables a call runs with, or how a run stopped.
struct VuStopBits {
  bool d = false;
  bool t = false;
};

inline constexpr uint32_t kVu1CallBudget = 0x10000;   // 65,536 cycles per VIF1 call
inline constexpr uint32_t kVu0CallBudget = 0x100000;  // 1,048,576 cycles per VU0 call
// The most cycles spent finishing one open VU1 microprogram; past it the
// program is cut off by what comes next, with a one-time warning.
inline constexpr uint64_t kVu1FinishCycleCap = 1ull << 22;

// How a call runs the unit once it is prepared: a microprogram start (micro
// memory and size, data memory and size, the GS front end, the owner, start
// address in bytes, TOP, ITOP and the cycle budget) and a run on from the
// unit's pc (the same without start address, TOP and ITOP).
using VuMicroprogramStart = void (*)(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data,
                                     uint32_t dataSize, GsFrontEnd* gs, PS2Memory* owner, uint32_t startPc,
                                     uint32_t top, uint32_t itop, uint32_t budget);
using VuMicroprogramExecute = void (*)(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data,
                                       uint32_t dataSize, GsFrontEnd* gs, PS2Memory* owner, uint32_t budget);

// The vector units' own interpreter: VuCore::startMicroprogram and
// VuCore::execute.
void vuInterpretStart(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                      GsFrontEnd* gs, PS2Memory* owner, uint32_t startPc, uint32_t top, uint32_t itop,
                      uint32_t budget);
void vuInterpretExecute(VuCore& core, const uint8_t* micro, uint32_t microSize, uint8_t* data, uint32_t dataSize,
                        GsFrontEnd* gs, PS2Memory* owner, uint32_t budget);

// Runs an open VU1 microprogram to its end (or stop, or the cap). Returns the
// unit's D/T stop result.
VuStopBits vu1FinishMicroprogram(VuCore& vu1, const VuRunTarget& target);

// MSCAL and MSCALF: finish what is open, then start at the byte address with
// the stop enables given, through `run` (null: nothing is started).
VuStopBits vu1StartMicroprogram(VuCore& vu1, const VuRunTarget& target, uint32_t startAddress, uint32_t top,
                                uint32_t itop, VuStopBits enables, VuMicroprogramStart run = &vuInterpretStart);

// MSCNT: finish what is open, then continue from the unit's pc through `run`
// (null: TOP, ITOP, the enables and the cleared stop results are stored, and
// nothing runs).
VuStopBits vu1ContinueMicroprogram(VuCore& vu1, const VuRunTarget& target, uint32_t top, uint32_t itop,
                                   VuStopBits enables, VuMicroprogramExecute run = &vuInterpretExecute);

// VU0's registers as the EE's COP2 state holds them.
struct VuCop2Registers {
  uint32_t vf[32][4] = {};
  uint16_t vi[16] = {};
  uint32_t acc[4] = {};
  uint32_t q = 0;
  uint32_t p = 0;
  uint32_t i = 0;
  uint32_t r = 0;
  uint32_t mac = 0;
  uint32_t clip = 0;
  uint32_t status = 0;
  uint32_t itop = 0;
  uint32_t fbrst = 0;    // DE0 (0x4) and TE0 (0x8) enable VU0's D/T stops
  uint32_t vpuStat = 0;  // bit 1: stopped by D, bit 2: stopped by T
  uint32_t pc = 0;       // VU0's pc after the call
};

// VCALLMS and VCALLMSR: resets VU0, loads it from the COP2 state, runs the
// microprogram at the start address (rounded down to a pair), and stores the
// registers back. False when nothing ran (no memories, or the address is past
// the micro memory).
bool vu0CallMicroprogram(VuCore& vu0, const VuRunTarget& target, VuCop2Registers& cop2, uint32_t startAddress);

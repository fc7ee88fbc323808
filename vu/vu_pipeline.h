#pragma once

// Entries of a vector unit's result pools. Every entry is plain data; the
// pools themselves are members of VuCore (vu_core.h), which also holds the
// operations on them (vu_pipeline.cpp).

#include <cstdint>

// One pending MAC, status or clip flag update.
struct VuFlagEntry {
  uint64_t readyCycle;   // always issueCycle + 4
  uint64_t issueCycle;
  uint32_t mac;          // 16 bits
  uint32_t statusBits;   // Z S U O in bits 0-3, or bits 6-11 for a sticky write
  uint32_t productBits;  // Z S U O of a multiply-add's product: sticky bits only
  uint32_t clip;         // 24 bits
  bool inUse;
  bool writesMac;
  bool writesStatus;
  bool writesSticky;
  bool writesClip;
};

// One pending Q or P result.
struct VuScalarResult {
  uint64_t readyCycle;
  uint32_t value;       // float bits, already clamped
  uint32_t statusBits;  // Q: the I (0x10) and D (0x20) bits; P: 0
  bool pending;
};

struct VuVfWrite {
  uint64_t readyCycle;
  uint64_t sequence;
  uint32_t value[4];  // float bits x, y, z, w
  uint8_t reg;
  uint8_t laneMask;
  bool pending;
};

struct VuViWrite {
  uint64_t readyCycle;
  uint64_t sequence;
  uint32_t value;  // the low 16 bits are the result
  uint8_t reg;
  bool pending;
};

struct VuAccWrite {
  uint64_t readyCycle;
  uint64_t sequence;
  uint32_t value[4];
  uint8_t laneMask;
  bool pending;
};

// Fault codes of the pools and the transfer, reported in place of an
// instruction word.
enum VuFaultCode : int32_t {
  kVuFaultUpperFlags = -1,
  kVuFaultStatusSet = -2,
  kVuFaultClip = -3,
  kVuFaultXgkickSize = -5,
  kVuFaultClipSet = -6,
  kVuFaultEfuFull = -7,
  kVuFaultXgkickTag = -8,
  kVuFaultVfFull = -9,
  kVuFaultViFull = -10,
  kVuFaultAccFull = -11,
};

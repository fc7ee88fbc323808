#pragma once

#include <cstdint>

namespace zant::platform {

// Raw processor feature words, read with CPUID and XGETBV.
struct CpuIdReadings {
  uint32_t maxLeaf = 0;      // leaf 0 EAX
  uint32_t leaf1Ecx = 0;     // leaf 1 ECX
  uint32_t leaf7Ebx = 0;     // leaf 7 (sub-leaf 0) EBX; 0 when leaf 7 is absent
  uint64_t xcr0 = 0;         // XGETBV(0); 0 when OSXSAVE is clear
};

// Reads this processor's words. Built without AVX, safe on any x86-64.
CpuIdReadings readCpuId();

}  // namespace zant::platform

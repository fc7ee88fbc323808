#include "vu/vu_core.h"
#include "vu/vu_hot.h"

#include <cstdlib>
#include <cstring>

constinit std::atomic<uint64_t> vu1ResetGeneration{0};

constinit const VuLaneConstants kVuLaneConstants = {{
    {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u},
    {0x7F800000u, 0x7F800000u, 0x7F800000u, 0x7F800000u},
    {0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu},
    {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
    {0x00800000u, 0x00800000u, 0x00800000u, 0x00800000u},
    {0xFFu, 0xFFu, 0xFFu, 0xFFu},
    {1u, 1u, 1u, 1u},
    {254u, 254u, 254u, 254u},
    {380u, 380u, 380u, 380u},
    {147u, 147u, 147u, 147u},
    {63u, 63u, 63u, 63u},
}};

namespace {

constexpr uint32_t kOne = 0x3F800000u;

bool interpreterOnlyRequested() {
  const char* value = std::getenv("PS2_VU_EXECUTION");
  return value != nullptr && std::strcmp(value, "interpreter") == 0;
}

}  // namespace

VuCore::VuCore(uint8_t index) : VuRegisterBlock{}, unitIndex(index) {
  // Every other member starts zero through its initialiser (the decode cache,
  // the binding key, the pools, the transfer and its staging buffer, the
  // scoreboard, the bindings of a run and the stop flags).
  nativeEnabled = !interpreterOnlyRequested();
  regionTable = vuRegionTable;
  regionCount = vuRegionTable != nullptr ? vuRegionCount : 0;
  programTable = linkedProgramTable();
  reset();
}

void VuCore::reset() {
  std::memset(static_cast<VuRegisterBlock*>(this), 0, sizeof(VuRegisterBlock));  // gaps included
  vf[0][3] = kOne;
  q = kOne;
  r = kOne;
  cycle = 0;
  clearPipelines();
  runOpen = false;
  if (unitIndex == 1) vu1ResetGeneration.fetch_add(1, std::memory_order_relaxed);
}

VuDecodedPair VuCore::decodePair(const uint8_t* micro, uint32_t offset) const {
  uint32_t lowerWord;
  uint32_t upperWord;
  std::memcpy(&lowerWord, micro + offset, 4);
  std::memcpy(&upperWord, micro + offset + 4, 4);
  return decodeVuPair(lowerWord, upperWord, unitIndex);
}

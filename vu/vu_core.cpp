#include "vu/vu_core.h"
#include "vu/vu_hot.h"

#include <cstdlib>
#include <cstring>

constinit std::atomic<uint64_t> vu1ResetGeneration{0};

constinit const VuLaneConstants kVuLaneConstants = {{
    {0x80000000u, 0x80000000u, 0x80000000u, 0x80000000u},
    {0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu, 0x7F7FFFFFu},
    {0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu, 0x7FFFFFFFu},
    {0x00800000u, 0x00800000u, 0x00800000u, 0x00800000u},
    {0x007FFFFFu, 0x007FFFFFu, 0x007FFFFFu, 0x007FFFFFu},
    {0x00FFFFFFu, 0x00FFFFFFu, 0x00FFFFFFu, 0x00FFFFFFu},
    {0x7F000000u, 0x7F000000u, 0x7F000000u, 0x7F000000u},
    {0x7E800000u, 0x7E800000u, 0x7E800000u, 0x7E800000u},
    {0x09800000u, 0x09800000u, 0x09800000u, 0x09800000u},
    {0x1FFFFFFFu, 0x1FFFFFFFu, 0x1FFFFFFFu, 0x1FFFFFFFu},
    {0x4F000000u, 0x4F000000u, 0x4F000000u, 0x4F000000u},
    // The sign byte of each 16-bit lane of (zero lanes, result lanes), in
    // MAC order (w first): Z in bytes 0-3, S in bytes 4-7.
    {0x01030507u, 0x090B0D0Fu, 0x80808080u, 0x80808080u},
    // Each group of four bytes reversed (x last, as in the MAC flag).
    {0x00010203u, 0x04050607u, 0x08090A0Bu, 0x0C0D0E0Fu},
    // The sign byte of each 16-bit lane of (above lanes, below lanes) in
    // CLIP's order: x above, x below, y above, y below, z above, z below.
    {0x0B030901u, 0x80800D05u, 0x80808080u, 0x80808080u},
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

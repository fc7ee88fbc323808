#pragma once

// What the memory map and the DMA controller use of the two VIF command
// processors. The processors themselves live with the vector units; the
// memory map only hands them bytes and keeps the state they work on.

#include <cstdint>
#include <vector>

class PS2Memory;

// The registers of one VIF, in the order of the console's VIF register map
// (0x10003800 / 0x10003C00 + 0x10 * i for the first fifteen).
struct VifRegisters {
  uint32_t stat = 0;
  uint32_t fbrst = 0;
  uint32_t err = 0;
  uint32_t mark = 0;
  uint32_t cycle = 0;
  uint32_t mode = 0;
  uint32_t num = 0;
  uint32_t mask = 0;
  uint32_t code = 0;
  uint32_t itops = 0;
  uint32_t base = 0;
  uint32_t ofst = 0;
  uint32_t tops = 0;
  uint32_t itop = 0;
  uint32_t top = 0;
  uint32_t row[4] = {};
  uint32_t col[4] = {};
};
static_assert(sizeof(VifRegisters) == 23 * 4);

// VIF1's DIRECT continuation: IMAGE data still owed across DIRECT commands
// and the start of a GIF packet whose rest has not arrived yet.
struct Vif1DirectState {
  uint32_t pendingImageQwords = 0;
  bool pendingImageDirectHl = false;
  bool continuationArmed = false;
  std::vector<uint8_t> partialPacket;

  void clear() {
    pendingImageQwords = 0;
    pendingImageDirectHl = false;
    continuationArmed = false;
    partialPacket.clear();
  }
};

namespace Vif0 {
// Runs the VIF0 codes in the bytes on the calling thread.
void process(PS2Memory& memory, const uint8_t* data, uint32_t size);
}  // namespace Vif0

namespace Vif1 {
// Runs the VIF1 codes in the bytes (or queues them to the VU1 worker).
void process(PS2Memory& memory, const uint8_t* data, uint32_t size);
}  // namespace Vif1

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
  // A DIRECT or DIRECTHL cut by the end of a buffer is held (see
  // VifHeldCommand): the next call begins with the rest of its data.
  bool continuationArmed = false;
  std::vector<uint8_t> partialPacket;
  // Working storage of the processor (image pieces, joined packets); not
  // state: its contents mean nothing between calls.
  std::vector<uint8_t> scratch;

  void clear() {
    pendingImageQwords = 0;
    pendingImageDirectHl = false;
    continuationArmed = false;
    partialPacket.clear();
  }
};

// A command whose data runs on past the end of the buffer it began in (a
// 16-byte FIFO write, or a DMA packet): the console's VIF keeps receiving it
// from the next data, so the processor holds it until its data is complete
// instead of reading the rest as codes. At most one per VIF.
struct VifHeldCommand {
  // The largest data block a command can hold: UNPACK V4-32 with NUM 256.
  static constexpr uint32_t kCapacity = 4096;

  uint32_t code = 0;          // the command's code word
  uint32_t needed = 0;        // data bytes of a held STMASK/STROW/STCOL/MPG/UNPACK
  uint32_t have = 0;          // of those (or of a DIRECT's cut qword) received so far
  uint32_t directQwords = 0;  // qwords a held DIRECT/DIRECTHL still owes
  alignas(16) uint8_t bytes[kCapacity];

  bool active() const { return needed != 0 || directQwords != 0; }
  void clear() {
    code = 0;
    needed = 0;
    have = 0;
    directQwords = 0;
  }
};

namespace Vif0 {
// Runs the VIF0 codes in the bytes on the calling thread.
void process(PS2Memory& memory, const uint8_t* data, uint32_t size);
}  // namespace Vif0

namespace Vif1 {
// Runs the VIF1 codes in the bytes (or queues them to the VU1 worker).
void process(PS2Memory& memory, const uint8_t* data, uint32_t size);
// Sends `qwords` quadwords as the next piece of the pending IMAGE transfer.
void forwardImageData(PS2Memory& memory, const uint8_t* data, uint32_t qwords);
}  // namespace Vif1

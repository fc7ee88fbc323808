#pragma once

// UNPACK: one block of packed vectors from a VIF code stream written into a
// vector unit's data memory as 128-bit vectors, under the VIF's write cycle
// (CYCLE), mode (MODE), mask (MASK) and row/column registers.

#include <cstdint>

struct VifRegisters;

// Bytes one vector of the code's format (CMD & 0xF) takes in the stream.
uint32_t vifUnpackVectorBytes(uint8_t cmd);

// Bytes of the data block of an UNPACK code (CMD, NUM) under the VIF's
// current CYCLE: the data vectors times the bytes per vector, rounded up to
// whole words.
uint32_t vifUnpackBlockBytes(const VifRegisters& regs, uint8_t cmd, uint8_t num);

// Carries out one UNPACK: `position` is just after the code word and moves
// past the block. True when the block lay wholly in the buffer and was
// written; false (nothing written) otherwise. `addressMask` is the data
// memory's qword mask (0xff for VU0, 0x3ff for VU1); `honourFlg` adds TOPS to
// the address when the code's FLG bit is set (VIF1 only). Difference mode
// leaves its sums in the ROW registers.
bool vifUnpack(VifRegisters& regs, uint8_t* dataMemory, uint32_t memorySize, uint32_t addressMask, bool honourFlg,
               uint8_t cmd, uint16_t imm, uint8_t num, const uint8_t* buffer, uint32_t& position,
               uint32_t bufferSize);

// The same through the general steps only, never the fast loops: the
// reference the fast loops are checked against.
bool vifUnpackGeneral(VifRegisters& regs, uint8_t* dataMemory, uint32_t memorySize, uint32_t addressMask,
                      bool honourFlg, uint8_t cmd, uint16_t imm, uint8_t num, const uint8_t* buffer,
                      uint32_t& position, uint32_t bufferSize);

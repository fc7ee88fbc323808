#pragma once

// The EE side of the SIF: the command handlers the IOP's commands reach, the
// SIF registers, SIF DMA, the RPC layer, module loading and ELF parts.

#include <cstdint>
#include <functional>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Delivers a SIF command packet from the IOP to the EE handler registered for
// its id; false when no handler takes it.
bool dispatchSifCommand(uint8_t* rdram, PS2Runtime* runtime, uint32_t commandId, const uint8_t* packet,
                        uint32_t size);
// The command handler and register tables back to their reset state: the
// first form expects the SIF mutex held, the second takes it.
void resetSifState();
void resetSifStateLocked();

}  // namespace ps2_stubs

namespace ps2_syscalls {

// The descriptor address of an EE-registered server for the SID whose
// function word is not 0, else 0.
uint32_t findRpcServer(uint8_t* rdram, uint32_t sid);
// Queues a call of an EE-registered server on behalf of the IOP side; the
// completion receives the reply bytes.
bool callEeRpcServer(uint8_t* rdram, PS2Runtime* runtime, uint32_t sid, uint32_t rpcNumber, const uint8_t* send,
                     uint32_t sendSize, uint32_t replySize,
                     std::function<void(const uint8_t* reply, uint32_t size)> completion);

}  // namespace ps2_syscalls

#pragma once

// The rest of the guest C library and of the file and terminal libraries:
// allocation over the runtime's guest heap, the stream (FILE) functions, the
// 64-bit division routine, the one-byte multibyte conversion, the file
// library's control call, and the entries only reported as unimplemented.

#include <cstdint>
#include <cstdio>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

// Guest FILE handles and their host streams. Nothing in the runtime opens
// one (the guest library's own stream open is not replaced), so the stream
// functions take their failure paths.
std::FILE* lookupGuestFile(uint32_t handle);
// Removes the handle's row and gives its stream (null when absent).
std::FILE* takeGuestFile(uint32_t handle);

namespace clib {

void malloc(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void malloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void calloc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void free(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void free_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

void fclose(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fwrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fseek(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void fflush(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

void mbtowc_r(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace clib

// Signed 64-bit a0 / a1: v0 the quotient (0 for a divisor of 0), v1 its high word.
void divideInt64(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
// Request 1 with an argument address clears the word there.
void fioIoctl(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

void sceFsSemInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceRpcGetFPacket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceRpcGetFPacket2(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceTtyHandler(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceTtyInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceTtyRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void sceTtyWrite(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

}  // namespace ps2_stubs

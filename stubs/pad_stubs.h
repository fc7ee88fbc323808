#pragma once

// The game's pad library: sixteen sockets over two pad ports, and reads that
// take the pad from the game module's override, else from the host pad (a
// neutral pad while the settings menu holds it or a scripted pad is in use),
// with ZANT_PAD_SCRIPT's timed events on top for port 0. The sockets and
// ports are under one mutex, the override under its own; the two are never
// held together. The debugger copies the state with snapshotPadState.

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/r5900_context.h"

class PS2Runtime;

namespace ps2_stubs {

inline constexpr int kPadSockets = 16;
inline constexpr int kPadPorts = 2;
inline constexpr uint32_t kPadReadingBytes = 32;
inline constexpr uint32_t kPadRecordBytes = 18;
inline constexpr uint32_t kPadBufferAlignment = 64;
inline constexpr uint32_t kPadScriptEventFrames = 9;
inline constexpr double kVblanksPerSecond = 59.94;

struct PadScriptEvent {
  uint64_t frame = 0;
  uint16_t mask = 0;
  std::string name;
  bool announced = false;
  int32_t kind = 0;  // 0 button, 1 left X, 2 left Y, 3 right X, 4 right Y
  int32_t value = 0;
};

struct PadSnapshot {
  struct Port {
    uint8_t open = 0, analog = 0, pressure = 0, overrideUsed = 0, hostUsed = 0, readingValid = 0;
    uint16_t pressureMask = 0;
    uint16_t buttons = 0;
    uint32_t dmaAddress = 0, requestState = 0, readCount = 0, readAddress = 0;
    uint8_t rightX = 0, rightY = 0, leftX = 0, leftY = 0;
    uint8_t reading[kPadReadingBytes] = {};
  };
  uint8_t overrideActive = 0;
  uint16_t overrideButtons = 0xFFFF;
  uint8_t overrideRightX = 0x80, overrideRightY = 0x80, overrideLeftX = 0x80, overrideLeftY = 0x80;
  int32_t readLogCount = 0;
  Port ports[kPadPorts];
};

void padInit(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void padEnd(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void padCreateSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void padDeleteSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void padSocketIsOpen(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void scePad2Read(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The game module's forced pad (button word active-low).
void setPadOverride(uint16_t buttons, uint8_t leftX, uint8_t leftY, uint8_t rightX, uint8_t rightY);
void clearPadOverride();

PadSnapshot snapshotPadState();

// The 32-byte reading of a port (false when the port or slot is invalid or
// the port is not open); the port record keeps it with the buffer address.
bool buildPadReading(int port, int slot, PS2Runtime* runtime, uint8_t* out, uint32_t guestAddress);

// ZANT_PAD_SCRIPT's events in the order written; parsed at the first call.
std::vector<PadScriptEvent>& loadPadScript();
// The parse itself: items split at ",", not trimmed; "name@seconds".
std::vector<PadScriptEvent> parsePadScript(const std::string& text);

}  // namespace ps2_stubs

/*
 * Serves the guest's pad calls from one shared state: a socket is claimed on a port, and a read
 * through that socket builds a 32-byte reading and repacks part of it into the 18-byte guest
 * record. Button words are active-low, so a clear bit means pressed and 0xFFFF means nothing is
 * held. A reading starts from the override or the host pad, takes the script's events on top, and
 * is then kept in the port record for snapshots. A read fails until a socket has been created on
 * the port.
 */
#include "stubs/pad_stubs.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "platform/c_number.h"
#include "runtime/guest_scheduler.h"
#include "runtime/host_control.h"
#include "runtime/ps2_runtime.h"
#include "stubs/pad_input.h"
#include "stubs/stub_frame.h"

namespace ps2_stubs {

namespace {

// One entry of the socket table; its index is the handle padCreateSocket returns and the other
// calls take in a0.
struct PadSocket {
  uint8_t open = 0;
  int32_t port = 0;
  int32_t slot = 0;
};

struct PadOverride {
  bool active = false;
  uint16_t buttons = 0xFFFF;
  uint8_t rightX = 0x80, rightY = 0x80, leftX = 0x80, leftY = 0x80;
};

// The port record is the snapshot's port: the same fields, kept here.
using PadPort = PadSnapshot::Port;

struct PadState {
  std::mutex socketLock;
  PadSocket sockets[kPadSockets];
  PadPort ports[kPadPorts];
  std::mutex overrideLock;
  PadOverride override;
};

// The state is built at the first call, and C++ makes that initialisation thread-safe, so no entry
// has to run first.
PadState& padState() {
  static PadState state;
  return state;
}

using Lock = std::lock_guard<std::mutex>;

struct ButtonName {
  const char* name;
  uint16_t mask;
};
constexpr ButtonName kButtons[] = {
    {"select", 0x0001}, {"l3", 0x0002},     {"r3", 0x0004},      {"start", 0x0008},
    {"up", 0x0010},     {"right", 0x0020},  {"down", 0x0040},    {"left", 0x0080},
    {"l2", 0x0100},     {"r2", 0x0200},     {"l1", 0x0400},      {"r1", 0x0800},
    {"triangle", 0x1000}, {"circle", 0x2000}, {"cross", 0x4000}, {"square", 0x8000},
};
// The kind matches the case numbers in applyScript, and the value is an end of the axis: 0 for
// left or up, 255 for right or down.
struct StickName {
  const char* name;
  int32_t kind;
  int32_t value;
};
constexpr StickName kSticks[] = {
    {"lleft", 1, 0}, {"lright", 1, 255}, {"lup", 2, 0}, {"ldown", 2, 255},
    {"rleft", 3, 0}, {"rright", 3, 255}, {"rup", 4, 0}, {"rdown", 4, 255},
};

// Pressure bytes 8..19 of the reading, in their order.
constexpr uint16_t kPressureOrder[12] = {0x0020, 0x0080, 0x0010, 0x0040, 0x1000, 0x2000,
                                         0x4000, 0x8000, 0x0400, 0x0100, 0x0800, 0x0200};
// Bytes 14..17 of the guest record: L1, R1, L2, R2 pressed.
constexpr uint16_t kShoulderOrder[4] = {0x0400, 0x0800, 0x0100, 0x0200};

// The environment is read once. Unset, empty, or anything starting with '0' means off, so "01" is
// off too.
bool traceEnabled() {
  static const bool on = [] {
    const char* v = std::getenv("ZANT_PAD_TRACE");
    return v && *v && *v != '0';
  }();
  return on;
}

// Working copy of one pad while a reading is built. The defaults are a neutral pad, so whatever no
// source fills in reads as untouched.
struct PadRead {
  uint16_t buttons = 0xFFFF;
  uint8_t rightX = 0x80, rightY = 0x80, leftX = 0x80, leftY = 0x80;
  uint8_t overrideUsed = 0, hostUsed = 0;
};

// The host pad through the input seam, held neutral by the menu, traced on
// change. Game thread.
void readHostPad(PadRead& r) {
  // Filled in as neutral beforehand because a poll with no source bound leaves the bytes alone and
  // answers the word already in them, here 0xFFFF.
  uint8_t data[8] = {0x01, 0x73, 0xFF, 0xFF, 0x80, 0x80, 0x80, 0x80};
  // The pad is polled even while held, since a hold of 2 can only end by seeing the real buttons
  // released.
  const uint16_t polled = zant::input::pollPad(data);
  const int32_t hold = zant::host::menuPadHold.load(std::memory_order_acquire);
  if (hold != 0) {
    // A hold of 2 lasts until a poll shows no button down, so a press made in the menu does not
    // leak into the game. The exchange clears it only if it is still 2; a hold another thread has
    // set meanwhile survives. This reading stays neutral either way.
    if (hold == 2 && polled == 0xFFFF) {
      int32_t expected = 2;
      zant::host::menuPadHold.compare_exchange_strong(expected, 0, std::memory_order_acq_rel);
    }
    std::memcpy(data + 2, "\xFF\xFF\x80\x80\x80\x80", 6);
  } else {
    r.buttons = uint16_t(data[2] | (data[3] << 8));
    r.rightX = data[4];
    r.rightY = data[5];
    r.leftX = data[6];
    r.leftY = data[7];
  }
  if (traceEnabled()) {
    static uint8_t last[8];
    static bool traced = false;
    if (!traced || std::memcmp(last, data, 8) != 0) {
      traced = true;
      std::memcpy(last, data, 8);
      const auto word = uint16_t(data[2] | (data[3] << 8));
      // The word is inverted for printing, so 0xFFFE, select held, shows as 0001.
      std::fprintf(stderr, "[pad] device %d pressed %04x left %3u,%3u right %3u,%3u\n", zant::input::activeDevice(),
                   unsigned(uint16_t(~word)), data[6], data[7], data[4], data[5]);
    }
  }
}

// Events apply in list order: buttons add up, while of two live events on one axis the later one
// wins. Without a scheduler the time stays at 0, so only events at frame 0 act.
void applyScript(PadRead& r, PS2Runtime* runtime) {
  const GuestScheduler* sched = runtime ? runtime->scheduler() : nullptr;
  const uint64_t t = sched ? sched->frameCount() : 0;
  for (PadScriptEvent& e : loadPadScript()) {
    // The first test keeps the unsigned subtraction from wrapping. An event at frame 59 is live
    // for frames 59 to 67.
    if (t < e.frame || t - e.frame >= kPadScriptEventFrames) continue;
    switch (e.kind) {
      case 0:
        r.buttons &= uint16_t(~e.mask);
        // An event is live over several frames, so this flag limits the message to one. It
        // persists because loadPadScript hands out its own vector by reference.
        if (!e.announced) {
          e.announced = true;
          std::fprintf(stderr, "[pad-script] t=%.2fs %s\n", double(t) / kVblanksPerSecond, e.name.c_str());
        }
        break;
      case 1: r.leftX = uint8_t(e.value); break;
      case 2: r.leftY = uint8_t(e.value); break;
      case 3: r.rightX = uint8_t(e.value); break;
      case 4: r.rightY = uint8_t(e.value); break;
      default: break;
    }
  }
}

}  // namespace

std::vector<PadScriptEvent> parsePadScript(const std::string& text) {
  std::vector<PadScriptEvent> events;
  size_t start = 0;
  // The last item sets start to size + 1, which ends the loop. Empty text still makes one pass,
  // whose empty item is dropped for having no "@".
  while (start <= text.size()) {
    size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    const std::string item = text.substr(start, end - start);
    start = end + 1;
    const size_t at = item.find('@');
    if (at == std::string::npos) continue;
    const std::string name = item.substr(0, at);
    double seconds = 0.0;  // a time that is no number reads as 0, as before
    zant::readCNumber(item.c_str() + at + 1, seconds);
    // The range is checked before the cast below because converting a double outside the range of
    // uint64_t is undefined. The negated comparison also catches NaN.
    const double frames = seconds * kVblanksPerSecond;
    // A negative time or NaN never fires.
    const uint64_t frame = !(frames >= 0) ? UINT64_MAX : frames >= 0x1p64 ? UINT64_MAX : uint64_t(frames);
    bool known = false;
    for (const ButtonName& b : kButtons)
      if (name == b.name) {
        events.push_back({frame, b.mask, name, false, 0, 0});
        known = true;
      }
    if (known) continue;
    for (const StickName& s : kSticks)
      if (name == s.name) events.push_back({frame, 0, name, true, s.kind, s.value});
  }
  return events;
}

std::vector<PadScriptEvent>& loadPadScript() {
  static std::vector<PadScriptEvent> events = [] {
    const char* v = std::getenv("ZANT_PAD_SCRIPT");
    return parsePadScript(v ? v : "");
  }();
  return events;
}

// Works in three steps: copy the port's settings under the lock, gather the pad without it, then
// lock again to store the result. The port may therefore change while the host is polled. On
// failure `out` is not touched.
bool buildPadReading(int port, int slot, PS2Runtime* runtime, uint8_t* out, uint32_t guestAddress) {
  PadState& state = padState();
  PadPort record;
  {
    Lock hold(state.socketLock);
    if (port < 0 || port >= kPadPorts || slot != 0 || !state.ports[port].open) return false;
    record = state.ports[port];
  }
  PadRead r;
  bool overridden;
  {
    Lock hold(state.overrideLock);
    const PadOverride& o = state.override;
    overridden = o.active;
    if (o.active) {
      r.buttons = o.buttons;
      r.rightX = o.rightX;
      r.rightY = o.rightY;
      r.leftX = o.leftX;
      r.leftY = o.leftY;
      r.overrideUsed = 1;
    }
  }
  if (!overridden) {
    r.hostUsed = 1;
    // With a scripted pad the host is not polled and r keeps its neutral defaults, though hostUsed
    // is still set.
    if (!zant::settings::padScriptEnabled()) readHostPad(r);
  }
  // This comes after the source is chosen, so script events also land on top of an override.
  if (port == 0) applyScript(r, runtime);

  std::memset(out, 0, kPadReadingBytes);
  // A port opened by padCreateSocket has analog and pressure both 1, so its readings carry 0x79
  // here.
  out[1] = record.analog == 0 ? 0x41 : record.pressure == 1 ? 0x79 : 0x73;
  out[2] = uint8_t(r.buttons & 0xFF);
  out[3] = uint8_t(r.buttons >> 8);
  out[4] = r.rightX;
  out[5] = r.rightY;
  out[6] = r.leftX;
  out[7] = r.leftY;
  for (int i = 0; i < 12; ++i) {
    const uint16_t bit = kPressureOrder[i];
    const bool pressed = (r.buttons & bit) == 0;
    // Pressure is all or nothing, and 0 for a button outside the port's mask. Cross (0x4000) is
    // entry 6, so holding it sets out[14] to 0xFF.
    out[8 + i] = record.pressure && (record.pressureMask & bit) && pressed ? 0xFF : 0;
  }

  Lock hold(state.socketLock);
  PadPort& p = state.ports[port];
  p.buttons = r.buttons;
  p.rightX = r.rightX;
  p.rightY = r.rightY;
  p.leftX = r.leftX;
  p.leftY = r.leftY;
  std::memcpy(p.reading, out, kPadReadingBytes);
  p.overrideUsed = r.overrideUsed;
  p.hostUsed = r.hostUsed;
  p.readingValid = 1;
  p.readAddress = guestAddress;
  ++p.readCount;
  return true;
}

// Empties the socket table only; the port records are left as they are.
void padInit(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  PadState& state = padState();
  {
    Lock hold(state.socketLock);
    for (PadSocket& s : state.sockets) s = PadSocket{};
  }
  setReturn(ctx, 1);
}

void padEnd(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  PadState& state = padState();
  {
    Lock hold(state.socketLock);
    for (PadSocket& s : state.sockets) {
      // The port is closed before the entry is reset, because the reset loses the port number. The
      // last reading stays in the port record.
      if (s.open && s.port >= 0 && s.port < kPadPorts) {
        state.ports[s.port].open = 0;
        state.ports[s.port].pressure = 0;
      }
      s = PadSocket{};
    }
  }
  setReturn(ctx, 1);
}

// Answers the lowest free socket index, or -1 for a misaligned buffer, a bad port or slot, or a
// full table.
void padCreateSocket(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t params = ctx->r[4].u32[0], buffer = ctx->r[5].u32[0];
  if (buffer % kPadBufferAlignment != 0) return setReturn(ctx, -1);
  uint32_t port = 0, slot = 0;
  // A null or unreachable parameter block is not an error; port 0, slot 0 is used.
  if (params != 0 && ps2_syscalls::guestPointer(rdram, params)) {
    port = readGuestWord(rdram, runtime, params + 4);
    slot = readGuestWord(rdram, runtime, params + 8);
  }
  PadState& state = padState();
  int32_t result = -1;
  {
    Lock hold(state.socketLock);
    // The comparison is unsigned, so a negative port from the guest is a huge number and fails
    // too.
    if (port < kPadPorts && slot == 0) {
      for (int i = 0; i < kPadSockets; ++i) {
        PadSocket& s = state.sockets[i];
        if (s.open) continue;
        s = PadSocket{1, int32_t(port), int32_t(slot)};
        PadPort& p = state.ports[port];
        p.open = 1;
        p.analog = 1;
        p.pressure = 1;
        p.pressureMask = 0xFFFF;
        p.dmaAddress = buffer;
        p.requestState = 0;
        result = i;
        break;
      }
    }
  }
  setReturn(ctx, result);
}

// The index is unsigned, so a negative handle fails the range test. Deleting a socket that is not
// open gives -1 and changes nothing.
void padDeleteSocket(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const uint32_t index = ctx->r[4].u32[0];
  PadState& state = padState();
  int32_t result = -1;
  {
    Lock hold(state.socketLock);
    if (index < uint32_t(kPadSockets) && state.sockets[index].open) {
      PadPort& p = state.ports[state.sockets[index].port];
      p.open = 0;
      p.pressure = 0;
      state.sockets[index] = PadSocket{};
      result = 1;
    }
  }
  setReturn(ctx, result);
}

void padSocketIsOpen(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  const uint32_t index = ctx->r[4].u32[0];
  PadState& state = padState();
  bool open;
  {
    Lock hold(state.socketLock);
    open = index < uint32_t(kPadSockets) && state.sockets[index].open;
  }
  setReturn(ctx, open ? 1 : 0);
}

void scePad2Read(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t index = ctx->r[4].u32[0], address = ctx->r[5].u32[0];
  uint8_t* record = guestRecord(rdram, address, kPadRecordBytes);
  PadSocket socket;
  {
    // This scope must end before buildPadReading runs: that locks the same mutex, which is not
    // recursive. A bad index leaves the default closed socket, caught by the test below.
    PadState& state = padState();
    Lock hold(state.socketLock);
    if (index < uint32_t(kPadSockets)) socket = state.sockets[index];
  }
  uint8_t reading[kPadReadingBytes];
  if (!socket.open || !record || !buildPadReading(socket.port, socket.slot, runtime, reading, address))
    return setReturn(ctx, -1);
  reportGuestWrite(address & 0x1FFFFFF, kPadRecordBytes, "scePad2Read", ctx);
  // The 14 bytes are the button word, four stick bytes and the first eight pressure bytes; the
  // reading's first two bytes are left out.
  std::memcpy(record, reading + 2, 14);
  const uint16_t buttons = uint16_t(reading[2] | (reading[3] << 8));
  // These come from the button word rather than the pressure bytes, so they are filled in whatever
  // the port's pressure setting. L1 held (0x0400 clear) makes record[14] 0xFF.
  for (int i = 0; i < 4; ++i) record[14 + i] = (buttons & kShoulderOrder[i]) == 0 ? 0xFF : 0;
  setReturn(ctx, kPadRecordBytes);
}

void setPadOverride(uint16_t buttons, uint8_t leftX, uint8_t leftY, uint8_t rightX, uint8_t rightY) {
  PadState& state = padState();
  Lock hold(state.overrideLock);
  // The struct holds the right stick first while the parameters give the left one first, so the
  // order changes here.
  state.override = PadOverride{true, buttons, rightX, rightY, leftX, leftY};
}

void clearPadOverride() {
  PadState& state = padState();
  Lock hold(state.overrideLock);
  state.override = PadOverride{};
}

// The locks are taken one after the other, so the override and the ports may come from slightly
// different moments.
PadSnapshot snapshotPadState() {
  PadState& state = padState();
  PadSnapshot out;
  {
    Lock hold(state.overrideLock);
    out.overrideActive = state.override.active ? 1 : 0;
    out.overrideButtons = state.override.buttons;
    out.overrideRightX = state.override.rightX;
    out.overrideRightY = state.override.rightY;
    out.overrideLeftX = state.override.leftX;
    out.overrideLeftY = state.override.leftY;
  }
  Lock hold(state.socketLock);
  for (int i = 0; i < kPadPorts; ++i) out.ports[i] = state.ports[i];
  return out;
}

}  // namespace ps2_stubs

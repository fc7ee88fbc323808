/*
 * Reads the native layer's settings from the environment and puts the trampolines in place of the
 * chosen guest functions. Bodies collect in a registry before configure runs; configure merges
 * them with the addresses named in the settings, sorts them, fills one slot per usable address and
 * installs the trampoline of the same index. The dispatch then works from the slots and
 * dispatchSettings written here. The name prefix has to be stored first, since the other settings
 * are looked up under it.
 */
#include "native/native_registry.h"

#include <time.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/ps2_runtime.h"
#include "shell/frame_dump_settings.h"

namespace zant::native {

namespace {

// A view, not a copy: the caller's array must stay alive until configure has read it.
constinit std::span<const uint32_t> uncheckedBodies;
// Keeps the exit report from being registered again when configure runs more than once.
constinit bool exitReportRegistered = false;


uint64_t monotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return uint64_t(now.tv_sec) * 1000000000u + uint64_t(now.tv_nsec);
}

// An unsigned base-10 number read up to the first character that cannot
// continue it; 0 when there is none (or the setting is unset or empty).
uint32_t integerSetting(const char* suffix, uint32_t fallback) {
  const char* text = setting(suffix);
  // Unset or empty gives the fallback, while text without a leading digit gives 0: "12x" reads as
  // 12, "abc" as 0. Values past 32 bits wrap around.
  if (text == nullptr || *text == '\0') return fallback;
  uint32_t value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) value = value * 10 + uint32_t(*text - '0');
  return value;
}

uint64_t secondsSetting(const char* suffix, uint64_t fallback) {
  const char* text = setting(suffix);
  if (text == nullptr || *text == '\0') return fallback;
  // The setting is in seconds, the result in frames.
  return zant::debug::secondsToFrame(text);
}

bool contains(const std::vector<uint32_t>& list, uint32_t address) {
  return std::find(list.begin(), list.end(), address) != list.end();
}

}  // namespace

const char* modeName(NativeMode mode) {
  static constexpr const char* kNames[] = {"off", "on", "check", "time"};
  return mode <= kModeTime ? kNames[mode] : "off";
}

std::vector<NativeCallee>& registry() {
  // Created on first use, so constructors that run before `main` can register in any order.
  static std::vector<NativeCallee> callees;
  return callees;
}

void registerCallee(const NativeCallee& callee) { registry().push_back(callee); }

void setUncheckedBodies(std::span<const uint32_t> addresses) { uncheckedBodies = addresses; }

NativeSettings& nativeSettings() {
  static NativeSettings settings;
  return settings;
}

const char* setting(const char* suffix) {
  const std::string name = nativeSettings().prefix + suffix;
  return std::getenv(name.c_str());
}

std::vector<uint32_t> parseAddressList(const char* text) {
  std::vector<uint32_t> addresses;
  if (text == nullptr) return addresses;
  const char* at = text;
  for (;;) {
    const char* p = at;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Numbers are hexadecimal with or without the prefix, so "0x1b8138, 1b8600" gives both
    // addresses. The prefix is skipped only if a digit follows it.
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && std::isxdigit(static_cast<unsigned char>(p[2]))) p += 2;
    uint32_t value = 0;
    bool digits = false;
    for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p) {
      const char c = static_cast<char>(std::tolower(static_cast<unsigned char>(*p)));
      value = value * 16 + uint32_t(c <= '9' ? c - '0' : c - 'a' + 10);
      digits = true;
    }
    // An item without digits adds nothing, so doubled or trailing commas do no harm.
    if (digits) addresses.push_back(value);
    // Text left over after the digits is passed by up to the next comma.
    const char* comma = std::strchr(p, ',');
    if (comma == nullptr) break;
    at = comma + 1;
  }
  return addresses;
}

std::vector<uint32_t> addressList(const char* suffix) { return parseAddressList(setting(suffix)); }

// Runs the recompiled function as if it were a native body, so that a check compares it with
// itself. identityPlant can add one deliberate difference, in a register, a stack byte, the cycles
// or the way the call ends, to show that the check notices it.
bool identityBody(uint8_t*, R5900Context* ctx, NativeCall* call) {
  const NativeSlot* slot = call->context->slot;
  callGuest(*call, slot->callee.address, kCallUncharged, slot->recompiled);
  switch (nativeSettings().identityPlant) {
    case 1:
      ctx->r[3].u64[0] ^= 1;
      break;
    case 2:
      // The byte lies 0x100 below the stack pointer; a null pointer leaves memory unchanged.
      if (uint8_t* byte = NativeCall::guestPointer(*call, gpr32(ctx, 29) - 0x100, 1)) *byte ^= 1;
      break;
    case 3:
      call->addCycles(call, 1);
      break;
    case 4:
      call->yieldRequested = !call->yieldRequested;
      break;
    default:
      break;
  }
  return true;
}

double nanosecondsPerTick() {
  const NativeSettings& s = nativeSettings();
  const uint64_t ticks = readTicks() - s.startTicks;
  const uint64_t nanoseconds = monotonicNanoseconds() - s.startNanoseconds;
  // An average since configure took its two start readings; 0 if no tick has passed.
  return ticks == 0 ? 0.0 : double(nanoseconds) / double(ticks);
}

void configure(PS2Runtime& runtime, const char* prefix, const char* defaultMode) {
  NativeSettings& s = nativeSettings();
  DispatchSettings& d = dispatchSettings;
  s.prefix = prefix != nullptr ? prefix : "";
  // The mode is read from the variable named by the prefix alone, the other settings from the
  // prefix plus a suffix.
  const char* modeText = std::getenv(s.prefix.c_str());
  if (modeText == nullptr || *modeText == '\0') modeText = defaultMode;
  NativeMode mode = kModeOff;
  if (modeText != nullptr) {
    const std::string word = modeText;
    // The words are matched exactly; anything else, "ON" included, means off.
    mode = word == "on" ? kModeOn : word == "check" ? kModeCheck : word == "time" ? kModeTime : kModeOff;
  }
  const char* folder = setting("_RECORD");
  s.recordFolder = folder != nullptr ? folder : "";
  const bool recording = !s.recordFolder.empty();
  // With the mode off and no record folder, no guest function is replaced. Recording alone goes
  // on, with slots whose bodies are disabled.
  if (mode == kModeOff && !recording) return;
  s.runtime = &runtime;
  d.mode = mode;
  d.recording = recording;

  // At least 1, because dispatch divides by it; identityEvery below has the same floor.
  d.checkEvery = std::max<uint32_t>(integerSetting("_CHECK_EVERY", 1), 1);
  s.deep = integerSetting("_DEEP", 0);
  s.yieldEvery = integerSetting("_YIELD", 0);
  s.shown = integerSetting("_SHOWN", 4);
  s.reportEvery = secondsSetting("_REPORT", 0);
  s.nextReport = s.reportEvery;
  const char* exitAt = std::getenv("ZANT_EXIT_AT");
  s.exitAt = exitAt != nullptr && *exitAt != '\0' ? zant::debug::secondsToFrame(exitAt) : 0;
  s.recordCalls = integerSetting("_RECORD_CALLS", 6);
  s.recordEvery = secondsSetting("_RECORD_EVERY", zant::debug::secondsToFrame(20.0));
  s.recordFrom = secondsSetting("_RECORD_FROM", 0);
  s.recordBursts = integerSetting("_RECORD_BURSTS", 8);
  d.identityEvery = std::max<uint32_t>(integerSetting("_IDENTITY_EVERY", 1), 1);
  const uint32_t timeEvery = std::max<uint32_t>(integerSetting("_TIME_EVERY", 16), 1);
  // Rounded up to a power of two so that a mask can select the calls: 10 becomes 16 and the mask
  // 15, 1 gives the mask 0 and times each call.
  uint64_t power = 1;
  while (power < timeEvery) power <<= 1;
  d.timingMask = power - 1;
  s.identityPlant = 0;
  if (const char* plant = setting("_IDENTITY_PLANT")) {
    const std::string word = plant;
    s.identityPlant = word == "register" ? 1 : word == "memory" ? 2 : word == "cycles" ? 3 : word == "end" ? 4 : 0;
  }

  std::vector<uint32_t> skip = addressList("_SKIP");
  const std::vector<uint32_t> on = addressList("_ON");
  // These bodies are held back with the mode on, but stay available to check mode.
  if (mode == kModeOn) skip.insert(skip.end(), uncheckedBodies.begin(), uncheckedBodies.end());

  std::vector<NativeCallee> working = registry();
  for (uint32_t address : addressList("_IDENTITY")) {
    std::erase_if(working, [address](const NativeCallee& c) { return c.address == address; });
    working.push_back(NativeCallee{address, "(stand-in)", &identityBody, nullptr});
  }
  for (uint32_t address : addressList("_RECORD_ADDR")) {
    const bool present =
        std::any_of(working.begin(), working.end(), [address](const NativeCallee& c) { return c.address == address; });
    // Without a body the slot stays disabled and serves recording alone.
    if (!present && recording) working.push_back(NativeCallee{address, "(recorded)", nullptr, nullptr});
  }
  // Puts equal addresses side by side for the duplicate test below, and being stable keeps the one
  // registered first in front.
  std::stable_sort(working.begin(), working.end(),
                   [](const NativeCallee& a, const NativeCallee& b) { return a.address < b.address; });

  uint32_t n = 0;
  for (const NativeCallee& entry : working) {
    if (n == kSlotCount) {
      std::fprintf(stderr, "[native] more than %zu functions: %08x and the rest are left as generated\n",
                   size_t{kSlotCount}, entry.address);
      break;
    }
    if (n > 0 && entry.address == slots[n - 1].callee.address) {
      std::fprintf(stderr, "[native] %08x has two bodies: %s is left out\n", entry.address, entry.role);
      continue;
    }
    // Looked up before the trampoline is installed; afterwards the slot would find its own
    // trampoline and call itself without end.
    GuestFunction recompiled = PS2Runtime::hasFunction(entry.address) ? runtime.lookupFunction(entry.address) : nullptr;
    if (recompiled == nullptr) {
      std::fprintf(stderr, "[native] %08x %s: the game has no function there\n", entry.address, entry.role);
      continue;
    }
    NativeSlot& slot = slots[n];
    slot = NativeSlot{};
    slot.callee = entry;
    slot.recompiled = recompiled;
    slot.enabled = entry.body != nullptr && (mode == kModeOn || mode == kModeCheck) && !contains(skip, entry.address);
    slot.record = recording;
    slot.identity = entry.body == &identityBody;
    // In check mode a forced slot uses its body's results directly instead of being compared.
    slot.forced = slot.enabled && mode == kModeCheck && contains(on, entry.address);
    // The fast path has no recording step and no check, so it serves neither recorded slots nor
    // check mode.
    const bool fast = slot.enabled && mode == kModeOn && !slot.record;
    // The trampoline's index must equal the slot's, as each is bound to its index at compile time.
    PS2Runtime::setFunction(entry.address, fast ? fastTrampolines[n] : fullTrampolines[n]);
    ++n;
  }
  slotsFilled = n;
  fillDispatchPool(runtime);

  s.startTicks = readTicks();
  s.startNanoseconds = monotonicNanoseconds();
  if (!exitReportRegistered) {
    exitReportRegistered = true;
    std::atexit(&reportAtExit);
  }

  std::string line = "[native] " + s.prefix + "=" + modeName(mode) + ": " + std::to_string(n) + " functions";
  if (recording) line += ", recording to " + s.recordFolder;
  if (mode == kModeOn) line += ", one call in " + std::to_string(d.timingMask + 1) + " timed";
  std::fprintf(stderr, "%s\n", line.c_str());
}

namespace testing {
// The registry and exitReportRegistered are kept, so a later configure finds the same bodies and
// does not register the report twice.
void resetConfiguration() {
  for (uint32_t i = 0; i < slotsFilled; ++i) slots[i] = NativeSlot{};
  slotsFilled = 0;
  dispatchSettings = DispatchSettings{};
  nativeSettings() = NativeSettings{};
  uncheckedBodies = {};
}
}  // namespace testing

}  // namespace zant::native

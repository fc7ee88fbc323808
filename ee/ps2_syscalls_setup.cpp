// The kernel's set-up calls, the GS output mode and interrupt mask, and the
// console's system-configuration words.

#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "ee/ps2_syscalls_common.h"
#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/ps2_syscalls.h"
#include "gs/gs_worker_services.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_memory.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::result;


// Guest registers are 128 bits wide; the upper half is cleared so that no old bits survive beside
// the new value.
void setWhole64(Reg128& r, uint64_t v) {
  r.u64[0] = v;
  r.u64[1] = 0;
}

// Flushed at once, so the line is not lost in a buffer if the process stops soon after.
void logLine(const std::string& line) {
  std::fprintf(stdout, "%s\n", line.c_str());
  std::fflush(stdout);
  appendRuntimeLog(line + "\n");
}

// A 64-bit value needs at most 16 digits and the closing zero, which fit in the 24 bytes.
std::string hex(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%" PRIx64, v);
  return b;
}

// One instance serves the whole process, and its mutex guards the other three members. Both forms
// of the configuration are kept, so a change to one has to be carried over to the other.
struct OsdState {
  std::mutex mutex;
  uint32_t word = 0;
  uint32_t block = 0;
  bool initialised = false;
};

OsdState& osd() {
  static OsdState state;
  return state;
}

// The block the guest sees, from the word and the stored block's low half.
uint32_t currentBlock(uint32_t word, uint32_t block) {
  const uint32_t h = block & 0xFFFF;
  const uint32_t b0 = h & 0xFF;
  // Byte 1 loses its low nibble, and a top pair of bits equal to 3 becomes 0: 0xF5 gives 0x30,
  // while 0xB5 gives 0xB0.
  const uint32_t b1 = ((h >> 14) & 3) == 3 ? ((h >> 8) & 0x30) : ((h >> 8) & 0xF0);
  // The upper two bytes come from the word and not from the stored block, so the two forms cannot
  // disagree. Bits 13 to 15 become byte 2, with values above 2 read as 1, and bits 16 to 20 become
  // byte 3.
  uint32_t b2 = (word >> 13) & 7;
  if (b2 > 2) b2 = 1;
  const uint32_t b3 = (word >> 16) & 0x1F;
  return b0 | b1 << 8 | b2 << 16 | b3 << 24;
}

int32_t hostUtcOffsetMinutes() {
  const std::time_t now = std::time(nullptr);
  std::tm local{}, utc{};
  // Splits one instant into local and UTC fields; mktime then reads both as local time, so their
  // difference is the zone's offset. At UTC+2 it is 7200 seconds, or 120 minutes.
  if (!localtime_r(&now, &local) || !gmtime_r(&now, &utc)) return 0;
  const std::time_t a = std::mktime(&local);
  // Reads the UTC fields as standard time, while the local fields keep their own flag. Summer time
  // therefore cancels out: a zone at UTC+1 gives 60 in summer too.
  utc.tm_isdst = 0;
  const std::time_t b = std::mktime(&utc);
  if (a == static_cast<std::time_t>(-1) || b == static_cast<std::time_t>(-1)) return 0;
  const long long minutes = static_cast<long long>(std::difftime(a, b)) / 60;
  // Keeps the offset within the signed 11 bits that the configuration word has for it.
  return static_cast<int32_t>(std::clamp(minutes, -1024LL, 1023LL));
}

void osdRefusal(const char* call, uint32_t address, R5900Context* ctx) {
  std::fprintf(stderr, "PS2 %s error: Invalid parameter address: 0x%x\n", call, address);
  result(ctx, -1);
}

}  // namespace

// Brings a guest word into the accepted ranges: 13 low bits, a 3-bit field, a 5-bit field and a
// signed 11-bit offset at the top. Applying it again changes nothing.
uint32_t normalizeOsdConfigWord(uint32_t word) {
  uint32_t low = word & 0x1FFF;
  // Bits 1 and 2 set together are both cleared; the other combinations are kept.
  if ((low & 0x6) == 0x6) low &= ~0x6u;
  uint32_t field = (word >> 13) & 7;
  if (field > 2) field = 1;
  const uint32_t five = (word >> 16) & 0x1F;
  // The shift keeps the sign: 0xFFE00000 gives -1, which is packed again below as 0x7FF.
  int32_t offset = static_cast<int32_t>(word) >> 21;  // 11-bit signed, always in range
  offset = std::clamp(offset, -1024, 1023);
  return low | field << 13 | five << 16 | (static_cast<uint32_t>(offset) & 0x7FF) << 21;
}

// Takes the mutex itself, and std::mutex is not recursive, so callers must run it before they
// lock. After the first run it does nothing until clearOsdConfiguration resets the flag.
void ensureOsdDefaults() {
  OsdState& s = osd();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.initialised) return;
  const int32_t offset = hostUtcOffsetMinutes();
  // Shifting left drops the upper bits and leaves the offset as 11-bit two's complement. An offset
  // of 60 gives 0x07812011.
  s.word = (static_cast<uint32_t>(offset) << 21) | 0x12011;
  // Agrees with what currentBlock derives from the word above, where bits 13 to 15 and bits 16 to
  // 20 both hold 1.
  s.block = 0x01010000;
  s.initialised = true;
}

// Clearing the flag matters most: the next ensureOsdDefaults then works out the host's offset
// afresh.
void clearOsdConfiguration() {
  OsdState& s = osd();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.word = 0;
  s.block = 0;
  s.initialised = false;
}

void GsSetCrt(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const int32_t interlaced = static_cast<int32_t>(arg(ctx, 0));
  const int32_t videoMode = static_cast<int32_t>(arg(ctx, 1));
  const int32_t frameMode = static_cast<int32_t>(arg(ctx, 2));
  if (runtime) {
    uint64_t* gs = runtime->memory.gsPrivileged;
    // Replaces the whole register: bit 0 comes from a0 and bit 1 from a2. The video mode in a1 is
    // only logged.
    gs[PS2Memory::kSmode2] = (arg(ctx, 0) & 1) | ((arg(ctx, 2) & 1) << 1);
    // The two low bits of PMODE enable the display circuits. If both are off, circuit 1 is
    // switched on; a choice already made is left alone.
    if ((gs[PS2Memory::kPmode] & 3) == 0) gs[PS2Memory::kPmode] |= 1;
  }
  logLine("PS2 GsSetCrt: interlaced=" + std::to_string(interlaced) + ", videoMode=" + std::to_string(videoMode) +
          ", frameMode=" + std::to_string(frameMode));
  result(ctx, 0);
}

// v0 receives the whole 64-bit mask and v1 its upper 32 bits, as in GsPutIMR. Without a runtime
// both are 0.
void GsGetIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const uint64_t imr = runtime ? runtime->memory.gsPrivileged[PS2Memory::kImr] : 0;
  logLine("PS2 GsGetIMR: Returning IMR=0x" + hex(imr) + " pc=0x" + hex(ctx->pc) + " ra=0x" + hex(ctx->r[31].u32[0]));
  setWhole64(ctx->r[2], imr);
  setWhole64(ctx->r[3], imr >> 32);
}

void GsPutIMR(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const uint64_t a0 = ctx->r[4].u64[0];
  uint64_t old = 0;
  if (runtime) {
    // With a frame lag in use, the wait for the GS worker comes before the mask is read and
    // replaced.
    if (gsLagFrames() != 0) GsWorker::instance().waitForLag(EeWaitSite::Elsewhere);
    old = PS2Memory::loadPrivileged(&runtime->memory.gsPrivileged[PS2Memory::kImr]);
    PS2Memory::storePrivileged(runtime->memory.gsPrivileged[PS2Memory::kImr], a0);
  }
  logLine("PS2 GsPutIMR:  new=0x" + hex(a0) + " a0_64=0x" + hex(a0) + " a0_32=0x" + hex(ctx->r[4].u32[0]) +
          " a1_32=0x" + hex(ctx->r[5].u32[0]) + " pc=0x" + hex(ctx->pc) + " ra=0x" + hex(ctx->r[31].u32[0]));
  // The guest gets the mask that was in force before this call.
  setWhole64(ctx->r[2], old);
  setWhole64(ctx->r[3], old >> 32);
}

void GetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  ensureOsdDefaults();
  const uint32_t address = arg(ctx, 0);
  // A whole word: an address whose word would leave its region is refused.
  uint8_t* p = guestSpan(rdram, address, 4, 1);
  if (!p) return osdRefusal("GetOsdConfigParam", address, ctx);
  uint32_t word;
  {
    // Copied out under the lock; the guest write then happens without it.
    std::lock_guard<std::mutex> lock(osd().mutex);
    word = osd().word;
  }
  noteGuestWrite(rdram, address, 4, "GetOsdConfigParam", ctx);
  std::memcpy(p, &word, 4);
  result(ctx, 0);
}

// Needs no defaults first, because the whole word is replaced. A refused address leaves the
// configuration as it was.
void SetOsdConfigParam(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t address = arg(ctx, 0);
  const uint8_t* p = guestSpan(rdram, address, 4, 1);
  if (!p) return osdRefusal("SetOsdConfigParam", address, ctx);
  uint32_t word;
  std::memcpy(&word, p, 4);
  // The guest may read back a different word from the one it set: a value of 5 in bits 13 to 15 is
  // stored as 1.
  const uint32_t w = normalizeOsdConfigWord(word);
  OsdState& s = osd();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.word = w;
  s.initialised = true;
  // Keeps the low half of the block and derives its upper bytes from the new word.
  s.block = currentBlock(w, s.block);
  result(ctx, 0);
}

void GetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  ensureOsdDefaults();
  const uint32_t address = arg(ctx, 0), count = arg(ctx, 1);
  // A count of zero succeeds before the address is looked at.
  if (count == 0) return result(ctx, 0);
  uint32_t block;
  {
    std::lock_guard<std::mutex> lock(osd().mutex);
    block = currentBlock(osd().word, osd().block);
  }
  // The block has four bytes; with a larger count the guest memory beyond them is left untouched.
  const uint32_t n = std::min(count, 4u);
  for (uint32_t i = 0; i < n; ++i) {
    // Each byte is translated on its own, so a block may cross a region's end. If one fails, those
    // before it are already written.
    uint8_t* p = guestPointer(rdram, address + i);
    if (!p) return osdRefusal("GetOsdConfigParam2", address + i, ctx);
    noteGuestWrite(rdram, address + i, 1, "GetOsdConfigParam2", ctx);
    *p = static_cast<uint8_t>(block >> (8 * i));
  }
  result(ctx, 0);
}

void SetOsdConfigParam2(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  ensureOsdDefaults();
  const uint32_t address = arg(ctx, 0), count = arg(ctx, 1);
  if (count == 0) return result(ctx, 0);
  OsdState& s = osd();
  uint32_t bytes;
  {
    // Starts from the current block, so bytes the guest does not supply keep their values. With
    // 0x01010000, a count of 1 and the byte 0x05, the result is 0x01010005.
    std::lock_guard<std::mutex> lock(s.mutex);
    bytes = currentBlock(s.word, s.block);
  }
  const uint32_t n = std::min(count, 4u);
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t* p = guestPointer(rdram, address + i);
    if (!p) return osdRefusal("SetOsdConfigParam2", address + i, ctx);
    bytes = (bytes & ~(0xFFu << (8 * i))) | static_cast<uint32_t>(*p) << (8 * i);
  }
  const uint32_t b0 = bytes & 0xFF, b1 = (bytes >> 8) & 0xFF, b2 = (bytes >> 16) & 0xFF, b3 = bytes >> 24;
  // Same rule as in currentBlock: a top pair of 3 becomes 0. The pair goes back into bits 14 and
  // 15 of the stored block.
  uint32_t w = b1 >> 6;
  if (w == 3) w = 0;
  const uint32_t v = b2 > 2 ? 1 : b2;
  std::lock_guard<std::mutex> lock(s.mutex);
  s.block = b0 | (b1 & 0x30) << 8 | w << 14 | v << 16 | b3 << 24;
  uint32_t word = s.word;
  // Only bytes the guest supplied may change the word: byte 2 needs a count of at least 3, and
  // byte 3 needs all four.
  if (n >= 3) word = (word & ~(7u << 13)) | v << 13;
  if (n == 4) word = (word & ~(0x1Fu << 16)) | (b3 & 0x1F) << 16;
  s.word = normalizeOsdConfigWord(word);
  s.initialised = true;
  result(ctx, 0);
}

// Takes gp in a0, the stack in a1, its size in a2 and an argument block in a3. The new stack
// pointer is returned in v0; register 29 itself is not changed here.
void setUpMainThread(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t gp = arg(ctx, 0), stack = arg(ctx, 1), size = arg(ctx, 2), block = arg(ctx, 3);
  if (block != 0 && rdram && runtime) {
    const std::string name = runtime->hostPaths().elfPath.filename().string();
    if (!name.empty()) {
      std::string text = "cdrom0:\\";
      // The name is put in upper case, so game.elf becomes cdrom0:\GAME.ELF;1. The cast to
      // unsigned char is needed because toupper is undefined for negative values.
      for (char c : name) text.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
      text += ";1";
      // The whole block (two words, the gap and the text with its zero) must
      // lie inside one region.
      const uint32_t bytes = 0x44 + static_cast<uint32_t>(text.size()) + 1;
      // A text over 256 bytes with its zero, or a block that does not fit, is skipped without an
      // error and the rest of the set-up goes on.
      uint8_t* p = text.size() + 1 <= 256 ? guestSpan(rdram, block, bytes, 1) : nullptr;
      if (p) {
        noteGuestWrite(rdram, block, bytes, "setUpMainThread", ctx);
        // An argument count of 1, then the guest address of the text, which starts 0x44 bytes into
        // the block.
        const uint32_t words[2] = {1, block + 0x44};
        std::memcpy(p, words, 8);
        std::memcpy(p + 0x44, text.c_str(), text.size() + 1);
      }
    }
  }
  EeScheduler* s = syncSchedulerContext(rdram, ctx, runtime);
  // Sign-extended to 64 bits, the form in which the processor holds 32-bit values.
  if (gp != 0) ctx->r[28].u64[0] = static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(gp)));
  // Read as signed, so a negative size counts as no size at all.
  const int32_t z = static_cast<int32_t>(size);
  uint32_t sp, base;
  if (stack == 0xFFFFFFFFu) {
    sp = base = (z > 0 && size < kRdramBytes) ? ((kRdramBytes - size) & ~0xFu) : kRdramBytes;
  } else if (stack == 0) {
    // Keeps the caller's stack pointer, rounded down to 16 bytes. The base of 0 means that no
    // stack range is recorded below.
    sp = ctx->r[29].u32[0] & ~0xFu;
    base = 0;
  } else {
    // The stack grows down, so the pointer starts at the top: 0x00100000 with size 0x8004 gives
    // 0x00108000 after rounding.
    sp = (z > 0 ? stack + size : stack) & ~0xFu;
    base = stack;
  }
  if (s) {
    if (EeThread* t = s->currentThread()) {
      t->stack = base;
      t->stackSize = z > 0 ? z : 0;
      t->gp = ctx->r[28].u32[0];
      // Carving of runtime stacks stays below the guest's main stack.
      if (base != 0 && z > 0) s->recordThreadStack(base, base + size);
      // Published after the thread's fields are set, so the snapshot is taken from the new values.
      s->publishSnapshot();
    }
  }
  result(ctx, static_cast<int32_t>(sp));
}

void setUpHeap(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t a0 = arg(ctx, 0), a1 = arg(ctx, 1);
  // Rounds up to 16 bytes: 0x00123401 becomes 0x00123410.
  const uint32_t start = (a0 + 15) & ~15u;
  uint32_t end = PS2Runtime::kHeapDefaultLimit;
  // A size of 0 or -1 asks for no particular end, so the default limit stands.
  if (a1 != 0 && a1 != 0xFFFFFFFFu) {
    // Added in 64 bits, because start + a1 could wrap in 32 and give an end below the start.
    end = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{start} + a1, PS2Runtime::kHeapDefaultLimit));
    if (end <= start) end = PS2Runtime::kHeapDefaultLimit;
  }
  if (!runtime) return result(ctx, static_cast<int32_t>(start));
  {
    std::lock_guard<std::mutex> lock(runtime->heapMutex);
    uint32_t base = start < kRdramBytes ? start : (start & (kRdramBytes - 1));
    base = std::min(base, PS2Runtime::kHeapDefaultLimit);
    base = (base + 15) & ~15u;
    // A base of 0 means the guest named no start; an earlier suggestion is used before the
    // built-in default.
    if (base == 0) base = runtime->heapSuggestedStart != 0 ? runtime->heapSuggestedStart : PS2Runtime::kHeapDefaultStart;
    runtime->heapSuggestedStart = base;
    runtime->configureHeap(base, end);
  }
  std::lock_guard<std::mutex> lock(runtime->heapMutex);
  // Returns the start the heap really has, which may differ from the one asked for.
  result(ctx, static_cast<int32_t>(runtime->heapConfigured ? runtime->heapStart : runtime->heapSuggestedStart));
}

// Before a heap is configured the answer is its suggested start; without a runtime it is the
// default limit.
void heapEnd(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  if (!runtime) return result(ctx, static_cast<int32_t>(PS2Runtime::kHeapDefaultLimit));
  std::lock_guard<std::mutex> lock(runtime->heapMutex);
  result(ctx, static_cast<int32_t>(runtime->heapConfigured ? runtime->heapEnd : runtime->heapSuggestedStart));
}

void memorySize(uint8_t*, R5900Context* ctx, PS2Runtime*) { result(ctx, static_cast<int32_t>(kRdramBytes)); }

void syscallCopy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t dst = arg(ctx, 0), src = arg(ctx, 1), count = arg(ctx, 2);
  if (rdram && count != 0) {
    // Both ranges must lie wholly inside one region; overlapping ranges copy
    // as if through a buffer.
    uint8_t* d = guestSpan(rdram, dst, count, 1);
    const uint8_t* s = guestSpan(rdram, src, count, 1);
    // If either range is refused nothing is copied, and the guest still gets 0.
    if (d && s) {
      noteGuestWrite(rdram, dst, count, "syscallCopy", ctx);
      std::memmove(d, s, count);
    }
  }
  result(ctx, 0);
}

void resetTlbEntries(uint8_t*, R5900Context* ctx, PS2Runtime* runtime) {
  size_t entries = 0;
  if (runtime) {
    // Entries are reset in place, so the number of entries stays the same.
    for (TlbEntry& e : runtime->memory.tlb) e = TlbEntry{};
    entries = runtime->memory.tlb.size();
  }
  ctx->cop0_index = 0;
  ctx->cop0_entrylo0 = 0;
  ctx->cop0_entrylo1 = 0;
  ctx->cop0_context = 0;
  ctx->cop0_pagemask = 0;
  ctx->cop0_entryhi = 0;
  // Points at the last entry: 48 entries give 47.
  ctx->cop0_random = entries ? static_cast<uint32_t>(entries - 1) : 0;
  result(ctx, 0);
}

void findWordAddress(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  // The start is rounded up and the end down, so only whole words inside the range are compared;
  // the end itself is excluded.
  const uint32_t from = (arg(ctx, 0) + 3) & ~3u, to = arg(ctx, 1) & ~3u, value = arg(ctx, 2);
  // Addresses from 0x80000000 to 0xBFFFFFFF are reduced to physical ones on both sides, so a
  // search for 0x80100000 also finds a stored 0x00100000.
  auto reduce = [](uint32_t v) { return (v >= 0x80000000u && v <= 0xBFFFFFFFu) ? (v & 0x1FFFFFFFu) : v; };
  const uint32_t target = reduce(value);
  uint32_t found = 0;
  if (rdram) {
    for (uint64_t a = from; a < to; a += 4) {
      // Aligned words always lie wholly inside their region.
      const uint8_t* p = guestPointer(rdram, static_cast<uint32_t>(a));
      // Ends the search at an address without host memory; the result is then 0, the same as for
      // no match.
      if (!p) break;
      uint32_t d;
      std::memcpy(&d, p, 4);
      if (d == value || reduce(d) == target) {
        found = static_cast<uint32_t>(a);
        break;  // later matches do not change the result
      }
    }
  }
  result(ctx, static_cast<int32_t>(found));
}

}  // namespace ps2_syscalls

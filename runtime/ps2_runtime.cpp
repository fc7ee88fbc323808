/*
 * Carries guest control flow from one guest function to the next: callGuest() looks a target up in
 * the function table, runs calls in place and hands jumps back to its caller. ctx->pc names where
 * the guest goes on, and a false result or the thread's unwinding flag makes the host frames above
 * return. A target without a table entry is reported once in detail and then handled by the
 * runtime's missing-target policy. Overlay checks swap table entries as guest memory changes. The
 * remaining code passes DMA interrupts to the scheduler, enters guest exceptions and answers
 * syscalls that no dispatcher took.
 */
#include "runtime/ps2_runtime.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "ee/ee_scheduler.h"
#include "runtime/guest_diagnostics.h"
#include "platform/fnv1a.h"
#include "runtime/host_paths.h"

// One per host thread, so the call history and unwinding flag of one thread never disturb
// another's.
thread_local constinit GuestThreadState guestThreadState{};

constinit NativeCycleBudget* nativeCycleBudget = nullptr;
constinit uint64_t schedulerYieldCount = 0;

namespace ps2_runtime {
constinit GuestFunction defaultGuestHandler = &PS2Runtime::defaultGuestFunction;
constinit std::atomic<VuMicroprogramStart> vu0MicroprogramStart{&vuInterpretStart};
constinit std::atomic<SyscallDispatcher> syscallDispatcher{nullptr};
}  // namespace ps2_runtime

namespace {

// Serialises the long missing-target report line.
constinit std::mutex missingTargetReportMutex;

bool isCallKind(GuestBranchKind kind) {
  return kind == GuestBranchKind::DirectCall || kind == GuestBranchKind::IndirectCall;
}

// The history is a ring: historyIndex is the next slot to write, which is also the oldest entry
// once the ring is full. historyTotal keeps counting past the size and so tells how many slots are
// filled. The kinds are 'c' for a call, 'j' for a jump, 'r' for a normal return and 'x' for a call
// that ended elsewhere.
void appendHistory(uint32_t to, uint32_t from, const R5900Context* ctx, char kind) {
  GuestThreadState& state = guestThreadState;
  CallHistoryEntry& entry = state.history[state.historyIndex];
  entry.to = to;
  entry.from = from;
  entry.sp = ctx->r[29].u32[0];
  entry.ra = ctx->r[31].u32[0];
  entry.kind = kind;
  state.historyIndex = (state.historyIndex + 1) % GuestThreadState::kHistorySize;
  ++state.historyTotal;
}

bool inCodeRegion(const PS2Runtime* runtime, uint32_t address) {
  if (runtime == nullptr) return false;
  for (const CodeRegion& region : runtime->memory.codeRegions)
    if (address >= region.start && address < region.end) return true;
  return false;
}

// Prints the newest (at most 400) call-history entries, oldest first,
// indented by call depth.
void dumpCallHistory() {
  const GuestThreadState& state = guestThreadState;
  uint64_t n = state.historyTotal;
  if (n > GuestThreadState::kHistorySize) n = GuestThreadState::kHistorySize;
  if (n > 400) n = 400;
  // The size is added before n is subtracted so that the unsigned value cannot wrap: with
  // historyIndex 5 and n = 10, printing starts at slot kHistorySize - 5.
  const uint32_t first =
      (state.historyIndex + GuestThreadState::kHistorySize - static_cast<uint32_t>(n)) % GuestThreadState::kHistorySize;
  int depth = 0;
  for (uint32_t k = 0; k < n; ++k) {
    const CallHistoryEntry& e = state.history[(first + k) % GuestThreadState::kHistorySize];
    // The depth drops before the line is printed, so a return lines up with its call. The oldest
    // calls may have left the ring, so a return at depth 0 stays at 0 instead of giving a negative
    // width.
    if (e.kind == 'r' || e.kind == 'x') depth = depth > 0 ? depth - 1 : 0;
    std::fprintf(stderr, "[calls] %*s%c %08x from %08x sp=%08x ra=%08x\n", 2 * depth, "", e.kind, e.to, e.from,
                 e.sp, e.ra);
    if (e.kind == 'c') ++depth;
  }
}

// Four words at guest address x used as an RDRAM offset; a word is readable
// when RDRAM exists and x <= 0x1FFFFFC. Words from the first unreadable one
// on are 0. True when all four were readable.
bool probeBlock(const uint8_t* rdram, uint32_t x, uint32_t words[4]) {
  bool readable = true;
  for (uint32_t k = 0; k < 4; ++k) {
    const uint32_t at = x + 4 * k;
    // 0x1FFFFFC is the last whole word of RDRAM, so x = 0x1FFFFF8 yields two words, then two zeros
    // and false. Once readable is false it stays so, which matters for x = 0xFFFFFFFC: the next
    // address wraps to 0 but is not read.
    if (readable && rdram != nullptr && at <= 0x1FFFFFCu) {
      std::memcpy(&words[k], rdram + at, 4);
    } else {
      readable = false;
      words[k] = 0;
    }
  }
  return readable;
}

// The format must consume exactly one 32-bit unsigned value. A piece longer than 63 characters is
// cut.
void appendf(std::string& text, const char* format, uint32_t value) {
  char piece[64];
  std::snprintf(piece, sizeof piece, format, value);
  text += piece;
}

void appendBlock(std::string& text, const char* readableName, const char* wordName, bool readable,
                 const uint32_t words[4]) {
  text += ' ';
  text += readableName;
  text += readable ? "=yes" : "=no";
  static constexpr const char* kOffsets[4] = {"0", "4", "8", "c"};
  for (uint32_t k = 0; k < 4; ++k) {
    text += ' ';
    text += wordName;
    text += '[';
    text += kOffsets[k];
    text += ']';
    appendf(text, "=0x%x", words[k]);
  }
}

// A breakpoint trap, only while a debugger is attached (a trap without one
// would end the process).
void trapForDebugger() {
  // On Linux the TracerPid line holds the process id of an attached tracer, or 0. When the status
  // file cannot be opened the function returns without trapping.
  std::FILE* status = std::fopen("/proc/self/status", "r");
  if (status == nullptr) return;
  char line[256];
  long tracer = 0;
  while (std::fgets(line, sizeof line, status)) {
    if (std::strncmp(line, "TracerPid:", 10) == 0) {
      tracer = std::strtol(line + 10, nullptr, 10);
      break;
    }
  }
  std::fclose(status);
  if (tracer != 0) std::raise(SIGTRAP);
}

using zant::fnv1a;

// start <= end keeps the callers' length subtraction from wrapping, and end may equal the RDRAM
// size because it is exclusive. An empty range passes.
bool rangeInRdram(const GuestOverlay::Range& range) {
  return range.start <= range.end && range.end <= PS2Memory::kRdramSize;
}

// A cheap first test that hashes at most 256 bytes from the start of the first range: a range of
// 0x1000 bytes contributes 256, one of 100 bytes all 100. A match is only a hint, which
// refreshOverlayList() confirms with overlayFullMatches().
bool overlayQuickMatches(const GuestOverlay& overlay, const uint8_t* rdram) {
  if (overlay.ranges.empty()) return overlay.quickHash == fnv1a(nullptr, 0);
  const GuestOverlay::Range& first = overlay.ranges.front();
  if (!rangeInRdram(first)) return false;
  const uint32_t length = first.end - first.start;
  return overlay.quickHash == fnv1a(rdram + first.start, length < 256 ? length : 256);
}

// The hash of each range seeds the next, so the result depends on the order of the ranges as well
// as on their bytes. One range outside RDRAM makes the whole overlay a mismatch.
bool overlayFullMatches(const GuestOverlay& overlay, const uint8_t* rdram) {
  uint64_t hash = fnv1a(nullptr, 0);
  for (const GuestOverlay::Range& range : overlay.ranges) {
    if (!rangeInRdram(range)) return false;
    hash = fnv1a(rdram + range.start, range.end - range.start, hash);
  }
  return overlay.fullHash == hash;
}

std::vector<GuestOverlay>& overlayList() {
  static std::vector<GuestOverlay> overlays;  // no overlays are defined for this game
  return overlays;
}

}  // namespace

const char* guestBranchKindName(GuestBranchKind kind) {
  switch (kind) {
    case GuestBranchKind::DirectJump: return "DirectJump";
    case GuestBranchKind::DirectCall: return "DirectCall";
    case GuestBranchKind::IndirectJump: return "IndirectJump";
    case GuestBranchKind::IndirectCall: return "IndirectCall";
    case GuestBranchKind::Return: return "Return";
  }
  return "Unknown";
}

void PS2Runtime::setScheduler(std::unique_ptr<GuestScheduler> scheduler) {
  // The cast has to come before the move, which leaves the parameter empty. eeScheduler_ is a
  // second, non-owning view of the object that scheduler_ owns, and is null when the scheduler is
  // of another kind.
  eeScheduler_ = dynamic_cast<EeScheduler*>(scheduler.get());
  scheduler_ = std::move(scheduler);
}

HostPaths& PS2Runtime::hostPaths() { return HostPaths::instance(); }

void PS2Runtime::requestStop() {
  // callGuest() tests this flag each time a guest function returns, so running guest code gives up
  // at the next return and not in the middle of a function.
  stopRequested.store(true, std::memory_order_relaxed);
  if (GuestScheduler* s = scheduler_.get()) s->requestShutdown();
}

// ---------------------------------------------------------------------------
// Function table

bool PS2Runtime::setFunction(uint32_t pc, GuestFunction fn) {
  // Only addresses inside the table range have a slot. fn may be null, which removes the entry;
  // that is how overlays are taken out.
  GuestFunction* slot = ps2_runtime::guestTableSlot(pc);
  if (slot == nullptr) {
    std::fprintf(stderr, "[function-table] cannot replace guest PC 0x%x: outside generated dense table [0x%x, 0x%x)\n",
                 pc, ps2_runtime::kGuestTableBase, ps2_runtime::kGuestTableEnd);
    return false;
  }
  *slot = fn;
  return true;
}

bool PS2Runtime::registerFunction(uint32_t pc, GuestFunction fn) { return setFunction(pc, fn); }

bool PS2Runtime::hasFunction(uint32_t pc) { return ps2_runtime::guestTableEntry(pc) != nullptr; }

// The target is recorded and the unwinding flag cleared whether or not a function is found, so the
// caller starts the next function with a fresh flag. For an unknown pc it returns the default
// handler instead of null, which lets the caller run the result without a test of its own; the
// missing-target policy is then applied when that handler runs.
GuestFunction PS2Runtime::lookupFunction(uint32_t pc) {
  ps2_runtime::pushCallTarget(pc);
  guestThreadState.unwinding = false;
  if (GuestFunction fn = ps2_runtime::guestTableEntry(pc)) return fn;
  const std::string trace = zant::debug::callHistoryText();
  std::fprintf(stderr,
               "Error: No exact recompiled function for guest PC 0x%x tableBase=0x%x tableEnd=0x%x codeRegion=%s "
               "trace=%s\n",
               pc, ps2_runtime::kGuestTableBase, ps2_runtime::kGuestTableEnd, inCodeRegion(this, pc) ? "yes" : "no",
               trace.c_str());
  return ps2_runtime::defaultGuestHandler;
}

void PS2Runtime::defaultGuestFunction(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // The branch that led here is not known at this point, so the source is given as 0.
  reportMissingTarget(runtime, rdram, ctx, ctx->pc, 0, GuestBranchKind::IndirectJump, "dispatch");
}

// ---------------------------------------------------------------------------
// Guest calls

bool PS2Runtime::callGuest(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t source,
                           uint32_t returnAddress, GuestBranchKind kind, const char* op) {
  // True means that the callee came back to returnAddress and the calling code may go on after the
  // branch; false means that it must return to its own caller. pc is set before the yield test so
  // that a thread which yields here resumes at the target and the call is not lost.
  ctx->pc = target;
  const bool call = isCallKind(kind);
  const bool history = zant::debug::callHistoryOn();
  if (history) [[unlikely]]
    appendHistory(target, source, ctx, call ? 'c' : 'j');

  GuestThreadState& state = guestThreadState;
  if (GuestScheduler* s = runtime->scheduler_.get()) {
    if (s->shouldYield(8)) {
      // The flag makes every callGuest() further up this host stack return false in turn, until
      // the stack is empty enough for the thread to be switched.
      state.unwinding = true;
      return false;
    }
  }

  GuestFunction fn = ps2_runtime::guestTableEntry(target);
  // Jumps are not run here, which keeps the host stack from growing with a chain of guest jumps:
  // the caller returns and the target is picked up from pc.
  if (!call) {
    if (fn == nullptr) reportMissingTarget(runtime, rdram, ctx, target, source, kind, op);
    ctx->pc = target;
    // A plain return leaves the flag alone, so the callGuest() that made the call can compare pc
    // with its returnAddress and go on. Other jumps set it because their target still has to run,
    // and the frames above must not carry on before that.
    if (kind != GuestBranchKind::Return) state.unwinding = true;
    return false;
  }

  if (fn != nullptr) [[likely]] {
    ps2_runtime::pushCallTarget(target);
    // Cleared before the call, so a flag found set afterwards was raised while the callee ran and
    // is not a leftover.
    state.unwinding = false;
    fn(rdram, ctx, runtime);
    if (history) [[unlikely]] {
      const uint32_t now = ctx->pc;
      appendHistory(now, target, ctx, (now == target || now == returnAddress) ? 'r' : 'x');
    }
    // A pc of 0 counts as the end of the guest code and not as an address to go on from. These
    // tests come before the pc is adjusted, so an unwinding thread keeps the pc it has to resume
    // at.
    if (runtime->stopRequested.load(std::memory_order_relaxed) || ctx->pc == 0 || state.unwinding) return false;
    // A callee that leaves pc at its own entry counts as having returned. With target 0x100200 and
    // returnAddress 0x100108, a final pc of 0x100200 becomes 0x100108 and gives true, while
    // 0x100300 stays as it is and gives false.
    if (ctx->pc == target) ctx->pc = returnAddress;
    return ctx->pc == returnAddress;
  }

  reportMissingTarget(runtime, rdram, ctx, target, source, kind, op);
  switch (runtime->missingTargetPolicy) {
    // Treats the call as if the callee had returned at once; the guest registers, v0 included,
    // keep the values they had before it.
    case MissingTargetPolicy::Skip:
      ctx->pc = returnAddress;
      return true;
    case MissingTargetPolicy::Continue:
      ctx->pc = target;
      return false;
    // pc already names the target here, because reportMissingTarget() left it there.
    default:
      return false;
  }
}

void PS2Runtime::reportMissingTarget(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                     uint32_t source, GuestBranchKind kind, const char* op) {
  // exchange() lets exactly one caller per runtime see false, even when threads race. Later
  // missing targets skip the report but still get the pc and policy steps at the end.
  const bool first = !runtime->missingTargetReported.exchange(true);
  if (first) {
    if (zant::debug::callHistoryOn()) dumpCallHistory();

    std::string line = "[guest-branch:missing-target] kind=";
    line += guestBranchKindName(kind);
    line += " op=";
    line += op ? op : "<unknown>";
    appendf(line, " source=0x%x", source);
    appendf(line, " target=0x%x", target);
    appendf(line, " pc=0x%x", ctx->pc);
    static constexpr struct {
      const char* format;
      uint32_t reg;
    } kRegisters[] = {{" ra=0x%x", 31}, {" sp=0x%x", 29}, {" gp=0x%x", 28}, {" a0=0x%x", 4},
                      {" a1=0x%x", 5},  {" a2=0x%x", 6},  {" a3=0x%x", 7},  {" s0=0x%x", 16},
                      {" s1=0x%x", 17}, {" v0=0x%x", 2},  {" v1=0x%x", 3}};
    for (const auto& r : kRegisters) appendf(line, r.format, ctx->r[r.reg].u32[0]);

    const uint8_t* memory = runtime->memory.rdram;
    // probeBlock() fills all four words of its array even on failure, so the first two arrays need
    // no initial value. The other two are zeroed because their probes may be skipped.
    uint32_t a0Words[4], s0Words[4], recordWords[4] = {}, vtableWords[4] = {};
    const bool a0Readable = probeBlock(memory, ctx->r[4].u32[0], a0Words);
    const bool s0Readable = probeBlock(memory, ctx->r[16].u32[0], s0Words);
    bool recordReadable = false;
    // Follows one pointer further, from the second word at s0 and below from the first word at a0,
    // and only if the whole block was readable and the pointer is not 0. A "no" in the report can
    // therefore also mean that nothing was probed.
    if (s0Readable && s0Words[1] != 0) recordReadable = probeBlock(memory, s0Words[1], recordWords);
    bool vtableReadable = false;
    if (a0Readable && a0Words[0] != 0) vtableReadable = probeBlock(memory, a0Words[0], vtableWords);
    appendBlock(line, "a0Readable", "a0", a0Readable, a0Words);
    appendBlock(line, "s0Readable", "s0", s0Readable, s0Words);
    appendBlock(line, "recordReadable", "record", recordReadable, recordWords);
    appendBlock(line, "vtableReadable", "vtbl", vtableReadable, vtableWords);

    line += inCodeRegion(runtime, target) ? " codeRegion=yes" : " codeRegion=no";
    appendf(line, " policy=%x", static_cast<uint32_t>(runtime->missingTargetPolicy));
    line += " trace=";
    line += zant::debug::callHistoryText();
    line += '\n';
    {
      // The report flag belongs to one runtime while stderr is shared, so the lock and the single
      // write keep two reports from mixing.
      std::lock_guard<std::mutex> lock(missingTargetReportMutex);
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    if (runtime->missingTargetPolicy == MissingTargetPolicy::Trap) trapForDebugger();
  }
  (void)rdram;
  // pc ends up at the missing target under each policy; only Skip in callGuest() moves it on
  // afterwards.
  ctx->pc = target;
  if (runtime->missingTargetPolicy == MissingTargetPolicy::Stop) runtime->requestStop();
}

// ---------------------------------------------------------------------------
// Overlays

void PS2Runtime::refreshOverlays() { refreshOverlayList(overlayList(), memory.rdram); }

void PS2Runtime::refreshOverlayList(std::vector<GuestOverlay>& overlays, const uint8_t* rdram) {
  if (overlays.empty() || rdram == nullptr) return;
  std::vector<uint8_t> matches(overlays.size());
  bool changed = false;
  for (size_t i = 0; i < overlays.size(); ++i) {
    // First pass: the quick hashes are compared with the current active flags. While they all
    // agree the function returns early, so a call that finds no change costs at most 256 hashed
    // bytes per overlay.
    matches[i] = overlayQuickMatches(overlays[i], rdram);
    if (static_cast<bool>(matches[i]) != overlays[i].active) changed = true;
  }
  if (!changed) return;
  // Once something changed, each quick match is confirmed in full, including overlays already
  // active, so one whose later bytes were replaced is dropped as well.
  for (size_t i = 0; i < overlays.size(); ++i)
    if (matches[i]) matches[i] = overlayFullMatches(overlays[i], rdram);
  // Old overlays leave before new ones enter, because two overlays may hold functions at the same
  // guest address. In the other order, removing the old one would null the entry just installed
  // for the new one.
  for (size_t i = 0; i < overlays.size(); ++i) {
    GuestOverlay& overlay = overlays[i];
    if (!overlay.active || matches[i]) continue;
    for (const GuestOverlay::Entry& entry : overlay.entries) setFunction(entry.address, nullptr);
    overlay.active = false;
    std::printf("[overlay] %s is no longer in memory\n", overlay.name.c_str());
  }
  for (size_t i = 0; i < overlays.size(); ++i) {
    GuestOverlay& overlay = overlays[i];
    if (overlay.active || !matches[i]) continue;
    for (const GuestOverlay::Entry& entry : overlay.entries) setFunction(entry.address, entry.function);
    overlay.active = true;
    std::printf("[overlay] %s: %zu entries at 0x%x\n", overlay.name.c_str(), overlay.entries.size(),
                overlay.ranges.empty() ? 0u : overlay.ranges.front().start);
  }
}

// ---------------------------------------------------------------------------
// Yield check, exceptions, interrupts

namespace ps2_runtime {

// On true the caller has to return at once; the flag set here makes the callGuest() frames above
// it do the same. Without a runtime or a scheduler the answer is false, so the code just runs on.
bool checkYield(PS2Runtime* runtime, uint32_t cycles) {
  GuestScheduler* s = runtime ? runtime->scheduler() : nullptr;
  if (s != nullptr && s->shouldYield(cycles)) {
    guestThreadState.unwinding = true;
    return true;
  }
  return false;
}

void raiseGuestException(PS2Runtime* /*runtime*/, R5900Context* ctx, uint32_t code) {
  ctx->enterException(code, code == 2);
}

void raiseBreak(PS2Runtime* /*runtime*/, uint8_t* /*rdram*/, R5900Context* ctx) { ctx->enterException(9, false); }

void clearLinkState(uint8_t* /*rdram*/, R5900Context* ctx, PS2Runtime* /*runtime*/) {
  ctx->link_state[0] = 0;
  ctx->link_state[1] = 0;
}

}  // namespace ps2_runtime

void PS2Runtime::drainPendingInterrupts() {
  // Keeps its capacity between calls, so a drain does not have to allocate each time.
  thread_local std::vector<uint32_t> taken;
  taken.clear();
  // A relaxed read is enough, since an interrupt missed by this look is still counted at the next
  // one.
  if (ps2_runtime::pendingDmaInterrupts.load(std::memory_order_relaxed) == 0) [[likely]]
    return;
  GuestScheduler* s = scheduler_.get();
  if (s == nullptr) return;  // left queued until there is someone to deliver them
  memory.takePendingInterrupts(taken);
  // Works from the thread's own list, so an interrupt queued while these are raised waits for the
  // next drain.
  for (uint32_t channel : taken) s->raiseInterrupt(kInterruptControllerDmac, channel);
}

// ---------------------------------------------------------------------------
// Syscall entry

bool PS2Runtime::handleSyscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t encoded) {
  if (ctx->in_delay_slot) {
    throw std::runtime_error(
        "Attempted to execute a syscall inside a branch delay slot! This breaks the atomic basic block model and is "
        "structurally unsupported by the emulator.");
  }
  // The number in the instruction wins when it is not 0; otherwise the guest passed it in v1.
  // Encoded 0 with v1 = 0x3C selects 0x3C, while encoded 5 selects 5 whatever v1 holds.
  const uint32_t number = encoded != 0 ? encoded : ctx->r[3].u32[0];
  if (SyscallDispatcher dispatch = ps2_runtime::syscallDispatcher.load(std::memory_order_relaxed)) {
    // A dispatcher that returns false has not handled the number, and the call falls through to
    // the report below.
    if (dispatch(number, rdram, ctx, runtime)) return true;
  }

  const uint32_t v0 = ctx->r[2].u32[0], v1 = ctx->r[3].u32[0];
  const uint32_t a0 = ctx->r[4].u32[0], a1 = ctx->r[5].u32[0], a2 = ctx->r[6].u32[0], a3 = ctx->r[7].u32[0];
  std::fprintf(stderr, "[Syscall TODO] encoded=0x%x v1=0x%x v0=0x%x a0=0x%x a1=0x%x a2=0x%x a3=0x%x pc=0x%x\n",
               encoded, v1, v0, a0, a1, a2, a3, ctx->pc);
  std::fprintf(stderr,
               "Warning: Unimplemented PS2 syscall called. PC=0x%x, RA=0x%x, Encoded=0x%x, v0=0x%x, v1=0x%x, "
               "Chosen=0x%x\n",
               ctx->pc, ctx->r[31].u32[0], encoded, v0, v1, number);
  std::fprintf(stderr, "  Args: $a0=0x%x, $a1=0x%x, $a2=0x%x, $a3=0x%x\n", a0, a1, a2, a3);
  {
    static std::mutex countMutex;
    static std::unordered_map<uint32_t, uint64_t> counts;
    std::lock_guard<std::mutex> lock(countMutex);
    // Counted per number for the whole process, under the lock because several threads may get
    // here. The line appears at hits 1, 5000, 10000 and so on, while the reports above are printed
    // on each call.
    const uint64_t hits = ++counts[number];
    if (hits == 1 || hits % 5000 == 0)
      std::fprintf(stderr, "  -> Unknown syscallId=0x%x hits=%llu\n", number, static_cast<unsigned long long>(hits));
  }
  // The guest sees 0 in all 128 bits of v0 as the result of an unhandled syscall, and false tells
  // the caller that nothing was done.
  ctx->r[2].u128 = 0;
  return false;
}

#pragma once

// The runtime object that stands for the console, and the contract every
// recompiled guest function and library stub relies on: the dense function
// table and guest calls, the syscall entry, guest exceptions, the yield check,
// VU0 micro calls, slow-path memory access and the guest heap.
//
// The operations generated code calls take the runtime as an explicit
// argument (static members and ps2_runtime functions), exactly as the
// generated code passes it.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "gs/gs_backend.h"
#include "gs/gs_front_end.h"
#include "iop/host_audio.h"
#include "iop/iop_clock.h"
#include "iop/iop_subsystem.h"
#include "runtime/function_table.h"
#include "runtime/guest_scheduler.h"
#include "runtime/guest_stack_carving.h"
#include "runtime/guest_thread_state.h"
#include "runtime/host_hooks.h"
#include "runtime/open_files.h"
#include "runtime/ps2_memory.h"
#include "runtime/r5900_context.h"
#include "stubs/rom0_files.h"
#include "vu/gif_batcher_services.h"
#include "vu/vu1_road.h"
#include "vu/vu_calls.h"
#include "vu/vu_core.h"

struct HostPaths;
class EeScheduler;

// The kind of a transfer through PS2Runtime::callGuest.
enum class GuestBranchKind : int32_t {
  DirectJump = 0,    // the scheduler's report of a pc without a function
  DirectCall = 1,    // JAL
  IndirectJump = 2,  // JR; the default handler
  IndirectCall = 3,  // JALR
  Return = 4,
};

// "DirectJump" ... "Return", or "Unknown".
const char* guestBranchKindName(GuestBranchKind kind);

// What follows a transfer to an address without a recompiled function, after
// it has been reported.
enum class MissingTargetPolicy : int32_t {
  Stop = 0,      // stop the run
  Continue = 1,  // pc at the target, unwind to the scheduler (the runtime's choice)
  Trap = 2,      // breakpoint trap for an attached debugger after the first report, then Continue
  Skip = 3,      // a call counts as returned
};

// A code overlay: its functions may stand in the table only while its bytes
// are in RDRAM.
struct GuestOverlay {
  struct Entry {
    uint32_t address;
    GuestFunction function;
  };
  struct Range {
    uint32_t start;
    uint32_t end;  // exclusive
  };
  std::string name;
  std::vector<Entry> entries;
  std::vector<Range> ranges;
  uint64_t quickHash = 0;  // FNV-1a 64 of the first at most 256 bytes of the first range
  uint64_t fullHash = 0;   // FNV-1a 64 over all ranges in order
  bool active = false;
};

// One block of the guest heap.
struct GuestHeapBlock {
  uint32_t start;
  uint32_t size;
  bool free;
};

// The kernel's system-call dispatcher: true when a handler took the call.
using SyscallDispatcher = bool (*)(uint32_t number, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

namespace ps2_runtime {

// The default handler: PS2Runtime::defaultGuestFunction. Lookups return it for
// an empty slot or an address outside the table.
extern constinit GuestFunction defaultGuestHandler;

// Runs a VU0 microprogram (VCALLMS, VCALLMSR) on the core: the vector units'
// own interpreter unless something else is bound in its place; null runs no
// microprogram. VU1's run slots are the VU1 road's (vu/vu1_road.h).
extern constinit std::atomic<VuMicroprogramStart> vu0MicroprogramStart;

// Bound by the kernel; null leaves every call to the unknown-call report.
extern constinit std::atomic<SyscallDispatcher> syscallDispatcher;

}  // namespace ps2_runtime

class PS2Runtime {
 public:
  static constexpr uint32_t kRdramSize = PS2Memory::kRdramSize;
  static constexpr uint32_t kRdramMask = kRdramSize - 1;
  static constexpr uint32_t kHeapDefaultStart = 0x100000;
  static constexpr uint32_t kHeapDefaultLimit = 0x1F00000;
  static constexpr uint32_t kVu0MicroCycleLimit = 0x100000;
  static constexpr uint32_t kVu1CallBudget = 0x10000;

  // Builds the members; opens no window, allocates no guest memory and
  // starts no thread.
  PS2Runtime();
  // Stops the workers, releases the IOP side, the audio device and the
  // window this object opened, and runs the shutdown hook when the hooks are
  // active. Never throws.
  ~PS2Runtime();
  PS2Runtime(const PS2Runtime&) = delete;
  PS2Runtime& operator=(const PS2Runtime&) = delete;

  // --- Start-up ---

  // Replaces the three host hooks and their user pointer. While the hooks are
  // active (after initialize ran the on-initialised hook) the old shutdown
  // hook runs first, once.
  void setHostHooks(HostHook onInitialized, HostHook onFrame, HostHook onShutdown, void* user);
  // Memory, core wiring, the main window, vsync, the graphics interface, the
  // renderer's second context, the audio device and host audio, the volume,
  // 60 frames per second and the on-initialised hook. True when the runtime
  // is ready to load an executable; false after one line on standard error
  // (every exception of the steps is caught).
  bool initialize(const char* windowTitle);
  // Binds the GS front end and back end to GS memory, starts the GS and VU1
  // workers (once per process), installs the GIF sink and the VU1 callbacks
  // and resets the IOP side and both vector units. False only when RDRAM or
  // GS memory is not allocated; with unchanged memory nothing happens.
  bool syncCoreSubsystems();
  // The IOP side's statistics (empty without one).
  IopSubsystem::Stats iopStats();
  // Loads the boot executable into guest memory (see elf_loader.cpp). True
  // when it was loaded and the overrides applied; false after one line on
  // standard error.
  bool loadELF(const std::string& elfPath);

  // --- The run ---

  // The host side of the running game on the main thread: resets the
  // per-run state, starts the game thread, runs the host frames until the
  // window closes, the game thread ends or a stop is requested, then shuts
  // down (the game thread gets 5 s; after that, and at ZANT_EXIT_AT, the
  // process ends inside it with exit code 0).
  void run();
  // Writes the fixed low-memory words (0x8001 at 0x2F0, 0x1F80 at 0x2F8) and
  // the installed syscall handlers' vector entries after zeroing the words
  // the last call or the handler installation wrote. Nothing for null.
  void prepareLowMemory(uint8_t* rdram);
  // The game thread's body: the EE scheduler with the main context as
  // thread 1; sets `finished` (release) however it ends.
  static void gameThreadMain(PS2Runtime* runtime, std::atomic<bool>* finished);

  // --- Function table and guest calls ---

  // Transfer to `target` from the branch at `source` (JAL, JALR, JR; return
  // address source + 8 for calls, 0 for JR). True: the callee came back to
  // the return address, pc equals it and the caller continues. False: the
  // caller returns at once; pc says where execution goes.
  static bool callGuest(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target, uint32_t source,
                        uint32_t returnAddress, GuestBranchKind kind, const char* op);
  // Stores fn in pc's slot (null empties it); false with a line on standard
  // error outside the table.
  static bool setFunction(uint32_t pc, GuestFunction fn);
  static bool registerFunction(uint32_t pc, GuestFunction fn);
  // The slot is in the table and not empty.
  static bool hasFunction(uint32_t pc);
  // The slot's function; for an empty slot or an address outside the table a
  // line on standard error and the default handler. Records pc in the
  // calling thread's ring and clears its unwinding flag.
  GuestFunction lookupFunction(uint32_t pc);
  // Reports ctx->pc as a missing target (kind IndirectJump, op "dispatch").
  static void defaultGuestFunction(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
  // The once-per-runtime report of a transfer to an address without a
  // function; then pc = target (and the stop request under Stop).
  static void reportMissingTarget(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t target,
                                  uint32_t source, GuestBranchKind kind, const char* op);
  // Swaps code overlays in and out of the table by the bytes now in RDRAM.
  void refreshOverlays();
  // The same over a given list (the runtime's own list is empty).
  static void refreshOverlayList(std::vector<GuestOverlay>& overlays, const uint8_t* rdram);

  // --- Syscall entry, VU0 micro calls, interrupts, stop ---

  // SYSCALL: pc already holds the following address; encoded 0 takes the
  // number from v1. Throws in a delay slot. Unknown calls are reported and
  // answered with v0 = 0 (result false).
  static bool handleSyscall(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t encoded);
  // VCALLMS / VCALLMSR: runs VU0 from `startAddress` (bytes in micro memory)
  // with the context's VU0 state; the program has run when it returns.
  static void vu0CallMicroProgram(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t startAddress);
  static void vu0CallMicroProgramThunk(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx,
                                       uint32_t startAddress);
  // Delivers the DMA-end interrupts the memory map queued (game thread).
  void drainPendingInterrupts();
  // Stop flag, then the scheduler's shutdown and wake (any thread).
  void requestStop();
  bool isStopRequested() const { return stopRequested.load(std::memory_order_relaxed); }
  GuestScheduler* scheduler() const { return scheduler_.get(); }
  // The EE scheduler the runtime built; null while another scheduler is set.
  EeScheduler* eeScheduler() const { return eeScheduler_; }
  void setScheduler(std::unique_ptr<GuestScheduler> scheduler);
  HostPaths& hostPaths();

  // --- Slow-path guest memory (hardware addresses and faults) ---
  // Faults become address errors on the context (4 loads, 5 stores); reads
  // that fault return 0. Writes report to the write watch first.

  static uint8_t guestRead8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
  static uint16_t guestRead16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
  static uint32_t guestRead32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
  static uint64_t guestRead64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
  static Reg128 guestRead128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address);
  static void guestWrite8(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address, uint8_t value);
  static void guestWrite16(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint16_t value);
  static void guestWrite32(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint32_t value);
  static void guestWrite64(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                           uint64_t value);
  static void guestWrite128(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx, uint32_t address,
                            const uint8_t* value);

  // --- Guest heap and stack carving ---

  // Caller holds heapMutex or runs before guest code.
  void configureHeap(uint32_t start, uint32_t end);
  // Caller holds heapMutex. 0 on failure.
  uint32_t allocateGuestBlock(uint32_t size, uint32_t alignment);
  // Caller holds heapMutex. An address that starts no used block is ignored.
  void freeGuestBlockUnlocked(uint32_t address);
  uint32_t guestMalloc(uint32_t size, uint32_t alignment);
  uint32_t guestCalloc(uint32_t count, uint32_t size);
  void guestFree(uint32_t address);
  // Carves a block below the stack top; the result is its initial stack
  // pointer (16 bytes below the old top), 0 on failure.
  uint32_t allocateStackTop(uint32_t size, uint32_t alignment);

  // --- Members, in construction order ---
  PS2Memory memory;
  GifBatcher gifBatcher;
  GsFrontEnd gs;
  // The front end's back end (a GSCpuBackend), owned beside it.
  std::unique_ptr<GSRasterBackend> gsBackend;
  std::unique_ptr<PS2IopHostAdapter> iopHost;
  std::unique_ptr<IopSubsystem> iop;  // null while the build has no IOP emulation
  SoundSampleCache soundSamples;
  Rom0FileMap rom0Files;
  FioTable openFiles;  // the guest open-file table with its mutex and next descriptor (3)
  VuCore vu0{0};
  VuCore vu1{1};
  R5900Context mainContext;

 private:
  // The own scheduler's IOP clock (outlives the scheduler, which calls it).
  std::unique_ptr<zant::iop::IopClock> iopClock_;
  std::unique_ptr<GuestScheduler> scheduler_;
  EeScheduler* eeScheduler_ = nullptr;

 public:
  // A thread exit handler: guest function and its argument.
  struct ThreadExitHandler {
    uint32_t handler;
    uint32_t argument;
  };
  std::mutex syscallHandlerMutex;  // guards the three tables that follow
  std::unordered_map<int32_t, std::vector<ThreadExitHandler>> threadExitHandlers;
  std::unordered_map<uint32_t, uint32_t> syscallHandlers;  // call number -> guest handler
  std::unordered_set<uint32_t> lowMemoryWords;             // RDRAM offsets
  std::mutex heapMutex;
  std::mutex stackMutex;
  std::vector<GuestHeapBlock> heapBlocks;
  uint32_t heapStart = kHeapDefaultStart;
  uint32_t heapEnd = kHeapDefaultStart;  // high-water mark of handed-out ends
  uint32_t heapLimit = kHeapDefaultLimit;
  uint32_t heapSuggestedStart = kHeapDefaultStart;
  bool heapConfigured = false;
  uint32_t stackFloor = kHeapDefaultLimit;
  uint32_t stackTop = kRdramSize;
  // Thread stacks in the carving region; carved blocks stay below them.
  std::vector<GuestStackRange> recordedStacks;
  MissingTargetPolicy missingTargetPolicy = MissingTargetPolicy::Continue;
  std::atomic<bool> missingTargetReported{false};
  std::atomic<bool> stopRequested{false};
  HostHook onInitialized = nullptr;
  HostHook onFrame = nullptr;
  HostHook onShutdown = nullptr;
  void* hookUser = nullptr;
  bool hooksActive = false;
  // Guest position for diagnostics, read without locks.
  std::atomic<uint32_t> guestPc{0};
  std::atomic<uint32_t> guestRa{0};
  std::atomic<uint32_t> guestSp{0};
  std::atomic<uint32_t> guestGp{0};
  // The memories the last successful core wiring bound.
  uint8_t* boundRdram = nullptr;
  uint8_t* boundGsMemory = nullptr;

 private:
  // What initialize opened, so that the destructor closes only that.
  bool openedWindow_ = false;
  bool openedAudioDevice_ = false;
};

namespace ps2_runtime {

// The yield check at taken backward branches (generated code passes 32
// cycles after storing pc = the loop head): true means return to the
// scheduler now (the unwinding flag is then set).
bool checkYield(PS2Runtime* runtime, uint32_t cycles);
// Integer overflow (12) and the rest: enters the exception (refill for code 2).
void raiseGuestException(PS2Runtime* runtime, R5900Context* ctx, uint32_t code);
// BREAK: exception 9.
void raiseBreak(PS2Runtime* runtime, uint8_t* rdram, R5900Context* ctx);
// End of the ERET sequence: zeroes link_state.
void clearLinkState(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);

// The VU0 call trace from a ZANT_VU0_TRACE text ("seconds[:count]", count
// 64 by default; null or empty is off). Read from the environment at the
// first micro call unless configured before.
void configureVu0Trace(const char* text);
// The heap's failure report from a ZANT_HEAP_TRACE text (set, not empty and
// not beginning with "0" is on). Read from the environment at the first
// failed allocation unless configured before.
void configureHeapTrace(const char* text);

}  // namespace ps2_runtime

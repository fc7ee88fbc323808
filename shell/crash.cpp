/*
 * Writes a report to standard error when the process dies of a fault signal, `abort` or
 * `std::terminate`, then ends it with a status made from the crash code. `install` prepares what
 * the report needs and sets the handlers. `onSignal` and `terminateHandler` fill `crashInfo` and
 * pass to `writeReportAndEnd`, which runs eight steps in order, each guarded so that a fault
 * inside it costs that step alone. The flag `reportStarted` lets one thread write the report;
 * others wait. A watchdog thread ends the process when the report takes too long.
 */
#include "shell/crash.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <elf.h>
#include <exception>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <semaphore.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include "platform/signal_stack.h"

namespace zant::crash {

// The tests build on one another: the leaf number shows whether leaf 7 can be read, the feature
// bits whether the processor has the instructions, and the last two whether the system saves their
// registers. Null means no problem.
const char* cpuProblemFor(const platform::CpuIdReadings& r) {
  if (r.maxLeaf < 7) return kCpuMessageNoAvx2;
  const bool fma = (r.leaf1Ecx >> 12) & 1u;
  const bool avx = (r.leaf1Ecx >> 28) & 1u;
  const bool avx2 = (r.leaf7Ebx >> 5) & 1u;
  if (!fma || !avx || !avx2) return kCpuMessageNoAvx2;
  // This bit says that the system has enabled XGETBV; without it the xcr0 reading means nothing.
  const bool osxsave = (r.leaf1Ecx >> 27) & 1u;
  if (!osxsave) return kCpuMessageNoYmmState;
  // Bits 1 and 2 stand for the XMM and YMM state, and both are needed: 0x7 passes, 0x3 does not.
  if ((r.xcr0 & 0x6u) != 0x6u) return kCpuMessageNoYmmState;
  return nullptr;
}

const char* cpuProblem() {
#ifdef ZANT_REQUIRES_AVX2
  return cpuProblemFor(platform::readCpuId());
#else
  return nullptr;
#endif
}

namespace {

// ---------------------------------------------------------------------------
// Process-wide state: all static, nothing is allocated at crash time.

std::atomic<int> installState{0};  // 0 not yet, 1 installed, 2 switched off
// Filled from the front without gaps, so the first null slot marks the end of the list.
constinit std::atomic<ReportLineProvider> providerSlots[kReportLineProviderSlots] = {};
// Taken forward before a provider is called, so one that faults is not called again.
std::atomic<int> nextProvider{0};

// Whoever changes this from false to true writes the report; it is not set back.
std::atomic<bool> reportStarted{false};
// Tells a fault inside the report from a fault on another thread meanwhile.
std::atomic<pid_t> reportingThread{0};
std::atomic<unsigned> reportTimeLimitMs{10000};
std::atomic<bool> watchdogRunning{false};
sem_t reportSemaphore;

constexpr int kModuleSlots = 96;
struct Module {
  uintptr_t bias = 0;  // load bias: addresses print as offsets from it
  uintptr_t start = 0;
  uintptr_t end = 0;
  char name[64] = "?";
};
Module modules[kModuleSlots];
int moduleCount = 0;
char programName[64] = "?";
uint32_t programStamp = 0;  // the GNU build-id's first 32 bits
uint64_t programSize = 0;

struct Crash {
  bool fromException = false;  // a fault signal (else abort or terminate)
  bool hasContext = false;     // a signal's registers are known
  uint32_t code = 0;
  int access = -1;  // 0 reading, 1 writing, 2 executing; -1 none
  uint64_t faultAddress = 0;
  uint64_t ip = 0;
  uint64_t sp = 0;
  char description[384] = {};
  pid_t thread = 0;
  bool fromTerminate = false;
};
Crash crashInfo;

constinit ReportLine line;
char threadName[64];

// Valid only while a step runs, which is what `inStep` records.
sigjmp_buf stepJump;
volatile sig_atomic_t inStep = 0;

constexpr int kRawFrames = 192;
uintptr_t rawFrames[kRawFrames];
int rawCount = 0;
bool rawMore = false;

// As large as the longest stack that `stepStack` prints, so each printed frame can get a name.
constexpr int kFrameRecords = 48;
struct FrameRecord {
  uintptr_t address;
  uint64_t number;
};
FrameRecord frameRecords[kFrameRecords];
int frameRecordCount = 0;
bool walkCut = false;
int walkStart = 0;   // raw index of frame 0
int walkPrinted = 0; // frames printed by the stack step

constexpr char kCutShort[] = "[crash] (the report did not come to its end: cut short)\n";

pid_t currentTid() { return pid_t(::syscall(SYS_gettid)); }

// Goes on after a partial write or an interrupted one; any other failure drops the rest, since
// there is nowhere left to report it.
void writeAll(const char* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(2, data, n);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    data += w;
    n -= size_t(w);
  }
}

[[noreturn]] void endProcess(uint32_t code) { ::_exit(exitStatusFor(code)); }

void sleepMs(unsigned ms) {
  timespec t{time_t(ms / 1000), long(ms % 1000) * 1000000L};
  // On an interruption `nanosleep` leaves the remaining time in `t`, so the loop sleeps just the
  // rest.
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// A file's first bytes into `buffer` (open, read, close: safe in a handler).
size_t readSmallFile(const char* path, char* buffer, size_t size) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  size_t total = 0;
  // One byte stays free for the terminator. When the file can't be opened the buffer is left
  // untouched, so callers must look at the returned length first.
  while (total + 1 < size) {
    ssize_t r = ::read(fd, buffer + total, size - 1 - total);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    total += size_t(r);
  }
  ::close(fd);
  buffer[total] = '\0';
  return total;
}

// The kernel writes the tracer's process number in this line, or 0 for none, so a first digit from
// 1 to 9 means that a debugger is attached.
bool debuggerAttached() {
  static char status[4096];
  if (readSmallFile("/proc/self/status", status, sizeof status) == 0) return false;
  const char* p = std::strstr(status, "TracerPid:");
  if (!p) return false;
  p += 10;
  while (*p == ' ' || *p == '\t') ++p;
  return *p >= '1' && *p <= '9';
}

// Keeps the part after the last slash or backslash, at most 63 characters, with anything but
// printable ASCII turned into '?'.
void copyName(char (&out)[64], const char* path) {
  const char* base = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/' || *p == '\\') base = p + 1;
  size_t n = 0;
  for (; base[n] && n < 63; ++n) {
    unsigned char c = static_cast<unsigned char>(base[n]);
    out[n] = (c < 32 || c > 126) ? '?' : char(c);
  }
  out[n] = '\0';
}

// ---------------------------------------------------------------------------
// Modules, noted at install; later ones are found by dladdr when met.

int noteModule(dl_phdr_info* info, size_t, void*) {
  // A non-zero result ends the iteration, so modules beyond the table are left to the `dladdr`
  // lookup.
  if (moduleCount >= kModuleSlots) return 1;
  // The first object reported is the program itself. Its name comes from `programName`, which must
  // be set before the iteration.
  const bool program = moduleCount == 0;
  Module& m = modules[moduleCount];
  uintptr_t lo = UINTPTR_MAX, hi = 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_LOAD) {
      lo = std::min<uintptr_t>(lo, ph.p_vaddr);
      hi = std::max<uintptr_t>(hi, ph.p_vaddr + ph.p_memsz);
    } else if (program && ph.p_type == PT_NOTE) {
      // The GNU build-id note: its first four bytes make the time stamp.
      const char* p = reinterpret_cast<const char*>(info->dlpi_addr + ph.p_vaddr);
      const char* end = p + ph.p_memsz;
      while (p + sizeof(ElfW(Nhdr)) <= end) {
        const auto* n = reinterpret_cast<const ElfW(Nhdr)*>(p);
        const char* name = p + sizeof(ElfW(Nhdr));
        // Name and descriptor are padded to 4 bytes: a name of 5 bytes takes up 8.
        const char* desc = name + ((n->n_namesz + 3u) & ~3u);
        if (n->n_type == NT_GNU_BUILD_ID && n->n_namesz == 4 && std::memcmp(name, "GNU", 4) == 0 && n->n_descsz >= 4) {
          const auto* b = reinterpret_cast<const unsigned char*>(desc);
          // The bytes are put together first byte highest, so the number reads like the start of
          // the build-id: ab cd 12 34 gives 0xabcd1234.
          programStamp = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
        }
        p = desc + ((n->n_descsz + 3u) & ~3u);
      }
    }
  }
  if (hi == 0) return 0;
  m.bias = info->dlpi_addr;
  m.start = info->dlpi_addr + lo;
  m.end = info->dlpi_addr + hi;
  if (program) {
    programSize = hi - lo;
    std::memcpy(m.name, programName, sizeof m.name);
  } else if (info->dlpi_name && info->dlpi_name[0]) {
    copyName(m.name, info->dlpi_name);
  } else {
    return 0;
  }
  // The slot counts only from here on; the returns above leave it to be overwritten by the next
  // object.
  ++moduleCount;
  return 0;
}

// The module of an address: its name and load bias.
bool findModule(uintptr_t address, const char*& name, uintptr_t& bias) {
  for (int i = 0; i < moduleCount; ++i)
    if (address >= modules[i].start && address < modules[i].end) {
      name = modules[i].name;
      bias = modules[i].bias;
      return true;
    }
  // Loaded after the install (graphics, audio libraries): dladdr.
  Dl_info info{};
  if (address == 0 || !dladdr(reinterpret_cast<void*>(address), &info) || !info.dli_fname) return false;
  // Eight slots used in turn hold the late names without allocating. A returned name stays valid
  // until eight more late lookups have been made.
  static char late[8][64];
  static int lateNext = 0;
  char (&slot)[64] = late[lateNext];
  lateNext = (lateNext + 1) % 8;
  copyName(slot, info.dli_fname);
  name = slot;
  bias = reinterpret_cast<uintptr_t>(info.dli_fbase);
  if (slot[0] == '\0') return false;
  return true;
}

// Prints an offset that stays the same wherever the module is loaded: with a bias of
// 0x7f0000000000, address 0x7f0000001234 shows as the name and +0x1234.
void appendAddress(uintptr_t address) {
  const char* name = nullptr;
  uintptr_t bias = 0;
  if (findModule(address, name, bias)) {
    line.text(name).text("+").hex(address - bias, 1, false);
  } else {
    line.hex(address, 16, false).text(" (in no module)");
  }
}

bool inSomeModule(uintptr_t address) {
  const char* name;
  uintptr_t bias;
  return findModule(address, name, bias);
}

// ---------------------------------------------------------------------------
// The stack walk.

_Unwind_Reason_Code collectFrame(_Unwind_Context* context, void*) {
  // Set on meeting a frame beyond the array, so a stack of exactly 192 frames does not count as
  // longer.
  if (rawCount == kRawFrames) {
    rawMore = true;
    return _URC_END_OF_STACK;
  }
  rawFrames[rawCount++] = _Unwind_GetIP(context);
  return _URC_NO_REASON;
}

bool nameEndsWith(uintptr_t address, const char* suffix) {
  Dl_info info{};
  // A return address can lie just past the end of its function when the call was the last
  // instruction, so the lookup goes one byte back.
  if (!dladdr(reinterpret_cast<void*>(address - 1), &info) || !info.dli_sname) return false;
  size_t a = std::strlen(info.dli_sname), b = std::strlen(suffix);
  return a >= b && std::strcmp(info.dli_sname + a - b, suffix) == 0;
}

// Far end of an overflowed stack: frames past the printed ones.
struct FarWalk {
  uint64_t index = 0;  // raw frames met
  uint64_t skip = 0;   // raw frames already printed (or dropped)
  // A ring of the latest eight frames: the walk can't know beforehand which ones will be the
  // outermost.
  uintptr_t last[8] = {};
  uint64_t lastNumber[8] = {};
  uint64_t kept = 0;
  timespec begun{};
  bool timeUp = false;
};
FarWalk farWalk;

uint64_t msSince(const timespec& t0) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The nanosecond part may be negative, and the unsigned sum still comes out right: from 1.9 s to
  // 3.1 s it is 2000 - 800 = 1200.
  return uint64_t(now.tv_sec - t0.tv_sec) * 1000u + uint64_t((now.tv_nsec - t0.tv_nsec) / 1000000L);
}

_Unwind_Reason_Code farFrame(_Unwind_Context* context, void*) {
  FarWalk& w = farWalk;
  const uint64_t i = w.index++;
  if (i < w.skip) return _URC_NO_REASON;
  const uintptr_t ip = _Unwind_GetIP(context);
  if (ip == 0) return _URC_END_OF_STACK;
  w.last[w.kept % 8] = ip;
  // Numbered from the same frame 0 as the printed stack, so the two lists can be read together.
  w.lastNumber[w.kept % 8] = i - uint64_t(walkStart);
  ++w.kept;
  // The clock is read once per 1024 frames to keep the walk fast; after 3 seconds the walk stops
  // with what it has.
  if (w.kept % 1024 == 0 && msSince(w.begun) >= 3000) {
    w.timeUp = true;
    return _URC_NORMAL_STOP;
  }
  return _URC_NO_REASON;
}

// Reads 8 bytes of this process's memory without faulting.
bool readWord(uintptr_t address, uint64_t& value) {
  // The kernel does the copying, so an unmapped address gives a failed call instead of a second
  // fault.
  iovec local{&value, sizeof value};
  iovec remote{reinterpret_cast<void*>(address), sizeof value};
  return ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0) == ssize_t(sizeof value);
}

// Each frame is written out at once, so a fault further up the stack does not lose the frames
// before it.
void recordFrame(uintptr_t address, uint64_t number) {
  line.frameNumber(number);
  appendAddress(address);
  line.writeTo(2);
  if (frameRecordCount < kFrameRecords) frameRecords[frameRecordCount++] = {address, number};
}

// ---------------------------------------------------------------------------
// The eight steps.

void stepFlush() { std::fflush(stdout); }

void stepHeadline() {
  const Crash& c = crashInfo;
  if (c.fromException) {
    line.text(codeName(c.code)).text(" (").hex(c.code, 8, true).text(")");
    if ((c.code == kCodeAccessViolation || c.code == kCodeInPageError) && c.access >= 0) {
      line.text(c.access == 0 ? " reading address " : c.access == 1 ? " writing address " : " executing address ");
      line.hex(c.faultAddress, 16, false);
    }
    line.text(", at ").hex(c.ip, 16, false).text(" on thread ");
  } else {
    line.text(c.description).text(", thread ");
  }
  line.dec(uint64_t(c.thread));
  line.writeTo(2);
}

void stepPlace() {
  const Crash& c = crashInfo;
  threadName[0] = '\0';
  char path[48] = "/proc/self/task/";
  {
    ReportLine number;  // decimal digits without a formatter that allocates
    number.dec(uint64_t(c.thread));
    size_t p = std::strlen(path);
    // Copies the digits behind the line's prefix and keeps 6 bytes for "/comm" and its terminator:
    // thread 1234 gives /proc/self/task/1234/comm.
    for (size_t i = ReportLine::kPrefixLength; i < number.length() && p < sizeof path - 6; ++i) path[p++] = number.data()[i];
    std::memcpy(path + p, "/comm", 6);
  }
  char raw[64];
  if (readSmallFile(path, raw, sizeof raw) > 0) {
    size_t n = 0;
    for (; raw[n] && raw[n] != '\n' && n < 63; ++n) {
      unsigned char ch = static_cast<unsigned char>(raw[n]);
      threadName[n] = (ch < 32 || ch > 126) ? '?' : char(ch);
    }
    threadName[n] = '\0';
  }
  if (c.fromException) {
    line.text("at ");
    appendAddress(uintptr_t(c.ip));
    if (threadName[0]) line.text(", thread \"").text(threadName).text("\"");
  } else if (threadName[0]) {
    line.text("thread \"").text(threadName).text("\"");
  }
  line.writeTo(2);
  line.text(programName).text(": time stamp ").hex(programStamp, 8, false).text(", size ").hex(programSize, 1, false);
  line.writeTo(2);
}

void stepStack() {
  const Crash& c = crashInfo;
  line.text("stack:");
  line.writeTo(2);
  rawCount = 0;
  rawMore = false;
  _Unwind_Backtrace(&collectFrame, nullptr);
  // Frame 0: where the fault happened (the signal frame's own instruction),
  // or, for terminate, the caller of the throw.
  int start = -1;
  // The walk begins in the report's own code, so the frames of the handler come first; the frame
  // whose address equals the interrupted instruction is where the crash begins.
  if (c.hasContext) {
    for (int i = 0; i < rawCount; ++i)
      if (rawFrames[i] == c.ip) {
        start = i;
        break;
      }
  } else if (c.fromTerminate) {
    // There is no break, so the outermost match counts. If no throw is on the stack, the caller of
    // `std::terminate` serves as frame 0.
    for (int i = 0; i < rawCount; ++i)
      if (nameEndsWith(rawFrames[i], "__cxa_throw")) start = i + 1;
    if (start < 0)
      for (int i = 0; i < rawCount && start < 0; ++i)
        if (nameEndsWith(rawFrames[i], "_ZSt9terminatev")) start = i + 1;
  }
  const int limit = c.fromException ? 32 : 48;
  if (c.hasContext && start < 0) {
    // No unwind data where it stopped (a call through a null pointer, code
    // without call-frame information): a leaf, whose return address lies at
    // the stack pointer.
    recordFrame(uintptr_t(c.ip), 0);
    uint64_t ret = 0;
    if (readWord(uintptr_t(c.sp), ret) && ret != 0) recordFrame(uintptr_t(ret), 1);
    walkStart = 0;
    walkPrinted = 0;
    return;
  }
  // With no starting point found, or none left after the match, the whole walk is printed, the
  // report's own frames included.
  if (start < 0 || start >= rawCount) start = 0;
  walkStart = start;
  int printed = 0;
  for (int i = start; i < rawCount; ++i) {
    if (printed == limit) {
      walkCut = true;
      break;
    }
    const uintptr_t ip = rawFrames[i];
    if (ip == 0) break;
    recordFrame(ip, uint64_t(printed));
    ++printed;
    // An address in no module is still printed, but the walk ends there, as what follows is
    // unlikely to be real. Frame 0 is exempt, because the crash itself may lie outside the
    // modules.
    if (printed > 1 && !inSomeModule(ip)) break;
  }
  // Covers the case where the array ran out exactly at the print limit while the stack went on.
  if (!walkCut && printed == limit && rawMore) walkCut = true;
  walkPrinted = printed;
  if (walkCut) {
    line.text("  ...");
    line.writeTo(2);
  }
}

void stepProviders() { writeProviderLines(); }

void stepFarEnd() {
  const Crash& c = crashInfo;
  if (!walkCut || !c.fromException || c.code != kCodeStackOverflow) return;
  farWalk = FarWalk{};
  // Both walks start from a step called by `runStep`, so their frame indices agree and the frames
  // already printed can be skipped by count.
  farWalk.skip = uint64_t(walkStart + walkPrinted);
  clock_gettime(CLOCK_MONOTONIC, &farWalk.begun);
  _Unwind_Backtrace(&farFrame, nullptr);
  line.text(farWalk.timeUp ? "the stack goes on further than was walked; the last frames reached:"
                           : "the outermost frames of the stack:");
  line.writeTo(2);
  const uint64_t n = std::min<uint64_t>(farWalk.kept, 8);
  // Goes from the oldest kept frame to the newest. With 11 frames kept, k runs from 3 to 10, which
  // are slots 3 to 7 and then 0 to 2.
  for (uint64_t k = farWalk.kept - n; k < farWalk.kept; ++k) {
    line.frameNumber(farWalk.lastNumber[k % 8]);
    appendAddress(farWalk.last[k % 8]);
    line.writeTo(2);
  }
}

void stepNames() {
  bool first = true;
  for (int i = 0; i < frameRecordCount; ++i) {
    const FrameRecord& f = frameRecords[i];
    // Later frames hold return addresses and are looked up one byte earlier, inside the call. The
    // byte is added again when printing: a function at 0x1000 with return address 0x1020 shows
    // +0x20.
    const uintptr_t back = f.number == 0 ? 0 : 1;
    Dl_info info{};
    if (!dladdr(reinterpret_cast<void*>(f.address - back), &info) || !info.dli_sname || !info.dli_sname[0]) continue;
    const uintptr_t displacement = f.address - back - reinterpret_cast<uintptr_t>(info.dli_saddr);
    // A symbol 64 KiB or more away is just the nearest one known and would mislead, so the frame
    // gets no name.
    if (displacement >= 0x10000) continue;
    if (first) {
      line.text("names, where the system has them (without the build's symbols, the nearest function a library exports):");
      line.writeTo(2);
      first = false;
    }
    line.frameNumber(f.number).text(info.dli_sname).text("+").hex(displacement + back, 1, false);
    line.writeTo(2);
  }
}

void stepEnd() {
  line.text("end of the report: the program ends with code ").hex(crashInfo.code, 8, true);
  line.writeTo(2);
}

void runStep(void (*step)()) {
  line.reset();
  // The signal mask is saved as well, so that jumping out of a handler restores it. A jump comes
  // back here with the code of the second fault, not 0.
  const int jumped = sigsetjmp(stepJump, 1);
  if (jumped == 0) {
    inStep = 1;
    step();
    inStep = 0;
    // Sends whatever the step left in the line without writing it.
    line.writeTo(2);
    return;
  }
  inStep = 0;
  // Drops the half-built line, so that its text does not run into the message.
  line.reset();
  // The code travelled as an int; casting it back restores values with the top bit set.
  line.text("(a step of the report failed, ").hex(uint32_t(jumped), 8, true).text(": left out)");
  line.writeTo(2);
}

[[noreturn]] void writeReportAndEnd() {
  // Must be stored before the first step, or a fault in a step would be taken for one on another
  // thread.
  reportingThread.store(currentTid());
  if (watchdogRunning.load()) sem_post(&reportSemaphore);
  static void (*const steps[8])() = {&stepFlush,     &stepHeadline, &stepPlace, &stepStack,
                                     &stepProviders, &stepFarEnd,   &stepNames, &stepEnd};
  for (auto* step : steps) runStep(step);
  endProcess(crashInfo.code);
}

// A fault or a fatal end after a report began: on the reporting thread a
// fault inside a step leaves the step out, anywhere else it cuts the report
// short; other threads wait for the report to end the process.
[[noreturn]] void faultDuringReport(uint32_t code) {
  if (currentTid() == reportingThread.load()) {
    if (inStep) siglongjmp(stepJump, int(code));
    writeAll(kCutShort, sizeof kCutShort - 1);
    endProcess(crashInfo.code);
  }
  // The thread writing the report normally ends the process during this sleep; if it does not,
  // this thread does so when the time is up.
  sleepMs(reportTimeLimitMs.load());
  endProcess(crashInfo.code);
}

// Takes down what the signal tells about the crash and starts the report; when a report is already
// under way it goes to `faultDuringReport`, which does not return.
void onSignal(int signal, siginfo_t* info, void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  const uintptr_t faultAddress = reinterpret_cast<uintptr_t>(info ? info->si_addr : nullptr);
  const bool guard = signal == SIGSEGV && ::platform::inCurrentThreadGuard(faultAddress);
  const uint32_t code = codeForSignal(signal, info ? info->si_code : 0, guard);
  // When the handler returns, `abort` restores the default action and raises the signal again, so
  // the debugger sees the abort itself.
  if (signal == SIGABRT && !reportStarted.load() && debuggerAttached()) return;  // abort goes on as usual
  if (reportStarted.exchange(true)) faultDuringReport(code);
  Crash& c = crashInfo;
  c.thread = currentTid();
  c.code = code;
  c.hasContext = uc != nullptr;
  if (uc) {
    c.ip = uint64_t(uc->uc_mcontext.gregs[REG_RIP]);
    c.sp = uint64_t(uc->uc_mcontext.gregs[REG_RSP]);
  }
  if (signal == SIGABRT) {
    c.fromException = false;
    // Eight bytes are the seven characters and the terminator.
    std::memcpy(c.description, "abort()", 8);
  } else {
    c.fromException = true;
    c.faultAddress = faultAddress;
    if (signal == SIGSEGV || signal == SIGBUS) {
      const uint64_t err = uc ? uint64_t(uc->uc_mcontext.gregs[REG_ERR]) : 0;
      // In the processor's page-fault code bit 4 marks an instruction fetch and bit 1 a write:
      // 0x14 gives 2, 0x6 gives 1 and 0x4 gives 0.
      c.access = (err & 0x10u) ? 2 : (err & 0x2u) ? 1 : 0;
    }
  }
  writeReportAndEnd();
}

void terminateHandler() {
  if (reportStarted.load() == false && debuggerAttached()) {
    // With the default action back in place the abort does not come to `onSignal`, and the
    // debugger stops here.
    std::signal(SIGABRT, SIG_DFL);
    std::abort();
  }
  if (reportStarted.exchange(true)) faultDuringReport(kCodeFatal);
  Crash& c = crashInfo;
  // This text stays when terminate was called with no exception in flight.
  std::snprintf(c.description, sizeof c.description, "%s", "std::terminate");
  if (std::exception_ptr p = std::current_exception()) {
    try {
      // Rethrowing is how the exception's type is found out, and with it the message of a standard
      // one.
      std::rethrow_exception(p);
    } catch (const std::exception& e) {
      std::snprintf(c.description, sizeof c.description, "an exception nothing caught: %s (std::terminate)", e.what());
    } catch (...) {
      std::snprintf(c.description, sizeof c.description, "%s",
                    "an exception nothing caught, of no standard type (std::terminate)");
    }
  }
  c.fromException = false;
  c.fromTerminate = true;
  c.code = kCodeFatal;
  c.thread = currentTid();
  writeReportAndEnd();
}

void* watchdog(void*) {
  ::platform::prepareThreadForSignals();
  pthread_setname_np(pthread_self(), "CrashReport");
  // `sem_wait` also returns when interrupted; without the loop the time limit would start with no
  // crash at hand.
  while (sem_wait(&reportSemaphore) != 0) {
  }
  sleepMs(reportTimeLimitMs.load());
  writeAll(kCutShort, sizeof kCutShort - 1);
  endProcess(crashInfo.code);
}

_Unwind_Reason_Code countFrame(_Unwind_Context*, void* count) {
  ++*static_cast<int*>(count);
  return _URC_NO_REASON;
}

}  // namespace

// ---------------------------------------------------------------------------

uint32_t codeForSignal(int signal, int siCode, bool inStackGuard) {
  switch (signal) {
    // A touch of the thread's guard area means that the stack ran out; the same signal at any
    // other address is a plain bad access.
    case SIGSEGV: return inStackGuard ? kCodeStackOverflow : kCodeAccessViolation;
    case SIGBUS: return kCodeInPageError;
    case SIGILL: return kCodeIllegalInstruction;
    case SIGFPE:
      if (siCode == FPE_INTDIV) return kCodeIntegerDivide;
      if (siCode == FPE_INTOVF) return kCodeIntegerOverflow;
      return kCodeFloatingPoint;
    case SIGTRAP: return kCodeBreakpoint;
    default: return kCodeFatal;
  }
}

const char* codeName(uint32_t code) {
  switch (code) {
    case 0x80000002u: return "misaligned access";
    case 0x80000003u: return "breakpoint";
    case 0xC0000005u: return "access violation";
    case 0xC0000006u: return "page of memory that could not be brought in";
    case 0xC000001Du: return "illegal instruction";
    case 0xC0000025u: return "exception that could not be continued from";
    case 0xC000008Cu: return "array bounds exceeded";
    case 0xC0000094u: return "integer division by zero";
    case 0xC0000095u: return "integer overflow";
    case 0xC0000096u: return "privileged instruction";
    case 0xC00000FDu: return "stack overflow";
    case 0xC0000374u: return "heap corruption";
    case 0xC06D007Eu: return "library that could not be loaded when first called";
    case 0xC06D007Fu: return "function missing from a library loaded when first called";
    case 0xE06D7363u: return "C++ exception nothing caught";
    default: break;
  }
  // The seven codes between the array-bounds code and integer division share one name.
  if (code >= 0xC000008Du && code <= 0xC0000093u) return "floating-point exception";
  return "exception";
}

ReportLine& ReportLine::text(const char* s) {
  if (s)
    for (; *s; ++s) put(*s);
  return *this;
}

ReportLine& ReportLine::text(const char* s, size_t n) {
  for (size_t i = 0; i < n; ++i) put(s[i]);
  return *this;
}

// `digits` is a least width, not a limit: 0x1f with 4 gives 0x001f, while a longer value is
// printed in full. The digits arise lowest first and are put out in reverse. Zero gives one digit,
// thanks to the do-while.
ReportLine& ReportLine::hex(uint64_t value, int digits, bool upper) {
  const char* set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char d[16];
  int n = 0;
  do {
    d[n++] = set[value & 0xFu];
    value >>= 4;
  } while (value != 0);
  put('0');
  put('x');
  for (int i = n; i < digits && i < 16; ++i) put('0');
  while (n > 0) put(d[--n]);
  return *this;
}

ReportLine& ReportLine::dec(uint64_t value) {
  // 20 digits hold the largest 64-bit value, 18446744073709551615.
  char d[20];
  int n = 0;
  do {
    d[n++] = char('0' + value % 10);
    value /= 10;
  } while (value != 0);
  while (n > 0) put(d[--n]);
  return *this;
}

ReportLine& ReportLine::frameNumber(uint64_t n) {
  // One space fewer from 10 on keeps the columns in line up to frame 99.
  text(n < 10 ? "   " : "  ");
  dec(n);
  return text("  ");
}

size_t ReportLine::finish() {
  if (empty()) return 0;
  data_[length_] = '\n';
  const size_t bytes = length_ + 1;
  // The length goes back to just the prefix while the bytes stay in place, so they must be written
  // before more text is added.
  length_ = kPrefixLength;
  return bytes;
}

void ReportLine::writeTo(int fd) {
  const size_t bytes = finish();
  if (bytes == 0) return;
  // Standard error gets the retries of `writeAll`; another descriptor gets a single attempt.
  if (fd == 2) {
    writeAll(data_, bytes);
  } else {
    ssize_t ignored = ::write(fd, data_, bytes);
    (void)ignored;
  }
}

bool addReportLineProvider(ReportLineProvider provider) {
  if (!provider) return false;
  for (std::atomic<ReportLineProvider>& slot : providerSlots) {
    // A failed exchange puts the slot's occupant here, so null has to be set again for each slot.
    // If the occupant is the same provider, it is already registered and the answer is true. With
    // every slot taken by others it is false.
    ReportLineProvider expected = nullptr;
    if (slot.compare_exchange_strong(expected, provider)) return true;
    if (expected == provider) return true;
  }
  return false;
}

ReportLineProvider reportLineProvider(int index) {
  if (index < 0 || index >= kReportLineProviderSlots) return nullptr;
  return providerSlots[index].load();
}

void writeProviderLines() {
  static char buffer[512];
  for (;;) {
    const int index = nextProvider.fetch_add(1);
    if (index >= kReportLineProviderSlots) return;
    ReportLineProvider provider = providerSlots[index].load();
    if (!provider) return;
    std::memset(buffer, 0, sizeof buffer);
    provider(buffer, sizeof buffer);
    // Ends the text even if the provider filled the whole buffer. An empty text writes no line.
    buffer[sizeof buffer - 1] = '\0';
    if (buffer[0] != '\0') {
      line.reset();
      line.text(buffer);
      line.writeTo(2);
    }
  }
}

void setReportTimeLimit(unsigned milliseconds) { reportTimeLimitMs.store(milliseconds); }

namespace detail {

// Kept out of line and with external linkage so that the report's names show
// where the deliberate crashes happen.
[[gnu::noinline]] void throwCrashTestError(const char* what) { throw std::runtime_error(what); }
// The exception can't leave a noexcept function, so the throw ends in `std::terminate`.
[[gnu::noinline]] void escapeNoexcept(const char* what) noexcept { throwCrashTestError(what); }

// Being volatile, it must be read at each level, so the compiler can't treat the recursion as
// endless.
volatile bool keepRecursing = true;
[[gnu::noinline]] uint64_t recurseWithoutEnd(uint64_t depth) {
  volatile uint64_t local[8];
  local[depth & 7] = depth;
  uint64_t below = keepRecursing ? recurseWithoutEnd(depth + 1) : 0;
  // Using the array after the call keeps the frame alive, so the recursion can't be turned into a
  // loop that needs no stack.
  return below + local[depth & 7];
}

[[gnu::noinline]] __attribute__((no_sanitize("null"))) void writeThroughNull() {
  // The pointer itself is volatile and so has to be loaded when the code runs; the compiler can't
  // work out the null beforehand and drop the store.
  volatile int* volatile target = nullptr;
  *target = 1;
}

}  // namespace detail

void crashOnPurpose(const char* kind) {
  // Null and empty both mean the null write, and so does any word that none of the comparisons
  // below knows.
  const char* shown = (kind && kind[0]) ? kind : "null";
  std::fprintf(stderr, "ZANT_CRASH_TEST: crashing on purpose (%s)\n", shown);
  std::fflush(stderr);
  if (std::strcmp(shown, "terminate") == 0) detail::escapeNoexcept("ZANT_CRASH_TEST");
  if (std::strcmp(shown, "overflow") == 0) detail::recurseWithoutEnd(0);
  if (std::strcmp(shown, "abort") == 0) std::abort();
  detail::writeThroughNull();
  std::abort();  // not reached
}

bool install() {
  int state = installState.load();
  // A later call does nothing but repeat the outcome of the first: true when installed, false when
  // switched off.
  if (state != 0) return state == 1;
  const char* sw = std::getenv("ZANT_CRASH_REPORT");
  if (sw && sw[0] == '0') {
    installState.store(2);
    return false;
  }
  int expected = 0;
  if (!installState.compare_exchange_strong(expected, 1)) return expected == 1;

  // The program's name and the modules loaded so far.
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  // `readlink` adds no terminator, and its -1 on failure must not be used as an index; the path is
  // then empty.
  path[n > 0 ? n : 0] = '\0';
  copyName(programName, path);
  moduleCount = 0;
  dl_iterate_phdr(&noteModule, nullptr);
  // One walk now binds the unwinder and fills its caches before any crash.
  int frames = 0;
  _Unwind_Backtrace(&countFrame, &frames);

  ::platform::prepareThreadForSignals();
  // Without the semaphore or the thread, the handlers are still installed and the report runs
  // without a time limit.
  if (sem_init(&reportSemaphore, 0, 0) == 0) {
    pthread_t thread;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_create(&thread, &attr, &watchdog, nullptr) == 0) watchdogRunning.store(true);
    pthread_attr_destroy(&attr);
  }

  struct sigaction action{};
  action.sa_sigaction = &onSignal;
  // The alternate stack is needed because an overflowed stack has no room for the handler.
  // SA_NODEFER lets a fault inside a step reach `onSignal` again, where the step can be left out;
  // were the signal blocked, the kernel would end the process at once.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT}) sigaction(signal, &action, nullptr);
  std::set_terminate(terminateHandler);
  return true;
}

}  // namespace zant::crash

// EE executable parts the game asks the IOP to load: the guest's device path
// is resolved to a host file under its device's folder and the file's
// loadable segments are copied straight into RDRAM or the scratchpad; the
// result record tells the guest the entry point and gp.

#include <atomic>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "ee/ps2_sif_commands.h"
#include "ee/ps2_syscalls_common.h"
#include "iop/iop_path.h"
#include "platform/ascii.h"
#include "runtime/elf_file.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"
#include "stubs/disc_overlay.h"

namespace fs = std::filesystem;

namespace ps2_syscalls {

namespace {

using detail::arg;
using detail::result;
using detail::store32;

constexpr uint32_t kGuestStringBytes = 252;
constexpr uint32_t kElfHeaderBytes = 52;
constexpr uint32_t kProgramHeaderBytes = zant::elf::kProgramHeaderBytes;
constexpr uint32_t kSectionHeaderBytes = 40;
// Size of the MIPS register-information record. Its last word, at offset 20, is the gp value that
// findGp returns.
constexpr uint32_t kRegInfoBytes = 24;
constexpr uint32_t kProgramLoad = 1;
constexpr uint32_t kProgramMipsRegInfo = 0x70000000;
constexpr uint32_t kSectionMipsRegInfo = 0x70000006;
// These three limits cap how many lines of each kind are printed per process. The counters keep
// rising after the cap, so later events are silent but still change nothing else.
constexpr uint32_t kFilterLines = 8;
constexpr uint32_t kLoadedLines = 16;
constexpr uint32_t kFailureLines = 16;
constexpr const char* kLeavesItsFolder = "the path leaves its folder";

constinit std::atomic<uint32_t> gFilterLines{0};
constinit std::atomic<uint32_t> gLoadedLines{0};
constinit std::atomic<uint32_t> gFailureLines{0};

using zant::elf::File;
using zant::elf::le16;
using zant::elf::le32;
using zant::elf::readAt;


// The process's current folder in lexically normal form, or empty when it
// cannot be read.
std::string currentFolder() {
  // The error_code overload reports failure through ec instead of throwing, so an unreadable
  // current folder becomes an empty string that callers replace with a relative fallback.
  std::error_code ec;
  const fs::path current = fs::current_path(ec);
  if (ec) return "";
  return current.lexically_normal().string();
}

// Never empty: "." keeps the joined path relative, and fopen then resolves it against the
// process's current folder.
std::string currentOrDot() {
  const std::string current = currentFolder();
  return current.empty() ? std::string(".") : current;
}

// Picks in order of preference: the device's own configured folder, then the folder of the main
// ELF, then the fallback text.
std::string firstOf(const fs::path& a, const fs::path& b, const std::string& fallback) {
  if (!a.empty()) return a.string();
  if (!b.empty()) return b.string();
  return fallback;
}

// The host file a guest path names, and whether the path stays inside the
// folder of its device.
struct HostFile {
  // Empty when the path has no host counterpart. SifLoadElfPart then returns -1 without a failure
  // line, unlike a path that is not contained.
  std::string path;
  bool contained = true;
};

HostFile hostFileFor(const std::string& guestPath) {
  const IopPath parsed = parseIopPath(guestPath);
  const HostPaths& paths = HostPaths::instance();
  HostFile out;
  switch (parsed.kind) {
    case IopPathKind::host:
      out.path = hostPathUnder(firstOf(paths.hostRoot, paths.elfDirectory, currentOrDot()), parsed.relative);
      // The containment test must see the normalised text, because hostPathUnder joins that same
      // form. Testing the raw guest path would judge a different string from the one opened.
      out.contained = staysInsideItsFolder(normalizeElfPartPath(parsed.relative));
      break;
    case IopPathKind::cdrom: {
      out.contained = staysInsideItsFolder(normalizeElfPartPath(parsed.relative));
      fs::path overlay;
      // The overlay is asked only for contained paths. When it answers true but leaves the overlay
      // path empty, the host path stays empty and the load fails rather than falling back to the
      // disc folder.
      if (out.contained && DiscOverlay::resolve(parsed.relative, overlay, "executable"))
        out.path = overlay.empty() ? std::string() : overlay.lexically_normal().string();
      else
        out.path = hostPathUnder(firstOf(paths.cdRoot, paths.elfDirectory, currentOrDot()), parsed.relative);
      break;
    }
    // The memory card folder is the configured one, else "mc0" beside the main ELF, else "mc0"
    // under the current folder, else the bare relative "mc0".
    case IopPathKind::mc: {
      std::string base;
      if (!paths.mcRoot.empty()) {
        base = paths.mcRoot.string();
      } else if (!paths.elfDirectory.empty()) {
        base = (paths.elfDirectory / "mc0").string();
      } else {
        const std::string current = currentFolder();
        base = current.empty() ? std::string("mc0") : (fs::path(current) / "mc0").lexically_normal().string();
      }
      out.path = hostPathUnder(base, parsed.relative);
      out.contained = staysInsideItsFolder(normalizeElfPartPath(parsed.relative));
      break;
    }
    case IopPathKind::native:
      // A drive path names any host file: never followed.
      out.path = fs::path(parsed.relative).lexically_normal().string();
      // The path is filled in only so the failure line can show it; this flag makes SifLoadElfPart
      // refuse before any file is opened.
      out.contained = false;
      break;
    // No host file exists for these kinds, so the path stays empty and the load ends in -1.
    case IopPathKind::none:
    case IopPathKind::rom:
      break;
  }
  return out;
}

// Returns -1 so that callers can log and leave in one statement. The returned value is the same
// whether or not the line is still printed.
int32_t fail(const std::string& guestPath, const std::string& hostPath, const char* reason) {
  if (gFailureLines.fetch_add(1, std::memory_order_relaxed) < kFailureLines)
    std::fprintf(stderr, "[SifLoadElfPart] failed path=\"%s\" host=\"%s\" reason=%s\n", guestPath.c_str(),
                 hostPath.c_str(), reason);
  return -1;
}

// The gp of the register-information record: the program headers first,
// then the section headers; 0 when there is none (or a read fails, or the
// program-header table does not check out).
uint32_t findGp(std::FILE* f, const uint8_t* header, uint64_t fileBytes) {
  // Repeats the check SifLoadElfPart has already made, so the program-header loop below does not
  // depend on its caller having done so.
  if (zant::elf::checkProgramHeaders(header, fileBytes) != zant::elf::TableFault::None) return 0;
  const uint32_t phoff = le32(header + 28), shoff = le32(header + 32);
  const uint16_t phentsize = le16(header + 42), phnum = le16(header + 44);
  const uint16_t shentsize = le16(header + 46), shnum = le16(header + 48);
  uint8_t info[kRegInfoBytes];
  for (uint32_t j = 0; j < phnum; ++j) {
    uint8_t ph[kProgramHeaderBytes];
    // The position is computed in 64 bits so a large table offset cannot wrap. With a table at 52
    // and 32-byte entries, header 2 is read at 52 + 2 * 32 = 116.
    if (!readAt(f, uint64_t{phoff} + uint64_t{j} * phentsize, ph, sizeof ph)) return 0;
    // Word 16 is the size in the file. A record shorter than 24 bytes would not hold the gp word,
    // so the search moves on to the next header.
    if (le32(ph + 0) != kProgramMipsRegInfo || le32(ph + 16) < kRegInfoBytes) continue;
    // The first suitable header decides: if its record cannot be read the answer is 0, and the
    // section headers are not tried.
    return readAt(f, le32(ph + 4), info, sizeof info) ? le32(info + 20) : 0;
  }
  // Reached only when no program header qualified. Section headers lay their fields out
  // differently: type at 4, file offset at 16, size at 20.
  for (uint32_t i = 0; i < shnum; ++i) {
    uint8_t sh[kSectionHeaderBytes];
    if (!readAt(f, uint64_t{shoff} + uint64_t{i} * shentsize, sh, sizeof sh)) return 0;
    if (le32(sh + 4) != kSectionMipsRegInfo || le32(sh + 20) < kRegInfoBytes) continue;
    return readAt(f, le32(sh + 16), info, sizeof info) ? le32(info + 20) : 0;
  }
  return 0;
}

}  // namespace

std::string readGuestText(const uint8_t* rdram, uint32_t address, uint32_t limit) {
  std::string text;
  if (!rdram || address == 0) return text;
  for (uint32_t i = 0; i < limit; ++i) {
    // The mask wraps the address into the 32 MiB of RDRAM, so segment bits drop out: 0x80100000
    // reads from offset 0x100000, and a string that reaches the last byte continues at offset 0.
    const char c = static_cast<char>(rdram[(address + i) & (kRdramBytes - 1)]);
    if (c == '\0') break;
    text.push_back(c);
  }
  return text;
}

// Longer text is cut at the limit, not rejected.
std::string readGuestString(const uint8_t* rdram, uint32_t address) {
  return readGuestText(rdram, address, kGuestStringBytes);
}

// For example "\SYS\MAIN.ELF;1" becomes "/SYS/MAIN.ELF;1", then "/SYS/MAIN.ELF", then
// "SYS/MAIN.ELF". Letter case is kept; sifModuleKey lowers it separately.
std::string normalizeElfPartPath(const std::string& path) {
  std::string p = path;
  for (char& c : p)
    if (c == '\\') c = '/';
  const size_t semicolon = p.find(';');
  // Only digits may follow the first semicolon. "A;1" loses its suffix, while "A;", "A;x" and
  // "A;1;2" stay whole.
  if (semicolon != std::string::npos && semicolon + 1 < p.size() &&
      p.find_first_not_of("0123456789", semicolon + 1) == std::string::npos)
    p.erase(semicolon);
  const size_t start = p.find_first_not_of("/\\");
  return start == std::string::npos ? std::string() : p.substr(start);
}

std::string hostPathUnder(const std::string& base, const std::string& relative) {
  fs::path p(base);
  const std::string r = normalizeElfPartPath(relative);
  // The leading separators must already be gone here: appending an absolute path with /= would
  // discard the base folder. An empty relative path yields the base itself.
  if (!r.empty()) p /= r;
  // Purely textual: ".." is folded without touching the disk and may climb above the base, so
  // containment has to be judged separately, as hostFileFor does.
  return p.lexically_normal().string();
}

// Checks run from cheap to costly: path, header, header table, then each segment just before it is
// copied. Segments are written straight to guest memory, so a failure at a later segment or at the
// result record leaves the earlier ones in place.
int32_t SifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t pathAddress,
                       const std::string& section, uint32_t resultAddress) {
  if (!rdram || !ctx) return -1;
  const std::string guestPath = readGuestString(rdram, pathAddress);
  if (guestPath.empty()) return -1;
  const HostFile host = hostFileFor(guestPath);
  if (host.path.empty()) return -1;
  if (!host.contained) return fail(guestPath, host.path, kLeavesItsFolder);

  File file(std::fopen(host.path.c_str(), "rb"));
  if (!file) return fail(guestPath, host.path, "failed to open ELF");
  uint8_t header[kElfHeaderBytes];
  if (!readAt(file.get(), 0, header, sizeof header)) return fail(guestPath, host.path, "failed to read ELF header");
  // Offset 18 is the machine (8 is MIPS) and offset 16 the file type (2 is a fixed-address
  // executable), so relocatable objects are refused.
  if (le32(header) != zant::elf::kMagic || le16(header + 18) != 8 || le16(header + 16) != 2)
    return fail(guestPath, host.path, "not a MIPS executable ELF");
  // The table is checked whole before any segment is read: entries smaller
  // than a program header would make one header count many times over.
  const int64_t fileBytes = zant::elf::fileSize(file.get());
  if (fileBytes < 0) return fail(guestPath, host.path, "failed to read ELF program headers");
  switch (zant::elf::checkProgramHeaders(header, uint64_t(fileBytes))) {
    case zant::elf::TableFault::None:
      break;
    case zant::elf::TableFault::EntrySize:
      return fail(guestPath, host.path, "ELF program-header entry size below 32");
    case zant::elf::TableFault::OutOfRange:
      return fail(guestPath, host.path, "failed to read ELF program headers");
  }

  // The section name only affects this log line; the loop below selects by segment type whatever
  // was asked. "all" in any letter case short-circuits and does not use up a line.
  if (zant::ascii::toLowerCopy(section) != "all" && gFilterLines.fetch_add(1, std::memory_order_relaxed) < kFilterLines)
    emitRuntimeLog("[SifLoadElfPart] section filter \"" + section +
                   "\" requested; loading PT_LOAD segments only.\n");

  const uint32_t entry = le32(header + 24);
  const uint32_t phoff = le32(header + 28);
  const uint16_t phentsize = le16(header + 42);
  const uint16_t phnum = le16(header + 44);
  // Without a runtime there is no scratchpad, and every segment goes to RDRAM through the plain
  // address mask.
  uint8_t* scratchpad = runtime ? runtime->memory.scratchpad : nullptr;
  uint32_t copied = 0;
  for (uint32_t j = 0; j < phnum; ++j) {
    uint8_t ph[kProgramHeaderBytes];
    if (!readAt(file.get(), uint64_t{phoff} + uint64_t{j} * phentsize, ph, sizeof ph))
      return fail(guestPath, host.path, "failed to read ELF program headers");
    const uint32_t type = le32(ph + 0), offset = le32(ph + 4), vaddr = le32(ph + 8);
    const uint32_t filesz = le32(ph + 16), memsz = le32(ph + 20);
    // Segments that occupy no memory are skipped and not counted, so a file holding only such
    // segments ends as a failure below.
    if (type != kProgramLoad || memsz == 0) continue;
    // Required by the code below: the range checks cover memsz only, and memsz - filesz would wrap
    // to a huge fill length.
    if (filesz > memsz) return fail(guestPath, host.path, "ELF segment filesz > memsz");

    uint8_t* destination = nullptr;
    // One unsigned comparison tests both ends of the window. An address just below it wraps to a
    // huge value and fails, while 0x70000100 gives 0x100 and passes.
    if (runtime && vaddr - kScratchpadWindow <= kScratchpadBytes - 1) {
      const uint32_t at = runtime->memory.translate(vaddr);
      // The window test covered only the start. A segment at offset 0x3F00 with 0x200 bytes would
      // end at 0x4100, beyond the 16 KiB, and is refused.
      if (uint64_t{at} + memsz > kScratchpadBytes || !scratchpad)
        return fail(guestPath, host.path, "ELF scratchpad segment out of range");
      destination = scratchpad + at;
    } else {
      const uint32_t at = runtime ? runtime->memory.translate(vaddr) : (vaddr & (kRdramBytes - 1));
      // Unlike guest strings, a segment does not wrap round the end of RDRAM. The 64-bit sum keeps
      // a huge memsz from overflowing past this test.
      if (uint64_t{at} + memsz > kRdramBytes) return fail(guestPath, host.path, "ELF RDRAM segment out of range");
      // Reported before the bytes change and for memsz rather than filesz, because the zero fill
      // writes to guest memory too.
      noteGuestWrite(rdram, at, memsz, "SifLoadElfPart", ctx);
      destination = rdram + at;
    }
    if (!readAt(file.get(), offset, destination, filesz))
      return fail(guestPath, host.path, "failed to read ELF segment payload");
    // Clears the part that has no bytes in the file: filesz 0x100 and memsz 0x180 leave 0x80 zero
    // bytes. Equal sizes make this a zero-length fill.
    std::memset(destination + filesz, 0, memsz - filesz);
    ++copied;
  }
  if (copied == 0) return fail(guestPath, host.path, "ELF has no loadable segments");

  // Has to run before the file is released, since the record is read from it.
  uint32_t gp = findGp(file.get(), header, uint64_t(fileBytes));
  file.reset();
  // Zero means no usable record was found, so the guest gets back the gp it is already running
  // with.
  if (gp == 0) gp = ctx->r[28].u32[0];

  if (resultAddress != 0) {
    // The record must fit wholly in guest memory.
    uint8_t* record = guestSpan(rdram, resultAddress, 16, 1);
    if (!record) return -1;
    noteGuestWrite(rdram, resultAddress, 16, "SifLoadElfPart", ctx);
    // Record layout: entry point, gp, the caller's current stack pointer (register 29), and a zero
    // word.
    store32(record, 0, entry);
    store32(record, 4, gp);
    store32(record, 8, ctx->r[29].u32[0]);
    store32(record, 12, 0);
  }
  if (gLoadedLines.fetch_add(1, std::memory_order_relaxed) < kLoadedLines) {
    char numbers[64];
    // The longest text, with two 8-digit values, takes 30 characters and a terminator, well within
    // the buffer.
    std::snprintf(numbers, sizeof numbers, " epc=0x%x gp=0x%x\n", entry, gp);
    emitRuntimeLog("[SifLoadElfPart] loaded \"" + guestPath + "\"" + numbers);
  }
  return 0;
}

void resetElfPartLinesForTesting() {
  gFilterLines.store(0, std::memory_order_relaxed);
  gLoadedLines.store(0, std::memory_order_relaxed);
  gFailureLines.store(0, std::memory_order_relaxed);
}

}  // namespace ps2_syscalls

namespace ps2_stubs {

void sifLoadElfPart(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  std::string section = ps2_syscalls::readGuestString(rdram, ps2_syscalls::detail::arg(ctx, 1));
  // A section address of 0 also reads as empty text, so a guest that passes none gets "all" and no
  // filter line.
  if (section.empty()) section = "all";
  const int32_t status = ps2_syscalls::SifLoadElfPart(rdram, ctx, runtime, ps2_syscalls::detail::arg(ctx, 0),
                                                      section, ps2_syscalls::detail::arg(ctx, 2));
  ps2_syscalls::detail::result(ctx, status);
}

}  // namespace ps2_stubs

// The boot executable's loader: a 32-bit little-endian MIPS executable whose
// PT_LOAD segments go into RDRAM or the scratchpad. It also completes the
// host paths, registers the executable segments as code regions, fixes the
// guest heap and stack bounds, sets the entry point, resets the rom0 table and
// the IOP side, and applies the game overrides that match the file.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "gamemodule/game_overrides.h"
#include "runtime/crc32.h"
#include "runtime/elf_file.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"
#include "runtime/runtime_log.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kElfHeaderSize = 52;
constexpr uint64_t kProgramHeaderSize = zant::elf::kProgramHeaderBytes;
constexpr uint32_t kScratchpadVirtual = 0x70000000;
constexpr uint32_t kFirstHeapEnd = 0x100000;  // the lowest the executable's end counts as

using zant::elf::File;
using zant::elf::readAt;
using zant::elf::le16;
using zant::elf::le32;

// One line on standard error; the load then fails.
bool refuse(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  return false;
}

std::string hex(uint64_t value) {
  // "0x", at most sixteen digits and the terminator make 19 characters, so any 64-bit value fits.
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// Absolute and lexically normal; a path that cannot be made absolute is only
// normalised; an empty path stays empty.
fs::path normalised(const fs::path& p) {
  if (p.empty()) return p;
  std::error_code ec;
  fs::path absolute = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  return absolute.lexically_normal();
}

// Works on a copy and stores it back at the end. A non-empty argument replaces the host, CD and
// memory card roots: "/games/x/SLUS_999.17" gives "/games/x" twice and "/games/x/mc0". With an
// empty argument, roots set earlier are kept.
void completeHostPaths(const std::string& argument) {
  HostPaths paths = HostPaths::instance();
  paths.elfPath = normalised(fs::path(argument));
  if (!paths.elfPath.empty()) {
    paths.elfDirectory = paths.elfPath.parent_path();
    if (!paths.elfDirectory.empty()) {
      paths.hostRoot = paths.elfDirectory;
      paths.cdRoot = paths.elfDirectory;
      paths.mcRoot = paths.elfDirectory / "mc0";
    }
  }
  for (fs::path* p : {&paths.elfPath, &paths.elfDirectory, &paths.hostRoot, &paths.cdRoot, &paths.mcRoot,
                      &paths.cdImage})
    *p = normalised(*p);
  if (paths.elfDirectory.empty() && !paths.elfPath.empty()) paths.elfDirectory = paths.elfPath.parent_path();
  if (paths.hostRoot.empty()) paths.hostRoot = paths.elfDirectory;
  if (paths.cdRoot.empty()) paths.cdRoot = paths.elfDirectory;
  if (paths.mcRoot.empty()) paths.mcRoot = paths.elfDirectory / "mc0";
  // The environment is read last, so it overrides whatever was derived above; a variable that is
  // set but empty counts as unset.
  if (const char* mc = std::getenv("ZANT_MC_ROOT"); mc && *mc) paths.mcRoot = normalised(fs::path(mc));
  if (const char* image = std::getenv("ZANT_CD_IMAGE"); image && *image) paths.cdImage = normalised(fs::path(image));
  HostPaths::instance() = paths;
}

}  // namespace

// The steps depend on their order: segments first, then the heap and stack bounds drawn from their
// highest end, then the overrides, which see the finished memory image. The host paths are
// replaced before the file is opened, so they change even when the load fails.
bool PS2Runtime::loadELF(const std::string& elfPath) {
  completeHostPaths(elfPath);

  File file(std::fopen(elfPath.c_str(), "rb"));
  if (!file) return refuse("Failed to open ELF file: " + elfPath);
  std::FILE* f = file.get();
  const int64_t end = zant::elf::fileSize(f);
  if (end < 0) return refuse("Failed to read ELF header from: " + elfPath);
  const uint64_t fileSize = uint64_t(end);

  // Header.
  if (fileSize < kElfHeaderSize) return refuse("ELF file is too small: " + elfPath);
  uint8_t header[kElfHeaderSize];
  if (!readAt(f, 0, header, sizeof header)) return refuse("Failed to read ELF header from: " + elfPath);
  if (le32(header) != zant::elf::kMagic) return refuse("Invalid ELF magic number");
  if (header[4] != 1 || header[5] != 1) return refuse("Unsupported ELF format (expected 32-bit little-endian).");
  // In the ELF header, type 2 is an executable with fixed addresses and machine 8 is MIPS.
  const uint16_t type = le16(header + 16), machine = le16(header + 18);
  if (machine != 8 || type != 2) return refuse("Not a MIPS executable ELF file");
  const uint32_t entry = le32(header + 24);
  const uint32_t phoff = le32(header + 28);
  const uint16_t phentsize = le16(header + 42);
  const uint16_t phnum = le16(header + 44);
  switch (zant::elf::checkProgramHeaders(header, fileSize)) {
    case zant::elf::TableFault::None:
      break;
    case zant::elf::TableFault::EntrySize:
      return refuse("Unsupported ELF program-header entry size: " + std::to_string(phentsize));
    case zant::elf::TableFault::OutOfRange:
      return refuse("ELF program-header table is out of range.");
  }

  // The entry point is set before any segment is read.
  mainContext.pc = entry;
  guestPc.store(entry, std::memory_order_relaxed);

  // Segments.
  uint64_t highestRdramEnd = kFirstHeapEnd;
  // Stays false when the headers hold nothing to load. A file with no program headers passes the
  // table check above and is refused through this flag after the loop.
  bool loaded = false;
  for (uint32_t i = 0; i < phnum; ++i) {
    const std::string index = std::to_string(i);
    const uint64_t at = uint64_t(phoff) + uint64_t(i) * phentsize;
    if (at + kProgramHeaderSize > fileSize) return refuse("ELF program header " + index + " is out of range.");
    uint8_t ph[kProgramHeaderSize];
    if (!readAt(f, at, ph, sizeof ph)) return refuse("Failed to read ELF program header " + index);
    const uint32_t pType = le32(ph), pOffset = le32(ph + 4), pVaddr = le32(ph + 8);
    const uint32_t pFilesz = le32(ph + 16), pMemsz = le32(ph + 20), pFlags = le32(ph + 24);
    // Type 1 is PT_LOAD. Segments of no memory size are skipped before the other checks, so an odd
    // address or offset in one cannot fail the load.
    if (pType != 1 || pMemsz == 0) continue;
    if (pFilesz > pMemsz) return refuse("ELF segment " + index + " has filesz > memsz.");
    // The sum is taken in 64 bits; in 32 bits a large offset could wrap round and pass.
    if (uint64_t(pOffset) + pFilesz > fileSize) return refuse("ELF segment " + index + " exceeds file bounds.");

    // The unsigned subtraction wraps for addresses below the scratchpad, so one compare tests both
    // ends: 0x00100000 gives 0x90100000, far past the size.
    const bool scratch = pVaddr - kScratchpadVirtual < PS2Memory::kScratchpadSize;
    uint32_t physical;
    try {
      // The result serves as an offset into the region chosen by the flag above. An exception from
      // the translation becomes an ordinary refusal, so the caller sees false.
      physical = memory.translate(pVaddr);
    } catch (const std::exception& e) {
      return refuse("Failed to translate ELF segment " + index + " virtual address " + hex(pVaddr) + ": " + e.what());
    }
    const uint64_t regionSize = scratch ? PS2Memory::kScratchpadSize : PS2Memory::kRdramSize;
    // The memory size is tested, not the file size, because the zero fill below writes up to the
    // segment's full memory size.
    if (uint64_t(physical) + pMemsz > regionSize)
      return refuse("ELF segment " + index + " exceeds " + (scratch ? "scratchpad" : "RDRAM") +
                    " bounds (vaddr=" + hex(pVaddr) + " memsz=" + hex(pMemsz) + ").");
    uint8_t* base = scratch ? memory.scratchpad : memory.rdram;
    if (base == nullptr) return refuse("ELF segment " + index + " has no destination memory backing.");
    uint8_t* destination = base + physical;
    if (!readAt(f, pOffset, destination, pFilesz)) return refuse("Failed to read ELF segment " + index + " payload.");
    // The guest expects the part without file bytes to be zero: a file size of 0x300 and a memory
    // size of 0x500 clear the last 0x200 bytes.
    std::memset(destination + pFilesz, 0, pMemsz - pFilesz);

    RUNTIME_LOG("Loading segment: " << hex(pVaddr) << " - " << hex(uint64_t(pVaddr) + pMemsz)
                                    << " (filesz: " << hex(pFilesz) << ", memsz: " << hex(pMemsz) << ")\n");
    // Scratchpad segments do not count, as the heap is placed behind the executable in RDRAM.
    if (!scratch && uint64_t(physical) + pMemsz > highestRdramEnd) highestRdramEnd = uint64_t(physical) + pMemsz;
    // Only executable segments are registered, and only their file bytes, not the zeroed tail. The
    // test keeps the 32-bit end address from wrapping to zero or beyond.
    if ((pFlags & 1u) != 0 && uint64_t(pVaddr) + pFilesz < (uint64_t(1) << 32))
      memory.registerCodeRegion(pVaddr, pVaddr + pFilesz);
    loaded = true;
  }
  if (!loaded) return refuse("ELF contains no loadable PT_LOAD segments.");

  // Heap and stack bounds.
  uint64_t heapBase = highestRdramEnd < 0x1FFF001u ? highestRdramEnd + 0x1000 : PS2Memory::kRdramSize;
  // Rounds up to 16 bytes. An executable ending at 0x41A123 gets a gap of 0x1000, so 0x41B123
  // becomes 0x41B130.
  heapBase = (heapBase + 15) & ~uint64_t(15);
  {
    std::lock_guard<std::mutex> lock(heapMutex);
    // Capped at the default limit, so that the start never lies above heapLimit as set below.
    heapSuggestedStart = uint32_t(heapBase < kHeapDefaultLimit ? heapBase : kHeapDefaultLimit);
    // A heap that is already configured keeps its bounds, and only the suggestion changes.
    // Otherwise start and end coincide.
    if (!heapConfigured) {
      heapStart = heapSuggestedStart;
      heapEnd = heapSuggestedStart;
      heapLimit = kHeapDefaultLimit;
    }
  }
  {
    std::lock_guard<std::mutex> lock(stackMutex);
    // The stack floor is the higher of the heap base and the default heap limit, so an executable
    // reaching past that limit pushes the floor up with it. The next line caps it at the end of
    // RDRAM.
    const uint64_t floor = heapBase > kHeapDefaultLimit ? heapBase : kHeapDefaultLimit;
    stackFloor = uint32_t(floor < PS2Memory::kRdramSize ? floor : PS2Memory::kRdramSize);
    stackTop = PS2Memory::kRdramSize;
  }

  // The file's checksum identifies it to the overrides.
  uint32_t crc = 0;
  // Zero is also a possible checksum, so success travels to the overrides as a separate flag. A
  // failure here is reported but does not fail the load.
  const bool crcKnown = computeFileCrc32(elfPath, crc);
  if (!crcKnown) {
    crc = 0;
    std::fprintf(stderr, "[zantIOP] failed to compute ELF CRC32 for '%s'\n", elfPath.c_str());
  }

  // Cleared before the version file is added, so that nothing from an earlier load remains beside
  // it.
  rom0Files.clear();
  rom0Files.addRomver();
  // There may be no IOP side, for instance in a program that installed no factory.
  if (iop) iop->reset();

  // Runs after the segments, bounds and resets above, so none of those steps can undo what an
  // override changes.
  game_overrides::applyMatching(*this, elfPath, mainContext.pc, crc, crcKnown);
  refreshOverlays();

  RUNTIME_LOG("ELF file loaded successfully. Entry point: " << hex(mainContext.pc));
  return true;
}

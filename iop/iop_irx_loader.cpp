// Reading, placing and relocating IOP module images.

#include "iop/iop_irx_loader.h"

#include <algorithm>
#include <optional>

#include "platform/bytes.h"

namespace zant::iop::detail {

namespace {

// Turns a 32-bit MIPS ELF image into a module in IOP memory. A reader fills a byte vector from a
// host file or from EE memory, and loadImage then works in a fixed order: parse the tables,
// measure the extent, choose a base, copy, relocate, and find the entry and gp. The distance
// between the chosen base and the lowest linked address, delta, ties these stages together. The
// copy also rewrites section addresses that applyRelocations reads afterwards, so the two cannot
// change places.
constexpr uint32_t kIopRamLimit = 0x200000;
constexpr uint32_t kHeaderBytes = 52;
constexpr uint32_t kProgramHeaderMin = 32;
// readSections reads words up to +36, so an entry must hold 40 bytes.
constexpr uint32_t kSectionHeaderMin = 40;

constexpr uint32_t kSegmentLoad = 1;
constexpr uint32_t kSegmentModuleInfo = 0x70000080;
constexpr uint32_t kSegmentRegisterInfo = 0x70000000;
constexpr uint32_t kSectionSymbols = 2;
constexpr uint32_t kSectionRelocationsWithAddends = 4;
// Such a section has no bytes in the file: the copy zeroes its room, and readImageFromGuest leaves
// it out of the extent.
constexpr uint32_t kSectionNoBits = 8;
constexpr uint32_t kSectionRelocations = 9;
constexpr uint32_t kSectionRegisterInfo = 0x70000006;
constexpr uint32_t kFlagAllocated = 2;

struct ElfHeader {
  uint16_t type = 0;
  uint32_t entry = 0;
  uint32_t programOffset = 0;
  uint32_t sectionOffset = 0;
  uint16_t programSize = 0;
  uint16_t programCount = 0;
  uint16_t sectionSize = 0;
  uint16_t sectionCount = 0;
};

struct Segment {
  uint32_t type = 0;
  uint32_t offset = 0;
  uint32_t address = 0;
  uint32_t fileSize = 0;
  uint32_t memorySize = 0;
};

// Neither half nor word checks a bound, so the caller must know that the bytes read lie inside the
// span.
uint16_t half(std::span<const uint8_t> bytes, uint64_t at) { return zant::bytes::load16(bytes.data() + at); }
uint32_t word(std::span<const uint8_t> bytes, uint64_t at) { return zant::bytes::load32(bytes.data() + at); }

// Subtracting after the first test avoids the overflow that offset + length could have. In a
// 100-byte image offset 96 with length 4 passes, while offset 101 fails before the subtraction
// could wrap.
bool within(std::span<const uint8_t> image, uint64_t offset, uint64_t length) {
  return offset <= image.size() && length <= image.size() - offset;
}

// Reads up to byte 50, so headerIsMipsElf with its 52-byte minimum must have passed first.
ElfHeader readHeader(std::span<const uint8_t> image) {
  ElfHeader h;
  h.type = half(image, 16);
  h.entry = word(image, 24);
  h.programOffset = word(image, 28);
  h.sectionOffset = word(image, 32);
  h.programSize = half(image, 42);
  h.programCount = half(image, 44);
  h.sectionSize = half(image, 46);
  h.sectionCount = half(image, 48);
  return h;
}

// The program headers, when the table is usable: a count, entries of at
// least 32 bytes, the whole table inside the image.
std::vector<Segment> readSegments(std::span<const uint8_t> image, const ElfHeader& h) {
  std::vector<Segment> segments;
  if (h.programCount == 0 || h.programSize < kProgramHeaderMin ||
      !within(image, h.programOffset, uint64_t{h.programCount} * h.programSize))
    return segments;
  for (uint32_t i = 0; i < h.programCount; ++i) {
    const uint64_t at = h.programOffset + uint64_t{i} * h.programSize;
    segments.push_back({word(image, at), word(image, at + 4), word(image, at + 8), word(image, at + 16),
                        word(image, at + 20)});
  }
  return segments;
}

// Gives an empty list when the table is absent, has short entries or runs past the image. A
// position in the list is the ELF section index that link, info and symbols refer to, so entries
// must not be dropped or reordered.
std::vector<IrxSection> readSections(std::span<const uint8_t> image, const ElfHeader& h) {
  std::vector<IrxSection> sections;
  if (h.sectionCount == 0 || h.sectionSize < kSectionHeaderMin ||
      !within(image, h.sectionOffset, uint64_t{h.sectionCount} * h.sectionSize))
    return sections;
  for (uint32_t i = 0; i < h.sectionCount; ++i) {
    const uint64_t at = h.sectionOffset + uint64_t{i} * h.sectionSize;
    IrxSection s;
    s.name = word(image, at);
    s.type = word(image, at + 4);
    s.flags = word(image, at + 8);
    s.address = word(image, at + 12);
    s.offset = word(image, at + 16);
    s.size = word(image, at + 20);
    s.link = word(image, at + 24);
    s.info = word(image, at + 28);
    s.alignment = word(image, at + 32);
    s.entrySize = word(image, at + 36);
    sections.push_back(s);
  }
  return sections;
}

// The extent pass, the copy and the symbol lookup share this test, so they agree on which sections
// occupy memory.
bool placedSection(const IrxSection& s) { return (s.flags & kFlagAllocated) != 0 && s.size != 0; }

// Works for alignments that are not powers of two, but alignment must not be 0. For example,
// 0x1264 aligned to 16 gives 0x1270.
uint64_t alignUp(uint64_t value, uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// The floor of 4 keeps a stored alignment of 0 from causing a division by zero in alignUp.
uint32_t sectionAlignment(const IrxSection& s) { return std::max<uint32_t>(s.alignment, 4); }

// The word at +offset of a special segment's or section's contents, when
// that many bytes lie inside the image.
std::optional<uint32_t> contentWord(std::span<const uint8_t> image, uint32_t fileOffset, uint32_t length,
                                    uint32_t need, uint32_t at) {
  // Callers pass a need of at least at + 4, so the length test also covers the word read below.
  if (length < need || !within(image, fileOffset, length)) return std::nullopt;
  return word(image, uint64_t{fileOffset} + at);
}

bool readWord(const IopMemory& memory, uint64_t place, uint32_t& value) {
  return memory.readBlock(static_cast<uint32_t>(place), &value, 4);
}

}  // namespace

bool IopIrxLoader::headerIsMipsElf(std::span<const uint8_t> header) {
  // The size test comes first because the fields below are read without bounds checks.
  if (header.size() < kHeaderBytes) return false;
  return header[0] == 0x7F && header[1] == 'E' && header[2] == 'L' && header[3] == 'F' && header[4] == 1 &&
         header[5] == 1 && half(header, 18) == 8 && half(header, 40) > 51;
}

bool IopIrxLoader::readImageFromHostFile(IopHost& host, std::string_view guestPath, std::vector<uint8_t>& image) {
  image.clear();
  // A path the host refuses (one that would leave its device's folder, or
  // names no device folder) is not opened in any other form.
  const std::string hostPath = host.resolveGuestPath(guestPath);
  if (hostPath.empty()) return false;
  const uint64_t file = host.openHostFile(hostPath);
  if (file == 0) return false;
  uint64_t size = 0;
  bool ok = host.hostFileSize(file, size) && size >= 1 && size <= kMaxImageBytes;
  if (ok) {
    image.resize(size);
    uint64_t got = 0;
    ok = host.readHostFile(file, 0, image.data(), size, got) && got == size;
  }
  // Reached whether or not the size check and the read succeeded, so an opened file is closed
  // once. A short read counts as a failure and leaves image empty.
  host.closeHostFile(file);
  if (!ok) image.clear();
  return ok;
}

// Reads in up to three steps, because the length of an image in memory is not known beforehand:
// the file header, then enough for both tables, then enough for the contents those tables
// describe. On failure image is left empty.
bool IopIrxLoader::readImageFromGuest(IopHost& host, uint32_t eeAddress, std::vector<uint8_t>& image) {
  image.assign(kHeaderBytes, 0);
  if (!host.readGuest(eeAddress, image.data(), kHeaderBytes) || !headerIsMipsElf(image)) {
    image.clear();
    return false;
  }
  const ElfHeader h = readHeader(image);
  uint64_t extent = kHeaderBytes;
  // A table ends at its offset plus count times entry size: two 32-byte entries at 52 need 116
  // bytes. The sums are 64-bit and meet the size limit before memory is allocated for them.
  extent = std::max(extent, uint64_t{h.programOffset} + uint64_t{h.programCount} * h.programSize);
  extent = std::max(extent, uint64_t{h.sectionOffset} + uint64_t{h.sectionCount} * h.sectionSize);
  if (extent > kMaxImageBytes) {
    image.clear();
    return false;
  }
  image.assign(extent, 0);
  if (!host.readGuest(eeAddress, image.data(), extent)) {
    image.clear();
    return false;
  }
  for (const IrxSection& s : readSections(image, h)) {
    if (s.type != kSectionNoBits) extent = std::max(extent, uint64_t{s.offset} + s.size);
  }
  for (const Segment& s : readSegments(image, h)) extent = std::max(extent, uint64_t{s.offset} + s.fileSize);
  if (extent > kMaxImageBytes) {
    image.clear();
    return false;
  }
  if (extent > image.size()) {
    image.assign(extent, 0);
    if (!host.readGuest(eeAddress, image.data(), extent)) {
      image.clear();
      return false;
    }
  }
  return true;
}

IrxLoadResult IopIrxLoader::loadImage(std::span<const uint8_t> image, IopMemory& memory, uint32_t cursor) {
  IrxLoadResult failed;
  failed.nextCursor = cursor;
  // Too short for a header: the status stays kNotPlaced, which differs from the kNotMipsElf given
  // for wrong header fields.
  if (image.size() <= 51) return failed;
  if (!headerIsMipsElf(image)) {
    failed.status = IrxLoadResult::kNotMipsElf;
    return failed;
  }
  const ElfHeader h = readHeader(image);
  const std::vector<Segment> segments = readSegments(image, h);
  std::vector<IrxSection> sections = readSections(image, h);

  // The extent: the load segments, else the allocated sections. Sections
  // without an address are laid out one after another, as the copy below
  // places them, so the extent covers all of them.
  bool bySegments = false;
  uint64_t lo = UINT64_MAX, hi = 0;
  for (const Segment& s : segments) {
    if (s.type != kSegmentLoad || s.memorySize == 0) continue;
    bySegments = true;
    lo = std::min<uint64_t>(lo, s.address);
    hi = std::max<uint64_t>(hi, uint64_t{s.address} + s.memorySize);
  }
  if (!bySegments) {
    uint64_t running = 0;
    bool placedAny = false;
    for (const IrxSection& s : sections) {
      if (!placedSection(s)) continue;
      placedAny = true;
      lo = std::min<uint64_t>(lo, s.address);
      uint64_t start = s.address;
      // Sections without an address follow one another from 0. Sizes 0x64 and 0x20 with alignment
      // 16 take 0 to 0x64 and 0x70 to 0x90, so hi becomes 0x90.
      if (s.address == 0) {
        start = alignUp(running, sectionAlignment(s));
        running = start + s.size;
      }
      hi = std::max<uint64_t>(hi, start + s.size);
    }
    if (!placedAny) lo = 0;
  }
  if (lo == UINT64_MAX) lo = 0;
  // Rounded up to 256 bytes, so 0x1234 becomes 0x1300. With nothing to place the size is 4096.
  const uint64_t size = lo < hi ? alignUp(hi - lo, 256) : 4096;

  // Placement.
  uint64_t base = lo;
  int64_t delta = 0;
  uint32_t nextCursor = cursor;
  // An executable keeps its linked address when it ends within 2 MiB and starts at 0 or at 0x10000
  // or above. Then delta is 0 and the cursor does not move.
  const bool relocated = h.type != kTypeExecutable || hi > kIopRamLimit || (lo >= 1 && lo <= 0xFFFF);
  if (relocated) {
    base = alignUp(cursor, 256);
    // Both values are multiples of 256 here, so the highest end that passes is 0x8FF00.
    if (base + size > kArenaLimit) {
      failed.status = IrxLoadResult::kArenaExhausted;
      return failed;
    }
    nextCursor = static_cast<uint32_t>(base + size);
    // Signed, because an image linked above the arena moves down: lo 0x100000 with base 0x1000
    // gives -0xFF000.
    delta = static_cast<int64_t>(base) - static_cast<int64_t>(lo);
  }

  // Copy.
  if (bySegments) {
    for (const Segment& s : segments) {
      if (s.type != kSegmentLoad || s.memorySize == 0) continue;
      const int64_t place = delta + s.address;
      if (!within(image, s.offset, s.fileSize) || s.fileSize > s.memorySize || place < 0 ||
          place + int64_t{s.memorySize} > int64_t{kIopRamLimit})
        return failed;
      const uint32_t p = static_cast<uint32_t>(place);
      // Memory past the file data is zeroed, which gives uninitialised data its starting value.
      if (!memory.writeBlock(p, image.data() + s.offset, s.fileSize) ||
          !memory.zeroBlock(p + s.fileSize, s.memorySize - s.fileSize))
        return failed;
    }
  } else {
    // Repeats the walk of the extent pass from base instead of 0, so both must treat address 0 in
    // the same way.
    uint64_t running = base;
    for (IrxSection& s : sections) {
      if (!placedSection(s)) continue;
      int64_t place = delta + s.address;
      if (s.address == 0) {
        place = static_cast<int64_t>(alignUp(running, sectionAlignment(s)));
        // Stored without delta, so that delta + address gives the place again in applyRelocations.
        // With delta 0x1200 a section placed at 0x1270 is stored as 0x70.
        s.address = static_cast<uint32_t>(place - delta);
        running = static_cast<uint64_t>(place) + s.size;
      }
      if (place < 0 || place + int64_t{s.size} > int64_t{kIopRamLimit}) return failed;
      // A relocated section stays inside the room taken from the arena.
      if (relocated && static_cast<uint64_t>(place) + s.size > base + size) return failed;
      const uint32_t p = static_cast<uint32_t>(place);
      if (s.type == kSectionNoBits) {
        if (!memory.zeroBlock(p, s.size)) return failed;
      } else if (!within(image, s.offset, s.size) || !memory.writeBlock(p, image.data() + s.offset, s.size)) {
        return failed;
      }
    }
  }

  IrxLoadResult result;
  result.status = IrxLoadResult::kLoaded;
  result.base = static_cast<uint32_t>(base);
  result.size = static_cast<uint32_t>(size);
  result.nextCursor = nextCursor;
  // Runs after the copy because it patches words already in IOP memory. Skipped entries show in
  // relocationsComplete, while the status remains kLoaded.
  result.relocationsComplete =
      applyRelocations(sections, image, delta, result.base, h.type == kTypeIrx || h.type == kTypeIrxLegacy,
                       h.type == kTypeRelocatable, memory);

  // Entry and gp.
  auto relocatedValue = [delta](uint32_t value) {
    return value != 0 ? static_cast<uint32_t>(value + delta) : 0u;
  };
  bool fromModuleInfo = false;
  for (const Segment& s : segments) {
    if (s.type != kSegmentModuleInfo) continue;
    // Twelve bytes cover the entry at +4 and the gp at +8, so the second read needs no check of
    // its own.
    const auto entry = contentWord(image, s.offset, s.fileSize, 12, 4);
    if (!entry) continue;
    result.entry = static_cast<uint32_t>(*entry + delta);
    result.gp = relocatedValue(word(image, uint64_t{s.offset} + 8));
    fromModuleInfo = true;
    break;
  }
  // Zero is not special here: an entry of 0 in an image linked at 0 is its first byte, and delta
  // moves it to base.
  if (!fromModuleInfo) result.entry = static_cast<uint32_t>(h.entry + delta);
  if (result.gp == 0) {
    for (const Segment& s : segments) {
      if (s.type != kSegmentRegisterInfo) continue;
      if (const auto gp = contentWord(image, s.offset, s.fileSize, 24, 20)) {
        result.gp = relocatedValue(*gp);
        break;
      }
    }
  }
  if (result.gp == 0) {
    for (const IrxSection& s : sections) {
      if (s.type != kSectionRegisterInfo) continue;
      if (const auto gp = contentWord(image, s.offset, s.size, 24, 20)) {
        result.gp = relocatedValue(*gp);
        break;
      }
    }
  }
  return result;
}

bool IopIrxLoader::applyRelocations(std::span<const IrxSection> sections, std::span<const uint8_t> image,
                                    int64_t delta, uint32_t base, bool irxMode, bool relocatableObject,
                                    IopMemory& memory) {
  bool complete = true;
  // A type 5 entry waiting for its low half. The right high half depends on the sign of the low 16
  // bits, which come with a later type 6 entry for the same symbol.
  struct PendingHigh {
    uint64_t place;
    int64_t s;
    uint32_t symbol;
  };
  for (const IrxSection& rel : sections) {
    if (rel.type != kSectionRelocations && rel.type != kSectionRelocationsWithAddends) continue;
    if (rel.info >= sections.size()) continue;
    const IrxSection& target = sections[rel.info];
    const bool withAddends = rel.type == kSectionRelocationsWithAddends;

    // The symbol table: {value, section index} by index.
    uint64_t symbolCount = 0;
    const IrxSection* symbols = nullptr;
    if (rel.link < sections.size()) {
      const IrxSection& t = sections[rel.link];
      // An entry needs 16 bytes because its section index is read at +14. Without a usable table
      // symbolCount stays 0, which keeps symbolValue from being called with symbols null.
      if (t.type == kSectionSymbols && t.entrySize >= 16 && within(image, t.offset, t.size)) {
        symbols = &t;
        symbolCount = t.size / t.entrySize;
      }
    }
    // The index must be below symbolCount. In a relocatable object, value 0x10 in a section stored
    // at 0x70 with delta 0x1200 gives 0x1280.
    auto symbolValue = [&](uint32_t index) -> int64_t {
      const uint64_t at = symbols->offset + uint64_t{index} * symbols->entrySize;
      const uint32_t value = word(image, at + 4);
      const uint16_t section = half(image, at + 14);
      if (section == 0) return value;
      // In a relocatable object a symbol's value is an offset into its
      // section: it moves with the place that section was copied to.
      if (relocatableObject && section < sections.size() && placedSection(sections[section]))
        return int64_t{value} + delta + sections[section].address;
      return int64_t{value} + delta;
    };

    // The minimum keeps the loop advancing when the stored entry size is 0, and keeps the reads
    // below inside the section.
    const uint32_t entrySize = std::max<uint32_t>(rel.entrySize, withAddends ? 12 : 8);
    if (!within(image, rel.offset, rel.size)) continue;
    std::vector<PendingHigh> highs;
    for (uint64_t at = 0; at + entrySize <= rel.size; at += entrySize) {
      const uint64_t e = rel.offset + at;
      const uint32_t offset = word(image, e);
      const uint32_t info = word(image, e + 4);
      const uint32_t symbol = info >> 8;
      const uint32_t type = info & 0xFF;
      const int64_t addend = withAddends ? static_cast<int32_t>(word(image, e + 8)) : 0;

      int64_t s = irxMode ? base : 0;
      if (symbol < symbolCount && (!irxMode || symbol != 0)) s = symbolValue(symbol);
      const int64_t placeSigned = irxMode ? int64_t{offset} + base : int64_t{offset} + delta + target.address;
      // IRX offsets count from the module base, the others from the start of the target section.
      // The 4-byte word must end by 0x1FFFFF, the last byte of IOP RAM.
      if (placeSigned < 0 || placeSigned + 3 > 0x1FFFFF) {
        complete = false;
        continue;
      }
      const uint64_t place = static_cast<uint64_t>(placeSigned);
      uint32_t w = 0;
      if (!readWord(memory, place, w)) {
        complete = false;
        continue;
      }
      const int64_t a = withAddends ? addend : int64_t{w};
      switch (type) {
        case 0:
          continue;
        case 1:
          w = (w & 0xFFFF0000u) | (static_cast<uint32_t>(s + a) & 0xFFFFu);
          break;
        case 2:
        case 3:
          w = static_cast<uint32_t>(s + a);
          break;
        case 4:
          // The 26-bit jump field counts words, so s is divided by 4: s 0x20000 adds 0x8000. The
          // top six bits, the opcode, are kept.
          w = (w & 0xFC000000u) | ((w + static_cast<uint32_t>(static_cast<uint64_t>(s) >> 2)) & 0x03FFFFFFu);
          break;
        case 5:
          highs.push_back({place, s, symbol});
          continue;
        case 6: {
          const int64_t low = static_cast<int16_t>(w & 0xFFFF);
          // Several high halves can share one low half, so the whole list is searched for this
          // symbol.
          for (auto it = highs.begin(); it != highs.end();) {
            if (it->symbol != symbol) {
              ++it;
              continue;
            }
            uint32_t h = 0;
            if (readWord(memory, it->place, h)) {
              // Adding 0x8000 makes up for the sign extension of the low half. With s 0x18000, low
              // 0x1000 and a high half of 0, carry is 2 and the low half becomes 0x9000, which
              // counts as -0x7000: 0x20000 - 0x7000 is the wanted 0x19000.
              const uint32_t carry = static_cast<uint32_t>((it->s + low + 0x8000) >> 16);
              h = (h & 0xFFFF0000u) | ((h + carry) & 0xFFFFu);
              memory.writeBlock(static_cast<uint32_t>(it->place), &h, 4);
            }
            it = highs.erase(it);
          }
          w = (w & 0xFFFF0000u) | ((w + static_cast<uint32_t>(s)) & 0xFFFFu);
          break;
        }
        default:
          complete = false;
          continue;
      }
      memory.writeBlock(static_cast<uint32_t>(place), &w, 4);
    }
  }
  return complete;
}

}  // namespace zant::iop::detail

// sysmem, heaplib, stdio, sysclib and vblank: each ordinal's answer over IOP
// memory, the allocator, the host's log and the kernel's delays.

#include "iop/iop_libraries.h"

#include <string>
#include <string_view>
#include <vector>

namespace zant::iop::detail {

namespace {

using namespace iop_reg;

// The guest's text logged after `prefix`; its directives are not expanded.
uint32_t logGuestText(IopHost& host, const IopMemory& memory, std::string_view prefix, uint32_t address,
                      uint32_t limit) {
  // readString stops at the first zero byte or after limit bytes, so a string without a terminator
  // still gives a line of bounded length.
  const std::string text = memory.readString(address, limit);
  std::string line(prefix);
  line += text;
  host.log(1, line);
  // The count leaves out the prefix, because callers hand it to the guest as the number of
  // characters printed.
  return static_cast<uint32_t>(text.size());
}

// Length of the string at `address`, counting at most `limit` characters.
uint32_t stringLength(const IopMemory& memory, uint32_t address, uint32_t limit) {
  // A result equal to limit means that no terminator was met within it, not that the string ends
  // there.
  uint32_t n = 0;
  while (n < limit && memory.read8(address + n) != 0) ++n;
  return n;
}

// Takes unsigned bytes, so 0x80 sorts above 0x7F. The guest gets the difference itself and not
// just its sign: 'a' against 'c' gives -2.
int32_t byteDifference(uint8_t a, uint8_t b) { return static_cast<int32_t>(a) - static_cast<int32_t>(b); }

// Compares at most `limit` characters of two strings.
int32_t compareStrings(const IopMemory& memory, uint32_t a, uint32_t b, uint32_t limit) {
  // A limit of 0 compares nothing and counts as equal.
  for (uint32_t i = 0; i < limit; ++i) {
    const uint8_t x = memory.read8(a + i);
    const uint8_t y = memory.read8(b + i);
    if (x != y) return byteDifference(x, y);
    // Both bytes are zero here, so both strings end together and nothing behind the terminators is
    // read.
    if (x == 0) return 0;
  }
  return 0;
}

// Copies n bytes forwards one at a time, as the guest's loop would: where the
// result is the same (no overlap that a forward copy smears) a short copy
// goes through a buffer in one read and one write.
void copyForward(IopMemory& memory, uint32_t destination, uint32_t source, uint32_t n) {
  constexpr uint32_t kBuffered = 256;
  // The overlap test needs physical addresses, since two different segment addresses can name the
  // same RAM.
  const uint32_t to = physicalIopAddress(destination);
  const uint32_t from = physicalIopAddress(source);
  // A destination just above the source reads back bytes already written: with to = from + 1 and n
  // = 4, the first byte ends up in all four places. A destination below the source reads each byte
  // before overwriting it, so the buffer gives the same result.
  const bool smears = to > from && to - from < n;
  if (n <= kBuffered && !smears) {
    uint8_t buffer[kBuffered];
    // The block calls refuse any range that is not wholly in RAM. The copy then falls through to
    // the byte loop, which also reaches the scratchpad and the registers.
    if (memory.readBlock(source, buffer, n) && memory.writeBlock(destination, buffer, n)) return;
  }
  for (uint32_t i = 0; i < n; ++i) memory.write8(destination + i, memory.read8(source + i));
}

// The size of the block that holds `address`, or -1.
uint32_t blockSize(const IopMemory& memory, uint32_t address) {
  const IopBlock block = memory.findBlock(address);
  // All ones is -1 to the guest and cannot be mistaken for a size.
  return block.found ? block.size : 0xFFFFFFFFu;
}

bool contains(std::string_view set, uint8_t c) { return set.find(static_cast<char>(c)) != std::string_view::npos; }

// The range from tab to carriage return also takes in newline, vertical tab and form feed.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // 99 lies above every base the parser accepts, so a character that is no digit ends a number by
  // the same test as a digit too large for the base.
  return 99;
}

}  // namespace

// Skips white space, takes one sign, settles the base and then gathers digits in 64 bits. For
// "-0x1F" in base 0 the prefix selects 16, the digits give 31, the answer is 0xFFFFFFE1 and used
// is 5.
uint32_t parseIopNumber(const char* text, uint32_t length, uint32_t base, bool isSigned, uint32_t& used) {
  used = 0;
  if (base == 1 || base > 36) return 0;
  uint32_t i = 0;
  while (i < length && isSpace(text[i])) ++i;
  bool negative = false;
  if (i < length && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  // A hexadecimal digit has to follow the x. Otherwise "0xg" is read as the number 0 with one
  // character used, and the x is left over.
  const bool hexPrefix =
      i + 2 < length && text[i] == '0' && (text[i + 1] | 0x20) == 'x' && digitValue(text[i + 2]) < 16;
  if ((base == 0 || base == 16) && hexPrefix) {
    base = 16;
    i += 2;
  } else if (base == 0) {
    // The leading 0 is not skipped, so it counts as a digit itself: "0" alone is a number, and
    // "010" gives 8 with three characters used.
    base = (i < length && text[i] == '0') ? 8 : 10;
  }
  // The limit applies to the magnitude, which may be one larger for a negative signed number.
  const uint64_t limit = isSigned ? (negative ? 0x80000000ull : 0x7FFFFFFFull) : 0xFFFFFFFFull;
  uint64_t value = 0;
  bool overflow = false;
  const uint32_t first = i;
  for (; i < length; ++i) {
    const int d = digitValue(text[i]);
    if (d >= static_cast<int>(base)) break;
    // The value held is at most 32 bits wide, so multiplying by 36 and adding a digit cannot
    // overflow 64 bits.
    value = value * base + static_cast<uint64_t>(d);
    if (value > limit) {
      overflow = true;
      // The loop goes on after an overflow, so that used covers the remaining digits too.
      value = limit;
    }
  }
  // This also drops white space and a sign already passed, so a lone "-" leaves used at 0.
  if (i == first) return 0;  // no digits: nothing is used
  used = i;
  if (overflow) return isSigned ? static_cast<uint32_t>(negative ? 0x80000000u : 0x7FFFFFFFu) : 0xFFFFFFFFu;
  // An unsigned number keeps its sign by wrapping: "-1" gives 0xFFFFFFFF.
  return negative ? static_cast<uint32_t>(0 - value) : static_cast<uint32_t>(value);
}

// --- sysmem ---

bool IopSysmemLibrary::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  switch (ordinal) {
    case 4: {
      const uint32_t fixed = state.gpr[kA2];
      // Only mode 2 passes on the address in a2, and the block is then placed exactly there or
      // refused. In other modes the allocator picks the place.
      return answerImport(state, memory_.allocate(a1, 16, a0 == 2 ? &fixed : nullptr));
    }
    case 5:
      return answerImport(state, memory_.free(a0) ? 0 : -1);
    case 6:
      return answerImport(state, IopMemory::kRamBytes);
    case 7:
    case 8:
      return answerImport(state, memory_.freeSpace());
    case 9: {
      const IopBlock block = memory_.findBlock(a0);
      // The address may point anywhere inside the block, and the start comes back in the caller's
      // own segment.
      return answerImport(state, block.found ? block.start : 0);
    }
    case 10:
      return answerImport(state, blockSize(memory_, a0));
    case 14:
      return answerImport(state, logGuestText(host_, memory_, "[IOP Kprintf] ", a0, kPrintLimit));
    case 15:
      return answerImport(state, 0);
    default:
      return false;
  }
}

// --- heaplib ---

bool IopHeaplibLibrary::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  switch (ordinal) {
    case 4:
      // The heap is just a 16-byte block whose address serves as the handle. Ordinal 6 allocates
      // from the common heap without looking at the handle, so nothing ties its blocks to this
      // one.
      return answerImport(state, memory_.allocate(16, 16));
    case 5:
      if (a0 != 0) memory_.free(a0);
      return answerImport(state, 0);
    case 6:
      return answerImport(state, memory_.allocate(a1, 16));
    case 7:
      return answerImport(state, memory_.free(a1) ? 0 : -1);
    case 8:
      return answerImport(state, memory_.freeSpace());
    case 11:
      return answerImport(state, 0);
    case 15:
      return answerImport(state, blockSize(memory_, a0));
    default:
      return false;
  }
}

// --- stdio ---

bool IopStdioLibrary::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  switch (ordinal) {
    case 4:
      return answerImport(state, logGuestText(host_, memory_, "[IOP printf] ", a0, kPrintLimit));
    case 6: {
      std::string line = "[IOP putchar] ";
      line.push_back(static_cast<char>(a0 & 0xFF));
      host_.log(1, line);
      return answerImport(state, a0 & 0xFF);
    }
    case 7:
      // The extra 1 stands for the line end that puts adds to its text.
      return answerImport(state, logGuestText(host_, memory_, "[IOP puts] ", a0, kPrintLimit) + 1);
    case 9:
      // The text is in a1 because the file descriptor comes first; fdputs below takes its text in
      // a0.
      return answerImport(state, logGuestText(host_, memory_, "[IOP fdprintf] ", a1, kPrintLimit));
    case 12:
      return answerImport(state, logGuestText(host_, memory_, "[IOP fdputs] ", a0, kPrintLimit));
    case 14:
      return answerImport(state, logGuestText(host_, memory_, "[IOP vfdprintf] ", a1, kPrintLimit));
    case 8:
    case 13:
      return answerImport(state, 0);
    case 11:
      return answerImport(state, a0 & 0xFF);
    case 5:
    case 10:
      return answerImport(state, -1);
    default:
      return false;
  }
}

// --- sysclib ---

bool IopSysclibLibrary::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall&) {
  const uint32_t a0 = state.gpr[kA0];
  const uint32_t a1 = state.gpr[kA1];
  const uint32_t a2 = state.gpr[kA2];
  IopMemory& m = memory_;
  switch (ordinal) {
    case 5:
      // A zero value is answered as 1, so the caller never sees 0 from this ordinal.
      return answerImport(state, a1 == 0 ? 1u : a1);
    case 6: {
      const uint8_t c = static_cast<uint8_t>(a0);
      return answerImport(state, static_cast<uint32_t>(c >= 'a' && c <= 'z' ? c - 32 : c));
    }
    case 7: {
      const uint8_t c = static_cast<uint8_t>(a0);
      return answerImport(state, static_cast<uint32_t>(c >= 'A' && c <= 'Z' ? c + 32 : c));
    }
    case 10:
      for (uint32_t i = 0; i < a2; ++i) {
        if (m.read8(a0 + i) == static_cast<uint8_t>(a1)) return answerImport(state, a0 + i);
      }
      return answerImport(state, 0u);
    case 11:
    case 15:
      // Runs over a2 bytes whatever they hold; unlike compareStrings, a pair of zero bytes does
      // not end it.
      for (uint32_t i = 0; i < a2; ++i) {
        const uint8_t x = m.read8(a0 + i);
        const uint8_t y = m.read8(a1 + i);
        if (x != y) return answerImport(state, byteDifference(x, y));
      }
      return answerImport(state, 0);
    case 12:
      copyForward(m, a0, a1, a2);
      return answerImport(state, a0);
    case 13: {
      // The whole source is read before the first write, so overlapping ranges come out right in
      // both directions, which copyForward does not offer.
      std::vector<uint8_t> temporary(a2);
      for (uint32_t i = 0; i < a2; ++i) temporary[i] = m.read8(a1 + i);
      m.writeBlock(a0, temporary.data(), a2);
      return answerImport(state, a0);
    }
    case 14:
      for (uint32_t i = 0; i < a2; ++i) m.write8(a0 + i, static_cast<uint8_t>(a1));
      return answerImport(state, a0);
    case 16:
      // The source comes first here, so the arguments are swapped against ordinal 12.
      copyForward(m, a1, a0, a2);
      return answerImport(state, 0);
    case 17:
      for (uint32_t i = 0; i < a1; ++i) m.write8(a0 + i, 0);
      return answerImport(state, 0);
    case 19:
    case 42: {
      // The text is copied as it stands, so a "%d" in it arrives as those two characters. The
      // answer leaves out the terminator.
      const uint32_t n = stringLength(m, a1, kShortLimit);
      for (uint32_t i = 0; i < n; ++i) m.write8(a0 + i, m.read8(a1 + i));
      m.write8(a0 + n, 0);
      return answerImport(state, n);
    }
    case 20:
    case 28: {
      const uint32_t end = a0 + stringLength(m, a0, kScanLimit);
      // Both lengths are fixed before the first write, so appending a string to itself ends
      // although its terminator is overwritten. Ordinal 28 takes at most a2 characters and writes
      // the terminator after them, up to a2 + 1 bytes in all.
      const uint32_t n = stringLength(m, a1, ordinal == 28 ? a2 : kScanLimit);
      for (uint32_t i = 0; i < n; ++i) m.write8(end + i, m.read8(a1 + i));
      m.write8(end + n, 0);
      return answerImport(state, a0);
    }
    case 21:
    case 25:
    case 26:
    case 32: {
      const bool last = ordinal == 26 || ordinal == 32;
      const uint8_t wanted = static_cast<uint8_t>(a1);
      uint32_t found = 0;
      for (uint32_t i = 0; i <= kScanLimit; ++i) {
        const uint8_t c = m.read8(a0 + i);
        // The match is tested before the terminator, so a search for 0 finds the address of the
        // terminator. Ordinals 26 and 32 keep going and end with the last match.
        if (c == wanted) {
          found = a0 + i;
          if (!last) break;
        }
        if (c == 0) break;
      }
      return answerImport(state, found);
    }
    case 22:
      return answerImport(state, compareStrings(m, a0, a1, kScanLimit));
    case 23: {
      // The length is taken first, so that a copy onto its own source ends.
      const uint32_t n = stringLength(m, a1, kScanLimit);
      for (uint32_t i = 0; i < n; ++i) m.write8(a0 + i, m.read8(a1 + i));
      m.write8(a0 + n, 0);
      return answerImport(state, a0);
    }
    case 24:
    case 31:
    case 33: {
      const std::string set = m.readString(a1, kShortLimit);
      if (ordinal == 33 && set.empty()) return answerImport(state, 0);
      uint32_t i = 0;
      for (; i < kScanLimit; ++i) {
        const uint8_t c = m.read8(a0 + i);
        if (c == 0) break;
        const bool inSet = contains(set, c);
        // Ordinal 33 runs while characters are in the set, 24 and 31 until one is. For "abc1" and
        // a set of the ten digits, 24 answers 3, 33 answers 0 and 31 answers a0 + 3.
        if (ordinal == 33 ? !inSet : inSet) break;
      }
      if (ordinal != 31) return answerImport(state, i);
      // The scan also stops at the terminator or the limit, and neither counts as a character
      // found.
      return answerImport(state, i < kScanLimit && m.read8(a0 + i) != 0 ? a0 + i : 0u);
    }
    case 27:
      return answerImport(state, stringLength(m, a0, kScanLimit));
    case 29:
      return answerImport(state, compareStrings(m, a0, a1, a2));
    case 30: {
      // Exactly a2 bytes are written: "abc" with a2 = 5 gets two zeros, with a2 = 3 no terminator
      // at all.
      const uint32_t n = stringLength(m, a1, a2);
      for (uint32_t i = 0; i < n; ++i) m.write8(a0 + i, m.read8(a1 + i));
      for (uint32_t i = n; i < a2; ++i) m.write8(a0 + i, 0);
      return answerImport(state, a0);
    }
    case 34: {
      const std::string sought = m.readString(a1, kShortLimit);
      if (sought.empty()) return answerImport(state, a0);
      const uint32_t length = stringLength(m, a0, kScanLimit);
      // The bound keeps a match inside the string, and a sought text longer than the string never
      // enters the loop.
      for (uint32_t i = 0; i + sought.size() <= length; ++i) {
        uint32_t k = 0;
        while (k < sought.size() && m.read8(a0 + i + k) == static_cast<uint8_t>(sought[k])) ++k;
        if (k == sought.size()) return answerImport(state, a0 + i);
      }
      return answerImport(state, 0u);
    }
    case 36:
    case 38: {
      const std::string text = m.readString(a0, kShortLimit);
      uint32_t used = 0;
      const uint32_t value =
          parseIopNumber(text.data(), static_cast<uint32_t>(text.size()), a2, ordinal == 36, used);
      // When no number was read, used is 0 and the end pointer equals the start of the text.
      if (a1 != 0) m.write32(a1, a0 + used);
      return answerImport(state, value);
    }
    case 40:
      // a2 counts words here, so 4 copies 16 bytes, from the lowest address up.
      for (uint32_t i = 0; i < a2; ++i) m.write32(a0 + 4 * i, m.read32(a1 + 4 * i));
      return answerImport(state, a0);
    case 41:
      for (uint32_t i = 0; i < a2; ++i) m.write32(a0 + 4 * i, a1);
      return answerImport(state, a0);
    case 4:
    case 8:
    case 9:
    case 18:
    case 35:
    case 37:
    case 43:
      return answerImport(state, 0);
    default:
      return false;
  }
}

// --- vblank ---

bool IopVblankLibrary::handleImport(uint16_t ordinal, IopCpuState& state, IopImportCall& call) {
  const uint64_t now = call.cycle;
  // Frames are counted from cycle 0. At cycle 1300000 the frame began at 1230028, and the next
  // begins at 1845042.
  const uint64_t frameStart = now - now % kIopFrameCycles;
  switch (ordinal) {
    case 4:
    case 6:
      // The wake cycle is always later than now: a call made exactly at a frame's start waits a
      // whole frame.
      kernel_.delayCurrentThread(frameStart + kIopFrameCycles, state);
      return answerImport(state, 0);
    case 5:
    case 7: {
      uint64_t end = frameStart + kIopBlankCycles;
      // Once this frame's blank is over, the wait goes to the end of the next one. In the frame
      // from 1230028 the blank ends at 1268466, so a call at 1300000 waits until 1883480.
      if (now >= end) end += kIopFrameCycles;
      kernel_.delayCurrentThread(end, state);
      return answerImport(state, 0);
    }
    case 8:
    case 9:
      return answerImport(state, 0);
    default:
      return false;
  }
}

}  // namespace zant::iop::detail

// The guest C library's memory and string functions. Host block operations
// run on region-bounded chunks; string scans are bounded by the room left in
// the start address's region, so an unterminated guest string near the end
// of RDRAM or the scratchpad ends there instead of running off the buffer.

#include "stubs/memory_string_stubs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/ascii.h"
#include "stubs/stub_frame.h"

namespace ps2_stubs::clib {

namespace {

using ps2_syscalls::guestPointer;
using ps2_syscalls::detail::arg;

// The host bytes from a guest address to the end of its region.
struct RegionRun {
  uint8_t* p = nullptr;
  uint32_t room = 0;
};

inline RegionRun regionRun(uint8_t* rdram, uint32_t address) {
  const ps2_syscalls::GuestRun run = ps2_syscalls::guestRun(rdram, address);
  return {run.pointer, run.room};
}

// The bytes from a guest address on that the guest sees at consecutive host
// bytes: the room to the region's end, or 1 for the addresses that all give
// the first byte of RDRAM. Byte-by-byte stubs work in runs of these, which
// gives exactly what translating every byte gives.
inline RegionRun byteRun(uint8_t* rdram, uint32_t address) {
  RegionRun r = regionRun(rdram, address);
  if (r.p && r.room > 1 && guestPointer(rdram, address + 1) != r.p + 1) r.room = 1;
  return r;
}

// The length of the string, ending at the region's end when no zero comes
// first; `terminated` tells which.
inline uint32_t boundedLength(const RegionRun& r, bool& terminated) {
  const uint32_t n = static_cast<uint32_t>(::strnlen(reinterpret_cast<const char*>(r.p), r.room));
  terminated = n < r.room;
  return n;
}

// The two string operands of a0 and a1; when either does not translate,
// the stub's error line and false.
bool twoOperands(uint8_t* rdram, const R5900Context* ctx, const char* stub, const char* first, const char* second,
                 RegionRun& a, RegionRun& b) {
  const uint32_t addressA = arg(ctx, 0);
  const uint32_t addressB = arg(ctx, 1);
  a = regionRun(rdram, addressA);
  b = regionRun(rdram, addressB);
  if (a.p && b.p) return true;
  std::fprintf(stderr, "%s error: Invalid address provided. %s: 0x%x (host ptr valid: %d), %s: 0x%x (host ptr valid: %d)\n",
               stub, first, addressA, a.p ? 1 : 0, second, addressB, b.p ? 1 : 0);
  return false;
}

// Copies the string of `source`, with its terminator when it has one within
// its region, to `to` with `room` bytes; the bytes written.
uint32_t copyString(uint8_t* to, uint32_t room, const RegionRun& source) {
  bool terminated;
  const uint32_t length = boundedLength(source, terminated);
  const uint32_t n = std::min(length + (terminated ? 1u : 0u), room);
  std::memmove(to, source.p, n);
  return n;
}

// The copy and fill loop of memcpy, memset and memclr: chunks that end at a
// region end, each address translated afresh; false source means a fill.
uint32_t blockRun(uint8_t* rdram, uint32_t destination, const uint32_t* source, int fill, uint32_t count) {
  uint32_t done = 0;
  while (done < count) {
    const RegionRun d = regionRun(rdram, destination + done);
    if (!d.p) break;
    uint32_t chunk = std::min(d.room, count - done);
    if (source) {
      const RegionRun s = regionRun(rdram, *source + done);
      if (!s.p) break;
      chunk = std::min(chunk, s.room);
      std::memmove(d.p, s.p, chunk);
    } else {
      std::memset(d.p, fill, chunk);
    }
    done += chunk;
  }
  return done;
}

// The common case of the block stubs, chosen once: a range wholly inside
// plain or KSEG0 RDRAM (the two forms the inline translation answers), so
// that one host operation does what the chunked loop would. Its count is
// then at most 32 MiB, which the clamp leaves alone.
inline bool plainRdramRange(uint32_t address, uint32_t count, uint32_t& offset) {
  offset = address & 0x7FFFFFFFu;
  return offset < ps2_syscalls::kRdramBytes && count <= ps2_syscalls::kRdramBytes - offset;
}

// Up to 64 bytes moved by fixed-size loads that all come before the stores,
// which is what memmove gives for overlapping ranges too: the first and the
// last N bytes (they overlap when the count is below 2N).
template <typename Unit, int Units>
inline void moveEnds(uint8_t* to, const uint8_t* from, uint32_t count) {
  constexpr uint32_t kEnd = sizeof(Unit) * Units;
  Unit head[Units], tail[Units];
  for (int i = 0; i < Units; ++i) {
    std::memcpy(&head[i], from + i * sizeof(Unit), sizeof(Unit));
    std::memcpy(&tail[i], from + count - kEnd + i * sizeof(Unit), sizeof(Unit));
  }
  for (int i = 0; i < Units; ++i) {
    std::memcpy(to + i * sizeof(Unit), &head[i], sizeof(Unit));
    std::memcpy(to + count - kEnd + i * sizeof(Unit), &tail[i], sizeof(Unit));
  }
}

using Vector16 = uint8_t __attribute__((vector_size(16)));

inline void smallMove(uint8_t* to, const uint8_t* from, uint32_t count) {
  if (count >= 32) return moveEnds<Vector16, 2>(to, from, count);
  if (count >= 16) return moveEnds<Vector16, 1>(to, from, count);
  if (count >= 8) return moveEnds<uint64_t, 1>(to, from, count);
  if (count >= 4) return moveEnds<uint32_t, 1>(to, from, count);
  if (count == 0) return;
  const uint8_t first = from[0], middle = from[count / 2], last = from[count - 1];
  to[0] = first;
  to[count / 2] = middle;
  to[count - 1] = last;
}

// Up to 64 bytes filled the same way: the first and the last N bytes.
template <typename Unit, int Units>
inline void fillEnds(uint8_t* to, Unit pattern, uint32_t count) {
  constexpr uint32_t kEnd = sizeof(Unit) * Units;
  for (int i = 0; i < Units; ++i) {
    std::memcpy(to + i * sizeof(Unit), &pattern, sizeof(Unit));
    std::memcpy(to + count - kEnd + i * sizeof(Unit), &pattern, sizeof(Unit));
  }
}

inline void smallFill(uint8_t* to, uint8_t fill, uint32_t count) {
  if (count >= 16) {
    const Vector16 pattern = Vector16{} + fill;
    if (count >= 32) return fillEnds<Vector16, 2>(to, pattern, count);
    return fillEnds<Vector16, 1>(to, pattern, count);
  }
  const uint64_t word = 0x0101010101010101ull * fill;
  if (count >= 8) return fillEnds<uint64_t, 1>(to, word, count);
  if (count >= 4) return fillEnds<uint32_t, 1>(to, static_cast<uint32_t>(word), count);
  if (count == 0) return;
  to[0] = to[count / 2] = to[count - 1] = fill;
}

inline constexpr uint32_t kSmallBlock = 64;

void blockStub(uint8_t* rdram, R5900Context* ctx, uint32_t destination, const uint32_t* source, int fill,
               uint32_t rawCount, const char* name) {
  const uint32_t count = clampGuestSize(rawCount, name);
  if (count != 0 && rdram) {
    const uint32_t done = blockRun(rdram, destination, source, fill, count);
    reportGuestWrite(destination, done, name, ctx);
  }
  returnDestination(ctx);
}

// First byte minus second at the first difference of two host runs, or 0.
inline int32_t firstDifference(const uint8_t* a, const uint8_t* b, uint32_t n) {
  if (std::memcmp(a, b, n) == 0) return 0;
  for (uint32_t i = 0;; ++i)
    if (a[i] != b[i]) return int32_t{a[i]} - int32_t{b[i]};
}

}  // namespace

namespace {

// Kept out of line so that the common case needs no stack frame.
[[gnu::noinline]] void copyOtherwise(uint8_t* rdram, R5900Context* ctx, uint32_t destination, uint32_t source,
                                     uint32_t count) {
  blockStub(rdram, ctx, destination, &source, 0, count, "memcpy");
}

[[gnu::noinline]] void fillOtherwise(uint8_t* rdram, R5900Context* ctx, uint32_t destination, int fill, uint32_t count,
                                     const char* name) {
  blockStub(rdram, ctx, destination, nullptr, fill, count, name);
}

}  // namespace

void memcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t destination = arg(ctx, 0);
  const uint32_t source = arg(ctx, 1);
  const uint32_t count = arg(ctx, 2);
  uint32_t to, from;
  if (rdram && plainRdramRange(destination, count, to) && plainRdramRange(source, count, from)) [[likely]] {
    if (count <= kSmallBlock)
      smallMove(rdram + to, rdram + from, count);
    else
      std::memmove(rdram + to, rdram + from, count);
    reportGuestWrite(destination, count, "memcpy", ctx);
    return returnDestination(ctx);
  }
  copyOtherwise(rdram, ctx, destination, source, count);
}

namespace {

void fillStub(uint8_t* rdram, R5900Context* ctx, uint32_t destination, int fill, uint32_t count, const char* name) {
  uint32_t to;
  if (rdram && plainRdramRange(destination, count, to)) [[likely]] {
    if (count <= kSmallBlock)
      smallFill(rdram + to, static_cast<uint8_t>(fill), count);
    else
      std::memset(rdram + to, fill, count);
    reportGuestWrite(destination, count, name, ctx);
    return returnDestination(ctx);
  }
  fillOtherwise(rdram, ctx, destination, fill, count, name);
}

}  // namespace

void memset(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  fillStub(rdram, ctx, arg(ctx, 0), static_cast<uint8_t>(arg(ctx, 1)), arg(ctx, 2), "memset");
}

void memclr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) { fillStub(rdram, ctx, arg(ctx, 0), 0, arg(ctx, 1), "memclr"); }

void memmove(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t destination = arg(ctx, 0);
  const uint32_t source = arg(ctx, 1);
  const uint32_t count = clampGuestSize(arg(ctx, 2), "memmove");
  uint32_t written = 0;
  if (count != 0 && rdram) {
    const RegionRun d = byteRun(rdram, destination);
    const RegionRun s = byteRun(rdram, source);
    if (d.p && s.p && d.room >= count && s.room >= count) {
      // Neither side wraps: one overlap-safe move gives what the buffered copy gives.
      std::memmove(d.p, s.p, count);
      written = count;
    } else {
      std::vector<uint8_t> buffer(count);
      uint32_t read = 0;
      while (read < count) {
        const RegionRun r = byteRun(rdram, source + read);
        if (!r.p) break;
        const uint32_t chunk = std::min(r.room, count - read);
        std::memcpy(buffer.data() + read, r.p, chunk);
        read += chunk;
      }
      while (written < read) {
        const RegionRun w = byteRun(rdram, destination + written);
        if (!w.p) break;
        const uint32_t chunk = std::min(w.room, read - written);
        std::memcpy(w.p, buffer.data() + written, chunk);
        written += chunk;
      }
    }
  }
  reportGuestWrite(destination, written, "memmove", ctx);
  returnDestination(ctx);
}

void memcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t first = arg(ctx, 0);
  const uint32_t second = arg(ctx, 1);
  const uint32_t count = clampGuestSize(arg(ctx, 2), "memcmp");
  uint32_t done = 0;
  while (done < count) {
    const RegionRun a = byteRun(rdram, first + done);
    const RegionRun b = byteRun(rdram, second + done);
    if (!a.p || !b.p) return setReturn(ctx, a.p ? 1 : b.p ? -1 : 0);
    const uint32_t chunk = std::min({a.room, b.room, count - done});
    if (const int32_t d = firstDifference(a.p, b.p, chunk)) return setReturn(ctx, d);
    done += chunk;
  }
  setReturn(ctx, 0);
}

void memchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t start = arg(ctx, 0);
  const uint8_t wanted = static_cast<uint8_t>(arg(ctx, 1));
  const uint32_t count = arg(ctx, 2);
  uint32_t done = 0;
  while (done < count) {
    const RegionRun r = byteRun(rdram, start + done);
    if (!r.p) break;
    const uint32_t chunk = std::min(r.room, count - done);
    if (const void* hit = std::memchr(r.p, wanted, chunk))
      return setReturn(ctx, static_cast<int32_t>(start + done + static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - r.p)));
    done += chunk;
  }
  setReturn(ctx, 0);
}

void strcpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  RegionRun d, s;
  if (twoOperands(rdram, ctx, "strcpy", "Dest", "Src", d, s))
    reportGuestWrite(arg(ctx, 0), copyString(d.p, d.room, s), "strcpy", ctx);
  returnDestination(ctx);
}

void strncpy(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  RegionRun d, s;
  if (twoOperands(rdram, ctx, "strncpy", "Dest", "Src", d, s)) {
    const uint32_t n = std::min(arg(ctx, 2), d.room);
    const uint32_t copied =
        static_cast<uint32_t>(::strnlen(reinterpret_cast<const char*>(s.p), std::min(n, s.room)));
    std::memmove(d.p, s.p, copied);
    std::memset(d.p + copied, 0, n - copied);
    reportGuestWrite(arg(ctx, 0), n, "strncpy", ctx);
  }
  returnDestination(ctx);
}

void strcat(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  RegionRun d, s;
  if (twoOperands(rdram, ctx, "strcat", "Dest", "Src", d, s)) {
    bool destinationEnded;
    const uint32_t at = boundedLength(d, destinationEnded);
    if (destinationEnded) copyString(d.p + at, d.room - at, s);
  }
  returnDestination(ctx);
}

void strlen(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t address = arg(ctx, 0);
  const RegionRun r = regionRun(rdram, address);
  if (!r.p) {
    std::fprintf(stderr, "strlen error: Invalid address provided: 0x%x\n", address);
    return setReturn(ctx, 0);
  }
  bool terminated;
  setReturn(ctx, static_cast<int32_t>(boundedLength(r, terminated)));
}

void strcmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  RegionRun a, b;
  if (!twoOperands(rdram, ctx, "strcmp", "Str1", "Str2", a, b)) return setReturn(ctx, a.p ? -1 : 1);
  // The host comparison over the room both have; a region's end then ends
  // its string as a zero byte would.
  const uint32_t n = std::min(a.room, b.room);
  const auto* sa = reinterpret_cast<const char*>(a.p);
  const auto* sb = reinterpret_cast<const char*>(b.p);
  if (const int r = ::strncmp(sa, sb, n)) return setReturn(ctx, r);
  if (::strnlen(sa, n) < n) return setReturn(ctx, 0);
  const int32_t ca = n < a.room ? a.p[n] : 0;
  const int32_t cb = n < b.room ? b.p[n] : 0;
  setReturn(ctx, ca - cb);
}

void strcasecmp(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const std::string a = readGuestString(rdram, runtime, arg(ctx, 0), kFormatStringLimit);
  const std::string b = readGuestString(rdram, runtime, arg(ctx, 1), kFormatStringLimit);
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const int32_t ca = static_cast<uint8_t>(zant::ascii::lower(a[i]));
    const int32_t cb = static_cast<uint8_t>(zant::ascii::lower(b[i]));
    if (ca != cb) return setReturn(ctx, ca - cb);
  }
  setReturn(ctx, static_cast<int32_t>(a.size()) - static_cast<int32_t>(b.size()));
}

namespace {

// strchr and strrchr: the first or last occurrence within the bounded
// string, the terminating zero included when the string has one.
void findByte(uint8_t* rdram, R5900Context* ctx, const char* stub, bool last) {
  const uint32_t address = arg(ctx, 0);
  const uint8_t wanted = static_cast<uint8_t>(arg(ctx, 1));
  const RegionRun r = regionRun(rdram, address);
  if (!r.p) {
    std::fprintf(stderr, "%s error: Invalid address provided: 0x%x\n", stub, address);
    return setReturn(ctx, 0);
  }
  bool terminated;
  const uint32_t length = boundedLength(r, terminated);
  const uint8_t* hit = nullptr;
  if (wanted == 0)
    hit = terminated ? r.p + length : nullptr;
  else if (last)
    hit = static_cast<const uint8_t*>(::memrchr(r.p, wanted, length));
  else
    hit = static_cast<const uint8_t*>(std::memchr(r.p, wanted, length));
  setReturn(ctx, static_cast<int32_t>(hit ? hostPtrToPs2Addr(rdram, hit) : 0));
}

}  // namespace

void strchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) { findByte(rdram, ctx, "strchr", false); }

void strrchr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) { findByte(rdram, ctx, "strrchr", true); }

void strstr(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  RegionRun h, n;
  if (!twoOperands(rdram, ctx, "strstr", "Haystack", "Needle", h, n)) return setReturn(ctx, 0);
  bool terminated;
  const uint32_t hLength = boundedLength(h, terminated);
  const uint32_t nLength = boundedLength(n, terminated);
  const void* hit = ::memmem(h.p, hLength, n.p, nLength);
  setReturn(ctx, static_cast<int32_t>(hit ? hostPtrToPs2Addr(rdram, hit) : 0));
}

}  // namespace ps2_stubs::clib

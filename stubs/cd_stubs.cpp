// The CD/DVD library's sector read and drive queries.

#include "stubs/cd_stubs.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "ee/ee_scheduler.h"
#include "platform/ascii.h"
#include "runtime/host_paths.h"
#include "runtime/runtime_log.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/cd_loose_index.h"
#include "stubs/cd_paths.h"
#include "stubs/disc_overlay.h"
#include "stubs/stub_frame.h"

namespace zant::disc {

namespace {

// Null means the host's time(), which discReadClock() falls back to. An atomic on its own, because
// setCdClock() does not take cdvdMutex(); constinit gives it its null before any dynamic
// initialiser can run.
constinit std::atomic<CdClock> gClock{nullptr};

// Log lines printed so far for the two outcomes of sceCdRead(). They stop rising at their limits,
// so they count lines and not requests. Guarded by cdvdMutex().
struct ReadCounters {
  uint32_t recovered = 0;
  uint32_t unresolved = 0;
};

ReadCounters& readCounters() {
  static ReadCounters c;
  return c;
}

}  // namespace

void setCdClock(CdClock clock) { gClock.store(clock, std::memory_order_relaxed); }

void resetCdStubCounters();

}  // namespace zant::disc

namespace ps2_stubs {

namespace {

using namespace zant::disc;
using ps2_syscalls::detail::arg;

// The guest RAM a read lands in: a2 modulo 32 MiB, cut at the end of RAM.
struct ReadTarget {
  uint8_t* destination;
  uint32_t bytes;
};

ReadTarget targetOf(uint8_t* rdram, uint32_t buffer, uint32_t sectors) {
  // The mask is a modulo only because the RAM size is a power of two. Address 0x21FFF800 becomes
  // offset 0x01FFF800, which leaves room for 0x800 bytes whatever the sector count asks for.
  const uint32_t offset = buffer & (ps2_syscalls::kRdramBytes - 1);
  // Widened to 64 bits because the sector count comes from the guest and the product can pass 32
  // bits; a wrapped value would look like a small request.
  const uint64_t wanted = uint64_t{sectors} * kCdSectorBytes;
  const uint64_t room = ps2_syscalls::kRdramBytes - offset;
  return {rdram + offset, static_cast<uint32_t>(wanted < room ? wanted : room)};
}

// Passes the full sector count together with the cut byte count, so a read that runs over the end
// of RAM fills only what fits. Call with cdvdMutex() held.
bool readInto(uint8_t* rdram, uint32_t lbn, uint32_t sectors, uint32_t buffer) {
  const ReadTarget t = targetOf(rdram, buffer, sectors);
  return readCdSectors(lbn, sectors, t.destination, t.bytes);
}

// Parks the guest thread, so cdvdMutex() must not be held here. When no scheduler comes back there
// is no wait.
void waitRoundTrip(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (EeScheduler* s = ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime)) s->waitIopRoundTrip();
}

// Keeps the last two decimal digits, one per nibble: 2024 gives 24, then 0x24. The second modulo
// brings negative values into 0 to 99, so -1 gives 0x99.
uint8_t bcd(int value) {
  const int v = ((value % 100) + 100) % 100;
  return static_cast<uint8_t>((v / 10) << 4 | (v % 10));
}

}  // namespace

void sceCdRead(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  // Kept as an array so that the alternate orders below can pick arguments by index.
  const uint32_t a[3] = {arg(ctx, 0), arg(ctx, 1), arg(ctx, 2)};
  CdvdLock lock(cdvdMutex());
  CdvdState& state = cdvdState();
  // A read of no sectors acts as a seek: it succeeds without looking at the buffer or at the LBN,
  // and comes before the rdram test because it touches no guest memory.
  if (a[1] == 0) {
    state.position = a[0];
    return setReturn(ctx, 1);
  }
  if (!rdram) return setReturn(ctx, 0);
  if (readInto(rdram, a[0], a[1], a[2])) {
    // The position is left one past the last sector read, where a sequential read would go on.
    state.position = a[0] + a[1];
    return setReturn(ctx, 1);
  }
  // Other orders are tried only when a0 cannot be an LBN at all. A readable a0 whose read failed
  // goes straight to the zeroed buffer, so a real failure is not turned into a read from somewhere
  // else.
  if (!isCdLbnReadable(a[0])) {
    // Arguments the game passed in another order: {LBN, sectors, buffer}.
    struct Order {
      int lbn, sectors, buffer;
      const char* label;
    };
    // The other five permutations of three arguments, each number an index into a. {1, 2, 0} takes
    // the LBN from a1, the sectors from a2 and the buffer from a0. The first row that works wins,
    // so the order of the rows decides between ambiguous requests.
    static constexpr Order kOrders[] = {{2, 1, 0, "a2/a1/a0"}, {0, 2, 1, "a0/a2/a1"}, {1, 0, 2, "a1/a0/a2"},
                                        {1, 2, 0, "a1/a2/a0"}, {2, 0, 1, "a2/a0/a1"}};
    for (const Order& o : kOrders) {
      const uint32_t lbn = a[o.lbn], sectors = a[o.sectors], buffer = a[o.buffer];
      // The sector limit keeps a guest address from passing as a count: 0x100000 is over 0x4000
      // and drops the row before anything is copied.
      if (sectors > kCdReadMaxAlternateSectors || !isCdLbnReadable(lbn)) continue;
      // A count of 0 in this order matches without a copy, like the seek above; otherwise a failed
      // read moves on to the next row.
      if (sectors != 0 && !readInto(rdram, lbn, sectors, buffer)) continue;
      ReadCounters& c = readCounters();
      // Past the limit the recovery still happens, only without its line.
      if (c.recovered < kCdReadRecoveryLines) {
        ++c.recovered;
        char line[200];
        std::snprintf(line, sizeof line,
                      "[sceCdRead] recovered with alternate args %s (pc=0x%x ra=0x%x a0=0x%x a1=0x%x a2=0x%x)\n",
                      o.label, ctx->pc, ctx->r[31].u32[0], a[0], a[1], a[2]);
        emitRuntimeLog(line);
      }
      state.position = lbn + sectors;
      return setReturn(ctx, 1);
    }
  }
  // Nothing worked, so the range named by the original order is cleared and the guest does not
  // take old bytes for disc data. The same cut at the end of RAM applies as for a read.
  const ReadTarget t = targetOf(rdram, a[2], a[1]);
  std::memset(t.destination, 0, t.bytes);
  ReadCounters& c = readCounters();
  if (c.unresolved < kCdReadUnresolvedLines) {
    ++c.unresolved;
    std::fprintf(stderr, "[sceCdRead] unresolved request pc=0x%x ra=0x%x a0=0x%x a1=0x%x a2=0x%x\n", ctx->pc,
                 ctx->r[31].u32[0], a[0], a[1], a[2]);
  }
  setReturn(ctx, 0);
}

void discReady(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  // v0 is in the context before the thread can park.
  setReturn(ctx, 2);
  if (arg(ctx, 0) == 0) waitRoundTrip(rdram, ctx, runtime);
}

void discGetError(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  CdvdLock lock(cdvdMutex());
  // Reading the error does not clear it; a later search replaces it.
  setReturn(ctx, cdvdState().lastError);
}

void discMediaMode(uint8_t*, R5900Context* ctx, PS2Runtime*) {
  {
    CdvdLock lock(cdvdMutex());
    cdvdState().mediaMode = arg(ctx, 0);
  }
  setReturn(ctx, 1);
}

void cdStatusStub(uint8_t*, R5900Context* ctx, PS2Runtime*) { setReturn(ctx, 2); }

void discReadClock(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  const uint32_t address = arg(ctx, 0);
  // An address that does not translate ends the call before the clock is asked.
  if (!ps2_syscalls::guestPointer(rdram, address)) return setReturn(ctx, 0);
  const CdClock clock = gClock.load(std::memory_order_relaxed);
  const std::time_t now = clock ? clock() : std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // Seconds, minutes and hours sit in bytes 1 to 3, day, month and year in bytes 5 to 7. tm_mon
  // starts at 0 and tm_year at 1900, hence the additions. 31 December 2024, 23:59:58, gives 00 58
  // 59 23 00 31 12 24.
  const uint8_t record[8] = {0, bcd(local.tm_sec), bcd(local.tm_min), bcd(local.tm_hour), 0, bcd(local.tm_mday),
                             bcd(local.tm_mon + 1), bcd(local.tm_year + 1900)};
  writeGuestRecord(rdram, address, record, sizeof record);
  setReturn(ctx, 1);
}

}  // namespace ps2_stubs

namespace zant::disc {

namespace fs = std::filesystem;

namespace {

// Log throttling for the search, guarded by cdvdMutex(). The first three count events for
// rateAllows(); lastFailure and repeats describe the current run of failures with one and the same
// name.
struct SearchCounters {
  uint32_t calls = 0;
  uint32_t emptyNames = 0;
  uint32_t emptyNormal = 0;
  std::string lastFailure;
  uint32_t repeats = 0;
};

SearchCounters& searchCounters() {
  static SearchCounters c;
  return c;
}

// The first n of a kind, then every 512th (counted from 0).
bool rateAllows(uint32_t& counter, uint32_t first) {
  // The counter rises whether or not the line is allowed. With first at 64, events 0 to 63 pass,
  // then 512, 1024 and so on.
  const uint32_t n = counter++;
  return n < first || n % 512 == 0;
}

// Follows the name's components from the root, taking the existing path or
// else the first entry whose lower-cased name matches; false when a
// component has no match or a folder cannot be listed.
bool caseInsensitiveWalk(const fs::path& root, const fs::path& relative, fs::path& found) {
  fs::path at = root;
  for (const fs::path& part : relative) {
    std::error_code ec;
    const fs::path direct = at / part;
    // The exact spelling is preferred for each component, so a folder is listed only where the
    // letter case differs.
    if (fs::exists(direct, ec)) {
      at = direct;
      continue;
    }
    const std::string wanted = zant::ascii::toLowerCopy(part.string());
    fs::directory_iterator it(at, ec);
    if (ec) return false;
    bool matched = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      // Listing order is up to the host, so of two entries that differ only in case either may be
      // taken.
      if (zant::ascii::toLowerCopy(it->path().filename().string()) == wanted) {
        at = it->path();
        matched = true;
        break;
      }
    }
    if (!matched) return false;
  }
  // Written only on full success; the caller's path is untouched on every false return.
  found = at;
  return true;
}

// The disc folder's file for a normal name, or false.
bool findInFolder(std::string_view rawName, const std::string& normal, fs::path& host) {
  const fs::path root = resolveCdRoot();
  const fs::path relative = fs::path(normal).lexically_normal();
  std::error_code ec;
  const fs::path direct = (root / relative).lexically_normal();
  // The error_code form makes a missing path a plain false instead of an exception. A folder of
  // that name does not count as the file.
  if (fs::is_regular_file(direct, ec)) {
    host = direct;
    return true;
  }
  fs::path walked;
  // The walk may end at a folder, so its result needs the same file test.
  if (caseInsensitiveWalk(root, relative, walked) && fs::is_regular_file(walked, ec)) {
    host = walked;
    return true;
  }
  // The indexes must be built before they are read, and they are needed only once both path
  // lookups have failed.
  buildCdLooseIndexes(root);
  const CdLooseIndexes& loose = cdLooseIndexes();
  const size_t slash = normal.rfind('/');
  // The folder part is dropped: "data/Movie.PSS" is looked up as "movie.pss", so a file can be
  // found although the guest names another folder.
  const std::string leaf = zant::ascii::toLowerCopy(slash == std::string::npos ? normal : normal.substr(slash + 1));
  if (auto it = loose.leaf.find(leaf); it != loose.leaf.end()) {
    host = it->second;
    return true;
  }
  // The loose key is made from the guest's raw name, not from the normal form used above.
  if (auto it = loose.loose.find(cdLooseKeyOfGuestName(rawName)); it != loose.loose.end()) {
    host = it->second;
    return true;
  }
  return false;
}

// What the search's first steps make of the guest's name.
struct SearchName {
  std::string shown;   // the printable form
  std::string normal;  // normaliseCdPath
  std::string key;     // lower-cased normal form
  // Carries the throttle's decision to finishSearch(), so that a success line appears only for a
  // call whose first line was printed.
  bool logged = false;
};

// The search's first steps: the call's line, and the end of the search for
// an empty name or one that normalises to nothing (false, v0 0).
bool beginSearch(uint8_t* rdram, const R5900Context* ctx, uint32_t recordAddress, uint32_t nameAddress,
                 const std::string& name, SearchName& n) {
  SearchCounters& c = searchCounters();
  CdvdState& state = cdvdState();
  n.shown = printableCopy(name);
  const std::string& shown = n.shown;
  const bool logged = n.logged = rateAllows(c.calls, 128);
  if (logged) {
    // The name is joined on as a string because it may be longer than this buffer.
    char line[128];
    std::snprintf(line, sizeof line, "[sceCdSearchFile] pc=0x%x ra=0x%x file=0x%x pathAddr=0x%x path=\"", ctx->pc,
                  ctx->r[31].u32[0], recordAddress, nameAddress);
    emitRuntimeLog(line + shown + "\"\n");
  }
  if (name.empty()) {
    if (rateAllows(c.emptyNames, 64)) {
      std::string preview;
      // Shows what lies at an address that gave an empty name. Each byte is translated by itself,
      // so one that does not translate prints as 00 and the others still show.
      for (uint32_t i = 0; i < 16; ++i) {
        const uint8_t* p = ps2_syscalls::guestPointer(rdram, nameAddress + i);
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", p ? *p : 0);
        if (i) preview += ' ';
        preview += hex;
      }
      std::fprintf(stderr, "[sceCdSearchFile] empty path at 0x%x preview=%s ra=0x%x\n", nameAddress, preview.c_str(),
                   ctx->r[31].u32[0]);
    }
    state.lastError = -1;
    return false;
  }
  n.normal = normaliseCdPath(name);
  if (n.normal.empty()) {
    if (rateAllows(c.emptyNormal, 64))
      std::fprintf(stderr, "sceCdSearchFile failed: %s (normalized path is empty, root: %s)\n", shown.c_str(),
                   resolveCdRoot().string().c_str());
    state.lastError = -1;
    return false;
  }
  // The image index and the registered files are both searched by this lower-cased key.
  n.key = zant::ascii::toLowerCopy(n.normal);
  return true;
}

// The lookups after the overlay's answer (the host file when it has one),
// the record and the result lines: v0.
int32_t finishSearch(uint8_t* rdram, uint32_t recordAddress, const std::string& name, const SearchName& n,
                     bool fromOverlay, fs::path host) {
  SearchCounters& c = searchCounters();
  CdvdState& state = cdvdState();
  const std::string& shown = n.shown;
  const std::string& normal = n.normal;
  const std::string& key = n.key;
  const bool logged = n.logged;

  CdFileRecord found;
  bool ok = false;
  buildCdIsoIndex();
  // An overlay hit skips the image, so the overlay's file stands in for the disc's file of that
  // name.
  if (!fromOverlay) {
    if (const CdIsoEntry* e = findCdIsoEntry(key)) {
      // Sectors are rounded up, with at least one for an empty file: at 2048 bytes a sector, 2049
      // bytes take 2. The 64-bit sum keeps a size near 4 GiB from wrapping.
      found = CdFileRecord{cdIsoIndex().image, e->size, e->lbn,
                           std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{e->size} + kCdSectorBytes - 1) / kCdSectorBytes))};
      state.lastError = 0;
      ok = true;
    }
  }
  if (!ok) {
    // A name registered earlier gets its existing record back, so the guest sees the same LBN
    // again.
    if (auto r = findRegisteredCdFile(key)) {
      found = *r;
      state.lastError = 0;
      ok = true;
    }
  }
  // A name that leaves the disc folder once lexically normal is not looked for there.
  if (!ok && (fromOverlay || (staysInsideItsFolder(fs::path(normal)) && findInFolder(name, normal, host))))
    ok = registerCdFile(key, host, found);

  if (!ok) {
    state.lastError = -1;
    // A new name starts at 1 and prints; the same name again prints up to 16, then at 512, 1024
    // and so on. Two names failing in turn restart the count each time, so each of those failures
    // prints.
    if (name == c.lastFailure) {
      ++c.repeats;
    } else {
      c.lastFailure = name;
      c.repeats = 1;
    }
    if (c.repeats <= 16 || c.repeats % 512 == 0)
      std::fprintf(stderr, "sceCdSearchFile failed: %s (root: %s, repeat=%u)\n", shown.c_str(),
                   resolveCdRoot().string().c_str(), c.repeats);
    return 0;
  }

  // First LBN at 0, size at 4, leaf name at 8. The name is cut to 15 bytes, so byte 23 stays 0 and
  // ends it.
  uint8_t record[kCdSearchRecordBytes] = {};
  std::memcpy(record, &found.firstLbn, 4);
  std::memcpy(record + 4, &found.size, 4);
  const size_t slash = normal.rfind('/');
  const std::string leaf = slash == std::string::npos ? normal : normal.substr(slash + 1);
  std::memcpy(record + 8, leaf.data(), std::min<size_t>(leaf.size(), 15));
  // A bad record address fails the search even though the file was found, and leaves position and
  // stream end as they were.
  if (!ps2_syscalls::guestPointer(rdram, recordAddress)) {
    state.lastError = -1;
    return 0;
  }
  ps2_stubs::writeGuestRecord(rdram, recordAddress, record, sizeof record);
  // A found file also becomes the current one: LBN 0x100 with 3 sectors puts the position at 0x100
  // and the stream end at 0x103, one past the last sector.
  state.position = found.firstLbn;
  state.streamEnd = found.firstLbn + found.sectors;
  if (logged) {
    char tail[96];
    std::snprintf(tail, sizeof tail, "\" lsn=0x%x size=0x%x sectors=0x%x\n", found.firstLbn, found.size, found.sectors);
    emitRuntimeLog("[sceCdSearchFile:ok] path=\"" + shown + tail);
  }
  return 1;
}

}  // namespace

std::string printableCopy(std::string_view text) {
  std::string out(text);
  for (char& ch : out) {
    // Works on bytes, so the length stays the same and a multi-byte character turns into one dot
    // per byte.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 32 && c != '\t' && c != '\n' && c != '\r') || c > 126) ch = '.';
  }
  return out;
}

CdvdSnapshot snapshotCdvdState() {
  // One lock over the whole copy keeps the fields consistent with each other. The loose indexes
  // are reported as they stand, by their counts, without being built here.
  CdvdLock lock(cdvdMutex());
  const CdvdState& state = cdvdState();
  CdvdSnapshot s;
  s.initialised = state.initialised;
  s.lastError = state.lastError;
  s.mediaMode = state.mediaMode;
  s.position = state.position;
  s.streamEnd = state.streamEnd;
  s.nextPseudoLbn = state.nextPseudoLbn;
  const CdImageSize size = cdImageSizeCache();
  s.imageBytes = size.bytes;
  s.imageValid = size.valid;
  s.sizedImage = size.path;
  s.cdRoot = resolveCdRoot();
  s.cdImage = HostPaths::instance().cdImage;
  const CdLooseIndexes& loose = cdLooseIndexes();
  s.looseRoot = loose.root;
  s.looseBuilt = loose.built;
  s.leafFiles = loose.leaf.size();
  s.looseFiles = loose.loose.size();
  for (const auto& [key, r] : registeredCdFiles())
    s.registered.push_back(CdvdSnapshot::File{key, r.hostPath, r.size, r.firstLbn, r.sectors});
  return s;
}

}  // namespace zant::disc

namespace ps2_stubs {

void sceCdSearchFile(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  const uint32_t recordAddress = ps2_syscalls::detail::arg(ctx, 0);
  const uint32_t nameAddress = ps2_syscalls::detail::arg(ctx, 1);
  const std::string name = readGuestString(rdram, runtime, nameAddress, zant::disc::kCdSearchNameLimit);
  // The disc lock is let go while the overlay, which has its own lock, is asked.
  zant::disc::SearchName n;
  bool lookUp;
  {
    zant::disc::CdvdLock lock(zant::disc::cdvdMutex());
    // Keeps its results in n, a local, so nothing of this call depends on shared state while the
    // lock is released.
    lookUp = zant::disc::beginSearch(rdram, ctx, recordAddress, nameAddress, name, n);
  }
  int32_t result = 0;
  if (lookUp) {
    std::filesystem::path host;
    // The overlay gets the guest's name as read, before normalising.
    const bool fromOverlay = DiscOverlay::resolve(name, host, "sceCdSearchFile");
    zant::disc::CdvdLock lock(zant::disc::cdvdMutex());
    result = zant::disc::finishSearch(rdram, recordAddress, name, n, fromOverlay, std::move(host));
  }
  setReturn(ctx, result);
  // Comes after the lock's scope has closed and v0 is set, and applies to failed searches too.
  if (EeScheduler* s = ps2_syscalls::syncSchedulerContext(rdram, ctx, runtime)) s->waitIopRoundTrip();
}

}  // namespace ps2_stubs

namespace zant::disc {

void resetCdStubCounters() {
  // The stubs change these counters under the same lock.
  CdvdLock lock(cdvdMutex());
  readCounters() = ReadCounters{};
  searchCounters() = SearchCounters{};
}

}  // namespace zant::disc

// The card directory listing: a folder or a pattern on a card becomes a table
// of 64-byte entries in guest memory, "." and ".." first, then the matching
// host entries in case-blind name order. The folder is read afresh on every
// call; nothing is kept.

#include <algorithm>
#include <chrono>
#include <cstring>
#include <system_error>
#include <vector>

#include "launcher/save_model.h"
#include "runtime/runtime_log.h"
#include "stubs/memory_card.h"
#include "stubs/memory_card_stubs.h"
#include "stubs/stub_frame.h"

namespace fs = std::filesystem;

namespace ps2_stubs {

namespace {

using zant::launcher::kModeExists;
using zant::launcher::kModeFile;
using zant::launcher::kModeFolder;

// The card modes a listing gives: exists, file or folder, and the read,
// write and execute bits (0x8093 and 0x80A3).
constexpr uint16_t kAccessBits = 0x0083;
constexpr uint16_t kListedFileMode = kModeExists | kModeFile | kAccessBits;
constexpr uint16_t kListedFolderMode = kModeExists | kModeFolder | kAccessBits;
static_assert(kListedFileMode == 0x8093 && kListedFolderMode == 0x80A3);

// The name starts at byte 32 of the 64-byte entry. Stopping at 31 bytes leaves byte 63 zero, so a
// long name is cut but still ends in a null.
constexpr size_t kListedNameBytes = 31;

// One row of the listing in host terms, kept until sorting, matching and the entry limit have
// decided whether it is encoded for the guest.
struct Listed {
  std::string name;
  bool folder = false;
  uint32_t size = 0;
  std::time_t time = 0;
};

void encodeEntry(const Listed& e, uint8_t* out) {
  // The whole entry is cleared first, so the gaps between fields and the tail of a short name
  // reach the guest as zeros and not as old memory.
  std::memset(out, 0, kMcDirEntryBytes);
  fillCardDateTime(e.time, out);
  // The listing has one time per entry, the last write, so the same 8 bytes fill both time fields.
  std::memcpy(out + 8, out, 8);
  std::memcpy(out + 16, &e.size, 4);
  const uint16_t mode = e.folder ? kListedFolderMode : kListedFileMode;
  std::memcpy(out + 20, &mode, 2);
  std::memcpy(out + 32, e.name.data(), std::min(e.name.size(), kListedNameBytes));
}

bool hasWildcard(const std::string& text) { return text.find_first_of("*?") != std::string::npos; }

void addDotEntry(std::vector<Listed>& list, const std::string& pattern, std::time_t now, const char* name) {
  // The dot entries pass through the pattern like host names: "*" lists both and "SAVE*" lists
  // neither. They carry the time of the call.
  if (matchCardPattern(pattern, name)) list.push_back({name, true, 0, now});
}

std::time_t entryTime(const fs::directory_entry& entry, std::time_t now) {
  std::error_code ec;
  const fs::file_time_type written = entry.last_write_time(ec);
  if (ec) return now;
  // The file clock may count from another epoch than the system clock, so the time is converted
  // before it is taken as seconds.
  const auto since = std::chrono::file_clock::to_sys(written).time_since_epoch();
  return std::time_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Steps the host folder. False on a host error part-way, which the listing
// records as -5.
bool readFolder(const fs::path& folder, std::time_t now, std::vector<Listed>& out) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return true;  // a folder that cannot be opened lists nothing
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    // A failed step can show here or after the loop has ended, so the error is tested in both
    // places. Otherwise a part of the folder would pass for the whole.
    if (ec) return false;
    Listed e;
    e.name = it->path().filename().string();
    // A half-done import's staging folders are no saves of this card.
    if (zant::launcher::isStagingName(e.name)) continue;
    // Status and size have error codes of their own, so one unreadable entry does not end the
    // listing: it is listed as a file, with size 0xFFFFFFFF when the size fails too.
    std::error_code statusError;
    const fs::file_status st = it->status(statusError);
    e.folder = !statusError && fs::is_directory(st);
    if (!e.folder) {
      std::error_code sizeError;
      const uintmax_t size = it->file_size(sizeError);
      e.size = sizeError ? 0xFFFFFFFFu : uint32_t(size);
    }
    e.time = entryTime(*it, now);
    out.push_back(std::move(e));
  }
  return !ec;
}

}  // namespace

bool matchCardPattern(const std::string& pattern, const std::string& name) {
  // The matcher walks both texts once and remembers just the latest "*" and the place in the name
  // where its match began. On a mismatch it lets that "*" take one more character and tries again.
  // For "A*C" on "ABCC" the star first takes "B", then "BC" when a character is left over, and the
  // match succeeds. Letters are compared exactly, unlike in the sort order.
  size_t p = 0, n = 0, star = std::string::npos, mark = 0;
  while (n < name.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[n])) {
      ++p;
      ++n;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = n;
    } else if (star != std::string::npos) {
      p = star + 1;
      n = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool cardEntryNameLess(const std::string& a, const std::string& b) {
  // Bytes are compared unsigned, so those from 0x80 up sort after ASCII. Names that differ in case
  // alone count as equal, and a name that begins another comes first: "save" before "SAVE2".
  const auto key = [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 'A' && u <= 'Z' ? u + ('a' - 'A') : u;
  };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned ka = key(a[i]), kb = key(b[i]);
    if (ka != kb) return ka < kb;
  }
  return a.size() < b.size();
}

void fillCardDateTime(std::time_t time, uint8_t* out) {
  std::tm parts{};
  // The result goes into a local structure, not a buffer shared between threads. A time that
  // cannot be converted becomes 8 zero bytes.
  if (!localtime_r(&time, &parts)) {
    std::memset(out, 0, 8);
    return;
  }
  zant::launcher::SaveTime t;
  t.second = uint8_t(parts.tm_sec);
  t.minute = uint8_t(parts.tm_min);
  t.hour = uint8_t(parts.tm_hour);
  t.day = uint8_t(parts.tm_mday);
  // The C library counts months from 0 and years from 1900, so month 0 of year 100 becomes 1 and
  // 2000.
  t.month = uint8_t(parts.tm_mon + 1);
  t.year = uint16_t(parts.tm_year + 1900);
  zant::launcher::putCardTime(out, t);
}

void memoryCardGetDir(uint8_t* rdram, R5900Context* ctx, PS2Runtime*) {
  // The port, slot, name, entry limit and table address come from r4, r5, r6, r8 and r9; r7 is not
  // read. The count or error is recorded for sceMcSync, while the call itself returns 0.
  const uint32_t port = ctx->r[4].u32[0], slot = ctx->r[5].u32[0];
  const std::string name = readGuestName(rdram, ctx->r[6].u32[0]);
  const auto maxEntries = static_cast<int32_t>(ctx->r[8].u32[0]);
  const uint32_t table = ctx->r[9].u32[0];
  MemoryCardState& state = memoryCardState();
  int32_t result;
  {
    std::lock_guard<std::mutex> hold(state.lock);
    if (port >= kCardPorts || slot != 0) {
      result = -4;
    } else if (!state.ports[port].formatted) {
      result = -2;
    } else {
      ensureMemoryCardFolder(int(port));
      // An empty name lists the current directory.
      const std::string card = resolveMemoryCardPath(int(port), name.empty() ? std::string(".") : name);
      const std::string rel = card.substr(1);
      std::string folder, pattern;
      const size_t slash = rel.rfind('/');
      const std::string parent = slash == std::string::npos ? std::string() : rel.substr(0, slash);
      const std::string last = slash == std::string::npos ? rel : rel.substr(slash + 1);
      // A plain name of an existing folder lists what is inside it. Anything else is split at its
      // last slash: "/A/SAVE*" lists folder "A" with pattern "SAVE*", and "/A/x" can give the
      // single entry "x".
      if (!hasWildcard(card)) {
        std::error_code ec;
        if (fs::is_directory(memoryCardHostPath(int(port), card), ec)) {
          folder = rel;
          pattern = "*";
        }
      }
      if (pattern.empty()) {
        folder = parent;
        pattern = last.empty() ? std::string("*") : last;
      }
      fs::path hostFolder = memoryCardFolder(int(port));
      if (!folder.empty()) hostFolder = (hostFolder / folder).lexically_normal();
      std::error_code ec;
      if (!fs::is_directory(hostFolder, ec)) {
        result = -4;
      } else {
        const std::time_t now = std::time(nullptr);
        std::vector<Listed> list;
        addDotEntry(list, pattern, now, ".");
        addDotEntry(list, pattern, now, "..");
        std::vector<Listed> found;
        if (!readFolder(hostFolder, now, found)) {
          result = -5;
        } else {
          std::sort(found.begin(), found.end(),
                    [](const Listed& a, const Listed& b) { return cardEntryNameLess(a.name, b.name); });
          for (Listed& e : found)
            if (matchCardPattern(pattern, e.name)) list.push_back(std::move(e));
          // The limit counts the dot entries too, so a limit of 2 on a full "*" listing returns
          // just "." and "..". A limit below 1 gives 0.
          const size_t n = std::min<size_t>(list.size(), maxEntries < 1 ? 0 : size_t(maxEntries));
          result = int32_t(n);
          if (n > 0 && table != 0) {
            // The whole range is checked before the first entry is written, 192 bytes for three
            // entries, so a table that does not fit is left untouched. With table address 0 the
            // count is still recorded.
            uint8_t* out = guestRecord(rdram, table, uint32_t(n * kMcDirEntryBytes));
            if (!out) {
              result = -5;
            } else {
              for (size_t i = 0; i < n; ++i) encodeEntry(list[i], out + i * kMcDirEntryBytes);
            }
          }
        }
      }
    }
    state.lastCmd = kMcCmdGetDir;
    state.lastResult = result;
    state.pending = true;
  }
  emitRuntimeLog("[MC] GetDir port=" + std::to_string(int32_t(port)) + " '" + name + "' maxent=" +
                 std::to_string(maxEntries) + " -> result=" + std::to_string(result) + "\n");
  setReturn(ctx, 0);
}

}  // namespace ps2_stubs

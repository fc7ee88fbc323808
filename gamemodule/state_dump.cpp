/*
 * Prints a report on the running game to standard error every five emulated seconds: threads,
 * display registers, recent GS events, chosen memory words and the IOP. startStateDump starts it
 * from an environment variable, and a tool thread then waits on the emulated clock and calls
 * printStateDump. The GS events are gathered once per report into a list ordered by sequence,
 * which the digest, the log file and the two summaries all read. The game is not paused for it, so
 * the parts of one report belong to slightly different moments. Waiting and gathering both end
 * early when the tool threads are told to stop.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "ee/ee_scheduler.h"
#include "gamemodule/test_tools.h"
#include "gs/gs_types.h"
#include "runtime/ps2_runtime.h"
#include "runtime/settings.h"

namespace skorvanhel2 {
namespace {

// The 640 by 448 screen in GS primitive coordinates.
constexpr double kScreenX0 = 1728, kScreenX1 = 2368, kScreenY0 = 1824, kScreenY1 = 2272;
// The same size as the box above: 2368 - 1728 = 640 and 2272 - 1824 = 448. It is the whole that
// the shares in printThreeD are taken of.
constexpr double kScreenArea = 640.0 * 448.0;
// 400 copies with 500 microseconds between them take at least 0.2 seconds, about 12 vertical
// blanks at full speed.
constexpr int kCollectCopies = 400;
constexpr auto kCollectGap = std::chrono::microseconds(500);
// Raised with release order after a report is out and read with acquire, so whoever sees the new
// count also sees what was written before it.
constinit std::atomic<int> dumpsPrinted{0};

// Adds at most 511 bytes per call. snprintf returns the length it wanted, not what it wrote, hence
// the min: a text of 600 characters adds 511 and loses its tail, line end included. A negative
// result, an error, adds nothing.
void appendf(std::string& out, const char* format, auto... args) {
  char buffer[512];
  const int n = std::snprintf(buffer, sizeof buffer, format, args...);
  if (n > 0) out.append(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

// Each block goes out in one write, which helps to keep its lines together when other threads
// print. The text is not used as a format, so a percent sign in it does no harm.
void put(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// The names are in the order of the wait kind numbers, so a new kind needs its name at the same
// index. From 7 upward the answer is "?".
const char* waitName(uint8_t kind) {
  static constexpr const char* kNames[] = {"none", "sleep", "sema", "evflag", "vsync", "external", "mpeg"};
  return kind < std::size(kNames) ? kNames[kind] : "?";
}

using ull = unsigned long long;

void printThreads(const PS2Runtime& runtime) {
  const EeScheduler* ee = runtime.eeScheduler();
  if (ee == nullptr) return;
  // All the lines below come from this one snapshot, not from the live scheduler.
  const EeSchedulerSnapshot snap = ee->snapshot();
  std::string out;
  appendf(out, "[threads] running=%d cycle=%llu\n", snap.currentThreadId, static_cast<ull>(snap.cycles));
  for (const EeThreadRow& t : snap.threads)
    appendf(out, "[threads]   tid=%d status=%u wait=%s/%d pc=0x%x ra=0x%x entry=0x%x prio=%d\n", t.id,
            static_cast<unsigned>(t.status), waitName(t.waitKind), t.waitId, t.pc, t.ra, t.entry, t.currentPriority);
  // Semaphores nobody waits on are left out, to keep the list to those that may explain a stuck
  // thread.
  for (const EeSemaphoreRow& s : snap.semaphores)
    if (s.waiters > 0)
      appendf(out, "[threads]   sema %d count=%d/%d waiters=%u\n", s.id, s.count, s.maxCount,
              static_cast<unsigned>(s.waiters));
  put(out);
}

// The registers are loaded one by one, so the game may change some of them between two loads.
void printDisplay(const PS2Runtime& runtime) {
  const uint64_t* r = runtime.memory.gsPrivileged;
  std::string out;
  appendf(out, "[gs] pmode=0x%llx smode2=0x%llx dispfb1=0x%llx dispfb2=0x%llx display2=0x%llx\n",
          static_cast<ull>(PS2Memory::loadPrivileged(&r[PS2Memory::kPmode])),
          static_cast<ull>(PS2Memory::loadPrivileged(&r[PS2Memory::kSmode2])),
          static_cast<ull>(PS2Memory::loadPrivileged(&r[PS2Memory::kDispfb1])),
          static_cast<ull>(PS2Memory::loadPrivileged(&r[PS2Memory::kDispfb2])),
          static_cast<ull>(PS2Memory::loadPrivileged(&r[PS2Memory::kDisplay2])));
  put(out);
}

// Joins many overlapping copies of the draw history into one longer list, as a single copy holds
// only what the history has at that moment. An event that comes and goes between two copies is
// missed.
std::vector<GsDrawRecord> collectEvents(PS2Runtime& runtime) {
  std::vector<GsDrawRecord> events, copy;
  for (int i = 0; i < kCollectCopies && !toolThreadsStopping(); ++i) {
    runtime.gs.copyDrawHistory(copy);
    // The sort is what lets the merge compare with events.back() alone.
    std::sort(copy.begin(), copy.end(),
              [](const GsDrawRecord& a, const GsDrawRecord& b) { return a.sequence < b.sequence; });
    // Takes only what is newer than the last event kept: after a copy with 5 to 8, a copy with 7
    // to 10 adds 9 and 10.
    for (const GsDrawRecord& r : copy)
      if (events.empty() || r.sequence > events.back().sequence) events.push_back(r);
    std::this_thread::sleep_for(kCollectGap);
  }
  return events;
}

bool isDraw(const GsDrawRecord& r) { return r.kind == GsDrawRecord::Draw; }

void printDigest(const std::vector<GsDrawRecord>& events) {
  std::string out = "[gs] draws by prim type (0 pt,1 line,2 strip-line,3 tri,4 tri-strip,5 tri-fan,6 sprite):";
  unsigned draws[8] = {}, verts[8] = {};
  // One counter per event kind, indexed by the enum's number; the test in the loop keeps a higher
  // kind from writing past the end.
  unsigned counts[5] = {};
  for (const GsDrawRecord& r : events) {
    if (r.kind < 5) ++counts[r.kind];
    if (!isDraw(r)) continue;
    // The mask keeps the type within the eight counters.
    ++draws[r.prim.type & 7];
    verts[r.prim.type & 7] += r.vertexCount;
  }
  for (unsigned t = 0; t < 8; ++t)
    if (draws[t] != 0) appendf(out, " %u:x%u(%u verts)", t, draws[t], verts[t]);
  out += '\n';
  int shown = 0;
  // Walks back from the newest event, so of 30 draws the last 24 are listed, newest first. Other
  // kinds are passed over without using up the limit.
  for (auto it = events.rbegin(); it != events.rend() && shown < 24; ++it) {
    if (!isDraw(*it)) continue;
    const GsDrawRecord& r = *it;
    ++shown;
    appendf(out,
            "[gs]   draw prim=%u tme=%d abe=%d fbp=0x%x fbw=%u psm=0x%x fbmsk=0x%x zbp=0x%x zmsk=%d test=0x%llx "
            "verts=%u x=[%.0f,%.0f] y=[%.0f,%.0f] z=[%.0f,%.0f] a=[%u,%u] scis=%u-%u,%u-%u\n",
            unsigned{r.prim.type}, int{r.prim.tme}, int{r.prim.abe}, r.frameReg.fbp, r.frameReg.fbw,
            unsigned{r.frameReg.psm}, r.frameReg.fbmsk, r.zbuf.zbp, int{r.zbuf.zmsk}, static_cast<ull>(r.test),
            r.vertexCount, double{r.xMin}, double{r.xMax}, double{r.yMin}, double{r.yMax}, r.zMin, r.zMax,
            unsigned{r.alphaMin}, unsigned{r.alphaMax}, unsigned{r.scissor.scax0}, unsigned{r.scissor.scax1},
            unsigned{r.scissor.scay0}, unsigned{r.scissor.scay1});
  }
  // The labels depend on the numbering of the kinds: gif 0, reg 1, draw 2, xfer 3, present 4.
  // Reordering the enum would mislabel these totals.
  appendf(out, "[gs] %u draws in history (%zu events: gif=%u reg=%u draw=%u xfer=%u present=%u)\n", counts[2],
          events.size(), counts[0], counts[1], counts[2], counts[3], counts[4]);
  put(out);
}

void writeGsLog(const std::vector<GsDrawRecord>& events) {
  // The variable only has to exist, so a value of 0 turns the log on too.
  if (std::getenv("SKORVANHEL2_GSLOG") == nullptr || events.empty()) return;
  std::string text;
  for (const GsDrawRecord& r : events) {
    appendf(text, "%llu ", static_cast<ull>(r.sequence));
    switch (r.kind) {
      case GsDrawRecord::Gif:
        appendf(text, "tag flg=%u nreg=%u nloop=%u bytes=%u\n", unsigned{r.flg}, unsigned{r.nreg}, r.nloop,
                r.packetBytes);
        break;
      case GsDrawRecord::Reg:
        appendf(text, "reg %02x = %016llx\n", unsigned{r.reg}, static_cast<ull>(r.value));
        break;
      case GsDrawRecord::Draw:
        appendf(text, "draw prim=%u verts=%u fbp=0x%x tbp=0x%x x=[%.1f,%.1f] y=[%.1f,%.1f]\n", unsigned{r.prim.type},
                r.vertexCount, r.frameReg.fbp, r.tex0.tbp0, double{r.xMin}, double{r.xMax}, double{r.yMin},
                double{r.yMax});
        break;
      case GsDrawRecord::Xfer:
        appendf(text, "xfer dir=%u sbp=0x%x sbw=%u spsm=0x%x (%u,%u) -> dbp=0x%x dbw=%u dpsm=0x%x (%u,%u) %ux%u pixels=%u\n",
                unsigned{r.trxpos.dir}, r.bitbltbuf.sbp, unsigned{r.bitbltbuf.sbw}, unsigned{r.bitbltbuf.spsm},
                unsigned{r.trxpos.ssax}, unsigned{r.trxpos.ssay}, r.bitbltbuf.dbp, unsigned{r.bitbltbuf.dbw},
                unsigned{r.bitbltbuf.dpsm}, unsigned{r.trxpos.dsax}, unsigned{r.trxpos.dsay}, unsigned{r.trxreg.rrw},
                unsigned{r.trxreg.rrh}, r.transferPixels);
        break;
      // Whatever is not one of the four kinds above is written as a present event.
      default:
        appendf(text, "present display fbp=0x%x source fbp=0x%x %ux%u preferred=%d\n", r.displayBase, r.shownBase,
                r.width, r.height, int{r.fromFeedback});
        break;
    }
  }
  // The text is built in full first and replaces the log of the report before it. If that fails,
  // the line below is not printed.
  if (!zant::settings::replaceFile("work/gslog.txt", text)) return;
  std::string out;
  appendf(out, "[gs] work/gslog.txt: %zu events\n", events.size());
  put(out);
}

void printRegistersAndTags(const std::vector<GsDrawRecord>& events) {
  std::map<unsigned, unsigned> writes;
  // Keyed by the printed text, so tags that agree in all three numbers are counted as one.
  std::map<std::string, unsigned> tags;
  for (const GsDrawRecord& r : events) {
    if (r.kind == GsDrawRecord::Reg) ++writes[r.reg];
    if (r.kind == GsDrawRecord::Gif) {
      std::string text;
      appendf(text, "flg=%u nreg=%u nloop=%u", unsigned{r.flg}, unsigned{r.nreg}, r.nloop);
      ++tags[text];
    }
  }
  std::string out = "[gs] reg writes:";
  for (const auto& [reg, n] : writes) appendf(out, " 0x%02x x%u", reg, n);
  // Looks before it reads, because the map's [] would add an entry of zero for a register that was
  // never written.
  const auto count = [&](unsigned reg) { return writes.count(reg) != 0 ? writes[reg] : 0u; };
  // A write to 0x04 or 0x05 completes a vertex and starts drawing; 0x0C and 0x0D add the vertex
  // without drawing.
  appendf(out, "  (kick XYZ2/XYZF2=%u, no-kick XYZ3/XYZF3=%u)\n", count(0x04) + count(0x05), count(0x0C) + count(0x0D));
  // The map is ordered by text, so its pairs are copied out to be ranked by count.
  std::vector<std::pair<std::string, unsigned>> ranked(tags.begin(), tags.end());
  // Equal counts fall back to the text in descending order, which fixes the result from run to
  // run. The comparison is by character, so nloop=9 stands before nloop=10.
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    return a.second != b.second ? a.second > b.second : a.first > b.first;
  });
  for (size_t i = 0; i < ranked.size() && i < 14; ++i)
    appendf(out, "[gs]   tag %s x%u\n", ranked[i].first.c_str(), ranked[i].second);
  put(out);
}

void printThreeD(const std::vector<GsDrawRecord>& events) {
  unsigned total = 0, flat = 0, tiny = 0, overlapping = 0, outside = 0;
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0, z0 = 0, z1 = 0;
  struct Big {
    double area;
    const GsDrawRecord* r;
  };
  std::vector<Big> big;
  for (const GsDrawRecord& r : events) {
    // Leaves out sprites only; points and lines are counted here along with triangles.
    if (!isDraw(r) || r.prim.type == 6) continue;
    // The first draw sets the bounds. Starting from the zeros instead would stretch every range
    // down to 0. With no draws the zeros are what is printed.
    if (total == 0) {
      x0 = r.xMin, x1 = r.xMax, y0 = r.yMin, y1 = r.yMax, z0 = r.zMin, z1 = r.zMax;
    } else {
      x0 = std::min<double>(x0, r.xMin), x1 = std::max<double>(x1, r.xMax);
      y0 = std::min<double>(y0, r.yMin), y1 = std::max<double>(y1, r.yMax);
      z0 = std::min(z0, r.zMin), z1 = std::max(z1, r.zMax);
    }
    ++total;
    // Counts a draw whose depth is one single value of 65535 or more.
    if (r.zMin == r.zMax && r.zMin >= 65535) ++flat;
    if (r.xMax - r.xMin <= 32 && r.yMax - r.yMin <= 32) ++tiny;
    // Touching the edge is enough here, while the area below must be above zero. A draw that ends
    // at x = 1728 is counted as overlapping but cannot enter the list of big ones.
    if (r.xMax >= kScreenX0 && r.xMin <= kScreenX1 && r.yMax >= kScreenY0 && r.yMin <= kScreenY1) ++overlapping;
    if (r.xMax < 0 || r.xMin > 4096 || r.yMax < 0 || r.yMin > 4096) ++outside;
    // Clips the draw's bounding box to the screen. For x from 1600 to 2000 and y from 1824 to 2048
    // that leaves 272 by 224, or 60,928 of 286,720: shown as 21%. A triangle covers less than its
    // box, so the share is an upper bound.
    const double w = std::min<double>(r.xMax, kScreenX1) - std::max<double>(r.xMin, kScreenX0);
    const double h = std::min<double>(r.yMax, kScreenY1) - std::max<double>(r.yMin, kScreenY0);
    // Keeps a pointer into events, which must not change until the list has been printed.
    if (w > 0 && h > 0) big.push_back({w * h, &r});
  }
  std::string out;
  appendf(out,
          "[gs] 3d draws: total=%u flat-at-max-z=%u tiny(<=32px)=%u overlapping-screen=%u out-of-range=%u "
          "x=[%.0f,%.0f] y=[%.0f,%.0f] z=[%.0f,%.0f]\n",
          total, flat, tiny, overlapping, outside, x0, x1, y0, y1, z0, z1);
  // Stable, so draws of equal area stay in the order they were made.
  std::stable_sort(big.begin(), big.end(), [](const Big& a, const Big& b) { return a.area > b.area; });
  for (size_t i = 0; i < big.size() && i < 24; ++i) {
    const GsDrawRecord& r = *big[i].r;
    // Here x and y are counted from the screen's corner, so 1728 prints as 0; the summary line
    // above prints them as they are.
    appendf(out,
            "[gs]   big 3d draw #%llu %2.0f%% of screen prim=%u iip=%d tme=%d fge=%d abe=%d tbp=0x%x psm=0x%x tfx=%u "
            "test=0x%llx alpha=0x%llx x=[%.0f,%.0f] y=[%.0f,%.0f] z=[%.0f,%.0f] a=[%u,%u]\n",
            static_cast<ull>(r.sequence), big[i].area * 100.0 / kScreenArea, unsigned{r.prim.type}, int{r.prim.iip},
            int{r.prim.tme}, int{r.prim.fge}, int{r.prim.abe}, r.tex0.tbp0, unsigned{r.tex0.psm}, unsigned{r.tex0.tfx},
            static_cast<ull>(r.test), static_cast<ull>(r.alpha), r.xMin - kScreenX0, r.xMax - kScreenX0,
            r.yMin - kScreenY0, r.yMax - kScreenY0, r.zMin, r.zMax, unsigned{r.alphaMin}, unsigned{r.alphaMax});
  }
  put(out);
}

void printIop(PS2Runtime& runtime) {
  const IopSubsystem::Stats stats = runtime.iopStats();
  std::string out;
  appendf(out, "[iop] cycles=%llu insns=%llu modules=%u threads=%u rpcServers=%u\n", static_cast<ull>(stats.cycles),
          static_cast<ull>(stats.instructions), stats.modules, stats.threads, stats.rpcServers);
  for (const std::string& line : stats.moduleMessages) appendf(out, "[iop]   %s\n", line.c_str());
  put(out);
}

// Where a peeked guest word lies in host memory; null outside RDRAM and the
// scratchpad.
const uint8_t* peekedWord(const PS2Runtime& runtime, uint32_t address) {
  // The top four bits choose the window and the low 28 give the offset: 0x80100000 is segment 8
  // and leads to RDRAM offset 0x100000, the same word as 0x00100000.
  const uint32_t segment = address >> 28;
  const bool rdramWindow = segment == 0 || segment == 2 || segment == 3 || segment == 8 || segment == 0xA;
  if (rdramWindow && (address & 0x0FFFFFFFu) < PS2Runtime::kRdramSize && runtime.memory.rdram != nullptr)
    return runtime.memory.rdram + (address & 0x0FFFFFFFu);
  // The top bit is dropped, so 0x70000010 and 0xF0000010 both give 0x10. An address below the base
  // wraps to a huge unsigned number and fails the size test.
  const uint32_t scratch = (address & 0x7FFFFFFFu) - 0x70000000u;
  if (scratch < PS2Memory::kScratchpadSize && runtime.memory.scratchpad != nullptr)
    return runtime.memory.scratchpad + scratch;
  return nullptr;
}

// The game may write the word while the dump thread reads it, so the load is atomic; no order with
// other words is promised. atomic_ref needs a non-const, aligned word: the cast serves the first
// and nothing is written through it, and peekLines refuses addresses that are not a multiple of 4.
uint32_t relaxedWord(const uint8_t* at) {
  return std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t*>(const_cast<uint8_t*>(at)))
      .load(std::memory_order_relaxed);
}

void dumpThread(PS2Runtime* runtime, double start) {
  waitForEmulatedSeconds(*runtime, start);
  if (toolThreadsStopping()) return;
  // Recording starts a second before the first report, so that the history has something in it by
  // then.
  runtime->gs.setHistoryFrozen(false);
  // With a start of 10 the reports are due at 11, 16, 21 and so on. The times are fixed in
  // advance: if one report runs past the next due time, the wait returns at once.
  for (double at = start + 1;; at += 5) {
    const double now = waitForEmulatedSeconds(*runtime, at);
    if (toolThreadsStopping()) return;
    printStateDump(*runtime, now);
    dumpsPrinted.fetch_add(1, std::memory_order_release);
  }
}

}  // namespace

// Reads a list such as "1000:8,2000": eight words at 0x1000, then address 0x2000 with the default
// count of PeekEntry. Addresses are hexadecimal, with or without 0x, and counts are decimal.
std::vector<PeekEntry> parsePeeks(const char* text) {
  std::vector<PeekEntry> peeks;
  if (text == nullptr || *text == 0) return peeks;
  const std::string s(text);
  size_t at = 0;
  for (;;) {
    const size_t comma = s.find(',', at);
    const std::string item = s.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    PeekEntry peek;
    char* end = nullptr;
    // An item without hexadecimal digits is not dropped but becomes address 0, as does the empty
    // item after a trailing comma.
    peek.address = static_cast<uint32_t>(std::strtoul(item.c_str(), &end, 16));
    // A count is taken only if the colon directly follows the address.
    if (end != nullptr && *end == ':') peek.count = static_cast<uint32_t>(std::strtoul(end + 1, nullptr, 10));
    peeks.push_back(peek);
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  return peeks;
}

std::string peekLines(const PS2Runtime& runtime, const PeekEntry& peek) {
  std::string out;
  if (peek.count == 0) return out;
  // Worked out in 64 bits so that a large count cannot wrap back into valid memory. A count of 0
  // has returned already, as count - 1 would wrap. Eight words at 0x100000 end with the word at
  // 0x10001C.
  const uint64_t lastAddress = uint64_t{peek.address} + (uint64_t{peek.count} - 1) * 4;
  const uint8_t* first = peekedWord(runtime, peek.address);
  // Both ends must be found and lie as far apart in host memory as in the guest, which proves that
  // all the words between are there too. From 0x00000000 to 0x20000000 both ends exist but are the
  // same host word, so the range is refused.
  const uint8_t* last = lastAddress <= 0xFFFFFFFFu ? peekedWord(runtime, static_cast<uint32_t>(lastAddress)) : nullptr;
  if (peek.address % 4 != 0) {
    appendf(out, "[peek] %08x: not a multiple of 4; left out\n", peek.address);
  } else if (first == nullptr || last == nullptr || last - first != static_cast<ptrdiff_t>(lastAddress - peek.address)) {
    appendf(out, "[peek] %08x: %u words not all in main memory or the scratchpad; left out\n", peek.address,
            peek.count);
  } else {
    // Eight words to a line, each line with its own address: ten words give a line of eight and,
    // 32 bytes on, a line of two.
    for (uint32_t i = 0; i < peek.count; i += 8) {
      appendf(out, "[peek] %08x:", peek.address + i * 4);
      for (uint32_t j = i; j < peek.count && j < i + 8; ++j) appendf(out, " %08x", relaxedWord(first + j * 4));
      out += '\n';
    }
  }
  return out;
}

// Time is counted in vertical blanks, 59.94 to the second, so a slow game makes the wait longer:
// 600 blanks are 10.01 seconds. It also returns before the time is reached when the tools are
// stopping, so a caller has to check for that itself.
double waitForEmulatedSeconds(const PS2Runtime& runtime, double seconds) {
  for (;;) {
    const double now = static_cast<double>(toolFrameCount(runtime)) / 59.94;
    if (now >= seconds || toolThreadsStopping()) return now;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void printStateDump(PS2Runtime& runtime, double now) {
  std::string head;
  appendf(head, "[dump] emu=%.2fs\n", now);
  put(head);
  // Threads and display come before the gathering of events, which takes a fifth of a second or
  // more, so they show the state at the start of the report.
  printThreads(runtime);
  printDisplay(runtime);
  const std::vector<GsDrawRecord> events = collectEvents(runtime);
  printDigest(events);
  writeGsLog(events);
  printRegistersAndTags(events);
  printThreeD(events);
  std::string peeks;
  // The list is read anew for each report, and the words are sampled after the events.
  for (const PeekEntry& peek : parsePeeks(std::getenv("SKORVANHEL2_PEEK"))) peeks += peekLines(runtime, peek);
  put(peeks);
  printIop(runtime);
}

void startStateDump(PS2Runtime& runtime) {
  const char* value = std::getenv("SKORVANHEL2_THREADDUMP");
  if (value == nullptr) return;
  // atoi gives 0 for text that is no number, so any value at all starts the reports, "0" included,
  // with the first one due after one second.
  const double start = std::atoi(value);
  // The start time is captured by value, as the function below may run after this one has
  // returned. The thread keeps a bare pointer to the runtime, which must therefore outlive it.
  startAtFirstFrame(runtime, [start](PS2Runtime& r) {
    PS2Runtime* p = &r;
    startToolThread("dump", [p, start] { dumpThread(p, start); });
  });
}

}  // namespace skorvanhel2

namespace skorvanhel2::testing {
int stateDumpsPrinted() { return dumpsPrinted.load(std::memory_order_acquire); }
}  // namespace skorvanhel2::testing

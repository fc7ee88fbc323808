/*
 * Plays a movie from a disc image through the library entries, driven by a small guest program
 * whose steps are host functions. playMovieRoad binds those functions to guest addresses, starts
 * one thread and runs the scheduler until the movie ends or the frame limit strikes. The thread
 * and the no-data callback are state machines: the pc names the step, and each library call is
 * told to return to a later step. They share the Road behind gRoad and fixed areas of guest
 * memory, so only one movie can play at a time.
 */
#include "tests/support/movie_road.h"

#include <cstring>
#include <initializer_list>
#include <memory>
#include <stdexcept>

#include "ee/ee_context.h"
#include "ee/ee_scheduler.h"
#include "ee/guest_entry.h"
#include "runtime/host_paths.h"
#include "runtime/ps2_runtime.h"
#include "stubs/cd_files.h"
#include "stubs/cd_image_index.h"
#include "stubs/cd_loose_index.h"
#include "stubs/cd_stream.h"
#include "stubs/cd_stubs.h"
#include "stubs/library_entries.h"
#include "stubs/mpeg_arena.h"
#include "stubs/mpeg_demux.h"
#include "stubs/mpeg_state.h"
#include "tests/support/scheduler_kernel.h"

namespace zant::test {

namespace {

// The game's movie library entries.
constexpr uint32_t kMpegInit = 0x3841C8;
constexpr uint32_t kMpegCreate = 0x384278;
constexpr uint32_t kMpegAddCallback = 0x3846D0;
constexpr uint32_t kMpegAddStrCallback = 0x383960;
constexpr uint32_t kMpegDemuxPssRing = 0x383630;
constexpr uint32_t kMpegGetPicture = 0x3844D0;
constexpr uint32_t kMpegIsEnd = 0x3845F8;

// The disc library's entries, at addresses of this program's own.
constexpr uint32_t kCdSearchFile = kProgramBase + 0xC00;
constexpr uint32_t kCdStInit = kProgramBase + 0xC08;
constexpr uint32_t kCdStStart = kProgramBase + 0xC10;
constexpr uint32_t kCdStRead = kProgramBase + 0xC18;

// The guest program: the thread's steps, the two callbacks' steps.
constexpr uint32_t kMain = kProgramBase + 0x800;
// A step's number gives its address, four bytes apart: Ask is 7 and sits at kMain + 0x1C. The last
// name is the count used for binding, so a new step goes before it.
enum MainStep : uint32_t { Search, StInit, StStart, MpegInit, Create, AddNodata, AddSound, Ask, Asked, Checked, Steps };
constexpr uint32_t kNodata = kProgramBase + 0x900;
enum NodataStep : uint32_t { Read, Demux, Return, NodataSteps };
constexpr uint32_t kSound = kProgramBase + 0xA00;
constexpr uint32_t at(uint32_t base, uint32_t step) { return base + 4 * step; }

// Guest memory.
constexpr uint32_t kName = 0x200000;
constexpr uint32_t kFileRecord = 0x200100;
constexpr uint32_t kModeRecord = 0x200200;
constexpr uint32_t kErrorWord = 0x200300;
// A single slot, so the no-data callback must not be entered again before it has returned.
constexpr uint32_t kSavedRa = 0x200400;
constexpr uint32_t kStreamBuffer = 0x210000;  // only tested for zero
constexpr uint32_t kHandle = 0x400000;
constexpr uint32_t kWork = 0x401000;
constexpr uint32_t kWorkBytes = 0x1000;
constexpr uint32_t kRing = 0x800000;
constexpr uint32_t kRingSectors = 64;
// 131072 bytes, or four full reads of kReadSectors.
constexpr uint32_t kRingBytes = kRingSectors * 2048;
constexpr uint32_t kReadSectors = 16;
constexpr uint32_t kPictures = 0xA00000;
constexpr uint32_t kUntouched = 0xDEADBEEF;  // no picture word has alpha 0xEF

// Whatever must outlast a step lives here, because each step returns to its caller and keeps no
// locals.
struct Road {
  MovieRoadOptions options;
  MovieRoadResult result;
  std::string name;
  uint32_t writeAt = 0;  // ring offsets
  uint32_t readAt = 0;
  uint32_t pending = 0;  // bytes read and not yet taken
  // Set in Asked and needed again in Checked, after another library call has replaced v0.
  bool pictureCame = false;
};
Road* gRoad = nullptr;

uint32_t word(const uint8_t* rdram, uint32_t address) {
  uint32_t v;
  std::memcpy(&v, rdram + address, 4);
  return v;
}
void putWord(uint8_t* rdram, uint32_t address, uint32_t v) { std::memcpy(rdram + address, &v, 4); }

// A call of a library entry through the function table, returning to
// `resume`: the arguments in a0 onwards (t0 the fifth).
void callEntry(uint32_t entry, uint32_t resume, uint8_t* rdram, R5900Context* c, PS2Runtime* rt,
               std::initializer_list<uint32_t> args) {
  // Register 4 is a0. The return address and pc are set before the call because the entry works on
  // this context. A step returns right after callEntry and lets the pc decide what runs next.
  int reg = 4;
  for (uint32_t a : args) ee_context::setGpr32(*c, reg++, a);
  ee_context::setGpr32(*c, 31, resume);
  c->pc = entry;
  rt->lookupFunction(entry)(rdram, c, rt);
}

uint32_t v0(const R5900Context* c) { return c->r[2].u32[0]; }

// The step comes from the pc: kMain + 0x20 is step 8, Asked. A library call's result is in v0 when
// the following step begins, so each result is checked one step after its call.
void movieThread(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  Road& road = *gRoad;
  const uint32_t step = (c->pc - kMain) / 4;
  const auto next = [&](MainStep s) { return at(kMain, s); };
  switch (step) {
    case Search:
      // The extra byte copies the terminator.
      std::memcpy(rdram + kName, road.name.c_str(), road.name.size() + 1);
      callEntry(kCdSearchFile, next(StInit), rdram, c, rt, {kFileRecord, kName});
      return;
    case StInit:
      if (v0(c) != 1) throw std::runtime_error("the movie is not on the disc");
      callEntry(kCdStInit, next(StStart), rdram, c, rt, {128, 8, kStreamBuffer});
      return;
    case StStart:
      rdram[kModeRecord + 1] = 0;  // the default spindle: 2,700 sectors a second
      callEntry(kCdStStart, next(MpegInit), rdram, c, rt, {word(rdram, kFileRecord), kModeRecord});
      return;
    case MpegInit:
      callEntry(kMpegInit, next(Create), rdram, c, rt, {});
      return;
    case Create:
      callEntry(kMpegCreate, next(AddNodata), rdram, c, rt, {kHandle, kWork, kWorkBytes});
      return;
    case AddNodata:
      callEntry(kMpegAddCallback, next(AddSound), rdram, c, rt, {kHandle, 1, kNodata, 0x1111});
      return;
    case AddSound:
      callEntry(kMpegAddStrCallback, next(Ask), rdram, c, rt, {kHandle, 2, 0, kSound, 0x2222});
      return;
    case Ask: {
      // Marks the first picture word before every request; if the mark is still there in Asked, no
      // picture was written.
      putWord(rdram, kPictures, kUntouched);
      const uint32_t w = word(rdram, kHandle), h = word(rdram, kHandle + 4);
      // The last argument counts 16 by 16 blocks: 320 by 224 gives 20 * 14 = 280.
      callEntry(kMpegGetPicture, next(Asked), rdram, c, rt, {kHandle, kPictures, (w / 16) * (h / 16)});
      return;
    }
    case Asked:
      road.pictureCame = word(rdram, kPictures) != kUntouched;
      if (road.pictureCame) {
        MovieRoadPicture p;
        p.number = word(rdram, kHandle + 8);
        p.frame = schedulerOf(rt).frameCount();
        p.width = static_cast<int32_t>(word(rdram, kHandle));
        p.height = static_cast<int32_t>(word(rdram, kHandle + 4));
        if (road.options.keepStrips) {
          // Strips are 16 pixels wide with four bytes a pixel, hence 64 bytes a row, and both
          // dimensions are rounded up to 16. 320 by 224 takes 20 * 224 * 64 = 286720 bytes.
          const size_t bytes = size_t((p.width + 15) >> 4) * size_t((p.height + 15) & ~15) * 64;
          p.strips.assign(rdram + kPictures, rdram + kPictures + bytes);
        }
        road.result.pictures.push_back(std::move(p));
      }
      callEntry(kMpegIsEnd, next(Checked), rdram, c, rt, {kHandle});
      return;
    case Checked:
      // The only place that marks the movie as finished; a run stopped by the frame limit does not
      // pass here.
      if (v0(c) == 1) {
        road.result.finished = true;
        road.result.endFrame = schedulerOf(rt).frameCount();
        rt->requestStop();
        c->pc = 0;
        return;
      }
      // The pc is set before the wait, so the thread resumes at Ask. It waits for a frame only
      // when no picture came; otherwise it asks again at once.
      c->pc = next(Ask);
      if (!road.pictureCame) kernelWaitFrame(rt, rdram, c, 0);
      return;
    default:
      throw std::runtime_error("the movie thread lost its way");
  }
}

// The no-data callback: the next sectors into the ring when it holds none
// waiting, then what waits to the demultiplexer.
void nodataCallback(uint8_t* rdram, R5900Context* c, PS2Runtime* rt) {
  Road& road = *gRoad;
  const uint32_t step = (c->pc - kNodata) / 4;
  switch (step) {
    case Read:
      ++road.result.nodataCalls;
      // callEntry overwrites the return address register, so the caller's address is kept in guest
      // memory until the Return step.
      putWord(rdram, kSavedRa, c->r[31].u32[0]);
      if (road.pending == 0) {
        callEntry(kCdStRead, at(kNodata, Demux), rdram, c, rt, {kReadSectors, kRing + road.writeAt, 1, kErrorWord});
        return;
      }
      // Bytes are still waiting, so nothing is read. The zero in v0 makes Demux count no new
      // sectors and pass on what is left.
      ee_context::setGpr32(*c, 2, 0);
      c->pc = at(kNodata, Demux);
      return;
    case Demux: {
      const uint32_t sectors = v0(c);
      road.result.sectorsRead += sectors;
      road.pending += sectors * 2048;
      // From offset 0x18000, a read of 16 sectors ends at 0x20000, the ring's size, and wraps to
      // 0.
      road.writeAt = (road.writeAt + sectors * 2048) % kRingBytes;
      // Nothing read and nothing waiting: the demultiplexer is skipped, and the zero makes Return
      // take no bytes.
      if (road.pending == 0) {
        ee_context::setGpr32(*c, 2, 0);
        c->pc = at(kNodata, Return);
        return;
      }
      // The ring's start and size go along because the waiting bytes may run past its end and
      // continue at the start.
      callEntry(kMpegDemuxPssRing, at(kNodata, Return), rdram, c, rt,
                {kHandle, kRing + road.readAt, road.pending, kRing, kRingBytes});
      return;
    }
    case Return: {
      // The demultiplexer may take only part. The rest stays pending and is offered again before
      // any new read. v0 is left alone, so it is also the callback's own result.
      const uint32_t took = v0(c);
      road.readAt = (road.readAt + took) % kRingBytes;
      road.pending -= took;
      c->pc = word(rdram, kSavedRa);
      return;
    }
    default:
      throw std::runtime_error("the no-data callback lost its way");
  }
}

// The sound callback: keeps the block and accepts it.
void soundCallback(uint8_t* rdram, R5900Context* c, PS2Runtime*) {
  // The second argument points to the block: data address at 8, size at 12 and an 8-byte time
  // stamp at 16. The payload is copied out of guest memory.
  const uint32_t block = c->r[5].u32[0];
  MovieRoadSound s;
  const uint32_t data = word(rdram, block + 8), size = word(rdram, block + 12);
  std::memcpy(&s.pts, rdram + block + 16, 8);
  s.payload.assign(rdram + data, rdram + data + size);
  gRoad->result.sounds.push_back(std::move(s));
  ee_context::setResult(*c, 1);
  c->pc = c->r[31].u32[0];
}

// Runs before and after a movie, because this state belongs to the process and would otherwise
// pass from one run to the next.
void resetMovieAndDisc() {
  resetMpegState();
  zant::mpeg::resetMpegFailureCounts();
  zant::mpeg::resetOfferTraceCount();
  zant::mpeg::resetMpegArena();
  zant::disc::resetCdStream();
  zant::disc::resetCdFiles();
  zant::disc::resetCdIsoIndex();
  zant::disc::resetCdLooseIndexes();
}

}  // namespace

MovieRoadResult playMovieRoad(const std::filesystem::path& image, const std::string& discName,
                              const MovieRoadOptions& options) {
  const HostPaths saved = HostPaths::instance();
  HostPaths::instance().cdImage = image;
  HostPaths::instance().cdRoot = image.parent_path() / "no-disc-folder";
  resetMovieAndDisc();

  Road road;
  road.options = options;
  road.name = discName;
  // Must be set before the scheduler runs, since every step reads it.
  gRoad = &road;

  FakeClock clock;
  auto runtime = std::make_unique<PS2Runtime>();
  if (!runtime->memory.initialize()) throw std::runtime_error("no guest memory");
  auto owned = std::make_unique<EeScheduler>(runtime.get(), &clock);
  // The runtime takes ownership below, so this pointer is good only until runtime.reset().
  EeScheduler* sched = owned.get();
  runtime->setScheduler(std::move(owned));
  EeScheduler::setProcessScheduler(sched);
  sched->options().turbo = true;
  uint8_t* rdram = runtime->memory.rdram;
  R5900Context none;
  ps2_stubs::discInit(rdram, &none, nullptr);

  const GuestEntry disc[] = {guestEntry<ps2_stubs::sceCdSearchFile>(kCdSearchFile),
                             guestEntry<ps2_stubs::sceCdStInit>(kCdStInit),
                             guestEntry<ps2_stubs::sceCdStStart>(kCdStStart),
                             guestEntry<ps2_stubs::sceCdStRead>(kCdStRead)};
  std::vector<uint32_t> own;
  bool bound = ps2_stubs::bindConsoleLibraryEntries() && bindGuestEntries(disc);
  for (uint32_t s = 0; s < Steps; ++s) own.push_back(at(kMain, s));
  for (uint32_t s = 0; s < NodataSteps; ++s) own.push_back(at(kNodata, s));
  // The call stands before `&& bound` so that each slot is set even after a failure. The thread's
  // steps all lie below kNodata, so the address alone picks the function.
  for (uint32_t pc : own) bound = PS2Runtime::setFunction(pc, pc >= kNodata ? nodataCallback : movieThread) && bound;
  bound = PS2Runtime::setFunction(kSound, soundCallback) && bound;
  if (!bound) throw std::runtime_error("a guest function slot is outside the table");

  constexpr uint32_t kLimitKey = 0xFFFF0000u;
  // The frame limit is an event at frameLimit vertical blanks that asks for a shutdown, so a movie
  // that never ends cannot hang the test.
  sched->wakeFunctions[kLimitKey] = [sched] { sched->requestShutdown(); };
  sched->scheduleEvent(options.frameLimit * ee::kVblankPeriodCycles, 0,
                       SchedulerEvent{SchedulerEventKind::WakeFunction, {}, kLimitKey, 0});
  R5900Context main;
  main.pc = at(kMain, Search);
  ee_context::setGpr32(main, 29, 0x1FFFFF0);
  sched->start(rdram, main);
  sched->run();
  // Read now, because the scheduler is destroyed with the runtime.
  road.result.frames = sched->frameCount();

  // The function table outlives this run, so each slot of the program is cleared.
  for (uint32_t pc : own) PS2Runtime::setFunction(pc, nullptr);
  PS2Runtime::setFunction(kSound, nullptr);
  for (const GuestEntry& e : disc) PS2Runtime::setFunction(e.address, nullptr);
  // Cleared before the runtime goes, so the process-wide pointer does not dangle.
  EeScheduler::setProcessScheduler(nullptr);
  runtime.reset();
  gRoad = nullptr;
  resetMovieAndDisc();
  HostPaths::instance() = saved;
  return std::move(road.result);
}

// Turns 16-pixel-wide strips, stored one after another, into ordinary rows. Each strip has the
// height rounded up to 16. For h = 224, pixel (17, 2) is in strip 1 at ((224 + 2) * 16 + 1) * 4 =
// 14468.
std::vector<uint8_t> stripsToRows(const std::vector<uint8_t>& strips, int32_t w, int32_t h) {
  const size_t rowsPadded = size_t((h + 15) & ~15);
  std::vector<uint8_t> rows(size_t(w) * size_t(h) * 4);
  for (int32_t y = 0; y < h; ++y)
    for (int32_t x = 0; x < w; ++x) {
      const size_t from = ((size_t(x >> 4) * rowsPadded + size_t(y)) * 16 + size_t(x & 15)) * 4;
      // Pixels beyond the end of short input stay zero.
      if (from + 4 <= strips.size()) std::memcpy(&rows[(size_t(y) * w + x) * 4], &strips[from], 4);
    }
  return rows;
}

}  // namespace zant::test

/*
 * Samples calls of the slots marked for recording and writes each as a file that can be rebuilt
 * from a base image plus changed pages. recordStep opens a burst when one is due, picks the call,
 * runs it as recompiled between two captures and hands both to writeCallRecord; recordMismatch
 * rebuilds the state before an already finished call and uses the same writer. They share one
 * process-wide state, in which the last base image and its number must move together, because a
 * record names the base by number and its pages are compared with the kept copy.
 */
#include "native/native_record.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "native/native_check.h"
#include "native/native_registry.h"
#include "runtime/ps2_runtime.h"

namespace zant::native {

namespace {

constexpr uint64_t kBurstFrames = 3;

struct Recording {
  bool burstActive = false;
  uint64_t burstEnd = 0;
  uint32_t burstsStarted = 0;
  uint64_t nextBurst = 0;
  uint32_t bases = 0;
  uint32_t records = 0;
  bool recordFailureReported = false;
  uint32_t generator = 12345;
  uint8_t* lastBase = nullptr;      // 32 MiB, the base image written last
  uint8_t* mismatchBase = nullptr;  // 32 MiB
};

Recording& recording() {
  static Recording state;
  return state;
}

// Allocated zeroed on first use and stored through the reference, so later calls get the same
// buffer. It is never freed, and running out of memory ends the process.
uint8_t* image(uint8_t*& kept) {
  if (kept == nullptr) {
    kept = static_cast<uint8_t*>(std::calloc(kMainMemorySize, 1));
    if (kept == nullptr) std::abort();
  }
  return kept;
}

uint64_t frameNow(PS2Runtime* runtime) {
  const GuestScheduler* s = runtime != nullptr ? runtime->scheduler() : nullptr;
  return s != nullptr ? s->frameCount() : 0;
}

bool put32(std::FILE* file, uint32_t value) { return std::fwrite(&value, 4, 1, file) == 1; }

// Closes the file and answers whether every write and the close went through.
bool finish(std::FILE* file, bool written) {
  // The close comes first in the return expression, so the file is closed even when a write or the
  // flush has failed.
  const bool flushed = std::fflush(file) == 0 && std::ferror(file) == 0;
  return (std::fclose(file) == 0) && written && flushed;
}

// Starts a burst when one is due: writes its base image.
bool startBurst(uint8_t* rdram, uint64_t v) {
  Recording& r = recording();
  const NativeSettings& settings = nativeSettings();
  // A burst needs one left in the allowance, the start frame reached and the interval since the
  // previous start passed.
  if (r.burstsStarted >= settings.recordBursts || v < settings.recordFrom || v < r.nextBurst) return false;
  if (!writeRecordingBase(rdram)) return false;
  r.burstActive = true;
  ++r.burstsStarted;
  r.burstEnd = v + kBurstFrames;
  // Counted from the start of this burst, not its end: a start at frame 1000 with recordEvery 600
  // makes the next one due at 1600.
  r.nextBurst = v + settings.recordEvery;
  // A zero count makes the slot's next call in the burst a certain pick, as long as recordCalls is
  // not 0.
  for (uint32_t i = 0; i < slotsFilled; ++i) slots[i].recordedInBurst = 0;
  std::fprintf(stderr, "[native] recording from emu=%.2fs (base_%03u.bin)\n", double(v) / 59.94, r.bases);
  return true;
}

}  // namespace

uint32_t stepRecordingGenerator() {
  Recording& r = recording();
  r.generator = r.generator * 1664525u + 1013904223u;
  return r.generator;
}

bool writeRecordingBase(const uint8_t* source) {
  Recording& r = recording();
  NativeSettings& settings = nativeSettings();
  uint8_t* kept = image(r.lastBase);
  // The caller may pass the kept image itself, and memcpy must not be given overlapping buffers.
  if (kept != source) std::memcpy(kept, source, kMainMemorySize);
  ++r.bases;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/base_%03u.bin", settings.recordFolder.c_str(), r.bases);
  std::FILE* file = std::fopen(path, "wb");
  bool written = false;
  if (file != nullptr) {
    written = finish(file, std::fwrite(kept, kMainMemorySize, 1, file) == 1);
    if (!written) std::remove(path);
  }
  if (written) return true;
  std::fprintf(stderr, "[native] cannot write %s: nothing is recorded\n", path);
  // An empty folder is what recordStep and recordMismatch test, so this ends both. The message
  // above already has its path.
  settings.recordFolder.clear();
  dispatchSettings.recording = false;
  r.burstActive = false;
  return false;
}

bool writeChangedPages(std::FILE* file, const uint8_t* image, const uint8_t* reference) {
  // The page numbers are collected first because their count goes ahead of them in the file. A
  // lone change at offset 0x5010 lies in page 5 and gives the count 1, the number 5 and 4096
  // bytes.
  std::vector<uint32_t> pages;
  for (uint32_t p = 0; p < kMainMemorySize / kRecordPageSize; ++p)
    if (std::memcmp(image + size_t(p) * kRecordPageSize, reference + size_t(p) * kRecordPageSize, kRecordPageSize) !=
        0)
      pages.push_back(p);
  bool ok = put32(file, uint32_t(pages.size()));
  for (uint32_t p : pages) {
    ok = ok && put32(file, p);
    ok = ok && std::fwrite(image + size_t(p) * kRecordPageSize, kRecordPageSize, 1, file) == 1;
  }
  return ok;
}

uint32_t writeCallRecord(NativeSlot& slot, const uint8_t* mainBefore, const MachineState& before,
                         const uint8_t* mainAfter, const MachineState& after, uint32_t cycles, uint32_t outcome,
                         const char* kind) {
  Recording& r = recording();
  // The number is used up even if the file then fails, so numbers can have gaps.
  const uint32_t number = ++r.records;
  char path[4096];
  // Address 0x1b8138 with kind "mismatch" and number 7 gives 001b8138_mismatch00007.rec.
  std::snprintf(path, sizeof path, "%s/%08x_%s%05u.rec", nativeSettings().recordFolder.c_str(), slot.callee.address,
                kind, number);
  std::FILE* file = std::fopen(path, "wb");
  if (file == nullptr) return 0;
  bool ok = std::fwrite("NREC", 4, 1, file) == 1;
  ok = ok && put32(file, kRecordVersion) && put32(file, slot.callee.address) && put32(file, r.bases);
  ok = ok && put32(file, cycles) && put32(file, outcome);
  ok = ok && put32(file, uint32_t(sizeof(R5900Context))) && put32(file, uint32_t(sizeof(VifRegisters)));
  ok = ok && before.write(file) && after.write(file);
  ok = ok && put32(file, uint32_t(after.vu0CodeWrites - before.vu0CodeWrites));
  ok = ok && put32(file, uint32_t(after.dmaStarts - before.dmaStarts));
  // The first list turns the base image into memory before the call, the second turns that into
  // memory after it.
  ok = ok && writeChangedPages(file, mainBefore, image(r.lastBase));
  ok = ok && writeChangedPages(file, mainAfter, mainBefore);
  if (!finish(file, ok)) {
    std::remove(path);
    if (!r.recordFailureReported) {
      r.recordFailureReported = true;
      std::fprintf(stderr, "[native] cannot write %s: the record is left out\n", path);
    }
    return 0;
  }
  ++slot.recorded;
  return number;
}

bool recordStep(NativeSlot& slot, uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime) {
  if (nativeSettings().recordFolder.empty() || !slot.record) return false;
  Recording& r = recording();
  const uint64_t v = frameNow(runtime);
  // The end frame still belongs to the burst: one begun at frame 100 ends at 103 and is closed by
  // the first call seen from 104 on.
  if (r.burstActive && v > r.burstEnd) r.burstActive = false;
  if (!r.burstActive && !startBurst(rdram, v)) return false;
  if (slot.recordedInBurst >= nativeSettings().recordCalls) return false;
  const uint32_t x = stepRecordingGenerator();
  // The slot's first call in a burst is taken regardless. Later ones pass when the top byte is a
  // multiple of 3, which 86 of its 256 values are; the high bits are used because the low bits of
  // such a generator repeat in short cycles.
  if (slot.recordedInBurst != 0 && (x >> 24) % 3 != 0) return false;

  ++slot.recordedInBurst;
  ScratchGuard guard;
  NativeScratch& s = guard.scratch;
  // The function works on rdram in place, so its memory has to be copied before the run.
  std::memcpy(s.mainBefore, rdram, kMainMemorySize);
  s.before.capture(*ctx, runtime->memory);
  s.before.footprintBytes.clear();
  const GuestScheduler* scheduler = runtime->scheduler();
  const uint64_t cyclesBefore = scheduler != nullptr ? scheduler->cycleCount() : 0;
  const int result = slot.runOriginal(rdram, ctx, runtime, gpr32(ctx, 31), gpr32(ctx, 29));
  const uint64_t cyclesAfter = scheduler != nullptr ? scheduler->cycleCount() : 0;
  s.afterRecompiled.capture(*ctx, runtime->memory);
  s.afterRecompiled.footprintBytes.clear();
  writeCallRecord(slot, s.mainBefore, s.before, rdram, s.afterRecompiled, uint32_t(cyclesAfter - cyclesBefore),
                  outcomeCode(result), "");
  // True even when the record could not be written, because the call has run by now.
  return true;
}

void NativeSlot::recordMismatch(uint8_t* rdram, const NativeCall& call, const Footprint& footprint,
                                const MachineState& before, const MachineState& after, uint32_t cycles,
                                uint32_t outcome) {
  const NativeSettings& settings = nativeSettings();
  if (settings.recordFolder.empty() || mismatches > settings.shown) return;
  Recording& r = recording();
  std::vector<uint8_t> result;
  // rdram holds the finished call's results. They are set aside, the footprint's earlier bytes are
  // put in their place for the copy below, and then the results go back, since the game continues
  // from them.
  Footprint::gather(footprint, call, result);
  Footprint::scatter(footprint, call, before.footprintBytes);
  uint8_t* base = image(r.mismatchBase);
  std::memcpy(base, rdram, kMainMemorySize);
  Footprint::scatter(footprint, call, result);
  // The rebuilt image becomes the new base, so the record's first page list comes out empty.
  if (!writeRecordingBase(base)) return;
  const uint32_t number = writeCallRecord(*this, base, before, rdram, after, cycles, outcome, "mismatch");
  if (number != 0)
    std::fprintf(stderr, "[native]     the call is in %s/%08x_mismatch%05u.rec\n", settings.recordFolder.c_str(),
                 callee.address, number);
}

namespace testing {
void resetRecording() {
  Recording& r = recording();
  uint8_t* lastBase = r.lastBase;
  uint8_t* mismatchBase = r.mismatchBase;
  r = Recording{};
  r.lastBase = lastBase;
  r.mismatchBase = mismatchBase;
  // The buffers are kept, but this one is zeroed so that it matches a freshly allocated image. The
  // mismatch image is overwritten whole before it is used.
  if (lastBase != nullptr) std::memset(lastBase, 0, kMainMemorySize);
}
}  // namespace testing

}  // namespace zant::native

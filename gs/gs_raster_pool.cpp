#include "gs/gs_raster_pool.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "gs/gs_cpu_backend.h"
#include "gs/gs_probe.h"
#include "gs/gs_settings.h"
#include "platform/signal_stack.h"
#include "runtime/settings.h"

namespace {

constexpr std::size_t kFullBatch = 4096;
constexpr std::uint64_t kIdleArea = 24000;
constexpr std::uint64_t kQueuedHigh = 24000;
constexpr std::uint64_t kQueuedLow = 12000;
constexpr std::uint64_t kQueueLineEvery = 4000;
constexpr std::uint64_t kClassLinesEvery = 16000;
constexpr std::size_t kClassLinesShown = 24;
constexpr std::size_t kOther = kGsPoolReasons - 1;
// How long a thread with nothing to take spins for new work before it sleeps:
// about as long as the GS thread takes to gather the next batch, and far
// shorter than a sleeping thread takes to be woken and scheduled again.
constexpr std::int64_t kSpinNs = 150000;
// Sleeping raster threads a thread wakes when it takes a batch with bands
// left over: the woken ones wake more, so no thread pays for every wake-up.
constexpr std::int64_t kWakesPerTake = 2;
// Batches queued beyond this many run strictly after every earlier one, which
// keeps the search for what a batch must wait for short.
constexpr std::size_t kMostFollowed = 16;
// How many jobs ahead addJob asks for the cache lines it will write.
constexpr std::size_t kPrefetchJobsAhead = 2;
// Raster threads from which queued jobs are written past the cache: with
// fewer, the producer draws a good share of the jobs it queues itself (when
// it waits) and reads them back from its own cache.
constexpr std::size_t kThreadsForStoresPastTheCache = 3;
// A band's split exchange (RasterBatch::bandSplit): closed (not being drawn,
// or no rows left to hand over), open (its owner takes requests), asked (a
// worker waits for rows), or granted: the job index and the first and last
// rows handed over, as offsets from the band's first row, in the bits above.
constexpr std::uint64_t kSplitClosed = 0, kSplitOpen = 1, kSplitAsked = 2, kSplitGranted = 3;
constexpr std::uint64_t grantOf(std::size_t job, std::int32_t firstOffset, std::int32_t lastOffset) {
  return kSplitGranted | static_cast<std::uint64_t>(firstOffset) << 8 | static_cast<std::uint64_t>(lastOffset) << 16 |
         static_cast<std::uint64_t>(job) << 32;
}
constexpr bool isGrant(std::uint64_t exchange) { return (exchange & 3) == kSplitGranted; }

// Whether a batch's bands may be split between workers: bands by worker
// whose rows own their memory (those a later batch may follow by rows).
inline bool bandsSplit(const RasterBatch& batch) { return batch.followsByRows && batch.bandsByWorker; }

// The k-th band a worker looks at: from the start of its stretch of the
// batch's bands on, wrapping round.
inline std::int32_t bandFromHome(std::size_t worker, std::size_t workers, std::int32_t count, std::int32_t k) {
  const std::int32_t home = static_cast<std::int32_t>(worker * static_cast<std::size_t>(count) / workers);
  return home + k < count ? home + k : home + k - count;
}

std::int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds(std::int64_t ns) { return static_cast<double>(ns) / 1e9; }

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Waiting in a loop: a few pauses, then the processor is offered to other
// threads, so a spinning raster thread does not hold up the ones it waits for
// on a machine with more threads than processors.
class Backoff {
 public:
  void wait() {
    if (spins < 64) {
      ++spins;
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }

 private:
  int spins = 0;
};

// Asks for the cache lines of bytes at p for writing. The producer writes
// each job into memory that raster threads last read, whose lines it must
// take back from their caches: asked for a job or two ahead, that overlaps
// with the work between jobs instead of stalling the copy.
inline void prefetchForWrite(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
  for (std::size_t offset = 0; offset < bytes; offset += 64) {
#if defined(__x86_64__) || defined(__i386__)
    // PREFETCHW (a no-op on processors without it).
    asm volatile("prefetchw %0" : : "m"(*(c + offset)));
#else
    __builtin_prefetch(c + offset, 1, 3);
#endif
  }
}

// Asks for the cache lines of bytes at p for reading, all at once: for the
// next job of a band while the current one is drawn (its lines come from the
// producer's cache or from memory).
inline void prefetchForRead(const void* p, std::size_t bytes) {
  const char* c = static_cast<const char*>(p);
#pragma GCC unroll 16
  for (std::size_t offset = 0; offset < bytes; offset += 64) __builtin_prefetch(c + offset, 0, 3);
}

#if defined(__x86_64__)
// The moves a queued record is written past the cache with: 16-byte pieces,
// or 32-byte ones with AVX2.
struct StorePieces16 {
  using Piece = __m128i;
  static Piece loadUnaligned(const void* p) { return _mm_loadu_si128(static_cast<const Piece*>(p)); }
  static Piece load(const void* p) { return _mm_load_si128(static_cast<const Piece*>(p)); }
  static void store(void* p, Piece v) { _mm_store_si128(static_cast<Piece*>(p), v); }
  static void storePastTheCache(void* p, Piece v) { _mm_stream_si128(static_cast<Piece*>(p), v); }
};
#if defined(__AVX2__)
struct StorePieces32 {
  using Piece = __m256i;
  static Piece loadUnaligned(const void* p) { return _mm256_loadu_si256(static_cast<const Piece*>(p)); }
  static Piece load(const void* p) { return _mm256_load_si256(static_cast<const Piece*>(p)); }
  static void store(void* p, Piece v) { _mm256_store_si256(static_cast<Piece*>(p), v); }
  static void storePastTheCache(void* p, Piece v) { _mm256_stream_si256(static_cast<Piece*>(p), v); }
};
using StorePieces = StorePieces32;
#else
using StorePieces = StorePieces16;
#endif
#endif

// A record's layouts (GsQueuedPiece): a whole one holds the job's bytes from
// kWholeFrom on, a triangle's from kTriangleFrom on, each in the pieces after
// the header and the context pointer, which both read as the first piece.
constexpr std::size_t kQueuedHeader = sizeof(GsQueuedHeader);
constexpr std::size_t kQueuedLead = kQueuedHeader + sizeof(const GsPrimitive*);
static_assert(kQueuedHeader == 8 && offsetof(RasterJob, vertices) == kRasterJobDrawnFrom + 8);
constexpr std::size_t kWholeFrom = kRasterJobDrawnFrom - kQueuedHeader;
constexpr std::size_t kTriangleFrom = kRasterJobTriangleFrom - kQueuedLead;
constexpr std::size_t kPiece = sizeof(GsQueuedPiece);
constexpr std::size_t kWholePieces = (kRasterJobDrawnEnd - kWholeFrom + kPiece - 1) / kPiece;
constexpr std::size_t kTrianglePieces = (kRasterJobTriangleEnd - kTriangleFrom + kPiece - 1) / kPiece;
// The pieces read the job only.
static_assert(kWholeFrom + kWholePieces * kPiece <= sizeof(RasterJob));
static_assert(kTriangleFrom + kTrianglePieces * kPiece <= sizeof(RasterJob));

// An indexed job without a decoded palette: drawing looks its colours up
// through the back end, which reads the job's context snapshot.
inline bool readsPaletteThroughBackend(const RasterJob& job) {
  return job.context && job.tme && job.texelClass >= 3 && !job.decodedPalette;
}

// Pages of the memory a job draws into: local memory's, unless its frame is
// in the larger scaled shadow.
inline std::uint32_t memoryPagesOf(const RasterJob& job) {
  const std::uint64_t bytes = std::uint64_t{job.frameMemoryMask} + 1;
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(bytes / kGsPageBytes, kGsPageCount));
}

inline bool recordIsWhole(const RasterJob& job) { return job.sprite || job.line || gsProbeForcesOnePixelRoad(); }

#if defined(__x86_64__)
template <class Pieces, std::size_t pieces>
inline void storeRecordPastTheCache(std::uint8_t* to, const std::uint8_t* from, const GsQueuedHeader& header,
                                    const GsPrimitive* context) {
  constexpr std::size_t size = sizeof(typename Pieces::Piece);
  static_assert(kPiece % size == 0 && kQueuedLead <= size);
  alignas(size) std::uint8_t first[size];
  Pieces::store(first, Pieces::loadUnaligned(from));
  std::memcpy(first, &header, kQueuedHeader);
  std::memcpy(first + kQueuedHeader, &context, sizeof context);
  Pieces::storePastTheCache(to, Pieces::load(first));
#pragma GCC unroll 64
  for (std::size_t i = 1; i < pieces * kPiece / size; ++i)
    Pieces::storePastTheCache(to + i * size, Pieces::loadUnaligned(from + i * size));
}
#endif

// Appends a job's record: its header, the context pointer the batch keeps for
// it, and the bytes drawing reads. With several raster threads
// (kThreadsForStoresPastTheCache) the record is written past the cache: its
// lines were last read by raster threads, and taking them back from their
// caches line by line costs the producer more than the raster thread that
// reads the job next pays for reading it from memory. Records follow one
// another without gaps, so that no line is written in part (a partial line
// goes out to memory as a slow partial write). queueBatch's fence orders
// those stores before the batch is queued.
inline void storeQueuedJob(std::vector<GsQueuedPiece>& records, std::size_t& used, std::vector<std::uint32_t>& recordAt,
                           const RasterJob& job, const GsPrimitive* context, std::uint32_t state, bool pastTheCache) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&job);
  GsQueuedHeader header;
  header.state = state;
  header.textureOverlapsTarget = job.textureOverlapsTarget;
  header.whole = recordIsWhole(job) ? 1 : 0;
  header.unused[0] = header.unused[1] = 0;
  const std::size_t at = used;
  const std::size_t pieces = header.whole ? kWholePieces : kTrianglePieces;
  // The vector's size is what is allocated, used what is written.
  if (at + pieces > records.size()) [[unlikely]]
    records.resize(std::max(records.size() * 2, kFullBatch * kTrianglePieces));
  used = at + pieces;
  recordAt.push_back(static_cast<std::uint32_t>(at));
  auto* to = reinterpret_cast<std::uint8_t*>(records.data() + at);
#if defined(__x86_64__)
  if (pastTheCache) {
    if (header.whole)
      storeRecordPastTheCache<StorePieces, kWholePieces>(to, bytes + kWholeFrom, header, context);
    else
      storeRecordPastTheCache<StorePieces, kTrianglePieces>(to, bytes + kTriangleFrom, header, context);
    return;
  }
#else
  (void)pastTheCache;
#endif
  if (header.whole)
    std::memcpy(to, bytes + kWholeFrom, kWholePieces * kPiece);
  else
    std::memcpy(to, bytes + kTriangleFrom, kTrianglePieces * kPiece);
  std::memcpy(to, &header, kQueuedHeader);
  std::memcpy(to + kQueuedHeader, &context, sizeof context);
}

// Rebuilds a queued job on a raster thread's copy from its record: what
// drawing reads of its primitive, and its drawing state when it differs from
// the copy's (state names the copy's).
inline void expandQueuedJob(RasterJob& job, std::uint32_t& state, const RasterBatch& batch, std::size_t index) {
  const std::uint8_t* record = batch.records[batch.recordAt[index]].bytes;
  auto* bytes = reinterpret_cast<std::uint8_t*>(&job);
  GsQueuedHeader header;
  std::memcpy(&header, record, sizeof header);
  if (header.state != state) {
    state = header.state;
    std::memcpy(bytes, batch.states[state].bytes, kRasterJobStateBytes);
  }
  if (header.whole) {
    std::memcpy(bytes + kRasterJobDrawnFrom, record + kQueuedHeader, kRasterJobDrawnEnd - kRasterJobDrawnFrom);
  } else {
    std::memcpy(bytes + kRasterJobDrawnFrom, record + kQueuedHeader, sizeof(const GsPrimitive*));
    std::memcpy(bytes + kRasterJobTriangleFrom, record + kQueuedLead, kRasterJobTriangleEnd - kRasterJobTriangleFrom);
  }
  job.textureOverlapsTarget = header.textureOverlapsTarget;
}

// Whether a job's drawing state equals a kept one: 32-byte pieces compared
// without a branch each (the last piece ends at the state's end), where a
// library compare of these few hundred bytes spends more on its branches.
inline bool sameState(const GsJobState& kept, const std::uint8_t* state) {
  using Bytes32 = std::uint64_t __attribute__((vector_size(32)));
  static_assert(kRasterJobStateBytes >= 32);
  Bytes32 differs = {};
  auto piece = [&](std::size_t at) {
    Bytes32 a, b;
    __builtin_memcpy(&a, kept.bytes + at, sizeof a);
    __builtin_memcpy(&b, state + at, sizeof b);
    differs |= a ^ b;
  };
#pragma GCC unroll 16
  for (std::size_t at = 0; at + 32 <= kRasterJobStateBytes; at += 32) piece(at);
  if constexpr (kRasterJobStateBytes % 32 != 0) piece(kRasterJobStateBytes - 32);
  return ((differs[0] | differs[1]) | (differs[2] | differs[3])) == 0;
}

// The first job from index `from` on whose rows meet rows start..end, count
// when none does. A band reads the rows of every job of its batch, most of
// which it does not meet and which meet it or not at random: compared four
// jobs at a time without a branch each, where a branch per job is
// mispredicted every other job.
inline std::size_t nextJobMeeting(const std::pair<std::int32_t, std::int32_t>* rows, std::size_t count,
                                  std::size_t from, std::int32_t start, std::int32_t end) {
  std::size_t i = from;
#if defined(__AVX2__)
  static_assert(sizeof(rows[0]) == 8);
  // Even lanes hold first rows (a miss when above end), odd lanes last rows
  // (a miss when below start).
  const __m256i above = _mm256_setr_epi32(end, INT32_MAX, end, INT32_MAX, end, INT32_MAX, end, INT32_MAX);
  const __m256i below = _mm256_setr_epi32(INT32_MIN, start, INT32_MIN, start, INT32_MIN, start, INT32_MIN, start);
  for (; i + 4 <= count; i += 4) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows + i));
    const __m256i miss = _mm256_or_si256(_mm256_cmpgt_epi32(v, above), _mm256_cmpgt_epi32(below, v));
    const unsigned missed = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(miss)));
    const unsigned met = ~(missed | (missed >> 1)) & 0x55u;
    if (met != 0) return i + static_cast<std::size_t>(__builtin_ctz(met)) / 2;
  }
#endif
  for (; i < count; ++i)
    if (rows[i].first <= end && rows[i].second >= start) return i;
  return count;
}

// Takes the pool's lock, trying a while before blocking: it is held for a few
// steps of bookkeeping only, and a thread blocked on it costs a wake-up to the
// one releasing it.
void lockSpinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 1000; ++i) {
    if (lock.try_lock()) return;
    cpuRelax();
  }
  lock.lock();
}

unsigned long long ull(std::uint64_t v) { return static_cast<unsigned long long>(v); }

}  // namespace

const char* const kGsPoolReasonNames[kGsPoolReasons] = {
    "target", "texture", "direct",   "full",     "upload", "idle",  "present", "clut",  "sync",
    "move",   "reference", "vram", "snapshot", "clear",  "reset", "ahead",   "other"};

std::size_t gsPoolReasonIndex(const char* reason) {
  if (!reason) return kOther;
  for (std::size_t i = 0; i < kOther; ++i)
    if (std::strcmp(reason, kGsPoolReasonNames[i]) == 0) return i;
  return kOther;
}

std::size_t gsRasterThreadCount(const char* setting, unsigned hardwareThreads) {
  if (setting) {
    const long v = std::strtol(setting, nullptr, 10);
    return v >= 2 ? static_cast<std::size_t>(v - 1) : 0;
  }
  if (hardwareThreads < 4) return 0;
  return std::min<std::size_t>(hardwareThreads - 3, 8);
}

GsBandPlan gsPlanBands(std::int32_t top, std::int32_t bottom, int mode, std::size_t jobs) {
  GsBandPlan plan;
  plan.origin = top;
  if (mode == 2) {
    plan.height = 0;
    plan.count = static_cast<std::int32_t>(jobs);
  } else if (mode == 1) {
    plan.height = bottom - top + 1;
    plan.count = 1;
  } else {
    plan.height = 16;
    plan.count = (bottom - top) / 16 + 1;
  }
  return plan;
}

void markPages(GsPageSet& set, const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0, std::int32_t x1,
               std::int32_t y1) {
  if (!buffer.table || x1 < x0 || y1 < y0) return;
  const std::uint32_t row0 = static_cast<std::uint32_t>(std::max(y0, 0)) >> buffer.pageHeightLog2;
  const std::uint32_t row1 = static_cast<std::uint32_t>(std::max(y1, 0)) >> buffer.pageHeightLog2;
  const std::uint32_t column0 = static_cast<std::uint32_t>(std::max(x0, 0)) >> buffer.pageWidthLog2;
  const std::uint32_t column1 = static_cast<std::uint32_t>(std::max(x1, 0)) >> buffer.pageWidthLog2;
  for (std::uint32_t row = row0; row <= row1; ++row) {
    for (std::uint32_t column = column0; column <= column1; ++column) {
      const std::uint32_t page = (row * buffer.widthInPages + buffer.basePage + column) % kGsPageCount;
      set.add(page);
      if (buffer.spansTwoPages) set.add((page + 1) % kGsPageCount);
    }
  }
}

void markJobWrites(GsPageSet& set, const RasterJob& job) {
  markPages(set, job.frame, job.x0, job.y0, job.x1, job.y1);
  if (!job.zmsk) markPages(set, job.depth, job.x0, job.y0, job.x1, job.y1);
}

void markJobTexture(GsPageSet& set, const RasterJob& job) {
  if (job.tme) markPages(set, job.texture, job.texelU0, job.texelV0, job.texelU1, job.texelV1);
}

bool pagesIntersect(const GsPageSet& a, const GsPageSet& b) {
  for (std::uint32_t u = a.used & b.used; u != 0; u &= u - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(u));
    if (a.words[i] & b.words[i]) return true;
  }
  return false;
}

void stampPages(const GsPageSet& set, std::uint64_t* stamps, std::uint64_t sequence) {
  for (std::uint32_t u = set.used; u != 0; u &= u - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(u));
    for (std::uint64_t w = set.words[i]; w != 0; w &= w - 1)
      stamps[i * 64 + static_cast<std::size_t>(__builtin_ctzll(w))] = sequence;
  }
}

std::uint64_t maxStampOverPages(const GsPageSet& set, const std::uint64_t* stamps) {
  std::uint64_t best = 0;
  for (std::uint32_t u = set.used; u != 0; u &= u - 1) {
    const unsigned i = static_cast<unsigned>(__builtin_ctz(u));
    for (std::uint64_t w = set.words[i]; w != 0; w &= w - 1)
      best = std::max(best, stamps[i * 64 + static_cast<std::size_t>(__builtin_ctzll(w))]);
  }
  return best;
}

std::string formatQueueLine(const GsPoolStats& s) {
  std::string line;
  char piece[160];
  std::snprintf(piece, sizeof piece, "[gs-queue] batches=%llu prims/batch=%.1f; handed over for", ull(s.batches),
                static_cast<double>(s.jobs) / static_cast<double>(s.batches ? s.batches : 1));
  line += piece;
  for (std::size_t i = 0; i < kGsPoolReasons; ++i) {
    std::snprintf(piece, sizeof piece, " %s=%llu", kGsPoolReasonNames[i], ull(s.reasons[i].handOvers));
    line += piece;
  }
  std::snprintf(piece, sizeof piece,
                "; %llu images (%llu MB) stored by the pool; the GS thread waited for the pool %llu times, %.2fs:",
                ull(s.images), ull(s.imageBytes / 1048576), ull(s.waits), s.waitSeconds);
  line += piece;
  for (std::size_t i = 0; i < kGsPoolReasons; ++i) {
    if (s.reasons[i].waits == 0) continue;
    std::snprintf(piece, sizeof piece, " %s %llu/%.2fs", kGsPoolReasonNames[i], ull(s.reasons[i].waits),
                  s.reasons[i].waitSeconds);
    line += piece;
  }
  line += '\n';
  return line;
}

std::string formatPoolLine(const GsPoolStats& s, std::size_t threads) {
  const GsPoolStats::Kind& image = s.kinds[0];
  const GsPoolStats::Kind& one = s.kinds[1];
  const GsPoolStats::Kind& bands = s.kinds[2];
  char line[1024];
  std::snprintf(line, sizeof line,
                "[gs-pool] %zu threads, and the GS thread when it waits; images: %llu batches, %.2fs from the first "
                "band taken to done, %.2fs of thread time; one band: %llu, %.2fs, %.2fs (the last: FRAME fbp=0x%x, "
                "ZBUF zbp=0x%x psm=0x%x, ztst %u); in bands: %llu batches of %.1f bands, %.2fs, %.2fs of thread "
                "time, %.2fs of it after the last band was taken; between a batch done and the first band of one "
                "that was waiting: %llu times, %.2fs\n",
                threads, ull(image.batches), image.seconds, image.threadSeconds, ull(one.batches), one.seconds,
                one.threadSeconds, s.oneBandFbp, s.oneBandZbp, s.oneBandZpsm, s.oneBandZtst, ull(bands.batches),
                static_cast<double>(bands.bands) / static_cast<double>(bands.batches ? bands.batches : 1),
                bands.seconds, bands.threadSeconds, bands.afterLastSeconds, ull(s.gaps), s.gapSeconds);
  return line;
}

std::string formatClassLines(const GsClassSlot* table) {
  struct Row {
    std::uint32_t key;
    std::uint64_t ns, pixels, calls, rows, groups;
  };
  std::vector<Row> rows;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kGsClassSlots; ++i) {
    const GsClassSlot& s = table[i];
    const std::uint32_t key = s.key.load(std::memory_order_acquire);
    if (key == 0) continue;
    constexpr auto relaxed = std::memory_order_relaxed;
    rows.push_back({key, s.nanoseconds.load(relaxed), s.pixels.load(relaxed), s.calls.load(relaxed),
                    s.rows.load(relaxed), s.groups.load(relaxed)});
    total += rows.back().ns;
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.ns > b.ns; });
  std::string out;
  char line[400];
  std::snprintf(line, sizeof line, "[gs-classes] %.2fs of thread time in %zu classes\n", seconds(static_cast<std::int64_t>(total)),
                rows.size());
  out += line;
  auto one = [](std::uint64_t v) { return static_cast<double>(v ? v : 1); };
  for (std::size_t i = 0; i < rows.size() && i < kClassLinesShown; ++i) {
    const Row& r = rows[i];
    std::snprintf(line, sizeof line,
                  "[gs-classes] %5.1f%% %6.1f ns/px %8.2fM px %8llu calls %5.1f rows/call %5.1f px/row %4.1f "
                  "px/block  %s\n",
                  100.0 * static_cast<double>(r.ns) / one(total), static_cast<double>(r.ns) / one(r.pixels),
                  static_cast<double>(r.pixels) / 1e6, ull(r.calls), static_cast<double>(r.rows) / one(r.calls),
                  static_cast<double>(r.pixels) / one(r.rows), static_cast<double>(r.pixels) / one(r.groups),
                  gsClassText(r.key).c_str());
    out += line;
  }
  return out;
}

GsRasterPool::GsRasterPool() : stats(gsStatsEnabled()) {}

GsRasterPool::~GsRasterPool() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    workEpoch.fetch_add(1, std::memory_order_release);
  }
  workSignal.notify_all();
  for (std::thread& t : threads) t.join();
}

void GsRasterPool::start() {
  if (started) return;
  started = true;
  const std::size_t count = gsRasterThreadCount(zant::settings::lookup("ZANT_GS_THREADS", "performance.raster_threads"),
                                                std::thread::hardware_concurrency());
  workers = count + 1;
  threads.reserve(count);
  for (std::size_t i = 0; i < count; ++i) threads.emplace_back([this, i] {
      ::platform::prepareThreadForSignals();
      worker(i);
    });
}

namespace {

// The back end's CLUT colour cache holds the colours of the last job set up
// and of the CLUT as it is when drawing, so an indexed job queued without a
// palette takes one decoded now. Kept apart so that the common road's frame
// holds no second job.
[[gnu::cold, gnu::noinline]] void addWithDecodedPalette(GsRasterPool& pool, const RasterJob& job,
                                                       const GsPageSet& jobWrites, const GsPageSet& jobReads,
                                                       bool handOvers) {
  RasterJob withPalette = job;
  withPalette.decodedPalette = findOrBuildPalette(*job.backend, job);
  pool.addJob(withPalette, jobWrites, jobReads, handOvers);
}

}  // namespace

void GsRasterPool::addJob(const RasterJob& job, bool handOvers) {
  if (job.empty()) return;
  GsPageSet jobWrites, jobReads;
  markJobWrites(jobWrites, job);
  if (!job.decodedCopy) markJobTexture(jobReads, job);
  addJob(job, jobWrites, jobReads, handOvers);
}

void GsRasterPool::addJob(const RasterJob& job, const GsPageSet& jobWrites, const GsPageSet& jobReads,
                          bool handOvers) {
  if (job.empty()) return;
  if (readsPaletteThroughBackend(job) && !job.decodedCopy && job.backend) {
    addWithDecodedPalette(*this, job, jobWrites, jobReads, handOvers);
    return;
  }
  const Target jobTarget = targetOf(job);
  if (handOvers && !currentAt.empty() && !(jobTarget == target)) handOver("target", 0);
  if (handOvers && !currentAt.empty() && (pagesIntersect(jobReads, written) || pagesIntersect(jobWrites, read)))
    handOver("texture", 0);
  if (currentAt.empty()) target = jobTarget;
  // The job's drawing state joins the batch only when it differs from the
  // last one's; its primitive's bytes are copied with the state's index.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(&job);
  if (currentStates.empty() || !sameState(currentStates.back(), bytes)) {
    currentStates.emplace_back();
    std::memcpy(currentStates.back().bytes, bytes, kRasterJobStateBytes);
    // Draws that change their state each time write a state a job.
    if (currentStates.size() + kPrefetchJobsAhead <= currentStates.capacity())
      prefetchForWrite(currentStates.data() + currentStates.size() + kPrefetchJobsAhead - 1, sizeof(GsJobState));
  }
  // Drawing reads the context snapshot only to look palette colours up
  // through the back end (a job without a decoded palette); other jobs keep
  // none, which spares copying it.
  const GsPrimitive* context = nullptr;
  if (readsPaletteThroughBackend(job)) {
    context = currentSnapshots.add(*job.context);
    if (const GsPrimitive* ahead = currentSnapshots.slotAhead(kPrefetchJobsAhead))
      prefetchForWrite(ahead, sizeof(GsPrimitive));
  }
  const bool pastTheCache = threads.size() >= kThreadsForStoresPastTheCache;
  storeQueuedJob(currentRecords, currentPieces, currentAt, job, context,
                 static_cast<std::uint32_t>(currentStates.size() - 1), pastTheCache);
  if (stats) {
    lastJobFbp = job.frame.basePage;
    lastJobZbp = job.depth.basePage;
    lastJobZpsm = job.context ? job.context->context.zbuf.psm : 0x30u + job.depthClass;
    lastJobZtst = job.ztst;
  }
  if (!pastTheCache && currentPieces + kPrefetchJobsAhead * kWholePieces <= currentRecords.size())
    prefetchForWrite(currentRecords.data() + currentPieces + (kPrefetchJobsAhead - 1) * kTrianglePieces,
                     kWholePieces * kPiece);
  written.merge(jobWrites);
  read.merge(jobReads);
  noteJobExtent(job, jobTarget);
  currentArea += std::uint64_t(job.x1 - job.x0 + 1) * std::uint64_t(job.y1 - job.y0 + 1);
  if (!handOvers) return;
  if (currentAt.size() >= kFullBatch)
    handOver("full", 0);
  else if (currentArea >= kIdleArea && completedSequence() == last)
    handOver("idle", 0);
}

void GsRasterPool::noteJobExtent(const RasterJob& job, const Target& jobTarget) {
  if (currentAt.size() == 1) {
    currentFrame = job.frame;
    currentDepth = job.depth;
    currentLeft = job.x0;
    currentTop = job.y0;
    currentRight = job.x1;
    currentBottom = job.y1;
    currentMixed = false;
    currentDepthUsed = false;
    currentMemoryPages = memoryPagesOf(job);
  } else {
    currentLeft = std::min(currentLeft, job.x0);
    currentTop = std::min(currentTop, job.y0);
    currentRight = std::max(currentRight, job.x1);
    currentBottom = std::max(currentBottom, job.y1);
    if (!(jobTarget == target)) currentMixed = true;
    currentMemoryPages = std::min(currentMemoryPages, memoryPagesOf(job));
  }
  currentRows.emplace_back(job.y0, job.y1);
  if (!job.zmsk || job.ztst >= 2) currentDepthUsed = true;
  // A job that only tests depth still reads it.
  if (job.zmsk && job.ztst >= 2) markPages(depthTested, job.depth, job.x0, job.y0, job.x1, job.y1);
}

namespace {

// Whether every pixel of the rectangle of a buffer lies in memory of its own
// row: no column beyond the buffer's width and no wrap of the memory drawn
// into, of `memoryPages` pages.
bool rowsApart(const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
               std::uint32_t memoryPages) {
  if (!buffer.table || x0 < 0 || y0 < 0) return false;
  if (static_cast<std::uint32_t>(x1) >= (buffer.widthInPages << buffer.pageWidthLog2)) return false;
  const std::uint32_t pageRows =
      (static_cast<std::uint32_t>(y1) >> buffer.pageHeightLog2) - (static_cast<std::uint32_t>(y0) >> buffer.pageHeightLog2) + 1;
  return std::uint64_t{pageRows} * buffer.widthInPages + buffer.spansTwoPages <= memoryPages;
}

// Whether the rectangle's pages in two buffers may meet in a memory of
// `memoryPages` pages (a power of two). In local memory the page sets tell
// exactly; in the larger shadow, whose pages no page set holds, each
// buffer's stretch from its first page to its last stands for its pages.
bool buffersMeet(const GsSwizzle& a, const GsSwizzle& b, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                 std::int32_t y1, std::uint32_t memoryPages) {
  if (memoryPages <= kGsPageCount) {
    GsPageSet aPages, bPages;
    markPages(aPages, a, x0, y0, x1, y1);
    markPages(bPages, b, x0, y0, x1, y1);
    return pagesIntersect(aPages, bPages);
  }
  auto stretch = [&](const GsSwizzle& s, std::uint64_t& first, std::uint64_t& count) {
    const std::uint64_t row0 = static_cast<std::uint32_t>(y0) >> s.pageHeightLog2;
    const std::uint64_t row1 = static_cast<std::uint32_t>(y1) >> s.pageHeightLog2;
    first = row0 * s.widthInPages + s.basePage + (static_cast<std::uint32_t>(x0) >> s.pageWidthLog2);
    const std::uint64_t last =
        row1 * s.widthInPages + s.basePage + (static_cast<std::uint32_t>(x1) >> s.pageWidthLog2) + s.spansTwoPages;
    count = last - first + 1;
  };
  std::uint64_t aFirst, aCount, bFirst, bCount;
  stretch(a, aFirst, aCount);
  stretch(b, bFirst, bCount);
  const std::uint64_t wrap = memoryPages - 1;
  return ((bFirst - aFirst) & wrap) < aCount || ((aFirst - bFirst) & wrap) < bCount;
}

}  // namespace

std::unique_ptr<RasterBatch> GsRasterPool::takeBatch() {
  std::unique_ptr<RasterBatch> batch = std::move(spareBatch);
  if (!batch) {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    lockSpinning(lock);
    if (!freeBatches.empty()) {
      batch = std::move(freeBatches.back());
      freeBatches.pop_back();
    }
  }
  if (!batch) batch = std::make_unique<RasterBatch>();
  batch->nextBand.store(0, std::memory_order_relaxed);
  batch->participants = 0;
  batch->dependencies.clear();
  batch->dependents = 0;
  batch->finished = batch->retired = false;
  batch->bandsByWorker = false;
  batch->firstTaken = batch->lastTaken = batch->threadTime = 0;
  return batch;
}

void GsRasterPool::queueBatch(std::unique_ptr<RasterBatch> batch, const char* reason) {
#if defined(__x86_64__)
  _mm_sfence();  // the jobs' stores past the cache (storeQueuedJob)
#endif
  const std::uint64_t sequence = batch->sequence;
  bool behind;
  std::size_t wakes;
  {
    std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
    lockSpinning(lock);
    queuedJobs += batch->jobCount;
    findDependencies(*batch);
    queue.push_back(std::move(batch));
    workEpoch.fetch_add(1, std::memory_order_release);
    behind = queuedJobs > kQueuedHigh;
    // One thread at most: the one woken wakes others for the bands left.
    wakes = wakesFor(1);
    if (!spareBatch && !freeBatches.empty()) {
      spareBatch = std::move(freeBatches.back());
      freeBatches.pop_back();
    }
  }
  notifyWorkers(wakes);
  if (threads.empty())
    waitFor(sequence, reason);
  else if (behind)
    waitAhead();
}

std::uint64_t GsRasterPool::handOver(const char* reason, int mode) {
  if (currentAt.empty()) return 0;
  ++handOverCounts[gsPoolReasonIndex(reason)];
  lastMode = mode;
  lastJobs = currentAt.size();
  if (stats) {
    std::uint64_t batches;
    {
      std::lock_guard<std::mutex> lock(mutex);
      figures.reasons[gsPoolReasonIndex(reason)].handOvers += 1;
      figures.batches += 1;
      figures.jobs += currentAt.size();
      batches = figures.batches;
    }
    if (batches % kQueueLineEvery == 0) printStatistics();
    if (gsClassStatsEnabled() && batches % kClassLinesEvery == 0) {
      const std::string lines = formatClassLines(gsClassTable());
      std::fwrite(lines.data(), 1, lines.size(), stderr);
    }
  }
  start();
  std::unique_ptr<RasterBatch> batch = takeBatch();
  const std::int32_t top = currentTop, bottom = currentBottom;
  batch->jobRows.swap(currentRows);
  currentRows.clear();
  // Bands of rows run at the same time: when a pixel of one row may lie in
  // memory of another (columns beyond the buffer's width, memory wrapping
  // round, frame and depth sharing pages), the batch is drawn as one band.
  bool rowsOwnMemory = rowsApart(currentFrame, currentLeft, top, currentRight, bottom, currentMemoryPages);
  if (rowsOwnMemory && currentDepthUsed)
    rowsOwnMemory = rowsApart(currentDepth, currentLeft, top, currentRight, bottom, currentMemoryPages) &&
                    !buffersMeet(currentFrame, currentDepth, currentLeft, top, currentRight, bottom, currentMemoryPages);
  if (mode == 0 && !currentMixed && !rowsOwnMemory) mode = 1;
  batch->followsByRows = mode == 0 && !currentMixed && rowsOwnMemory && (bottom - top) / 16 < kGsOrderedBands;
  batch->target = target;
  batch->touches = written;
  batch->touches.merge(depthTested);
  batch->reads = read;
  depthTested.clear();
  batch->records.swap(currentRecords);
  batch->recordAt.swap(currentAt);
  batch->states.swap(currentStates);
  batch->snapshots.swap(currentSnapshots);
  currentPieces = 0;
  currentAt.clear();
  currentStates.clear();
  currentSnapshots.clear();
  batch->image = false;
  batch->jobCount = batch->recordAt.size();
  batch->sequence = ++last;
  batch->oneBand = mode == 1;
  batch->jobPerBand = mode == 2;
  const GsBandPlan plan = gsPlanBands(top, bottom, mode, batch->recordAt.size());
  batch->origin = plan.origin;
  batch->bandHeight = plan.height;
  batch->bandCount = plan.count;
  lastBands = plan.count;
  batch->bandsByWorker = mode == 0 && workers > 1 && plan.count > 1 && plan.count <= kGsOrderedBands;
  // The flags of the bands it has (a batch followed by rows or in bands by
  // worker has at most kGsOrderedBands), not of all: tiny batches are common.
  if (batch->followsByRows || batch->bandsByWorker) {
    for (std::int32_t k = 0; k < plan.count; ++k) {
      batch->bandDone[k].store(false, std::memory_order_relaxed);
      batch->bandTaken[k].store(false, std::memory_order_relaxed);
      batch->bandSplit[k].store(kSplitClosed, std::memory_order_relaxed);
    }
  }
  if (stats && mode == 1) {
    std::lock_guard<std::mutex> lock(mutex);
    figures.oneBandFbp = lastJobFbp;
    figures.oneBandZbp = lastJobZbp;
    figures.oneBandZpsm = lastJobZpsm;
    figures.oneBandZtst = lastJobZtst;
  }
  stampPages(written, writeStamps, batch->sequence);
  stampPages(read, readStamps, batch->sequence);
  written.clear();
  read.clear();
  currentArea = 0;
  const std::uint64_t sequence = batch->sequence;
  queueBatch(std::move(batch), reason);
  return sequence;
}

std::uint64_t GsRasterPool::queueImage(GsImageWork&& work, const GsPageSet& pages) {
  start();
  std::unique_ptr<RasterBatch> batch = takeBatch();
  batch->recordAt.clear();
  batch->states.clear();
  batch->image = true;
  batch->jobCount = work.bytes.size() / 256 + 1;
  batch->sequence = ++last;
  batch->origin = static_cast<std::int32_t>(work.destY & ~15u);
  batch->oneBand = batch->jobPerBand = false;
  batch->bandHeight = 16;
  const std::int32_t lastRow = static_cast<std::int32_t>(work.destY + work.rows) - 1;
  batch->bandCount = (lastRow - batch->origin) / 16 + 1;
  if (stats) {
    std::lock_guard<std::mutex> lock(mutex);
    figures.images += 1;
    figures.imageBytes += work.bytes.size();
  }
  batch->imageWork = std::move(work);
  batch->touches = pages;
  batch->reads.clear();
  batch->target = {};
  batch->followsByRows = false;
  stampPages(pages, writeStamps, batch->sequence);
  const std::uint64_t sequence = batch->sequence;
  queueBatch(std::move(batch), "upload");
  return sequence;
}

void GsRasterPool::flush(const char* reason) {
  handOver(reason, 0);
  waitFor(last, reason);
}

void GsRasterPool::countWait(const char* reason, std::int64_t startNs) {
  const double waited = seconds(nowNs() - startNs);
  GsPoolStats::Reason& r = figures.reasons[gsPoolReasonIndex(reason)];
  r.waits += 1;
  r.waitSeconds += waited;
  figures.waits += 1;
  figures.waitSeconds += waited;
}

void GsRasterPool::waitFor(std::uint64_t sequence, const char* reason) {
  if (completedSequence() >= sequence) return;
  const std::int64_t startNs = stats ? nowNs() : 0;
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  lockSpinning(lock);
  while (completed.load(std::memory_order_relaxed) < sequence)
    if (!runFrontBatch(lock, workers - 1, sequence)) waitForProgress(lock);
  if (stats) countWait(reason, startNs);
}

void GsRasterPool::waitAhead() {
  const std::int64_t startNs = stats ? nowNs() : 0;
  std::unique_lock<std::mutex> lock(mutex, std::defer_lock);
  lockSpinning(lock);
  if (queuedJobs <= kQueuedLow) return;
  while (queuedJobs > kQueuedLow)
    if (!runFrontBatch(lock, workers - 1)) waitForProgress(lock);
  if (stats) countWait("ahead", startNs);
}

void GsRasterPool::waitForProgress(std::unique_lock<std::mutex>& lock) {
  // The last bands of a batch are usually finishing: spin for them before
  // sleeping on the done signal.
  const std::uint64_t seen = workEpoch.load(std::memory_order_relaxed);
  lock.unlock();
  spinForWork(seen);
  lockSpinning(lock);
  if (workEpoch.load(std::memory_order_relaxed) == seen) doneSignal.wait(lock);
}

std::uint64_t GsRasterPool::pendingSequence(const GsPageSet& pages, bool includeReads, const char* reason) {
  if (currentAt.empty() && completedSequence() == last) return 0;
  if (pagesIntersect(written, pages) || (includeReads && pagesIntersect(read, pages))) handOver(reason, 0);
  std::uint64_t sequence = maxStampOverPages(pages, writeStamps);
  if (includeReads) sequence = std::max(sequence, maxStampOverPages(pages, readStamps));
  return sequence > completedSequence() ? sequence : 0;
}

GsPoolStats GsRasterPool::statistics() {
  std::lock_guard<std::mutex> lock(mutex);
  return figures;
}

void GsRasterPool::printStatistics() {
  const GsPoolStats copy = statistics();
  const std::string lines = formatQueueLine(copy) + formatPoolLine(copy, threads.size());
  std::fwrite(lines.data(), 1, lines.size(), stderr);
}

void GsRasterPool::runBand(RasterBatch& batch, std::int32_t band) {
  if (!batch.image && skipDrawing.load(std::memory_order_relaxed)) return;
  if (batch.jobPerBand) {
    RasterJob job;
    std::uint32_t state = ~0u;
    expandQueuedJob(job, state, batch, static_cast<std::size_t>(band));
    job.drawBand(job.y0, job.y1);
    return;
  }
  const std::int32_t start = band * batch.bandHeight + batch.origin;
  const std::int32_t end = start + batch.bandHeight - 1;
  if (batch.image) {
    const GsImageWork& w = batch.imageWork;
    const std::int32_t firstRow = std::max(start, static_cast<std::int32_t>(w.destY));
    const std::int32_t lastRow = std::min(end, static_cast<std::int32_t>(w.destY + w.rows) - 1);
    if (firstRow > lastRow) return;
    GSCpuBackend::writeTransferPixels(w.memory, w.dest, w.format, w.bitsPerPixel, w.destX, w.destY, w.width,
                                      (static_cast<std::uint32_t>(firstRow) - w.destY) * w.width,
                                      (static_cast<std::uint32_t>(lastRow) - w.destY + 1) * w.width, w.bytes.data(),
                                      w.bytes.size(), 0);
    return;
  }
  runRows(batch, band, 0, start, end, bandsSplit(batch));
}

void GsRasterPool::runRows(RasterBatch& batch, std::int32_t band, std::size_t first, std::int32_t lo, std::int32_t hi,
                           bool splittable) {
  std::atomic<std::uint64_t>* split = splittable ? &batch.bandSplit[band] : nullptr;
  if (split) split->store(kSplitOpen, std::memory_order_release);
  // Each job is drawn from a copy on this thread's stack: its state copied
  // when it differs from the last job's, what drawing reads of its primitive
  // for each job.
  RasterJob job;
  std::uint32_t jobState = ~0u;
  const std::size_t count = batch.jobRows.size();
  const std::pair<std::int32_t, std::int32_t>* rows = batch.jobRows.data();
  std::size_t next = nextJobMeeting(rows, count, first, lo, hi);
  while (next < count) {
    if (split && split->load(std::memory_order_relaxed) == kSplitAsked) {
      // The lower half of the rows left goes to the worker asking, from this
      // job on; the last part of the band to finish marks it done. The
      // owner's first row is the band's.
      if (hi > lo) {
        const std::int32_t mid = lo + (hi - lo + 1) / 2;
        batch.bandParts[band].fetch_add(1, std::memory_order_relaxed);
        splits.fetch_add(1, std::memory_order_relaxed);
        split->store(grantOf(next, mid - lo, hi - lo), std::memory_order_release);
        hi = mid - 1;
        next = nextJobMeeting(rows, count, next, lo, hi);
        if (next >= count) break;
      } else {
        split->store(kSplitClosed, std::memory_order_relaxed);
        split = nullptr;
      }
    }
    const std::size_t i = next;
    next = nextJobMeeting(rows, count, i + 1, lo, hi);
    if (next < count) prefetchForRead(&batch.records[batch.recordAt[next]], kWholePieces * kPiece);
    expandQueuedJob(job, jobState, batch, i);
    job.drawBand(std::max(lo, batch.jobRows[i].first), std::min(hi, batch.jobRows[i].second));
  }
  if (!split) return;
  // Closed, unless a grant is still being read: the asking worker reopens it.
  Backoff backoff;
  for (;;) {
    std::uint64_t seen = split->load(std::memory_order_acquire);
    if (isGrant(seen)) {
      backoff.wait();
      continue;
    }
    if (split->compare_exchange_weak(seen, kSplitClosed, std::memory_order_acq_rel)) return;
  }
}

void GsRasterPool::bandPartDone(RasterBatch& batch, std::int32_t band) {
  if (batch.bandParts[band].fetch_sub(1, std::memory_order_acq_rel) == 1)
    batch.bandDone[band].store(true, std::memory_order_release);
}

void GsRasterPool::drawSplitRows(RasterBatch& batch, std::size_t worker) {
  const std::int32_t count = batch.bandCount;
  for (bool offered = true; offered;) {
    offered = false;
    for (std::int32_t k = 0; k < count; ++k) {
      const std::int32_t band = bandFromHome(worker, workers, count, k);
      std::atomic<std::uint64_t>& split = batch.bandSplit[band];
      std::uint64_t seen = kSplitOpen;
      if (split.load(std::memory_order_relaxed) != kSplitOpen ||
          !split.compare_exchange_strong(seen, kSplitAsked, std::memory_order_acq_rel))
        continue;
      offered = true;
      Backoff backoff;
      while ((seen = split.load(std::memory_order_acquire)) == kSplitAsked) backoff.wait();
      if (!isGrant(seen)) continue;
      const std::int32_t bandStart = band * batch.bandHeight + batch.origin;
      const std::size_t job = static_cast<std::size_t>(seen >> 32);
      const std::int32_t lo = bandStart + static_cast<std::int32_t>((seen >> 8) & 0xFF);
      const std::int32_t hi = bandStart + static_cast<std::int32_t>((seen >> 16) & 0xFF);
      // Open again for the owner's rows left; only this worker changes a grant.
      split.store(kSplitOpen, std::memory_order_release);
      runRows(batch, band, job, lo, hi, false);
      bandPartDone(batch, band);
    }
  }
}

void GsRasterPool::findDependencies(RasterBatch& batch) {
  batch.dependencies.clear();
  batch.afterAll = queue.size() >= kMostFollowed;
  if (batch.afterAll) return;
  for (const std::unique_ptr<RasterBatch>& queued : queue) {
    RasterBatch& earlier = *queued;
    if (earlier.finished) continue;
    const bool readsItsWrites = pagesIntersect(batch.reads, earlier.touches);
    const bool writesItsReads = pagesIntersect(batch.touches, earlier.reads);
    if (!readsItsWrites && !writesItsReads && !pagesIntersect(batch.touches, earlier.touches)) continue;
    const bool byRows = !readsItsWrites && !writesItsReads && batch.followsByRows && earlier.followsByRows &&
                        batch.target == earlier.target;
    batch.dependencies.push_back({&earlier, byRows});
    earlier.dependents += 1;
  }
}

RasterBatch* GsRasterPool::runnableBatch(std::uint64_t upTo) const {
  // The front batch is never finished (finished ones at the front leave the
  // queue), and one queued behind kMostFollowed others runs only at the front.
  for (std::size_t index = 0; index < queue.size() && index <= kMostFollowed; ++index) {
    RasterBatch& batch = *queue[index];
    if (batch.sequence > upTo) break;
    if (batch.finished || batch.nextBand.load(std::memory_order_relaxed) >= batch.bandCount) continue;
    if (batch.afterAll && index > 0) continue;
    // A batch followed wholly must have finished; one followed by rows must
    // have every band taken, so that the bands waited for are being drawn.
    bool ready = true;
    for (const RasterBatch::Dependency& d : batch.dependencies) {
      if (d.batch->finished) continue;
      if (!d.byRows || d.batch->nextBand.load(std::memory_order_relaxed) < d.batch->bandCount) {
        ready = false;
        break;
      }
    }
    if (ready) return &batch;
  }
  return nullptr;
}

void GsRasterPool::awaitRows(const RasterBatch& batch, std::int32_t band) {
  const std::int32_t start = band * batch.bandHeight + batch.origin;
  const std::int32_t end = start + batch.bandHeight - 1;
  for (const RasterBatch::Dependency& d : batch.dependencies) {
    if (!d.byRows) continue;
    const RasterBatch& earlier = *d.batch;
    if (end < earlier.origin) continue;
    const std::int32_t first = std::max(0, (start - earlier.origin) / 16);
    const std::int32_t last = std::min(earlier.bandCount - 1, (end - earlier.origin) / 16);
    for (std::int32_t k = first; k <= last; ++k) {
      Backoff backoff;
      while (!earlier.bandDone[k].load(std::memory_order_acquire)) backoff.wait();
    }
  }
}

std::int32_t GsRasterPool::takeBand(RasterBatch& batch, std::size_t worker, bool& last) const {
  const std::int32_t count = batch.bandCount;
  if (!batch.bandsByWorker) {
    const std::int32_t band = batch.nextBand.fetch_add(1, std::memory_order_acq_rel);
    last = band == count - 1;
    return band < count ? band : -1;
  }
  for (std::int32_t k = 0; k < count; ++k) {
    const std::int32_t band = bandFromHome(worker, workers, count, k);
    std::atomic<bool>& taken = batch.bandTaken[band];
    if (taken.load(std::memory_order_relaxed) || taken.exchange(true, std::memory_order_acq_rel)) continue;
    last = batch.nextBand.fetch_add(1, std::memory_order_acq_rel) == count - 1;
    return band;
  }
  return -1;
}

bool GsRasterPool::runFrontBatch(std::unique_lock<std::mutex>& lock, std::size_t worker, std::uint64_t upTo) {
  RasterBatch* runnable = runnableBatch(upTo);
  if (!runnable) return false;
  RasterBatch& batch = *runnable;
  const std::int32_t taken = batch.nextBand.load(std::memory_order_relaxed);
  batch.participants += 1;
  const std::size_t wakes = wakesFor(std::min<std::int64_t>(kWakesPerTake, batch.bandCount - taken - batch.participants));
  if (stats && batch.firstTaken == 0) {
    batch.firstTaken = nowNs();
    if (waitingSinceCompletion) {
      figures.gaps += 1;
      figures.gapSeconds += seconds(batch.firstTaken - lastCompletedAt);
      waitingSinceCompletion = false;
    }
  }
  lock.unlock();
  notifyWorkers(wakes);
  const std::int64_t began = stats ? nowNs() : 0;
  for (;;) {
    bool lastBand = false;
    const std::int32_t band = takeBand(batch, worker, lastBand);
    if (band < 0) break;
    if (lastBand) {
      if (stats) batch.lastTaken = nowNs();
      // Every band is taken: a batch following this one may start.
      lockSpinning(lock);
      workEpoch.fetch_add(1, std::memory_order_release);
      const std::size_t more = queue.size() > 1 ? wakesFor(kWakesPerTake) : 0;
      lock.unlock();
      notifyWorkers(more);
    }
    awaitRows(batch, band);
    // A band of a batch whose rows own their memory may be split (runRows);
    // the last of its parts done marks it done.
    const bool splittable = bandsSplit(batch);
    if (splittable) batch.bandParts[band].store(1, std::memory_order_relaxed);
    runBand(batch, band);
    if (splittable)
      bandPartDone(batch, band);
    else if (batch.followsByRows)
      batch.bandDone[band].store(true, std::memory_order_release);
  }
  // No band left to take: help with the rows of bands still being drawn,
  // unless a later batch has work.
  if (bandsSplit(batch) && !skipDrawing.load(std::memory_order_relaxed)) {
    lockSpinning(lock);
    const bool newest = queue.back().get() == &batch;
    lock.unlock();
    if (newest) drawSplitRows(batch, worker);
  }
  const std::int64_t ended = stats ? nowNs() : 0;
  lockSpinning(lock);
  if (stats) batch.threadTime += ended - began;
  batch.participants -= 1;
  if (batch.participants == 0) finishBatch(batch);
  return true;
}

void GsRasterPool::recycle(std::unique_ptr<RasterBatch> batch) {
  batch->recordAt.clear();
  batch->states.clear();
  batch->snapshots.clear();
  batch->imageWork.bytes.clear();
  freeBatches.push_back(std::move(batch));
}

void GsRasterPool::finishBatch(RasterBatch& batch) {
  batch.finished = true;
  const std::int64_t done = stats ? nowNs() : 0;
  if (stats) {
    GsPoolStats::Kind& kind = figures.kinds[batch.image ? 0 : batch.oneBand ? 1 : 2];
    kind.batches += 1;
    kind.bands += static_cast<std::uint64_t>(batch.bandCount);
    kind.seconds += seconds(done - batch.firstTaken);
    kind.threadSeconds += seconds(batch.threadTime);
    kind.afterLastSeconds += seconds(done - (batch.lastTaken ? batch.lastTaken : done));
  }
  for (const RasterBatch::Dependency& d : batch.dependencies) {
    d.batch->dependents -= 1;
    if (!d.batch->retired || d.batch->dependents > 0) continue;
    for (std::unique_ptr<RasterBatch>& kept : retiredBatches) {
      if (kept.get() != d.batch) continue;
      std::swap(kept, retiredBatches.back());
      recycle(std::move(retiredBatches.back()));
      retiredBatches.pop_back();
      break;
    }
  }
  batch.dependencies.clear();
  // Batches complete in sequence order.
  if (queue.front()->finished) {
    while (!queue.empty() && queue.front()->finished) {
      std::unique_ptr<RasterBatch> front = std::move(queue.front());
      queue.pop_front();
      queuedJobs -= front->jobCount;
      completed.store(front->sequence, std::memory_order_release);
      if (front->dependents > 0) {
        front->retired = true;
        retiredBatches.push_back(std::move(front));
      } else {
        recycle(std::move(front));
      }
    }
    if (stats) lastCompletedAt = done;
    waitingSinceCompletion = stats && !queue.empty();
    doneSignal.notify_all();
  }
  workEpoch.fetch_add(1, std::memory_order_release);
  // A raster thread finishing it goes on with the next batch itself; a
  // waiter may return, so one more is woken.
  if (!queue.empty()) notifyWorkers(wakesFor(1));
}

std::size_t GsRasterPool::wakesFor(std::int64_t wanted) {
  if (wanted <= 0 || spinners > 0 || sleepers <= wakesPending) return 0;
  const std::size_t count = std::min<std::size_t>(static_cast<std::size_t>(wanted), sleepers - wakesPending);
  wakesPending += count;
  return count;
}

void GsRasterPool::notifyWorkers(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) workSignal.notify_one();
}

void GsRasterPool::spinForWork(std::uint64_t seen) {
  const std::int64_t until = nowNs() + kSpinNs;
  Backoff backoff;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (workEpoch.load(std::memory_order_acquire) != seen) return;
      backoff.wait();
    }
    if (nowNs() >= until) return;
  }
}

void GsRasterPool::worker(std::size_t index) {
  gsSetRasterThread(true);
  std::unique_lock<std::mutex> lock(mutex);
  while (!stop) {
    if (runFrontBatch(lock, index)) continue;
    // Nothing to take until a batch is queued or completes: spin for it,
    // then sleep.
    const std::uint64_t seen = workEpoch.load(std::memory_order_relaxed);
    spinners += 1;
    lock.unlock();
    spinForWork(seen);
    lockSpinning(lock);
    spinners -= 1;
    if (stop || workEpoch.load(std::memory_order_relaxed) != seen) continue;
    sleepers += 1;
    workSignal.wait(lock);
    sleepers -= 1;
    if (wakesPending > 0) wakesPending -= 1;
  }
}

std::uint64_t pendingSequenceForRect(GSCpuBackend& backend, const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0,
                                     std::int32_t x1, std::int32_t y1, bool includeReads, const char* reason) {
  GsRasterPool* pool = backend.rasterPoolIfMade();
  if (!pool || !buffer.table || !pool->hasWork()) return 0;
  GsPageSet pages;
  markPages(pages, buffer, x0, y0, x1, y1);
  return pool->pendingSequence(pages, includeReads, reason);
}

void settleRect(GSCpuBackend& backend, const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                std::int32_t y1, bool includeReads, const char* reason) {
  const std::uint64_t sequence = pendingSequenceForRect(backend, buffer, x0, y0, x1, y1, includeReads, reason);
  if (sequence != 0) backend.rasterPoolIfMade()->waitFor(sequence, reason);
}

#pragma once

// The raster pool: runs the software rasteriser's jobs on several threads.
// Jobs gather in a current batch; a hand-over gives the batch a sequence
// number, stamps the pages it writes and reads with it and queues it. Raster
// threads, and any thread that waits for the pool, take the front batch and
// split it into bands of rows, so different threads draw different rows of
// one batch. A batch starts while earlier ones still run when it shares no
// pages with them, or, drawing into the same target as an earlier batch and
// touching none of its textures, band by band once that batch's bands over
// the same rows are drawn; batches complete in sequence order. Uploads can be
// queued the same way as image batches. The pool belongs to GSCpuBackend, which drives it
// under its mutex; the queue and the counters are guarded by the pool's own.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "gs/gs_raster_classes.h"
#include "gs/gs_raster_job.h"
#include "gs/gs_swizzle.h"
#include "gs/gs_types.h"

class GSCpuBackend;

// A set of the 512 pages of local memory, with a bit for each of its eight
// words that holds a page, so the operations on the one or two words a job
// usually touches skip the rest. Words are read one at a time into general
// registers: sets are mostly built by single-word stores just before they
// are read, and a vector load over words still in the store buffer cannot
// take them from it and waits for every earlier store to reach the cache
// (with a job copy ahead of them, a miss or more).
struct GsPageSet {
  std::uint64_t words[kGsPageCount / 64] = {};
  std::uint32_t used = 0;  // bit i: words[i] is not zero

  void add(std::uint32_t page) {
    words[page / 64] |= std::uint64_t{1} << (page % 64);
    used |= 1u << (page / 64);
  }
  bool has(std::uint32_t page) const { return (words[page / 64] >> (page % 64)) & 1; }
  bool empty() const { return used == 0; }
  void clear() {
    for (std::uint32_t u = used; u != 0; u &= u - 1) words[__builtin_ctz(u)] = 0;
    used = 0;
  }
  void merge(const GsPageSet& other) {
    for (std::uint32_t u = other.used; u != 0; u &= u - 1) {
      const unsigned i = static_cast<unsigned>(__builtin_ctz(u));
      words[i] |= other.words[i];
    }
    used |= other.used;
  }
};

// Adds the pages of rectangle x0..x1, y0..y1 of a buffer (negative
// coordinates as 0; the page after each too for a buffer starting inside a
// page). Nothing without a table.
void markPages(GsPageSet& set, const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0, std::int32_t x1,
               std::int32_t y1);
// The pages a job writes: its frame's over the drawn rectangle, and its
// depth buffer's unless depth writes are masked.
void markJobWrites(GsPageSet& set, const RasterJob& job);
// The pages of the job's texel rectangle in its texture (none untextured).
void markJobTexture(GsPageSet& set, const RasterJob& job);
bool pagesIntersect(const GsPageSet& a, const GsPageSet& b);
// Sets the stamp of each of the set's pages to sequence.
void stampPages(const GsPageSet& set, std::uint64_t* stamps, std::uint64_t sequence);
// The largest stamp over the set's pages (0 for an empty set).
std::uint64_t maxStampOverPages(const GsPageSet& set, const std::uint64_t* stamps);

// Hand-over and wait reasons, in the statistics' order; a null or unknown
// reason counts as the last, "other".
inline constexpr std::size_t kGsPoolReasons = 17;
extern const char* const kGsPoolReasonNames[kGsPoolReasons];
std::size_t gsPoolReasonIndex(const char* reason);

// Raster threads for the setting's text (null when unset) and the machine's
// hardware threads: v - 1 for a decimal v >= 2, none otherwise; unset, none
// below 4 hardware threads, else min(hardware - 3, 8).
std::size_t gsRasterThreadCount(const char* setting, unsigned hardwareThreads);

// How a hand-over splits rows top..bottom of a batch of `jobs` jobs: mode 0
// bands of 16 rows from top, 1 one band, 2 one band per job.
struct GsBandPlan {
  std::int32_t origin = 0, height = 16, count = 0;
};
GsBandPlan gsPlanBands(std::int32_t top, std::int32_t bottom, int mode, std::size_t jobs);

// An upload written by the pool: the transfer rows of a whole host-to-local
// transfer, with its own copy of the bytes.
struct GsImageWork {
  std::uint8_t* memory = nullptr;
  GsSwizzle dest;
  std::uint8_t format = 0;
  std::uint32_t bitsPerPixel = 0;
  std::uint32_t destX = 0, destY = 0, width = 0, rows = 0;
  std::vector<std::uint8_t> bytes;
};

// The context snapshots of a batch's jobs at stable addresses, in chunks
// that stay allocated when the store is emptied, so a steady stream of jobs
// allocates nothing.
class GsSnapshotStore {
 public:
  const GsPrimitive* add(const GsPrimitive& snapshot) {
    if (used == chunks.size() * kChunk) chunks.push_back(std::make_unique<GsPrimitive[]>(kChunk));
    GsPrimitive* slot = &chunks[used / kChunk][used % kChunk];
    *slot = snapshot;
    ++used;
    return slot;
  }
  void clear() { used = 0; }
  // The slot the n-th next add fills (n >= 1) when it is allocated already,
  // else null.
  const GsPrimitive* slotAhead(std::size_t n) const {
    const std::size_t slot = used + n - 1;
    return slot < chunks.size() * kChunk ? &chunks[slot / kChunk][slot % kChunk] : nullptr;
  }
  void swap(GsSnapshotStore& other) {
    chunks.swap(other.chunks);
    std::swap(used, other.used);
  }
  std::size_t size() const { return used; }

 private:
  static constexpr std::size_t kChunk = 64;
  std::vector<std::unique_ptr<GsPrimitive[]>> chunks;
  std::size_t used = 0;
};

// The frame and depth buffer a batch draws into.
struct GsRasterTarget {
  std::uint32_t frameBase = 0, frameWidth = 0, zBase = 0;
  std::uint8_t framePsm = 0;
  const std::uint16_t* zTable = nullptr;
  bool operator==(const GsRasterTarget&) const = default;
  static GsRasterTarget of(const RasterJob& job) {
    return {job.frame.basePage, job.frame.widthInPages, job.depth.basePage, job.framePsm, job.depth.table};
  }
};

// Bands of a batch that a later batch may follow band by band (16-row bands
// over rows 0..2047).
inline constexpr std::int32_t kGsOrderedBands = 129;

// The drawing state of queued jobs (a RasterJob's leading
// kRasterJobStateBytes bytes), kept once for consecutive jobs that share it.
struct GsJobState {
  // Left unset when made: addJob writes every byte.
  GsJobState() {}
  alignas(8) std::uint8_t bytes[kRasterJobStateBytes];
};
// Queued jobs are records of 32-byte pieces, one after another. A record
// starts with a GsQueuedHeader and the job's context pointer; then come the
// bytes drawing reads of its primitive: for a sprite, a line or any job while
// the probe is on ("whole"), the RasterJob's from its vertices up to
// kRasterJobDrawnEnd; for other triangles from kRasterJobTriangleFrom up to
// kRasterJobTriangleEnd.
struct alignas(32) GsQueuedPiece {
  // Left unset when made: addJob writes every byte.
  GsQueuedPiece() {}
  std::uint8_t bytes[32];
};
struct GsQueuedHeader {
  std::uint32_t state;  // the index of its drawing state
  std::uint8_t textureOverlapsTarget;
  std::uint8_t whole;
  std::uint8_t unused[2];
};

// A handed-over batch.
struct RasterBatch {
  std::vector<GsQueuedPiece> records;  // the jobs' records, and room kept for more
  std::vector<std::uint32_t> recordAt; // each job's first piece
  std::vector<GsJobState> states;      // the drawing states its jobs name
  // The jobs' first and last rows, which a band checks without reading the
  // jobs it does not meet.
  std::vector<std::pair<std::int32_t, std::int32_t>> jobRows;
  GsSnapshotStore snapshots;           // the jobs' context snapshots, alive as long as the batch
  bool image = false;
  GsImageWork imageWork;
  std::uint64_t jobCount = 0;  // its part of the queued jobs
  std::uint64_t sequence = 0;
  std::int32_t origin = 0;     // first row of band 0
  bool oneBand = false, jobPerBand = false;
  std::int32_t bandHeight = 16, bandCount = 0;
  std::atomic<std::int32_t> nextBand{0};
  std::int32_t participants = 0;
  // Running beside other batches. Pages it touches (frame and depth over
  // its jobs' rectangles, upload pages) and reads as textures; its target,
  // and whether a later batch drawing into the same target may follow it
  // band by band: in 16-row bands, with each row's frame and depth pixels in
  // memory no other row of the batch reaches.
  GsPageSet touches, reads;
  GsRasterTarget target;
  bool followsByRows = false;
  // Earlier batches still running when it was queued whose work it must come
  // after: wholly, or only on the rows it draws.
  struct Dependency {
    RasterBatch* batch = nullptr;
    bool byRows = false;
  };
  std::vector<Dependency> dependencies;
  bool afterAll = false;  // queued behind many: runs after every earlier batch
  std::int32_t dependents = 0;  // later batches holding it as a dependency
  bool finished = false;        // every band drawn (under the pool's lock)
  bool retired = false;         // completed and left the queue, kept for its dependents
  std::atomic<bool> bandDone[kGsOrderedBands] = {};
  // In bands of 16 rows that each worker takes from its own stretch of rows
  // first (bandTaken claims them; nextBand counts those taken): a worker
  // draws the same rows batch after batch, whose frame and depth lines stay
  // in its cache.
  bool bandsByWorker = false;
  std::atomic<bool> bandTaken[kGsOrderedBands] = {};
  // The end of a batch: a worker with no band left to take may ask for the
  // lower rows of a band being drawn, from the job its owner draws next
  // (bands whose rows own their memory only). bandSplit holds the exchange
  // (GsRasterPool's kSplit values), bandParts the parts of a band still
  // being drawn; the last part done marks the band done.
  std::atomic<std::uint64_t> bandSplit[kGsOrderedBands] = {};
  std::atomic<std::int32_t> bandParts[kGsOrderedBands] = {};
  // Statistics only (steady-clock nanoseconds).
  std::int64_t firstTaken = 0, lastTaken = 0, threadTime = 0;
};

// The pool's figures as the statistics lines print them.
struct GsPoolStats {
  std::uint64_t batches = 0, jobs = 0, waits = 0, images = 0, imageBytes = 0;
  double waitSeconds = 0;
  struct Reason {
    std::uint64_t handOvers = 0, waits = 0;
    double waitSeconds = 0;
  } reasons[kGsPoolReasons];
  // By batch kind: 0 image, 1 one band, 2 in bands.
  struct Kind {
    std::uint64_t batches = 0, bands = 0;
    double seconds = 0, threadSeconds = 0, afterLastSeconds = 0;
  } kinds[3];
  std::uint64_t gaps = 0;
  double gapSeconds = 0;
  // The last draw handed over as one band.
  std::uint32_t oneBandFbp = 0, oneBandZbp = 0, oneBandZpsm = 0, oneBandZtst = 0;
};

// The "[gs-queue]", "[gs-pool]" and "[gs-classes]" lines, each with its new line.
std::string formatQueueLine(const GsPoolStats& stats);
std::string formatPoolLine(const GsPoolStats& stats, std::size_t threads);
std::string formatClassLines(const GsClassSlot* table);

class GsRasterPool {
 public:
  GsRasterPool();
  ~GsRasterPool();
  GsRasterPool(const GsRasterPool&) = delete;
  GsRasterPool& operator=(const GsRasterPool&) = delete;

  // Starts the raster threads when none run yet (the first hand-over does).
  void start();
  // Adds a non-empty job to the current batch, handing the batch over first
  // when the target changes ("target") or textures and writes meet
  // ("texture"), and after it when it is full ("full") or idle work has
  // gathered ("idle"). An indexed job with neither a decoded copy nor a
  // decoded palette is given the palette (findOrBuildPalette), since the
  // back end's CLUT colour cache follows the settings of the last job set up
  // and the CLUT of the moment. The job's context snapshot is copied with it when
  // drawing reads it (palette colours looked up through the back end);
  // otherwise the queued job carries none.
  // With handOvers false the job only joins the batch, whatever it meets:
  // the caller hands the batch over itself (the draw dispatch's feedback
  // modes, whose strips read and write the same pages).
  void addJob(const RasterJob& job, bool handOvers = true);
  // addJob with the job's page sets as the caller already has them:
  // markJobWrites's, and markJobTexture's when the texels are read from local
  // memory (empty with a decoded copy).
  void addJob(const RasterJob& job, const GsPageSet& writes, const GsPageSet& reads, bool handOvers = true);
  // The current batch draws into another target than the job's (frame base,
  // width and format, depth buffer).
  bool targetDiffers(const RasterJob& job) const { return !(targetOf(job) == target); }
  // Hands the current batch over: mode 0 bands of 16 rows, 1 one band, 2 one
  // band per job. Returns its sequence, 0 when the batch was empty.
  std::uint64_t handOver(const char* reason, int mode);
  // handOver in mode 0, then waits for everything handed over.
  void flush(const char* reason);
  // Until the sequence has completed, draws bands of the front batch or
  // waits for a batch to complete.
  void waitFor(std::uint64_t sequence, const char* reason);
  // While more than 12000 jobs are queued, helps or waits ("ahead").
  void waitAhead();
  // Queues an upload's rows as an image batch writing `pages`, in bands of
  // 16 rows from destY aligned down to 16; returns its sequence.
  std::uint64_t queueImage(GsImageWork&& work, const GsPageSet& pages);
  // The sequence to wait for before the pages may be read (with includeReads,
  // written): the current batch is handed over under reason first when it
  // writes (or reads) one of them. 0 when nothing pending touches them.
  std::uint64_t pendingSequence(const GsPageSet& pages, bool includeReads, const char* reason);

  // A current batch or batches not yet completed.
  bool hasWork() const { return !currentAt.empty() || completedSequence() != last; }
  bool currentWrites(const GsPageSet& pages) const { return pagesIntersect(written, pages); }
  bool currentReads(const GsPageSet& pages) const { return pagesIntersect(read, pages); }
  std::uint64_t lastSequence() const { return last; }
  std::uint64_t completedSequence() const { return completed.load(std::memory_order_acquire); }
  std::size_t threadCount() const { return threads.size(); }
  std::size_t currentJobs() const { return currentAt.size(); }
  // Hand-overs of non-empty batches by reason (counted always), and the band
  // mode of the last one.
  std::uint64_t handOvers(const char* reason) const { return handOverCounts[gsPoolReasonIndex(reason)]; }
  // Rows of bands handed from the worker drawing them to one with no band
  // left (counted always).
  std::uint64_t bandSplits() const { return splits.load(std::memory_order_relaxed); }
  int lastHandOverMode() const { return lastMode; }
  std::size_t lastHandOverJobs() const { return lastJobs; }
  // The bands the last batch was cut into: 1 when its rows could not be
  // drawn apart (rows sharing memory) or it was handed over as one band.
  std::int32_t lastHandOverBands() const { return lastBands; }
  // Benchmarks of the work around drawing: batches are completed without
  // drawing their jobs.
  void skipDrawingForBenchmarks(bool skip) { skipDrawing.store(skip, std::memory_order_relaxed); }
  // A copy of the figures (taken under the lock).
  GsPoolStats statistics();

 private:
  using Target = GsRasterTarget;
  static Target targetOf(const RasterJob& job) { return GsRasterTarget::of(job); }

  // Runs bands of the first queued batch (up to sequence `upTo`) whose bands
  // may be taken now: batches run one after another, except that a batch
  // may start beside earlier ones whose pages it does not share, and follow
  // an earlier batch into the same target band by band. False when there is
  // nothing to take.
  bool runFrontBatch(std::unique_lock<std::mutex>& lock, std::size_t worker, std::uint64_t upTo = ~std::uint64_t{0});
  // The band a worker takes next: with bandsByWorker the first one not taken
  // from the start of its stretch on (wrapping round), else the next in
  // order; -1 when every band is taken. Sets last for the batch's last band.
  std::int32_t takeBand(RasterBatch& batch, std::size_t worker, bool& last) const;
  RasterBatch* runnableBatch(std::uint64_t upTo) const;
  // Until the rows of the batch's band are drawn by every earlier batch it
  // follows band by band.
  static void awaitRows(const RasterBatch& batch, std::int32_t band);
  void runBand(RasterBatch& batch, std::int32_t band);
  // Draws the jobs from index first on over rows lo..hi of a band; when
  // splittable (the band's owner, lo its first row), hands the lower half of
  // the rows left to a worker that asks, as often as asked.
  void runRows(RasterBatch& batch, std::int32_t band, std::size_t first, std::int32_t lo, std::int32_t hi,
               bool splittable);
  // Takes the lower rows of bands being drawn while any is offered.
  void drawSplitRows(RasterBatch& batch, std::size_t worker);
  static void bandPartDone(RasterBatch& batch, std::int32_t band);
  // With the lock held: the batch's last band is drawn; completes the
  // batches at the front of the queue that are finished.
  void finishBatch(RasterBatch& batch);
  void recycle(std::unique_ptr<RasterBatch> batch);
  // Notes what a new batch must wait for among the queued ones.
  void findDependencies(RasterBatch& batch);
  // The extent, rows and depth use of the current batch, kept by addJob.
  void noteJobExtent(const RasterJob& job, const Target& jobTarget);
  // Raster thread `index` (0 up); the waiting thread is worker
  // threads.size().
  void worker(std::size_t index);
  // With the lock held: wakes up to `wanted` sleeping raster threads (none
  // when one is spinning and will take the work), and returns how many were
  // woken; the caller notifies that many after releasing the lock.
  std::size_t wakesFor(std::int64_t wanted);
  void notifyWorkers(std::size_t count);
  // Spins briefly, without the lock, until the work epoch moves on from seen
  // or the pool stops.
  void spinForWork(std::uint64_t seen);
  std::unique_ptr<RasterBatch> takeBatch();
  // Queues a batch; without raster threads runs it at once (counted under
  // reason), else helps when too much is queued.
  void queueBatch(std::unique_ptr<RasterBatch> batch, const char* reason);
  void countWait(const char* reason, std::int64_t start);
  // With the lock held and nothing to take: spins for a batch to complete or
  // be queued, else waits for the done signal.
  void waitForProgress(std::unique_lock<std::mutex>& lock);
  void printStatistics();

  // The current batch, touched only by the producer.
  std::vector<GsQueuedPiece> currentRecords;
  std::size_t currentPieces = 0;  // of currentRecords written
  std::vector<std::uint32_t> currentAt;
  std::vector<GsJobState> currentStates;
  GsSwizzle currentFrame, currentDepth;  // the first job's buffers
  GsSnapshotStore currentSnapshots;
  std::uint64_t currentArea = 0;
  GsPageSet written, read;
  GsPageSet depthTested;  // depth pages of jobs that test depth without writing it
  std::vector<std::pair<std::int32_t, std::int32_t>> currentRows;
  std::int32_t currentLeft = 0, currentTop = 0, currentRight = 0, currentBottom = 0;
  bool currentMixed = false;      // jobs of different targets (joined without hand-overs)
  // Pages of the smallest memory a job of the current batch draws into:
  // local memory's, or the larger scaled shadow's.
  std::uint32_t currentMemoryPages = kGsPageCount;
  bool currentDepthUsed = false;  // a job writes or tests depth
  // Statistics: the buffers, depth format and depth test of the last job added.
  std::uint32_t lastJobFbp = 0, lastJobZbp = 0, lastJobZpsm = 0, lastJobZtst = 0;
  Target target;
  std::uint64_t last = 0;
  std::uint64_t handOverCounts[kGsPoolReasons] = {};
  int lastMode = 0;
  std::size_t lastJobs = 0;
  std::int32_t lastBands = 0;
  std::atomic<bool> skipDrawing{false};
  std::atomic<std::uint64_t> splits{0};
  std::uint64_t writeStamps[kGsPageCount] = {};
  std::uint64_t readStamps[kGsPageCount] = {};

  // Read by every thread and written once, on a line of their own: the
  // producer's fields above and the shared counters below are written all
  // the time.
  alignas(64) bool stats = false;
  bool started = false;
  std::size_t workers = 1;  // the raster threads and the one that waits
  std::vector<std::thread> threads;
  alignas(64) std::mutex mutex;
  std::condition_variable workSignal, doneSignal;
  std::deque<std::unique_ptr<RasterBatch>> queue;
  std::vector<std::unique_ptr<RasterBatch>> freeBatches;
  // Completed batches that later running ones still follow.
  std::vector<std::unique_ptr<RasterBatch>> retiredBatches;
  // A recycled record the producer took with the lock it last held, so a
  // hand-over locks the pool once.
  std::unique_ptr<RasterBatch> spareBatch;
  // Raster threads waiting for the work signal, those of them signalled and
  // not yet awake, and those spinning for work without the lock.
  std::size_t sleepers = 0, wakesPending = 0, spinners = 0;
  std::uint64_t queuedJobs = 0;
  bool stop = false;
  // Moves on whenever a batch is queued or completes (written under the
  // lock); with the completed sequence on a line that only those events
  // write, which spinning threads and the producer read.
  alignas(64) std::atomic<std::uint64_t> workEpoch{0};
  std::atomic<std::uint64_t> completed{0};
  alignas(64) GsPoolStats figures;
  std::int64_t lastCompletedAt = 0;  // statistics: when the last batch completed
  bool waitingSinceCompletion = false;
};

// The sequence to wait for before the rectangle's pages may be read (or,
// with includeReads, written), handing the current batch over under reason
// when it touches them; 0 at once without a pool, without a table or with
// nothing pending.
std::uint64_t pendingSequenceForRect(GSCpuBackend& backend, const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0,
                                     std::int32_t x1, std::int32_t y1, bool includeReads, const char* reason);
// pendingSequenceForRect, then waits for its result.
void settleRect(GSCpuBackend& backend, const GsSwizzle& buffer, std::int32_t x0, std::int32_t y0, std::int32_t x1,
                std::int32_t y1, bool includeReads, const char* reason);

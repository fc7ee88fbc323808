/*
 * Tests the renderer's queue, surface bookkeeping and read rules without a GPU. The test thread
 * appends commands to the current batch and submits it; the worker replays it into a recording
 * executor, which writes each call as a line of text into a log shared with the test. Tests can
 * hold the worker inside a batch to fill the queue, or make the executor's start fail. Destroying
 * the renderer lets the worker finish what was queued, so the full log is read after that.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "gpu/gs_gpu_renderer.h"
#include "tests/support/recording_executor.h"

namespace {

using GSGpu::Op;
using zant::test::ExecutorLog;
using zant::test::RecordingExecutor;
using namespace std::chrono_literals;

// The log is shared with the executor, which the renderer owns, so it can still be read once both
// are gone.
struct Rig {
  std::shared_ptr<ExecutorLog> log = std::make_shared<ExecutorLog>();
  std::unique_ptr<GSGpu::Renderer> renderer;

  explicit Rig(bool starts = true, bool hold = false) {
    // Both answers have to be set before startWith, because the worker may ask for them as soon as
    // it runs.
    log->startAnswer = starts;
    log->holdBatches = hold;
    auto shared = log;
    renderer = GSGpu::Renderer::startWith([shared] { return std::make_unique<RecordingExecutor>(shared); });
  }
  ~Rig() {
    // A worker still held in a batch could not finish, and destroying the renderer would wait for
    // it, so the hold is lifted first.
    log->release();
    GSGpu::destroyRenderer(renderer);
  }
  void define(uint32_t id, int kind, int w, int h, int scale = 1) {
    GSGpu::Command& c = renderer->appendCommand(Op::DefineSurface);
    c.surface = id;
    c.kind = uint8_t(kind);
    c.width = w;
    c.height = h;
    c.scaleX = c.scaleY = scale;
  }
  // Makes a batch non-empty without adding a line to the log, since an empty batch would not be
  // submitted.
  void marker() { renderer->appendCommand(Op(200)); }  // an op the worker skips
  // Everything the worker did, once it has replayed all it was given.
  std::vector<std::string> finish() {
    // The renderer is gone after this, so references taken from it earlier must not be used again.
    GSGpu::destroyRenderer(renderer);
    return log->snapshot();
  }
};

// Returns the calls strictly between the two lines. The search stops at the first appearance of
// last, even ahead of first, so first has to belong to the earliest batch in the log.
std::vector<std::string> between(const std::vector<std::string>& calls, const char* first, const char* last) {
  std::vector<std::string> out;
  bool in = false;
  for (const std::string& c : calls) {
    if (c == last) break;
    if (in) out.push_back(c);
    if (c == first) in = true;
  }
  return out;
}

TEST(GpuRendererQueue, SixBatchesQueueAndTheNextBlocksUntilTheWorkerTakesOne) {
  Rig rig(true, true);
  GSGpu::Renderer& r = *rig.renderer;
  rig.marker();
  r.submitBatch();
  // Without this wait the first batch could still be in the queue, and one of the six below would
  // block instead of the extra one.
  rig.log->waitForBatches(1);  // the worker holds the first batch
  for (int i = 0; i < 6; ++i) {
    rig.marker();
    r.submitBatch();
  }
  rig.marker();
  auto blocked = std::async(std::launch::async, [&r] { r.submitBatch(); });
  // A timeout is the sign of blocking; the long limit after the release just keeps a hang from
  // stalling the test.
  EXPECT_EQ(blocked.wait_for(200ms), std::future_status::timeout);
  rig.log->release();
  EXPECT_EQ(blocked.wait_for(10s), std::future_status::ready);
  const std::vector<std::string> calls = rig.finish();
  // One held, six queued and one blocked batch make 8. The number in the log line is the batch's
  // vertex count, here 0.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginBatch 0"), 8);
  EXPECT_EQ(calls.back(), "stop");
}

TEST(GpuRendererQueue, StoppingFreesABlockedProducerAndLaterRequestsAnswerAtOnce) {
  Rig rig(true, true);
  // A plain pointer is taken here because destroyRenderer works on rig.renderer from another
  // thread while the producer is still using the renderer.
  GSGpu::Renderer* r = rig.renderer.get();
  rig.marker();
  r->submitBatch();
  rig.log->waitForBatches(1);
  for (int i = 0; i < 6; ++i) {
    rig.marker();
    r->submitBatch();
  }
  rig.marker();
  auto producer = std::async(std::launch::async, [r] {
    r->submitBatch();
    return r->requestReadBack(1, 0, 0, 4, 4);
  });
  EXPECT_EQ(producer.wait_for(200ms), std::future_status::timeout);
  auto destroyer = std::async(std::launch::async, [&rig] { GSGpu::destroyRenderer(rig.renderer); });
  // The worker is still held in its first batch: only the stop flag frees the producer.
  ASSERT_EQ(producer.wait_for(10s), std::future_status::ready);
  std::shared_ptr<GSGpu::Reading::State> reading = producer.get();
  // The request is answered as done but failed, although the worker is still held, so a caller's
  // wait() would return at once.
  EXPECT_TRUE(reading->done);
  EXPECT_FALSE(reading->ok);
  rig.log->release();
  destroyer.get();
  const std::vector<std::string> calls = rig.log->snapshot();
  // The batch that was blocked is among the 8, so a stop frees its producer without losing the
  // work.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginBatch 0"), 8);  // every queued batch replayed
}

TEST(GpuRendererQueue, EmptyBatchesAreNotSubmittedAndSparesComeBackWithTheirRoom) {
  Rig rig;
  GSGpu::Renderer& r = *rig.renderer;
  r.submitBatch();
  r.state().drawOpen = true;
  rig.marker();
  // Appending a command closes an open draw, so later vertices cannot be joined to a draw that
  // precedes the command.
  EXPECT_FALSE(r.state().drawOpen);
  // Gives this batch's storage a recognisable size, so its capacity can be found again after the
  // batch has been recycled.
  r.state().batch.vertices.resize(5000);
  r.submitBatch();
  // Answered after the first batch was replayed, emptied and kept: it is now
  // a spare or, taken by the request's hand-over, the current batch.
  r.requestReadBack(99, 0, 0, 1, 1)->wait();
  {
    GSGpu::RendererState& st = r.state();
    // The worker returns spent batches to the spares, so the list is read under the lock.
    std::lock_guard<std::mutex> hold(st.lock);
    bool kept = st.batch.vertices.capacity() >= 5000;
    for (const GSGpu::Batch& spare : st.spares) {
      EXPECT_TRUE(spare.commands.empty() && spare.vertices.empty());
      kept = kept || spare.vertices.capacity() >= 5000;
    }
    EXPECT_TRUE(kept);
    EXPECT_LE(st.spares.size(), GSGpu::kMaxSpareBatches);
  }
  EXPECT_TRUE(r.state().batch.commands.empty());
  EXPECT_TRUE(r.state().batch.vertices.empty());
  const std::vector<std::string> calls = rig.finish();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "beginBatch 5000"), 1);
  // One for the batch with vertices and one for the read request. The empty submit at the start
  // added none.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "endBatch"), 2);
}

TEST(GpuRendererStart, AFailedStartDropsWorkButAnswersEveryRead) {
  // Capture begins before the renderer starts, because the worker may report the failure right
  // away.
  testing::internal::CaptureStderr();
  Rig rig(false);
  GSGpu::Renderer& r = *rig.renderer;
  rig.define(1, GSGpu::kColourTarget, 64, 64);
  auto region = r.requestRegionRead(1, 0, 0, 8, 8);
  auto back = r.requestReadBack(1, 0, 0, 8, 8);
  auto present = r.requestPresentCopy(1, 0, 0, 8, 8);
  for (auto* s : {&region, &back, &present}) {
    (*s)->wait();
    EXPECT_FALSE((*s)->ok);
    EXPECT_TRUE((*s)->bytes.empty());
  }
  // A failed read back still reports the size that was asked for, while a failed region read
  // reports zero.
  EXPECT_EQ(back->width, 8);
  EXPECT_EQ(back->height, 8);
  EXPECT_EQ(region->width, 0);
  const std::vector<std::string> calls = rig.finish();
  // Not even beginBatch reaches an executor that failed to start, yet stop is still called on it.
  EXPECT_EQ(calls, (std::vector<std::string>{"start", "stop"}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "[gs-gpu] the renderer could not start: nothing will be drawn by it\n"),
            std::string::npos);
}

TEST(GpuRendererStart, WithoutAnExecutorTheRendererCannotStartEither) {
  testing::internal::CaptureStderr();
  // The factory yields no executor at all. The wait below would hang if the worker did not answer
  // requests in this state too.
  auto renderer = GSGpu::Renderer::startWith([] { return std::unique_ptr<GSGpu::Executor>(); });
  auto reading = renderer->requestPresentCopy(1, 0, 0, 8, 8);
  reading->wait();
  EXPECT_FALSE(reading->ok);
  GSGpu::destroyRenderer(renderer);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("could not start"), std::string::npos);
}

TEST(GpuRendererSurfaces, CommandsFollowTheSurfaceMap) {
  Rig rig;
  GSGpu::Renderer& r = *rig.renderer;
  rig.marker();
  rig.define(1, GSGpu::kColourTarget, 64, 32, 2);
  rig.define(1, GSGpu::kColourTarget, 128, 32, 2);  // replaces
  rig.define(2, GSGpu::kDepthTarget, 64, 32);
  rig.define(3, GSGpu::kTexture, 4, 4);
  auto resize = [&](uint32_t id, int w, int h) {
    GSGpu::Command& c = r.appendCommand(Op::ResizeSurface);
    c.surface = id;
    c.width = w;
    c.height = h;
  };
  // The surface was redefined as 128 x 32, so this request matches the current size and adds no
  // call.
  resize(1, 128, 32);  // same size: nothing
  resize(9, 10, 10);   // unknown: nothing
  resize(1, 128, 64);
  std::vector<uint8_t> pixels(4 * 4 * 4, 7);
  // Surface 3 is 4 x 4, so this upload fits its storage and is logged as same; the 2 x 2 one
  // changes the size and is logged as new.
  r.uploadSurface(3, 4, 4, pixels.data());
  r.uploadSurface(3, 2, 2, pixels.data());
  r.uploadSurface(1, 2, 2, pixels.data());  // not a texture
  r.uploadSurface(8, 2, 2, pixels.data());  // unknown
  auto rows = [&](Op op, uint32_t id, int w, int h) {
    // Grows the byte pool so that there is data behind the command. Its offset and length keep
    // their defaults, as the log shows just the surface, position and size.
    r.state().batch.bytes.resize(r.state().batch.bytes.size() + size_t(w) * size_t(h) * 4 + 4);
    GSGpu::Command& c = r.appendCommand(op);
    c.surface = id;
    c.x = 3;
    c.y = 5;
    c.width = w;
    c.height = h;
  };
  rows(Op::WriteColorRows, 1, 16, 2);
  rows(Op::WriteDepthRows, 2, 16, 2);
  rows(Op::WriteColorRows, 2, 16, 2);     // depth surface: skipped
  rows(Op::WriteDepthRows, 1, 16, 2);     // colour surface: skipped
  rows(Op::WriteColorRows, 3, 4, 1);      // texture: skipped
  rows(Op::WriteColorRows, 1, 1025, 1);   // too wide
  rows(Op::WriteColorRows, 1, 1024, 0);   // no rows
  // 1024 is the widest row accepted, one less than the width refused above. It passes although
  // surface 1 is 128 wide, so the renderer leaves that bound to the executor.
  rows(Op::WriteColorRows, 1, 1024, 1);
  r.appendCommand(Op::DestroySurface).surface = 9;
  r.appendCommand(Op::DestroySurface).surface = 3;
  r.uploadSurface(3, 2, 2, pixels.data());  // gone
  r.appendCommand(Op(10));
  rig.marker();
  r.submitBatch();
  // A surface reads as kind:width x height@scale, with kinds 0 colour, 1 depth and 2 texture. A
  // resize lists the old form, then the new one.
  const std::vector<std::string> expected = {
      "define 1 0:64x32@2x2",
      "define 1 0:128x32@2x2",
      "define 2 1:64x32@1x1",
      "define 3 2:4x4@1x1",
      "resize 1 0:128x32@2x2 0:128x64@2x2",
      "upload 3 4x4 same first 7",
      "upload 3 2x2 new first 7",
      "colourRows 1 0:128x64@2x2 3,5 16x2",
      "depthRows 2 1:64x32@1x1 3,5 16x2",
      "colourRows 1 0:128x64@2x2 3,5 1024x1",
      "destroy 3",
  };
  EXPECT_EQ(between(rig.finish(), "beginBatch 0", "endBatch"), expected);
}

TEST(GpuRendererSurfaces, ADrawReplaysItsRecordOverTheBatchVertices) {
  Rig rig;
  GSGpu::Renderer& r = *rig.renderer;
  rig.define(1, GSGpu::kColourTarget, 64, 32, 2);
  std::vector<GSGpu::Vertex> vertices(9);
  r.appendVertices(vertices.data(), vertices.size());
  GSGpu::DrawRecord record;
  record.target = 1;
  // The target is also the texture, so the renderer has to copy the area to a scratch surface
  // before drawing.
  record.texture = 1;
  record.textureSource = 2;
  record.texWidth = 64;
  record.texHeight = 32;
  record.ztst = 1;
  record.writeRgb = 1;
  record.scissorX1 = 63;
  record.scissorY1 = 31;
  r.state().batch.draws.push_back(record);
  GSGpu::Command& c = r.appendCommand(Op::Draw);
  c.offset = 3;
  c.length = 6;
  // The expected scratch area fits these bounds rounded outwards to whole pixels, widened by 2 and
  // doubled for the scale: 10 - 2 = 8 gives 16, 4 - 2 = 2 gives 4, 21 + 2 = 23 gives 46 and 8 + 2
  // = 10 gives 20.
  c.bounds[0] = 10, c.bounds[1] = 4, c.bounds[2] = 20.5f, c.bounds[3] = 8;
  GSGpu::Command& bad = r.appendCommand(Op::Draw);  // vertices past the end
  // Vertices 6 to 11 are asked for but the batch holds 9, so the whole draw is dropped rather than
  // shortened.
  bad.offset = 6;
  bad.length = 6;
  r.submitBatch();
  const std::vector<std::string> expected = {
      "define 1 0:64x32@2x2",
      "scratch 1 128x64 16,4-46,20",
      "draw 1 3+6 passes 1",
  };
  EXPECT_EQ(between(rig.finish(), "beginBatch 9", "endBatch"), expected);
}

TEST(GpuRendererReads, ReadRulesPickTheExecutorCall) {
  struct Case {
    const char* name;
    Op op;
    uint32_t surface;
    int x, y, w, h;
    bool ok;
    int answerWidth, answerHeight;
    size_t bytes;
    const char* call;  // what the executor is asked, or empty
  };
  // A read back has to lie inside the surface: 60 + 8 = 68 exceeds 64 and fails. A region is
  // clipped instead: at scale 2, (60, 30) becomes (120, 60), which leaves 8 x 4 pixels in a 16 x 8
  // answer whose rows stay 16 long. One wholly outside fails but still returns a full buffer of
  // zeros. A present copy with a negative origin succeeds and copies nothing, while one of zero
  // width fails.
  const Case cases[] = {
      {"read back colour", Op::ReadBack, 1, 2, 3, 8, 4, true, 8, 4, 8 * 4 * 4, "readPixels 1 2,3 8x4 row 8"},
      {"read back scaled", Op::ReadBack, 4, 2, 3, 8, 4, true, 8, 4, 8 * 4 * 4, "readScaledRows 4 2,3 8x4"},
      {"read back depth", Op::ReadBack, 2, 0, 0, 8, 4, true, 8, 4, 8 * 4 * 4, "readDepth 2 0,0 8x4"},
      {"read back 1025 wide", Op::ReadBack, 5, 0, 0, 1025, 1, false, 1025, 1, 0, ""},
      {"read back texture", Op::ReadBack, 3, 0, 0, 2, 2, false, 2, 2, 0, ""},
      {"read back outside", Op::ReadBack, 1, 60, 0, 8, 4, false, 8, 4, 0, ""},
      {"read back negative", Op::ReadBack, 1, -1, 0, 8, 4, false, 8, 4, 0, ""},
      {"read back unknown", Op::ReadBack, 9, 0, 0, 8, 4, false, 8, 4, 0, ""},
      {"region", Op::ReadRegion, 4, 4, 2, 8, 4, true, 16, 8, 16 * 8 * 4, "readPixels 4 8,4 16x8 row 16"},
      {"region partly out", Op::ReadRegion, 4, 60, 30, 8, 4, true, 16, 8, 16 * 8 * 4,
       "readPixels 4 120,60 8x4 row 16"},
      {"region wholly out", Op::ReadRegion, 4, 64, 0, 8, 4, false, 16, 8, 16 * 8 * 4, ""},
      {"region negative", Op::ReadRegion, 4, -2, 0, 8, 4, false, 16, 8, 16 * 8 * 4, ""},
      {"region of depth", Op::ReadRegion, 2, 0, 0, 8, 4, false, 0, 0, 0, ""},
      {"present", Op::PresentCopy, 4, 0, 0, 64, 32, true, 128, 64, 0, "present 4 0,0 128x64 into 128x64"},
      {"present past edge", Op::PresentCopy, 4, 32, 16, 64, 32, true, 128, 64, 0,
       "present 4 64,32 64x32 into 128x64"},
      {"present negative", Op::PresentCopy, 4, -8, 0, 64, 32, true, 128, 64, 0, "present 4 -16,0 0x0 into 128x64"},
      {"present empty", Op::PresentCopy, 4, 0, 0, 0, 32, false, 0, 0, 0, ""},
      {"present depth", Op::PresentCopy, 2, 0, 0, 8, 8, false, 0, 0, 0, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rig rig;
    GSGpu::Renderer& r = *rig.renderer;
    rig.define(1, GSGpu::kColourTarget, 64, 32);
    rig.define(2, GSGpu::kDepthTarget, 64, 32);
    rig.define(3, GSGpu::kTexture, 4, 4);
    rig.define(4, GSGpu::kColourTarget, 64, 32, 2);
    // Wide enough that the 1025 wide read back is refused for its width and not for leaving the
    // surface.
    rig.define(5, GSGpu::kColourTarget, 2048, 32);
    rig.marker();
    // The definitions go in a batch of their own, so whatever the log shows after its endBatch
    // comes from the request.
    r.submitBatch();
    std::shared_ptr<GSGpu::Reading::State> s =
        k.op == Op::ReadBack     ? r.requestReadBack(k.surface, k.x, k.y, k.w, k.h)
        : k.op == Op::ReadRegion ? r.requestRegionRead(k.surface, k.x, k.y, k.w, k.h)
                                 : r.requestPresentCopy(k.surface, k.x, k.y, k.w, k.h);
    s->wait();
    EXPECT_EQ(s->ok, k.ok);
    EXPECT_EQ(s->width, k.answerWidth);
    EXPECT_EQ(s->height, k.answerHeight);
    // Fatal on a mismatch, because the loop below indexes the bytes by the expected size.
    ASSERT_EQ(s->bytes.size(), k.bytes);
    if (k.op == Op::ReadRegion && k.bytes) {
      // The executor marks what it copies; the rest of the buffer stays zero.
      const int rowsIn = k.ok ? (k.y * 2 + k.answerHeight > 64 ? 64 - k.y * 2 : k.answerHeight) : 0;
      const int colsIn = k.ok ? (k.x * 2 + k.answerWidth > 128 ? 128 - k.x * 2 : k.answerWidth) : 0;
      for (int y = 0; y < k.answerHeight; ++y)
        for (int x = 0; x < k.answerWidth; ++x)
          ASSERT_EQ(s->bytes[(size_t(y) * size_t(k.answerWidth) + size_t(x)) * 4],
                    (x < colsIn && y < rowsIn) ? RecordingExecutor::kMarker : 0)
              << x << "," << y;
    }
    rig.finish();
    std::vector<std::string> wanted;
    if (*k.call) wanted.push_back(k.call);
    // The request's own batch holds only the request.
    std::vector<std::string> own;
    bool after = false;
    for (const std::string& c : rig.log->snapshot()) {
      // Collecting starts after the first endBatch, the one that closes the definitions; batch
      // borders and the final stop are left out.
      if (c == "endBatch") after = true;
      else if (after && c.rfind("beginBatch", 0) != 0 && c != "stop") own.push_back(c);
    }
    EXPECT_EQ(own, wanted);
  }
}

}  // namespace

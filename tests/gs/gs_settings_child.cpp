// Work for the GS switches that are read from the environment once per
// process. "trace": three uploads, one of them in two pieces. "stats": one
// transfer in pieces, then 20,000 whole uploads of 64 KiB at one place, the
// last 19,936 of them repeating the 64th. "bob": an interlaced frame-mode
// picture of fields 0 and 1, whose rows hold their row number in red; prints
// the red of the first six output rows of each. "reference": prints 1 when
// every primitive is to be drawn by the reference rasteriser, else 0.
// "probe": arms the pixel probe as the scheduler would and has the raster
// pool (its raster threads as the environment sets them) draw triangles and
// sprites over the probed pixel; prints whether the one-pixel road is forced,
// the start tick and the count.
// "textures": 2,000,000 one-pixel sprites sampling a texture uploaded whole,
// drawn by a back end over memory published as the runtime's.
// "blocks": 2,000,000 lookups of copies of uploaded blocks over a texture
// drawn over since its upload.
// "fields": a 640 x 445 buffer at page 40 whose rows hold their row number
// in red, shown at resolution scale 2 as an interlaced FFMD field by a back
// end over memory published as the runtime's; prints the picture's size, the
// recorded field buffer and the red of its first eight rows.
// "clut": a palette loaded, uploaded anew through a wider buffer at its base
// and loaded again; prints "loads N " (the loads that read local memory) and
// the 512 CLUT entries in hex.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "gs/gs_cpu_backend.h"
#include "gs/gs_probe.h"
#include "gs/gs_raster_pool.h"
#include "gs/gs_settings.h"
#include "gs/gs_texture_copies.h"
#include "runtime/settings.h"
#include "tests/support/raster_scenes.h"

namespace {

TransferSetup toLocal(std::uint32_t base, std::uint8_t psm, std::uint16_t x, std::uint16_t y, std::uint16_t w,
                      std::uint16_t h) {
  TransferSetup s;
  s.destBase = base;
  s.destWidth = psm == GsPsm::CT32 && w > 64 ? 2 : 1;
  s.destFormat = psm;
  s.destX = x;
  s.destY = y;
  s.width = w;
  s.height = h;
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  std::vector<std::uint8_t> vram(kGsLocalMemorySize);
  auto backend = std::make_unique<GSCpuBackend>();
  backend->attachMemory(vram.data(), kGsLocalMemorySize);
  std::vector<std::uint8_t> data(65536);
  if (std::strcmp(argv[1], "trace") == 0) {
    backend->startTransfer(toLocal(0, GsPsm::CT32, 0, 0, 8, 8));
    backend->upload(data.data(), 256);
    backend->startTransfer(toLocal(64, GsPsm::T4, 3, 4, 32, 2));
    backend->upload(data.data(), 16);
    backend->upload(data.data(), 16);
    backend->startTransfer(toLocal(300, GsPsm::CT24, 1, 2, 3, 1));
    backend->upload(data.data(), 16);
  } else if (std::strcmp(argv[1], "stats") == 0) {
    backend->startTransfer(toLocal(0, GsPsm::CT32, 0, 0, 8, 8));
    backend->upload(data.data(), 128);
    backend->upload(data.data(), 128);
    for (std::uint32_t i = 0; i < 20000; ++i) {
      const std::uint32_t variant = i < 64 ? i : 63;
      std::memcpy(data.data(), &variant, 4);
      backend->startTransfer(toLocal(0, GsPsm::CT32, 0, 0, 128, 128));
      backend->upload(data.data(), 65536);
    }
  } else if (std::strcmp(argv[1], "bob") == 0) {
    for (std::uint32_t y = 0; y < 448; ++y)
      for (std::uint32_t x = 0; x < 640; ++x) backend->writePixelRaw(GsPsm::CT32, 40 * 32, 10, x, y, y & 0xFF);
    for (std::uint64_t field = 0; field < 2; ++field) {
      DisplayParams p;
      p.pmode = 1;
      p.smode2 = 1;  // INT, FFMD clear
      p.vblankCount = field;
      p.dispfb1 = 40 | std::uint64_t{10} << 9;
      p.display1 = std::uint64_t{639} << 32 | std::uint64_t{447} << 44;
      const FrameImage f = backend->outputFrame(p);
      if (f.rgba.empty()) return 1;
      for (std::uint32_t row = 0; row < 6; ++row) std::printf("%u%c", f.rgba[row * 2560], row == 5 ? '\n' : ' ');
    }
    return 0;
  } else if (std::strcmp(argv[1], "probe") == 0) {
    GsProbeSettings& probe = gsProbeSettings();
    std::printf("forced=%d start=%llu count=%d\n", gsProbeForcesOnePixelRoad() ? 1 : 0,
                static_cast<unsigned long long>(probe.startFrame), probe.count);
    probe.remaining.store(probe.count);
    probe.armed.store(true);
    gsPublishLocalMemory(vram.data());
    GsRasterPool& pool = backend->rasterPoolMade();
    for (int i = 0; i < 40; ++i) {
      GsPrimitive p = raster_scenes::basePrimitive(i % 2 ? 6 : 4);
      const float corner[3][2] = {{90, 40}, {130, 45}, {95, 70}};
      for (int k = 0; k < 3; ++k) {
        p.vertices[k].x = corner[k][0] + static_cast<float>(i % 3);
        p.vertices[k].y = corner[k][1];
        p.vertices[k].r = static_cast<std::uint8_t>(i);
      }
      RasterJob job;
      if (!raster_scenes::makeJob(*backend, p, job)) return 1;
      pool.addJob(job);
      if (i % 4 == 3) pool.handOver("sync", 0);
    }
    pool.flush("sync");
    std::printf("threads=%zu\n", pool.threadCount());
    backend.reset();
    gsPublishLocalMemory(nullptr);
    return 0;
  } else if (std::strcmp(argv[1], "clut") == 0) {
    GsTex0State t;
    t.psm = GsPsm::T8;
    t.cpsm = GsPsm::CT32;
    t.cbp = 0x3000;
    t.cld = 1;
    backend->loadClut(t, {});
    for (std::uint32_t i = 0; i < 1024; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 3);
    TransferSetup s = toLocal(0x3000, GsPsm::CT32, 0, 0, 16, 16);
    s.destWidth = 2;
    backend->startTransfer(s);
    backend->upload(data.data(), 1024);
    backend->loadClut(t, {});
    std::printf("loads %llu ", static_cast<unsigned long long>(backend->activity().clutMemoryLoads));
    for (int i = 0; i < 512; ++i) std::printf("%04x", backend->clutEntries()[i]);
    std::printf("\n");
    return 0;
  } else if (std::strcmp(argv[1], "textures") == 0) {
    gsPublishLocalMemory(vram.data());
    backend->startTransfer(toLocal(0x3000, GsPsm::CT32, 0, 0, 8, 8));
    backend->upload(data.data(), 256);
    GsPrimitive p = raster_scenes::basePrimitive(6);
    raster_scenes::texture(p, GsPsm::CT32, 3, 3, true);
    p.context.zbuf.zmsk = 1;
    p.vertices[1].x = p.vertices[1].y = 1;
    p.vertices[1].u = p.vertices[1].v = 16;
    for (std::uint32_t i = 0; i < 2000000; ++i) {
      p.vertices[0].x = static_cast<float>(i % 600);
      p.vertices[1].x = p.vertices[0].x + 1;
      backend->drawPrimitive(p);
    }
    backend->sync(4);
    backend.reset();
    gsPublishLocalMemory(nullptr);
    return 0;
  } else if (std::strcmp(argv[1], "blocks") == 0) {
    // A 64 x 64 texture uploaded whole, then drawn over in its first page:
    // 2,000,000 block-copy lookups that find its blocks not all uploaded.
    backend->startTransfer(toLocal(raster_scenes::kTextureBlock, GsPsm::CT32, 0, 0, 64, 64));
    backend->upload(data.data(), 64 * 64 * 4);
    GsPrimitive over = raster_scenes::basePrimitive(6);
    over.context.frame = {raster_scenes::kTextureBlock / 32, 1, GsPsm::CT32, 0};
    over.context.zbuf.zmsk = 1;
    over.vertices[1].x = over.vertices[1].y = 4;
    backend->drawPrimitive(over);
    GsPrimitive p = raster_scenes::basePrimitive(6);
    raster_scenes::texture(p, GsPsm::CT32, 6, 6, true);
    p.context.zbuf.zmsk = 1;
    p.vertices[1].x = p.vertices[1].y = 64;
    p.vertices[1].u = p.vertices[1].v = 64 * 16;
    RasterJob job;
    if (!raster_scenes::makeJob(*backend, p, job)) return 1;
    std::atomic<std::uint64_t> misses{0};
    for (std::uint32_t i = 0; i < 2000000; ++i)
      if (findBlockCopy(*backend, job, 1, 2, misses)) return 1;
    return misses.load() == 2000000 ? 0 : 1;
  } else if (std::strcmp(argv[1], "fields") == 0) {
    zant::settings::set("display.resolution", "2");
    gsPublishLocalMemory(vram.data());
    TransferSetup rows;
    rows.destBase = 40 * 32;
    rows.destWidth = 10;
    rows.destFormat = GsPsm::CT32;
    rows.width = 640;
    rows.height = 448;
    std::vector<std::uint8_t> picture(640 * 448 * 4);
    for (std::size_t i = 0; i < picture.size(); i += 4) picture[i] = static_cast<std::uint8_t>(i / (640 * 4));
    backend->startTransfer(rows);
    backend->upload(picture.data(), static_cast<std::uint32_t>(picture.size()));
    GsPrimitive elsewhere = raster_scenes::basePrimitive(6);  // makes the shadow
    elsewhere.context.frame.fbp = 300;
    elsewhere.context.zbuf.zmsk = 1;
    elsewhere.vertices[1].x = elsewhere.vertices[1].y = 1;
    backend->drawPrimitive(elsewhere);
    DisplayParams d;
    d.pmode = 1;
    d.smode2 = 3;  // INT and FFMD
    d.dispfb1 = 40 | std::uint64_t{10} << 9;
    d.display1 = std::uint64_t{639} << 32 | std::uint64_t{444} << 44;
    const FrameImage f = backend->outputFrame(d);
    std::printf("%ux%u field=%d red", f.width, f.height, static_cast<int>(backend->displayedBase()));
    for (std::uint32_t row = 0; row < 8 && row < f.height; ++row)
      std::printf(" %u", f.rgba[std::size_t(row) * std::max(f.width, 640u) * 4]);
    std::printf("\n");
    backend.reset();
    gsPublishLocalMemory(nullptr);
    return 0;
  } else if (std::strcmp(argv[1], "reference") == 0) {
    std::printf("%d\n", gsReferenceRasteriserForced() ? 1 : 0);
    return 0;
  } else {
    return 2;
  }
  return backend->transferStatus().state == 3 ? 0 : 1;
}

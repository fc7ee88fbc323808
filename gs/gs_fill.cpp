// Rectangle fill: the scissor rectangle of a drawing context's frame buffer
// written with one colour on the calling thread, through the per-format pixel
// readers and writers, honouring the frame write mask and FBA.

#include <algorithm>

#include "gs/gs_cpu_backend.h"

std::uint32_t GSCpuBackend::fillRect(const GsContextRegs& context, std::uint32_t colour) {
  std::lock_guard<std::mutex> lock(mutex);
  flushGpuPagesToVram("clear");
  const GsFrameReg& frame = context.frame;
  if (!localMemory || frame.fbw == 0) return 0;
  const std::uint32_t x0 = context.scissor.scax0, y0 = context.scissor.scay0;
  const std::uint32_t x1 = std::max<std::uint32_t>(x0, context.scissor.scax1);
  const std::uint32_t y1 = std::max<std::uint32_t>(y0, context.scissor.scay1);
  const std::uint8_t psm = frame.psm & 63;
  std::uint32_t alpha = colour >> 24;
  if ((context.fba & 1) && psm != GsPsm::CT24) alpha |= 0x80;

  const std::uint32_t bp = frame.fbp * 32;
  const GsSwizzle layout = GsSwizzle::make(psm, bp, frame.fbw);
  if (layout.table)
    changes.markPagesWritten(layout, static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1),
                             static_cast<int>(y1), true);

  const GsPixelReader read = pixelReaders[psm];
  const GsPixelWriter write = pixelWriters[psm];
  auto fill = [&](std::uint32_t value, std::uint32_t mask) {
    for (std::uint32_t y = y0; y <= y1; ++y) {
      for (std::uint32_t x = x0; x <= x1; ++x) {
        std::uint32_t v = value;
        if (mask) v = (v & ~mask) | (read(localMemory, bp, frame.fbw, x, y) & mask);
        write(localMemory, bp, frame.fbw, x, y, v);
      }
    }
  };
  if (psm == GsPsm::CT32 || psm == GsPsm::CT24) {
    fill(alpha << 24 | (colour & 0xFFFFFF), frame.fbmsk);
    return 1;
  }
  if (psm == GsPsm::CT16 || psm == GsPsm::CT16S) {
    // The A bit is set from alpha 0x40 up here (drawing packs from 0x80).
    const std::uint32_t r = colour & 0xFF, g = colour >> 8 & 0xFF, b = colour >> 16 & 0xFF;
    std::uint32_t packed = (b >> 3) << 10 | (g >> 3) << 5 | (r >> 3);
    if (alpha >= 0x40) packed |= 0x8000;
    fill(packed, frame.fbmsk & 0xFFFF);
    return 1;
  }
  return 0;
}

#pragma once

// The records that cross between the GS front end, its back ends and the run
// loop: decoded register state, vertices, primitives, transfers and frames.

#include <cstdint>
#include <vector>

// Pixel storage modes (PSM codes) with a local-memory arrangement.
namespace GsPsm {
inline constexpr std::uint8_t CT32 = 0x00;
inline constexpr std::uint8_t CT24 = 0x01;
inline constexpr std::uint8_t CT16 = 0x02;
inline constexpr std::uint8_t CT16S = 0x0A;
inline constexpr std::uint8_t T8 = 0x13;
inline constexpr std::uint8_t T4 = 0x14;
inline constexpr std::uint8_t T8H = 0x1B;
inline constexpr std::uint8_t T4HL = 0x24;
inline constexpr std::uint8_t T4HH = 0x2C;
inline constexpr std::uint8_t Z32 = 0x30;
inline constexpr std::uint8_t Z24 = 0x31;
inline constexpr std::uint8_t Z16 = 0x32;
inline constexpr std::uint8_t Z16S = 0x3A;
}  // namespace GsPsm

inline constexpr std::uint32_t kGsLocalMemorySize = 0x400000;  // 4 MiB
inline constexpr std::uint32_t kGsPageBytes = 8192;
inline constexpr std::uint32_t kGsPageCount = 512;
inline constexpr std::uint32_t kGsBlockBytes = 256;
inline constexpr std::uint32_t kGsBlockCount = 16384;
inline constexpr std::uint32_t kGsBlocksPerPage = 32;

// FRAME of a drawing context; also the shape of a displayed or fed-back buffer.
struct GsFrameReg {
  std::uint32_t fbp = 0;  // pages (9 bits used); a feedback source holds blocks here
  std::uint32_t fbw = 0;  // units of 64 pixels (6 bits)
  std::uint8_t psm = 0;
  std::uint32_t fbmsk = 0;
};

struct GsScissor {
  std::uint16_t scax0 = 0, scax1 = 0, scay0 = 0, scay1 = 0;
};

struct GsTex0State {
  std::uint32_t tbp0 = 0;
  std::uint8_t tbw = 0, psm = 0, tw = 0, th = 0, tcc = 0, tfx = 0;
  std::uint32_t cbp = 0;
  std::uint8_t cpsm = 0, csm = 0, csa = 0, cld = 0;
};

struct GsXyOffset {
  std::uint16_t ofx = 0, ofy = 0;  // 12.4 fixed point
};

struct GsZbufReg {
  std::uint32_t zbp = 0;
  std::uint8_t psm = 0;  // 0x30 | the 4-bit field
  std::uint8_t zmsk = 0;
};

// One drawing context (context 1 is selected by CTXT = 0).
struct GsContextRegs {
  GsFrameReg frame;
  GsScissor scissor;
  GsTex0State tex0;
  GsXyOffset xyoffset;
  GsZbufReg zbuf;
  std::uint64_t tex1 = 0, miptbp1 = 0, miptbp2 = 0, clamp = 0, alpha = 0, test = 0, fba = 0;
};

// Primitive attributes in PRIM's layout.
struct GsPrimAttributes {
  std::uint8_t type = 0;  // 0 point .. 6 sprite, 7 reserved
  std::uint8_t iip = 0, tme = 0, fge = 0, abe = 0, aa1 = 0, fst = 0, ctxt = 0, fix = 0;
};

struct GsTexaState {
  std::uint8_t ta0 = 0, aem = 0, ta1 = 0;
};

struct GsTexClutState {
  std::uint8_t cbw = 0, cou = 0;
  std::uint16_t cov = 0;
};

struct GsRgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
};

struct GsRgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

// BITBLTBUF, TRXPOS and TRXREG as decoded.
struct GsTransferRegs {
  std::uint32_t sbp = 0;
  std::uint8_t sbw = 0, spsm = 0;
  std::uint32_t dbp = 0;
  std::uint8_t dbw = 0, dpsm = 0;
  std::uint16_t ssax = 0, ssay = 0, dsax = 0, dsay = 0;
  std::uint8_t dir = 0;
  std::uint16_t rrw = 0, rrh = 0;
};

// One queued vertex.
struct GsVertex {
  float x = 0.0f;   // X register (12.4 fixed point) / 16; XYOFFSET not subtracted
  float y = 0.0f;
  double z = 0.0;   // 24 or 32 bits, exact
  std::uint8_t r = 0, g = 0, b = 0, a = 0;
  float q = 0.0f;
  float s = 0.0f, t = 0.0f;
  std::uint16_t u = 0, v = 0;  // 10.4 fixed point
  std::uint8_t f = 0;
};

// One assembled primitive with the drawing state it is drawn with.
struct GsPrimitive {
  GsVertex vertices[3];
  std::uint8_t vertexCount = 0;
  GsContextRegs context;
  GsPrimAttributes prim;
  GsTexaState texa;
  GsTexClutState texclut;
  std::uint8_t pabe = 0;
  std::uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
  GsRgb fogColour;
  std::uint16_t texWidth = 0, texHeight = 0;
  std::uint8_t linearFilter = 0;
};

// The last full-screen blend of another buffer into the frame buffer.
struct GsFeedbackBlend {
  GsFrameReg source;  // fbp = TBP0 in blocks, fbw = TBW, psm = texture PSM, fbmsk 0
  std::uint32_t targetFbp = 0;
  std::uint8_t active = 0;
};

// The transfer registers as handed to the back end when TRXDIR is written.
struct TransferSetup {
  std::uint32_t sourceBase = 0;
  std::uint8_t sourceWidth = 0;
  std::uint8_t sourceFormat = 0;
  std::uint32_t destBase = 0;
  std::uint8_t destWidth = 0;
  std::uint8_t destFormat = 0;
  std::uint16_t sourceX = 0, sourceY = 0, destX = 0, destY = 0;
  std::uint8_t order = 0;
  std::uint16_t width = 0, height = 0;
  std::uint32_t direction = 0;  // 0 host to local, 1 local to host, 2 local to local, 3 none
};

// The back end's report on the current transfer.
struct TransferStatus {
  std::uint32_t destX = 0;
  std::uint32_t destY = 0;
  std::uint32_t pixels = 0;
  std::uint32_t done = 0;
  std::uint32_t state = 3;  // 0 host to local open, 1 local to host, 2 local to local, 3 none
  std::uint64_t bytesLeftToRead = 0;
};

// The display registers and frame state handed to frame output.
struct DisplayParams {
  std::uint64_t pmode = 0, smode2 = 0, dispfb1 = 0, display1 = 0, dispfb2 = 0, display2 = 0, bgcolor = 0;
  std::uint64_t vblankCount = 0;
  GsFrameReg frames[2];
  GsFrameReg feedbackSource;
  std::uint32_t feedbackTarget = 0;
  bool feedbackActive = false;
};

// A displayed picture: RGBA bytes, rows max(width, 640) pixels apart.
struct FrameImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t displayBase = 0;
  std::uint32_t shownBase = 0;
  bool fromFeedback = false;
};

// One entry of the front end's event history.
struct GsDrawRecord {
  enum Kind : std::uint8_t { Gif = 0, Reg = 1, Draw = 2, Xfer = 3, Present = 4 };

  std::uint64_t sequence = 0;
  std::uint64_t frame = 0;
  std::uint32_t frameChanges = 0;
  std::uint8_t kind = 0;
  std::uint8_t reg = 0;
  std::uint64_t value = 0;
  std::uint32_t packetBytes = 0;
  std::uint32_t nloop = 0;
  std::uint8_t flg = 0;
  std::uint8_t nreg = 0;
  GsPrimAttributes prim;
  GsFrameReg frameReg;
  GsZbufReg zbuf;
  GsTex0State tex0;
  GsScissor scissor;
  std::uint64_t test = 0;
  std::uint64_t alpha = 0;
  std::uint32_t vertexCount = 0;
  float xMin = 0, xMax = 0, yMin = 0, yMax = 0;
  double zMin = 0, zMax = 0;
  std::uint8_t alphaMin = 0, alphaMax = 0;
  struct {
    std::uint32_t sbp = 0;
    std::uint8_t sbw = 0, spsm = 0;
    std::uint32_t dbp = 0;
    std::uint8_t dbw = 0, dpsm = 0;
  } bitbltbuf;
  struct {
    std::uint16_t ssax = 0, ssay = 0, dsax = 0, dsay = 0;
    std::uint8_t dir = 0;
  } trxpos;
  struct {
    std::uint16_t rrw = 0, rrh = 0;
  } trxreg;
  std::uint32_t transferState = 3;
  std::uint32_t transferPixels = 0;
  std::uint32_t displayBase = 0;
  std::uint32_t shownBase = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint8_t fromFeedback = 0;
};

// The whole register file and transfer state at one moment, for the debug
// panel.
struct GsDebugSnapshot {
  GsContextRegs contexts[2];
  GsPrimAttributes activePrim;
  GsTexaState texa;
  GsTexClutState texclut;
  std::uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
  decltype(GsDrawRecord::bitbltbuf) bitbltbuf;
  decltype(GsDrawRecord::trxpos) trxpos;
  decltype(GsDrawRecord::trxreg) trxreg;
  std::uint32_t transferState = 3;
  std::uint32_t destX = 0, destY = 0;
  std::uint32_t transferPixels = 0;
  std::uint32_t transferDone = 0;
  GsFeedbackBlend feedbackBlend;
  std::uint32_t pictureWidth = 0, pictureHeight = 0, pictureDisplayBase = 0, pictureShownBase = 0;
  std::uint8_t pictureFromFeedback = 0, pictureValid = 0;
  std::uint64_t bytesLeftToRead = 0;
};

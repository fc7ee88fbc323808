#pragma once

// The Graphics Synthesizer as the rest of the program sees it: GIF packets in,
// the GS register file with its two drawing contexts, primitive assembly, and
// everything that touches local memory handed to the back end.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "gs/gs_backend.h"
#include "gs/gs_types.h"

// Words of the GS privileged register block.
namespace GsPriv {
inline constexpr int PMODE = 0, SMODE1 = 1, SMODE2 = 2, SRFSH = 3, SYNCH1 = 4, SYNCH2 = 5, SYNCV = 6;
inline constexpr int DISPFB1 = 7, DISPLAY1 = 8, DISPFB2 = 9, DISPLAY2 = 10, EXTBUF = 11, EXTDATA = 12;
inline constexpr int EXTWRITE = 13, BGCOLOR = 14, CSR = 15, VBLANK_COUNT = 16, IMR = 17, BUSDIR = 18;
inline constexpr int SIGLBLID = 19;
inline constexpr int WORDS = 20;
}  // namespace GsPriv

// The windows of frames for which every draw is traced: a list of start
// frames and one length.
struct GsDrawTraceWindows {
  std::vector<std::uint64_t> starts;
  std::uint64_t length = 2;

  // "seconds[,seconds...][:frames]".
  static GsDrawTraceWindows parse(const char* text);
  bool contains(std::uint64_t frame) const;
};

// The diagnostic draw skipping: every draw before skipUntilFrame, and with
// nearDumpsOnly every draw not within 20 frames before to 12 frames after a
// dump frame (a multiple of dumpEveryFrames or a listed frame).
struct DrawSkipSettings {
  std::uint64_t skipUntilFrame = 0;  // ZANT_SKIP_DRAW_UNTIL
  bool nearDumpsOnly = false;        // ZANT_DRAW_NEAR_DUMPS
  std::uint64_t dumpEveryFrames = 0;
  std::vector<std::uint64_t> dumpFrames;

  // The settings as the environment gives them now (the dump interval and
  // frames as the frame dumps read them).
  static DrawSkipSettings load();
  // load() at the first call, kept for the process.
  static const DrawSkipSettings& instance();
  // Whether a draw made at the frame is skipped.
  bool skips(std::uint64_t frame) const;
};

// The last picture the run loop presented.
struct GsPresentedPicture : FrameImage {
  std::uint8_t valid = 0;
};

class GsFrontEnd {
 public:
  static constexpr std::uint32_t kHistorySize = 512;

  GsFrontEnd();

  // Binds GS local memory and the privileged register block (null unbinds).
  void bindMemory(std::uint8_t* memory, std::uint32_t size, std::uint64_t* privileged);

  // Parses a whole packet under gifMutex.
  void processGifPacket(const std::uint8_t* packet, std::uint32_t byteCount);
  // One register write (low 8 bits of `reg`); gifMutex held by the caller.
  void writeRegister(std::uint32_t reg, std::uint64_t value);
  // One PACKED quadword.
  void writePacked(std::uint8_t descriptor, std::uint64_t low, std::uint64_t high);
  // The host-to-local upload packet without per-tag work.
  void uploadImage(std::uint64_t bitbltbuf, std::uint64_t trxpos, std::uint64_t trxreg, std::uint64_t trxdir,
                   const std::uint8_t* data, std::uint32_t byteCount);
  void reset();
  void recordTagEvent(std::uint32_t packetBytes, std::uint32_t nloop, std::uint8_t flg, std::uint8_t nreg);

  // Primitive assembly: called after a vertex was stored in its slot.
  void vertexKick(bool drawing);
  // Whether the current draw is skipped by the diagnostic draw-skip settings.
  bool skipDraw();

  // Event history (gifMutex held by the caller for capture and push).
  void captureDrawRecord(GsDrawRecord& out, std::uint8_t kind);
  void pushDrawRecord(const GsDrawRecord& record);
  void copyDrawHistory(std::vector<GsDrawRecord>& out);
  void clearDrawHistory();
  bool historyFrozen();
  void setHistoryFrozen(bool frozen);
  // The register file, the transfer state and the last picture at once.
  void debugSnapshot(GsDebugSnapshot& out);

  // The vertical-blank count kept in the privileged block (0 when unbound).
  std::uint64_t vblankCount() const;

  // State. Every member below gifMutex is guarded by it, except lastPicture
  // (pictureMutex).
  std::uint8_t* localMemory = nullptr;
  std::uint32_t localMemorySize = kGsLocalMemorySize;
  std::uint64_t* gsPrivileged = nullptr;  // GsPriv::WORDS words; null until bound
  std::recursive_mutex gifMutex;
  std::mutex presentMutex;
  std::mutex pictureMutex;

  GsContextRegs contexts[2];
  GsPrimAttributes activePrim;
  GsPrimAttributes primRegister;
  GsPrimAttributes prmodeRegister;
  GsRgba vertexColour;
  float q = 1.0f, s = 0.0f, t = 0.0f;
  std::uint16_t u = 0, v = 0;
  std::uint8_t f = 0;
  GsRgb fogColour;
  std::uint8_t prmodeCont = 1;
  std::uint8_t pabe = 0;
  std::uint64_t scanmsk = 0, dimx = 0, dthe = 0, colclamp = 0;
  GsTexaState texa;
  GsTexClutState texclut;
  GsTransferRegs transferRegs;
  std::uint32_t transferDirection = 3;
  GsVertex vertexQueue[6];
  std::int32_t queuedVertices = 0;
  GsFeedbackBlend feedbackBlend;
  GsPresentedPicture lastPicture;

  GsDrawRecord history[kHistorySize];
  std::uint64_t historyHead = 0;
  std::uint64_t historyCount = 0;
  std::uint64_t historyNextSequence = 1;
  std::uint32_t historyFrameChanges = 0;
  std::uint64_t historyLastFrame = ~std::uint64_t{0};
  std::uint8_t historyIsFrozen = 0;

  GSRasterBackend* backend = nullptr;

 private:
  void storeVertex(std::uint32_t x, std::uint32_t y, double z, std::uint8_t fog);
  void recordRegisterWrite(std::uint8_t reg, std::uint64_t value);
  void traceDraw(const GsPrimitive& primitive, const GsDrawRecord& record, std::uint64_t frame);
};

// The "[gsdraw]" line of a traced draw (without the new line).
std::string gsFormatDrawTrace(const GsPrimitive& primitive, const GsDrawRecord& record, std::uint64_t frame);

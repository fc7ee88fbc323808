#pragma once

// The movie side of the console library: the process-wide MPEG stream record
// that the disc stream and the MPEG library share, the state behind every
// guest MPEG decoder record (a handle: the guest address of the record), and
// the bridge to FFmpeg's MPEG-2 video parser, decoder and scaler that turns
// video payload into queued RGBA pictures. Everything here runs on the game
// thread; the record, both maps and every state are guarded by the MPEG lock.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

struct AVCodecParserContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;

namespace zant::mpeg {

inline constexpr uint64_t kUnsetTime = ~0ull;
inline constexpr uint64_t kDefaultVblanksPerPicture = 0x200000000ull;  // 2.0
inline constexpr size_t kHeaderWindowBytes = 4096;
inline constexpr size_t kPreSequenceLimit = 0x200000;
inline constexpr uint32_t kFailureLineLimit = 32;

// One decoded picture: RGBA bytes, rows top to bottom.
struct MpegPicture {
  int32_t width = 0;
  int32_t height = 0;
  int32_t repeat = 0;  // the decoder's repeat_pict, at least 0
  int64_t pts = -1;    // 90 kHz, -1 without
  std::vector<uint8_t> rgba;
};

// The payload of one sound packet waiting for the guest.
struct MpegSoundBlock {
  std::vector<uint8_t> payload;
  int64_t pts = -1;
  int64_t dts = -1;
};

// A callback the game registered on a handle, in registration order.
struct MpegRegisteredCallback {
  uint32_t type = 0;     // callback type; for a stream callback the stream type
  uint32_t channel = 0;  // stream callbacks only; stored, never compared
  uint32_t function = 0;
  uint32_t data = 0;
  uint32_t id = 0;
  bool stream = false;
};

// Stream bytes not yet demultiplexed, each with the guest address it was
// taken from. Bytes leave from the front by moving a start offset and the
// addresses are kept as runs, so a long movie costs linear time.
class MpegPendingBytes {
 public:
  void append(const uint8_t* bytes, size_t count, uint32_t address);
  size_t size() const { return bytes_.size() - start_; }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return bytes_.data() + start_; }
  uint8_t operator[](size_t i) const { return bytes_[start_ + i]; }
  // The guest address pending byte i was taken from.
  uint32_t addressAt(size_t i) const;
  // Drops n bytes (all of them when fewer are pending) from the front.
  void drop(size_t n);
  void clear();

 private:
  struct Run {
    uint64_t position;  // stream position of the run's first byte
    uint32_t address;
  };
  std::vector<uint8_t> bytes_;
  size_t start_ = 0;
  uint64_t position_ = 0;  // stream position of the first pending byte
  std::deque<Run> runs_;
};

// FFmpeg's parser, codec context, frame, packet and scaler for one handle.
struct MpegDecoder {
  MpegDecoder() = default;
  ~MpegDecoder();
  MpegDecoder(const MpegDecoder&) = delete;
  MpegDecoder& operator=(const MpegDecoder&) = delete;
  // Frees everything; the scaler size 0 and format -1, neither opened nor drained.
  void close();

  AVCodecParserContext* parser = nullptr;
  AVCodecContext* codec = nullptr;
  AVFrame* frame = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* scaler = nullptr;
  int scalerWidth = 0;
  int scalerHeight = 0;
  int scalerFormat = -1;
  bool opened = false;
  bool drained = false;
  // The data being parsed, followed by the zero padding FFmpeg reads past it.
  std::vector<uint8_t> input;
  // The scaler's destination: a picture's rows at its own stride, then
  // kMpegScalerSlack bytes for the block the scaler writes past the last.
  std::vector<uint8_t> scaled;
};

// libswscale converts 4:2:0 and 4:2:2 pictures into RGBA in whole blocks of
// 16 pixels: for a width that is not a multiple of 16 it writes up to 15
// pixels past the end of each row, the last row's past the end of the
// picture. Rows at the picture's own stride are written over by the next
// row; after the last there must be room for one block.
inline constexpr size_t kMpegScalerSlack = 16 * 4;

struct MpegHandleState {
  uint32_t pictureCount = 0;
  int32_t width = 320;
  int32_t height = 240;
  bool started = false;
  bool videoEnded = false;
  bool streamEnded = false;
  uint64_t generation = 0;
  bool waitingForSequenceHeader = true;
  std::vector<uint8_t> preSequence;
  MpegPendingBytes pending;
  std::deque<MpegPicture> pictures;
  std::unique_ptr<MpegDecoder> decoder;
  uint8_t frameRateCode = 0;
  std::vector<uint8_t> headerWindow;
  uint64_t vblanksPerPicture = kDefaultVblanksPerPicture;  // 32.32
  uint64_t nextDue = kUnsetTime;
  uint64_t lastEnd = kUnsetTime;
  int64_t basePts = -1;
  uint64_t baseTime = 0;
  std::deque<MpegSoundBlock> soundBlocks;
  uint64_t queuedSoundBytes = 0;
  uint64_t offerOut = 0;
  uint64_t refusedAt = ~0ull;
};

// The process-wide stream record; every field under the MPEG lock.
struct MpegStreamRecord {
  uint64_t generation = 0;
  uint64_t deliveredBytes = 0;
  uint64_t takenBytes = 0;
  bool ended = false;    // the disc stream reached its end
  bool stopped = false;  // the MPEG stream was ended
  uint32_t nextCallbackId = 1;
  uint64_t nextOfferId = 0;  // never reset
  std::unordered_map<uint32_t, std::unique_ptr<MpegHandleState>> handles;
  std::unordered_map<uint32_t, std::vector<MpegRegisteredCallback>> callbacks;
};

std::mutex& mpegLock();
MpegStreamRecord& mpegStream();

// The handle's state, created with the defaults and generation 0 when absent.
// Caller holds the MPEG lock.
MpegHandleState& mpegHandleState(uint32_t handle);
// The handle's state or null. Caller holds the MPEG lock.
MpegHandleState* findMpegHandleState(uint32_t handle);
// Replaces the state by one with all defaults and the current generation
// (keeping width and height when asked): its decoder, pictures and sound go.
void freshMpegState(MpegHandleState& state, bool keepPictureSize = false);

// One picture's display time in vertical blanks at 60000/1001 a second,
// 32.32; exactly 1.0 at least; 0 for a code outside 1-8.
uint64_t vblanksPerPicture(uint32_t frameRateCode, uint32_t extensionN, uint32_t extensionD);

// Video payload of one packet into the state (PTS and DTS -1 when absent).
void feedMpegVideo(MpegHandleState& state, const uint8_t* payload, size_t size, int64_t pts, int64_t dts);
// Takes every frame the decoder has into the queue; false when a frame cannot be converted.
bool receiveMpegPictures(MpegDecoder& decoder, std::deque<MpegPicture>& pictures);
// One decoded frame into an RGBA picture at the end of the queue, through
// the decoder's scaler (made again when the frame's size or format
// changed); the frame is released. False when it cannot be converted.
bool convertMpegFrame(MpegDecoder& decoder, AVFrame* frame, std::deque<MpegPicture>& pictures);
// Sends the parser's last packet and the end of the stream, then takes the
// remaining pictures (once).
void drainMpegDecoder(MpegHandleState& state);

// ZANT_MPEG_TRACE, read once.
bool mpegTraceEnabled();

// The failure lines printed so far back to 0 (tests).
void resetMpegFailureCounts();

}  // namespace zant::mpeg

// Back to the state before the first movie: the stream record cleared, every
// handle's state and callback gone (the offer ids and the guest arena stay).
// Called at the start of a run.
void resetMpegState();

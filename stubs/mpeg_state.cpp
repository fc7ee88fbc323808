/*
 * Turns video payloads into RGBA pictures through FFmpeg and keeps the state of each handle.
 * feedMpegVideo works out the picture rate, holds bytes back until a usable sequence header
 * arrives, then parses, decodes and converts into the handle's picture queue. An error the decoder
 * reports is passed over, while a failure of the parser, the conversion or an allocation discards
 * the decoder and waits for the next sequence header. MpegPendingBytes is the demultiplexer's byte
 * queue, which remembers the guest addresses its bytes came from. Of the functions that use the
 * stream record, only resetMpegState takes the lock itself.
 */
#include "stubs/mpeg_state.h"

#include "stubs/ffmpeg_library.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace zant::mpeg {

namespace {

// FFmpeg's functions: openDecoder loads them before any other use.
const FfmpegLibrary& ff() { return *ffmpegLibrary(); }

// Lines printed so far of the two kinds the stream keeps going after.
uint32_t gRejectLines = 0;
uint32_t gReceiveLines = 0;

std::string errorText(int code) {
  char buffer[AV_ERROR_MAX_STRING_SIZE] = {};
  if (ff().av_strerror(code, buffer, sizeof buffer) < 0) return "unknown FFmpeg error";
  return buffer;
}

void printError(const char* what, int code) { std::fprintf(stderr, "[MPEG] %s%s\n", what, errorText(code).c_str()); }

bool isSequenceHeader(const uint8_t* p) { return p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == 0xB3; }

bool holdsSequenceEnd(const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 4 <= n; ++i)
    if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1 && p[i + 3] == 0xB7) return true;
  return false;
}

// The picture rate from the last usable sequence header in `w`, with its
// extension when one follows before the next sequence header.
void readPictureRate(MpegHandleState& s, const std::vector<uint8_t>& w) {
  if (w.size() < 8) return;
  // The scan starts at size - 8, the last place where a header's eight bytes fit, and runs
  // backwards so that the newest usable one counts.
  size_t k = w.size() - 8 + 1;
  bool found = false;
  while (k-- > 0) {
    if (isSequenceHeader(&w[k]) && vblanksPerPicture(w[k + 7] & 0x0F, 0, 0) != 0) {
      found = true;
      break;
    }
  }
  if (!found) return;
  const uint32_t code = w[k + 7] & 0x0F;
  s.frameRateCode = static_cast<uint8_t>(code);
  s.vblanksPerPicture = vblanksPerPicture(code, 0, 0);
  // The sequence extension (B5 with 1 in the high half of the next byte) refines the rate with two
  // numbers from byte 9. If it comes in a later payload, a later call finds it as long as the
  // window still holds the header.
  for (size_t j = k + 8; j + 9 < w.size(); ++j) {
    if (w[j] != 0 || w[j + 1] != 0 || w[j + 2] != 1) continue;
    if (w[j + 3] == 0xB3) break;
    if (w[j + 3] == 0xB5 && (w[j + 4] & 0xF0) == 0x10) {
      s.vblanksPerPicture = vblanksPerPicture(code, (w[j + 9] >> 5) & 3, w[j + 9] & 0x1F);
      break;
    }
  }
  if (s.vblanksPerPicture == 0) s.vblanksPerPicture = kDefaultVblanksPerPicture;
}

// The first sequence header with a size and a known picture rate, from
// `from` on (the bytes before it were searched already).
bool findUsableSequenceHeader(const std::vector<uint8_t>& b, size_t from, size_t& at) {
  for (size_t j = from; j + 8 <= b.size(); ++j) {
    if (!isSequenceHeader(&b[j])) continue;
    // Both sizes are 12 bits and share the middle byte: 28 01 E0 gives 0x280 = 640 wide and 0x1E0
    // = 480 high.
    const uint32_t width = (uint32_t{b[j + 4]} << 4) | (b[j + 5] >> 4);
    const uint32_t height = (uint32_t{b[j + 5] & 0x0Fu} << 8) | b[j + 6];
    if (width != 0 && height != 0 && vblanksPerPicture(b[j + 7] & 0x0F, 0, 0) != 0) {
      at = j;
      return true;
    }
  }
  return false;
}

bool openDecoder(MpegDecoder& d) {
  std::string missing;
  if (ffmpegLibrary(&missing) == nullptr) {
    std::fprintf(stderr, "[MPEG] FFmpeg could not be loaded: %s\n", missing.c_str());
    return false;
  }
  static bool logLevelSet = false;
  if (!logLevelSet) {
    ff().av_log_set_level(AV_LOG_ERROR);
    logLevelSet = true;
  }
  const AVCodec* codec = ff().avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
  if (!codec) {
    std::fprintf(stderr, "[MPEG] FFmpeg MPEG-2 decoder not found.\n");
    return false;
  }
  if (!d.parser) d.parser = ff().av_parser_init(AV_CODEC_ID_MPEG2VIDEO);
  if (!d.parser) {
    std::fprintf(stderr, "[MPEG] FFmpeg MPEG-video parser not found.\n");
    return false;
  }
  if (!d.codec) d.codec = ff().avcodec_alloc_context3(codec);
  if (!d.frame) d.frame = ff().av_frame_alloc();
  if (!d.packet) d.packet = ff().av_packet_alloc();
  if (!d.codec || !d.frame || !d.packet) {
    std::fprintf(stderr, "[MPEG] failed to allocate FFmpeg decoder state.\n");
    return false;
  }
  // These settings come before avcodec_open2, which reads them. One thread avoids the delay that
  // frame threading adds, and the time base matches the stream's 90 kHz stamps.
  d.codec->thread_count = 1;
  d.codec->pkt_timebase = AVRational{1, 90000};
  d.codec->err_recognition = 0;
  d.codec->skip_frame = AVDISCARD_DEFAULT;
  const int rc = ff().avcodec_open2(d.codec, codec, nullptr);
  if (rc < 0) {
    printError("failed to open MPEG decoder: ", rc);
    return false;
  }
  d.opened = true;
  d.drained = false;
  return true;
}

// One packet the parser gave into the decoder; false on the failure path.
bool sendParsedPacket(MpegDecoder& d, std::deque<MpegPicture>& pictures, const uint8_t* bytes, int size) {
  ff().av_packet_unref(d.packet);
  const int rc = ff().av_new_packet(d.packet, size);
  if (rc < 0) {
    printError("failed to allocate packet: ", rc);
    return false;
  }
  // The parser's output is only borrowed, so the packet gets its own copy, with the stamps the
  // parser holds for it.
  std::memcpy(d.packet->data, bytes, static_cast<size_t>(size));
  d.packet->pts = d.parser->pts;
  d.packet->dts = d.parser->dts;
  int sent = ff().avcodec_send_packet(d.codec, d.packet);
  // EAGAIN means that the decoder has pictures to be fetched first; after that the same packet is
  // sent once more.
  if (sent == AVERROR(EAGAIN)) {
    if (!receiveMpegPictures(d, pictures)) return false;
    sent = ff().avcodec_send_packet(d.codec, d.packet);
  }
  if (sent >= 0 || sent == AVERROR(EAGAIN)) return receiveMpegPictures(d, pictures);
  if (gRejectLines < kFailureLineLimit) {
    ++gRejectLines;
    printError("decoder rejected packet, dropping: ", sent);
  }
  // A rejected packet counts as handled, so that one damaged picture does not cost the whole
  // decoder.
  return true;
}

bool decode(MpegHandleState& s, const uint8_t* bytes, size_t size, int64_t pts, int64_t dts) {
  MpegDecoder& d = *s.decoder;
  // FFmpeg may read past the end of its input, so the bytes go into a buffer with zeroed padding.
  d.input.resize(size + AV_INPUT_BUFFER_PADDING_SIZE);
  std::memcpy(d.input.data(), bytes, size);
  std::memset(d.input.data() + size, 0, AV_INPUT_BUFFER_PADDING_SIZE);
  const uint8_t* data = d.input.data();
  int64_t p = pts < 0 ? AV_NOPTS_VALUE : pts;
  int64_t q = dts < 0 ? AV_NOPTS_VALUE : dts;
  while (true) {
    uint8_t* out = nullptr;
    int outSize = 0;
    const int length = static_cast<int>(std::min<size_t>(size, 0x7FFFFFFF));
    const int used = ff().av_parser_parse2(d.parser, d.codec, &out, &outSize, data, length, p, q, 0);
    if (used < 0) {
      printError("parser failed: ", used);
      return false;
    }
    if (used == 0 && outSize == 0) return true;
    // The stamps belong to the payload's start; later rounds over the same payload must not claim
    // them again.
    if (used > 0) p = q = AV_NOPTS_VALUE;
    if (outSize > 0 && !sendParsedPacket(d, s.pictures, out, outSize)) return false;
    data += used;
    size -= static_cast<size_t>(used);
    if (size == 0) return true;
  }
}

// Pictures already decoded stay in the queue; feedMpegVideo clears them when the next usable
// sequence header arrives.
void failurePath(MpegHandleState& s) {
  s.decoder.reset();
  s.waitingForSequenceHeader = true;
  s.preSequence.clear();
}

}  // namespace

// --- Pending bytes -------------------------------------------------------------

void MpegPendingBytes::append(const uint8_t* bytes, size_t count, uint32_t address) {
  if (count == 0) return;
  // Compact once the dropped front outweighs what is left.
  if (start_ >= 0x10000 && start_ * 2 >= bytes_.size()) {
    // Run positions count the bytes of the whole stream, not offsets into the vector, so
    // compacting leaves the runs valid.
    bytes_.erase(bytes_.begin(), bytes_.begin() + static_cast<std::ptrdiff_t>(start_));
    start_ = 0;
  }
  const uint64_t position = position_ + size();
  // A chunk that carries on the last run's addresses extends it.
  const bool continues = !runs_.empty() && !empty() &&
                         runs_.back().address + static_cast<uint32_t>(position - runs_.back().position) == address;
  // A jump in the address, as when a ring wraps, opens a new run: after 0x200 bytes from 0x1000, a
  // chunk at 0x1200 continues the run and one at 0x1000 does not.
  if (!continues) runs_.push_back(Run{position, address});
  bytes_.insert(bytes_.end(), bytes, bytes + count);
}

// Finds the last run that begins at or before the byte. With runs at position 0 from 0x1000 and at
// 0x200 from 0x1000 again, position 0x210 gives 0x1010.
uint32_t MpegPendingBytes::addressAt(size_t i) const {
  const uint64_t position = position_ + i;
  auto it = std::upper_bound(runs_.begin(), runs_.end(), position,
                             [](uint64_t p, const Run& r) { return p < r.position; });
  if (it == runs_.begin()) return 0;
  --it;
  return it->address + static_cast<uint32_t>(position - it->position);
}

void MpegPendingBytes::drop(size_t n) {
  if (n >= size()) {
    clear();
    return;
  }
  // The run that holds the new front must stay, so a run goes only once the next one begins at or
  // before that front.
  start_ += n;
  position_ += n;
  while (runs_.size() > 1 && runs_[1].position <= position_) runs_.pop_front();
}

void MpegPendingBytes::clear() {
  position_ += size();
  bytes_.clear();
  start_ = 0;
  runs_.clear();
}

// --- Decoder -------------------------------------------------------------------

MpegDecoder::~MpegDecoder() { close(); }

void MpegDecoder::close() {
  // Nothing of FFmpeg's was made: it may not be loaded.
  if (scaler == nullptr && frame == nullptr && packet == nullptr && codec == nullptr && parser == nullptr) {
    scalerWidth = scalerHeight = 0;
    scalerFormat = -1;
    opened = drained = false;
    return;
  }
  // The three calls that take a pointer's address also null it; scaler and parser are nulled by
  // hand. A second close then takes the early return above.
  ff().sws_freeContext(scaler);
  scaler = nullptr;
  ff().av_frame_free(&frame);
  ff().av_packet_free(&packet);
  ff().avcodec_free_context(&codec);
  if (parser) ff().av_parser_close(parser);
  parser = nullptr;
  scalerWidth = scalerHeight = 0;
  scalerFormat = -1;
  opened = drained = false;
}

bool receiveMpegPictures(MpegDecoder& d, std::deque<MpegPicture>& pictures) {
  while (true) {
    const int rc = ff().avcodec_receive_frame(d.codec, d.frame);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) return true;
    if (rc < 0) {
      if (gReceiveLines < kFailureLineLimit) {
        ++gReceiveLines;
        printError("decoder receive failed, dropping: ", rc);
      }
      // Other errors also end the loop as success; only a picture that cannot be converted makes
      // the caller give up the decoder.
      return true;
    }
    if (!convertMpegFrame(d, d.frame, pictures)) return false;
  }
}

bool convertMpegFrame(MpegDecoder& d, AVFrame* f, std::deque<MpegPicture>& pictures) {
  if (f->width < 1 || f->height < 1 || f->format < 0) {
    ff().av_frame_unref(f);
    return false;
  }
  // The scaler is kept while size and format stay the same; it changes the pixel format, not the
  // size.
  if (!d.scaler || d.scalerWidth != f->width || d.scalerHeight != f->height || d.scalerFormat != f->format) {
    ff().sws_freeContext(d.scaler);
    d.scaler = ff().sws_getContext(f->width, f->height, static_cast<AVPixelFormat>(f->format), f->width, f->height,
                              AV_PIX_FMT_RGBA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!d.scaler) {
      d.scalerWidth = d.scalerHeight = 0;
      d.scalerFormat = -1;
      std::fprintf(stderr, "[MPEG] failed to create FFmpeg scaler.\n");
      ff().av_frame_unref(f);
      return false;
    }
    d.scalerWidth = f->width;
    d.scalerHeight = f->height;
    d.scalerFormat = f->format;
  }
  MpegPicture picture;
  picture.width = f->width;
  picture.height = f->height;
  picture.repeat = std::max(f->repeat_pict, 0);
  picture.pts = f->best_effort_timestamp == AV_NOPTS_VALUE ? -1 : f->best_effort_timestamp;
  const size_t bytes = static_cast<size_t>(f->width) * static_cast<size_t>(f->height) * 4;
  // The scaler writes into a buffer with slack behind the picture; only width x height x 4 bytes
  // go into the result, 1228800 for 640 x 480.
  d.scaled.resize(bytes + kMpegScalerSlack);
  uint8_t* planes[4] = {d.scaled.data(), nullptr, nullptr, nullptr};
  int strides[4] = {f->width * 4, 0, 0, 0};
  const int rows = ff().sws_scale(d.scaler, f->data, f->linesize, 0, f->height, planes, strides);
  ff().av_frame_unref(f);
  if (rows <= 0) {
    std::fprintf(stderr, "[MPEG] FFmpeg scaler produced no rows.\n");
    return false;
  }
  picture.rgba.assign(d.scaled.begin(), d.scaled.begin() + static_cast<std::ptrdiff_t>(bytes));
  pictures.push_back(std::move(picture));
  return true;
}

void drainMpegDecoder(MpegHandleState& s) {
  if (!s.decoder) return;
  MpegDecoder& d = *s.decoder;
  if (!d.opened || d.drained) return;
  uint8_t* out = nullptr;
  int outSize = 0;
  // An empty input makes the parser release the last picture, which it held for want of a
  // following start code. That picture has to go in before the null packet, after which the
  // decoder takes no more input.
  ff().av_parser_parse2(d.parser, d.codec, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
  if (outSize > 0 && !sendParsedPacket(d, s.pictures, out, outSize)) return;
  const int rc = ff().avcodec_send_packet(d.codec, nullptr);
  if (rc >= 0 || rc == AVERROR_EOF) {
    receiveMpegPictures(d, s.pictures);
    d.drained = true;
  } else {
    printError("decoder flush failed: ", rc);
  }
}

// --- Video feed ----------------------------------------------------------------

uint64_t vblanksPerPicture(uint32_t code, uint32_t n, uint32_t d) {
  struct Rate {
    uint64_t c, k;
  };
  static constexpr Rate kRates[8] = {
      {24024000, 60060000ull << 32}, {24024, 60000ull << 32}, {25025, 60000ull << 32},
      {30030000, 60060000ull << 32}, {30030, 60000ull << 32}, {50050, 60000ull << 32},
      {60060000, 60060000ull << 32}, {60060, 60000ull << 32},
  };
  if (code < 1 || code > 8) return 0;
  const Rate& r = kRates[code - 1];
  // Fixed point with 32 fraction bits: k / c is the number of vertical blanks per picture for the
  // code, n + 1 divides it and d + 1 multiplies it, rounded to nearest. Code 4 gives 60060000 /
  // 30030000 = 2 (0x200000000), and 4 with d = 1. With d at most 31, as read from the extension,
  // the product still fits 64 bits.
  const uint64_t e = r.c * (uint64_t{n} + 1);
  const uint64_t f = (r.k * (uint64_t{d} + 1) + e / 2) / e;
  // No picture lasts less than one vertical blank: code 8 works out at about 0.999 and becomes 1.
  return f <= 0x100000000ull ? 0x100000000ull : f;
}

void feedMpegVideo(MpegHandleState& s, const uint8_t* p, size_t n, int64_t pts, int64_t dts) {
  if (!p || n == 0) return;
  s.started = true;
  // The rate is searched in the window and the whole payload, so that a
  // payload larger than the window does not hide its sequence header; the
  // window then keeps the last 4096 bytes.
  std::vector<uint8_t>& w = s.headerWindow;
  w.insert(w.end(), p, p + n);
  readPictureRate(s, w);
  if (w.size() > kHeaderWindowBytes) w.erase(w.begin(), w.end() - kHeaderWindowBytes);

  const uint64_t generation = mpegStream().generation;
  std::vector<uint8_t> held;  // the bytes waited for, once a usable header arrived
  const uint8_t* data = p;
  size_t size = n;
  if (!s.waitingForSequenceHeader) {
    // Noting the end code lets the drain at the bottom push out the last pictures without waiting
    // for another payload.
    if (holdsSequenceEnd(p, n)) {
      s.videoEnded = true;
      s.generation = generation;
    }
  } else {
    // Only a header that ends in the new bytes can be new: search from 7
    // bytes before them.
    size_t from = s.preSequence.size() > 7 ? s.preSequence.size() - 7 : 0;
    s.preSequence.insert(s.preSequence.end(), p, p + n);
    if (s.preSequence.size() > kPreSequenceLimit) {
      s.preSequence.erase(s.preSequence.begin(), s.preSequence.end() - 3);
      from = 0;
    }
    if (s.preSequence.size() < 8) return;
    size_t at = 0;
    if (!findUsableSequenceHeader(s.preSequence, from, at)) return;
    s.preSequence.erase(s.preSequence.begin(), s.preSequence.begin() + static_cast<std::ptrdiff_t>(at));
    if (s.vblanksPerPicture == 0) s.vblanksPerPicture = kDefaultVblanksPerPicture;
    // A new sequence starts over: the old one's timing, decoder and pictures still queued are
    // dropped.
    s.nextDue = s.lastEnd = kUnsetTime;
    s.basePts = -1;
    s.baseTime = 0;
    s.waitingForSequenceHeader = false;
    s.decoder.reset();
    s.pictures.clear();
    // held owns the bytes that data points at until the function returns, and preSequence is left
    // empty.
    held.swap(s.preSequence);
    data = held.data();
    size = held.size();
    if (holdsSequenceEnd(data, size)) {
      s.videoEnded = true;
      s.generation = generation;
    }
  }
  if (!s.decoder) s.decoder = std::make_unique<MpegDecoder>();
  if (!s.decoder->opened && !openDecoder(*s.decoder)) {
    failurePath(s);
    return;
  }
  if (!decode(s, data, size, pts, dts)) {
    failurePath(s);
    return;
  }
  s.preSequence.clear();
  if ((s.streamEnded || s.videoEnded) && s.decoder) drainMpegDecoder(s);
}

// --- Stream record and states -------------------------------------------------

std::mutex& mpegLock() {
  static std::mutex lock;
  return lock;
}

MpegStreamRecord& mpegStream() {
  static MpegStreamRecord record;
  return record;
}

// Creates the state on first use, unlike findMpegHandleState. The map holds pointers, so a
// reference stays valid when other handles are added.
MpegHandleState& mpegHandleState(uint32_t handle) {
  std::unique_ptr<MpegHandleState>& slot = mpegStream().handles[handle];
  if (!slot) slot = std::make_unique<MpegHandleState>();
  return *slot;
}

MpegHandleState* findMpegHandleState(uint32_t handle) {
  auto& handles = mpegStream().handles;
  auto it = handles.find(handle);
  return it == handles.end() ? nullptr : it->second.get();
}

void freshMpegState(MpegHandleState& state, bool keepPictureSize) {
  const int32_t width = state.width;
  const int32_t height = state.height;
  // Replaces the whole state, decoder and queues included; of the old values only the picture size
  // can be carried over.
  state = MpegHandleState{};
  state.generation = mpegStream().generation;
  if (keepPictureSize) {
    state.width = width;
    state.height = height;
  }
}

bool mpegTraceEnabled() {
  static const bool on = [] {
    // Read once per process; unset, empty or a value beginning with 0 means off.
    const char* v = std::getenv("ZANT_MPEG_TRACE");
    return v && v[0] != '\0' && v[0] != '0';
  }();
  return on;
}

void resetMpegFailureCounts() { gRejectLines = gReceiveLines = 0; }

}  // namespace zant::mpeg

// nextOfferId is left counting, so the completion of an offer from before the reset cannot match
// one made after it.
void resetMpegState() {
  using namespace zant::mpeg;
  std::lock_guard<std::mutex> lock(mpegLock());
  MpegStreamRecord& r = mpegStream();
  r.generation = 0;
  r.deliveredBytes = r.takenBytes = 0;
  r.ended = r.stopped = false;
  r.nextCallbackId = 1;
  r.callbacks.clear();
  r.handles.clear();
}

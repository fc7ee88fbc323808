/*
 * Takes one picture out of an MPEG-2 program stream and returns it as RGBA without its dark bars.
 * decodeMovieStill reads two stretches of the file, the start for the sequence header and a later
 * one for the pictures, strips both to bare video and joins them into one short stream. FFmpeg's
 * parser cuts that stream into packets for the decoder, and Receiver counts the pictures that come
 * out until the wanted one, which letterboxRows crops and convertRows converts. FFmpeg is reached
 * through a function table, so Decoder::open must succeed before the decoding calls.
 */
#include "launcher/window/movie_still.h"

#include "stubs/ffmpeg_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
}

namespace zant::launcher {
namespace {

// Reads of the movie: the head with its sequence header, then the pictures.
constexpr uint64_t kHeadBytes = uint64_t(1) << 20;
// This also limits how far `index` can reach: a picture whose data lies beyond this stretch is not
// found.
constexpr uint64_t kBodyBytes = uint64_t(12) << 20;
// The parser gets at most this much a call.
constexpr size_t kFeedBytes = size_t(1) << 20;
// Start codes: the byte that follows 00 00 01. In videoElementaryStream the pack header's value is
// also a boundary, since codes above it are followed by a 16-bit length.
constexpr uint8_t kSequenceHeader = 0xB3;
constexpr uint8_t kGroupStart = 0xB8;
constexpr uint8_t kPackHeader = 0xBA;
constexpr uint8_t kFirstVideo = 0xE0;
// A luma sample above this is picture, not bar.
constexpr int kBarLuma = 36;
// Fewer rows than this count as no picture, and cropping never leaves less.
constexpr int kLeastRows = 16;
// Rows taken off the picture at each bar, as far as kLeastRows allows.
constexpr int kRowMargin = 2;
// The decoder's own messages are kept out of the log (they rank this much
// lower than they were written).
constexpr int kQuietLogOffset = 64;

// Reset by each decodeMovieStill and kept per thread, so lastStillTrace reports the last call made
// on its own thread.
thread_local testing::StillTrace trace;

// The first 00 00 01 `code` at or after `from`; size() when none.
size_t findStartCode(const std::vector<uint8_t>& bytes, size_t from, uint8_t code) {
  const uint8_t pattern[4] = {0, 0, 1, code};
  // A `from` beyond the end is cut to the end, which gives size(), the same answer as not found.
  const auto at = std::search(bytes.begin() + ptrdiff_t(std::min(from, bytes.size())), bytes.end(), pattern,
                              pattern + 4);
  return size_t(at - bytes.begin());
}

bool contentRow(const uint8_t* row, int width) {
  for (int x = 0; x < width; ++x)
    if (row[x] > kBarLuma) return true;
  return false;
}

uint8_t clampByte(int v) { return uint8_t(std::clamp(v, 0, 255)); }

// FFmpeg's functions, once Decoder::open found them.
const zant::mpeg::FfmpegLibrary& ff() { return *zant::mpeg::ffmpegLibrary(); }

// The decoder's objects, freed together.
struct Decoder {
  const AVCodec* codec = nullptr;
  AVCodecParserContext* parser = nullptr;
  AVCodecContext* context = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

  bool open() {
    // FFmpeg is opened by the first picture asked for.
    if (zant::mpeg::ffmpegLibrary() == nullptr) return false;
    codec = ff().avcodec_find_decoder(AV_CODEC_ID_MPEG2VIDEO);
    if (!codec) return false;
    parser = ff().av_parser_init(codec->id);
    context = ff().avcodec_alloc_context3(codec);
    packet = ff().av_packet_alloc();
    frame = ff().av_frame_alloc();
    if (!parser || !context || !packet || !frame) return false;
    context->log_level_offset = kQuietLogOffset;
    return ff().avcodec_open2(context, codec, nullptr) == 0;
  }
  ~Decoder() {
    if (zant::mpeg::ffmpegLibrary() == nullptr) return;  // nothing was made
    ff().av_frame_free(&frame);
    ff().av_packet_free(&packet);
    ff().avcodec_free_context(&context);
    if (parser) ff().av_parser_close(parser);
  }
};

// The receive step: counts the pictures delivered and converts the wanted one.
struct Receiver {
  int32_t index = 0;
  int32_t count = 0;
  bool done = false;
  Picture picture;

  // True when feeding stops: the picture is made, or it was passed.
  bool receive(Decoder& d) {
    while (!done && count <= index) {
      // A negative result ends the loop both when the decoder wants more data and when it has been
      // drained.
      if (ff().avcodec_receive_frame(d.context, d.frame) < 0) break;
      const int32_t n = count++;
      ++trace.pictures;
      if (n == index) {
        const AVFrame* f = d.frame;
        const bool planar420 = f->format == AV_PIX_FMT_YUV420P || f->format == AV_PIX_FMT_YUVJ420P;
        // convertRows halves the chroma position in both directions, so only planar 4:2:0 frames
        // can be converted.
        if (planar420 && f->width > 0 && f->height > 0) {
          YuvPlanes planes;
          planes.y = f->data[0];
          planes.cb = f->data[1];
          planes.cr = f->data[2];
          planes.yStride = f->linesize[0];
          planes.cStride = f->linesize[1];
          planes.width = f->width;
          planes.height = f->height;
          int start = 0, end = 0;
          if (letterboxRows(planes, &start, &end)) {
            convertRows(planes, start, end, &picture);
            done = true;
          }
        }
      }
      // The planes point into the frame, so it is released only after the conversion.
      ff().av_frame_unref(d.frame);
    }
    // When the wanted picture is unsuitable, count has passed index while done stays false.
    // Feeding stops and the call fails; no later picture is taken instead.
    return done || count > index;
  }
};

}  // namespace

namespace testing {
StillTrace lastStillTrace() { return trace; }
}  // namespace testing

// Returns the bytes that could be read: fewer than `length` at the end of the file, none when it
// cannot be opened or is not a regular file.
std::vector<uint8_t> readFileRange(const std::filesystem::path& file, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  // The offset is checked first because the unsigned subtraction below would wrap around. With 100
  // bytes, offset 90 and length 20, 10 bytes are read.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && offset <= uint64_t(st.st_size)) {
    const uint64_t size = std::min(length, uint64_t(st.st_size) - offset);
    bytes.resize(size_t(size));
    size_t got = 0;
    while (got < bytes.size()) {
      // pread may deliver less than asked, so it is repeated; an error or the end keeps what has
      // arrived.
      const ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, off_t(offset + got));
      if (n <= 0) break;
      got += size_t(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  return bytes;
}

// Joins the payloads of the first video stream's packets and drops everything else. The input may
// begin or end in the middle of a packet.
std::vector<uint8_t> videoElementaryStream(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> out;
  const size_t n = bytes.size();
  const uint8_t* b = bytes.data();
  size_t q = 0;
  while (n - q >= 6) {
    // Moves on byte by byte until a start code appears, since a read from deep in the file rarely
    // begins on one.
    if (b[q] != 0 || b[q + 1] != 0 || b[q + 2] != 1) {
      ++q;
      continue;
    }
    const uint8_t code = b[q + 3];
    if (code == kPackHeader) {
      if (n - q < 14) break;
      // The MPEG-2 pack header has 14 bytes plus the stuffing counted in the low three bits of its
      // last byte, so a 2 there skips 16. The MPEG-1 form has 12.
      q = std::min(n, q + ((b[q + 4] >> 6) == 1 ? 14 + size_t(b[q + 13] & 7) : 12));
    } else if (code > kPackHeader) {
      const size_t length = size_t(b[q + 4]) << 8 | b[q + 5];
      const size_t end = std::min(q + 6 + length, n);
      // The top bits 10 mark an MPEG-2 packet header. Its ninth byte holds the length of the
      // optional fields: with 5 there, the video starts 14 bytes after q.
      if (code == kFirstVideo && end - q >= 9 && (b[q + 6] & 0xC0) == 0x80) {
        const size_t payload = q + 9 + b[q + 8];
        if (payload < end) out.insert(out.end(), b + payload, b + end);
      }
      // Jumping over the whole packet keeps bytes inside it from being taken for packet starts.
      q = end;
    } else {
      // These codes carry no packet length. The video's own start codes land here when the input
      // begins inside a packet.
      q += 4;
    }
  }
  return out;
}

// Looks for the first and last row with content; `end` is exclusive. Rows 60 to 419 give 62 and
// 418. With only 18 rows, 100 to 117, the result is 102 and 118: the lower margin gives way to
// keep 16.
bool letterboxRows(const YuvPlanes& p, int* start, int* end) {
  int top = 0;
  while (top < p.height && !contentRow(p.y + ptrdiff_t(top) * p.yStride, p.width)) ++top;
  int bottom = p.height;
  while (bottom > top && !contentRow(p.y + ptrdiff_t(bottom - 1) * p.yStride, p.width)) --bottom;
  if (bottom - top < kLeastRows) return false;
  *start = std::min(top + kRowMargin, bottom - kLeastRows);
  *end = std::max(bottom - kRowMargin, *start + kLeastRows);
  return true;
}

// Converts rows start to end - 1 from limited-range BT.601 in fixed point with 8 fraction bits;
// adding 128 rounds before the shift. Without colour, luma 16 gives 0 and 235 gives 255. Values
// outside a byte are clamped.
void convertRows(const YuvPlanes& p, int start, int end, Picture* out) {
  const int w = p.width;
  out->width = w;
  out->height = end - start;
  out->pixels.resize(size_t(w) * size_t(end - start) * 4);
  uint8_t* o = out->pixels.data();
  for (int y = start; y < end; ++y) {
    const uint8_t* ly = p.y + ptrdiff_t(y) * p.yStride;
    // The chroma row comes from the row in the full picture, so an odd `start` keeps colour and
    // brightness aligned.
    const uint8_t* lb = p.cb + ptrdiff_t(y / 2) * p.cStride;
    const uint8_t* lr = p.cr + ptrdiff_t(y / 2) * p.cStride;
    for (int x = 0; x < w; ++x, o += 4) {
      const int c = 298 * (int(ly[x]) - 16);
      const int d = int(lb[x / 2]) - 128;
      const int e = int(lr[x / 2]) - 128;
      o[0] = clampByte((c + 409 * e + 128) >> 8);
      o[1] = clampByte((c - 100 * d - 208 * e + 128) >> 8);
      o[2] = clampByte((c + 516 * d + 128) >> 8);
      o[3] = 255;
    }
  }
}

// `skip` counts from `offset`, not from the start of the file. `out` is written only on success.
bool decodeMovieStill(const std::filesystem::path& file, uint64_t offset, uint64_t skip, int32_t index,
                      Picture* out) {
  trace = {};
  if (!out || index < 0) return false;

  // The sequence header with its extensions, without a picture.
  ++trace.reads;
  const std::vector<uint8_t> head = videoElementaryStream(readFileRange(file, offset, kHeadBytes));
  const size_t sequence = findStartCode(head, 0, kSequenceHeader);
  if (sequence >= head.size()) return false;
  // The part from the sequence header up to the first group holds what the decoder must know
  // before any picture.
  const size_t headGroup = findStartCode(head, sequence, kGroupStart);
  if (headGroup >= head.size()) return false;

  // A group of pictures from deep inside the movie, right after it.
  ++trace.reads;
  const std::vector<uint8_t> body = videoElementaryStream(readFileRange(file, offset + skip, kBodyBytes));
  // Whatever precedes the first group is the rest of an earlier one and is left out, as its
  // pictures may depend on data that was not read.
  const size_t group = findStartCode(body, 0, kGroupStart);
  if (group >= body.size()) return false;
  std::vector<uint8_t> stream;
  stream.reserve(headGroup - sequence + body.size() - group + AV_INPUT_BUFFER_PADDING_SIZE);
  stream.insert(stream.end(), head.begin() + ptrdiff_t(sequence), head.begin() + ptrdiff_t(headGroup));
  stream.insert(stream.end(), body.begin() + ptrdiff_t(group), body.end());
  const size_t size = stream.size();
  // FFmpeg may read a little past the end of its input and requires zeroed padding there. `size`
  // leaves the padding out, so it is never fed as data.
  stream.resize(size + AV_INPUT_BUFFER_PADDING_SIZE, 0);

  Decoder d;
  if (!d.open()) return false;
  Receiver r;
  r.index = index;
  auto finish = [&] {
    if (r.done) *out = std::move(r.picture);
    return r.done;
  };

  size_t pos = 0;
  while (pos < size) {
    uint8_t* data = nullptr;
    int dataSize = 0;
    const int used = ff().av_parser_parse2(d.parser, d.context, &data, &dataSize, stream.data() + pos,
                                      int(std::min(kFeedBytes, size - pos)), AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
    // Stops when the parser neither consumes nor delivers anything; the loop would otherwise not
    // end.
    if (used < 0 || (used == 0 && dataSize == 0)) break;
    pos += size_t(used);
    if (dataSize == 0) continue;
    // The packet only borrows these bytes from the parser, so they must be sent before the next
    // parse call.
    d.packet->data = data;
    d.packet->size = dataSize;
    // A packet the decoder refuses is skipped and feeding goes on with the next one.
    const bool accepted = ff().avcodec_send_packet(d.context, d.packet) == 0;
    if (accepted && r.receive(d)) return finish();
  }
  trace.endSent = true;
  // A null packet tells the decoder that the input has ended, which releases pictures it still
  // holds back for reordering.
  if (ff().avcodec_send_packet(d.context, nullptr) == 0) r.receive(d);
  return finish();
}

}  // namespace zant::launcher

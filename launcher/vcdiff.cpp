#include "launcher/vcdiff.h"

#include <fcntl.h>
#include <immintrin.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

#include "launcher/text.h"
#include "shell/lang.h"

namespace zant::launcher::vcdiff {
namespace {

constexpr const char* kNotOpened = "the patch could not be opened";
constexpr const char* kNotVcdiff = "this is not a VCDIFF patch (the .xdelta files xdelta3 makes)";
constexpr const char* kLaterVersion = "the patch is of a later version of the format, which is not supported";
constexpr const char* kCutShort = "the patch is cut short (an incomplete download?)";
constexpr const char* kOtherCompressor =
    "the patch is compressed in a way that is not supported (xdelta3's DJW or FGK): make it again with -S lzma or "
    "-S none";
constexpr const char* kOwnCodeTable = "the patch has a code table of its own, which is not supported";
constexpr const char* kHeaderDamaged = "the patch is damaged (its header)";
constexpr const char* kDamagedAt = "the patch is damaged (at byte {1}): download it again";
constexpr const char* kPastSourceEnd =
    "the patch reads past the end of the file it is applied to: it was made for another file";
constexpr const char* kReadFailed = "a read failed in the file the patch is applied to";
constexpr const char* kWrongResult =
    "the result is wrong from byte {1} on: the file the patch is applied to is not the one it was made for, or the "
    "patch is damaged";
constexpr const char* kCancelled = "cancelled";

constexpr uint8_t kMagic[3] = {0xD6, 0xC3, 0xC4};

// Header indicator.
constexpr uint8_t kHdrDecompress = 0x01;
constexpr uint8_t kHdrCodeTable = 0x02;
constexpr uint8_t kHdrAppHeader = 0x04;
// Window indicator.
constexpr uint8_t kWinSource = 0x01;
constexpr uint8_t kWinTarget = 0x02;
constexpr uint8_t kWinAdler = 0x04;

// xdelta3's largest dictionary is 64 MiB; liblzma counts the decoder's whole
// memory, so a little room is left above that.
constexpr uint64_t kLzmaMemLimit = (64ull << 20) + (1ull << 20);

std::string message(const char* key) { return lang::translate(key); }

std::string messageAt(const char* key, uint64_t at) { return trArgs(key, {std::to_string(at)}); }

// The default code table of RFC 3284 section 5.6.
enum : uint8_t { kNoop = 0, kAdd = 1, kRun = 2, kCopy = 3 };

struct Half {
  uint8_t type, size, mode;
};
struct Code {
  Half half[2];
};

constexpr std::array<Code, 256> buildCodeTable() {
  std::array<Code, 256> t{};
  size_t i = 0;
  t[i++] = {{{kRun, 0, 0}, {kNoop, 0, 0}}};
  for (uint8_t size = 0; size <= 17; ++size) t[i++] = {{{kAdd, size, 0}, {kNoop, 0, 0}}};
  for (uint8_t mode = 0; mode <= 8; ++mode) {
    t[i++] = {{{kCopy, 0, mode}, {kNoop, 0, 0}}};
    for (uint8_t size = 4; size <= 18; ++size) t[i++] = {{{kCopy, size, mode}, {kNoop, 0, 0}}};
  }
  for (uint8_t mode = 0; mode <= 5; ++mode)
    for (uint8_t add = 1; add <= 4; ++add)
      for (uint8_t copy = 4; copy <= 6; ++copy) t[i++] = {{{kAdd, add, 0}, {kCopy, copy, mode}}};
  for (uint8_t mode = 6; mode <= 8; ++mode)
    for (uint8_t add = 1; add <= 4; ++add) t[i++] = {{{kAdd, add, 0}, {kCopy, 4, mode}}};
  for (uint8_t mode = 0; mode <= 8; ++mode) t[i++] = {{{kCopy, 4, mode}, {kAdd, 1, 0}}};
  return t;
}

constexpr std::array<Code, 256> kCodeTable = buildCodeTable();
static_assert(kCodeTable[18].half[0].type == kAdd && kCodeTable[18].half[0].size == 17);
static_assert(kCodeTable[162].half[0].mode == 8 && kCodeTable[162].half[0].size == 18);
static_assert(kCodeTable[163].half[1].size == 4 && kCodeTable[234].half[1].mode == 5);
static_assert(kCodeTable[246].half[0].size == 4 && kCodeTable[246].half[1].mode == 8);
static_assert(kCodeTable[255].half[0].mode == 8 && kCodeTable[255].half[1].type == kAdd);

constexpr uint64_t kVarintLimit = (uint64_t(1) << 57) - 1;

// Address cache of RFC 3284 section 5.1 with the default sizes.
struct AddressCache {
  static constexpr unsigned kNear = 4;
  static constexpr unsigned kSame = 3 * 256;
  uint64_t near[kNear];
  uint64_t same[kSame];
  unsigned next;

  void reset() {
    std::memset(near, 0, sizeof near);
    std::memset(same, 0, sizeof same);
    next = 0;
  }
  void update(uint64_t address) {
    near[next] = address;
    next = (next + 1) % kNear;
    same[address % kSame] = address;
  }
};

}  // namespace

// --- integers -----------------------------------------------------------------

namespace {

// The integer rule itself, over any supply of bytes (`next(b)` false when
// they run out).
template <typename NextByte>
bool readVarintFrom(NextByte&& next, uint64_t& value) {
  uint64_t v = 0;
  for (int digits = 0; digits < 10; ++digits) {
    if (v > kVarintLimit) return false;
    uint8_t b;
    if (!next(b)) return false;
    v = (v << 7) | (b & 0x7F);
    if (!(b & 0x80)) {
      value = v;
      return true;
    }
  }
  return false;
}

}  // namespace

bool parseVarint(const uint8_t*& cursor, const uint8_t* end, uint64_t& value) {
  const uint8_t* p = cursor;
  const bool ok = readVarintFrom(
      [&](uint8_t& b) {
        if (p == end) return false;
        b = *p++;
        return true;
      },
      value);
  if (ok) cursor = p;
  return ok;
}

// --- the patch file -----------------------------------------------------------

PatchReader::~PatchReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool PatchReader::open(const std::filesystem::path& path) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) return false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  size_ = uint64_t(st.st_size);
  // Its pages are only taken as reads fill them: a patch smaller than the
  // buffer, or a look at its header alone, costs no more than its bytes.
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<uint8_t[]>(kBufferSize);
  valid_ = pos_ = 0;
  fileOffset_ = 0;
  return true;
}

bool PatchReader::refill() {
  fileOffset_ += valid_;
  valid_ = pos_ = 0;
  if (fd_ < 0) return false;
  while (valid_ < kBufferSize) {
    const ssize_t r = ::read(fd_, buffer_.get() + valid_, kBufferSize - valid_);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    valid_ += size_t(r);
  }
  return valid_ > 0;
}

bool PatchReader::more() { return pos_ < valid_ || refill(); }

bool PatchReader::readExact(uint8_t* dest, uint64_t n) {
  while (n > 0) {
    if (pos_ == valid_ && !refill()) return false;
    const size_t chunk = size_t(std::min<uint64_t>(n, valid_ - pos_));
    std::memcpy(dest, buffer_.get() + pos_, chunk);
    pos_ += chunk;
    dest += chunk;
    n -= chunk;
  }
  return true;
}

bool PatchReader::readByte(uint8_t& byte) {
  if (pos_ == valid_ && !refill()) return false;
  byte = buffer_[pos_++];
  return true;
}

bool PatchReader::readVarint(uint64_t& value) {
  return readVarintFrom([this](uint8_t& b) { return readByte(b); }, value);
}

bool PatchReader::readHeader(Header& header, std::string& error) {
  uint8_t head[4];
  uint8_t indicator = 0;
  if (!readExact(head, 4) || std::memcmp(head, kMagic, 3) != 0 || !readByte(indicator)) {
    error = message(kNotVcdiff);
    return false;
  }
  if (head[3] != 0 || (indicator & ~0x07)) {
    error = message(kLaterVersion);
    return false;
  }
  header.secondary = kSecondaryNone;
  header.appHeader.clear();
  if (indicator & kHdrDecompress) {
    uint8_t id;
    if (!readByte(id)) {
      error = message(kCutShort);
      return false;
    }
    if (id != kSecondaryLzma) {
      error = message(kOtherCompressor);
      return false;
    }
    header.secondary = kSecondaryLzma;
  }
  if (indicator & kHdrCodeTable) {
    error = message(kOwnCodeTable);
    return false;
  }
  if (indicator & kHdrAppHeader) {
    uint64_t length;
    if (!readVarint(length) || length > kMaxAppHeader) {
      error = message(kHeaderDamaged);
      return false;
    }
    header.appHeader.resize(size_t(length));
    if (!readExact(header.appHeader.data(), length)) {
      error = message(kCutShort);
      return false;
    }
  }
  return true;
}

bool readPatchHeader(const std::filesystem::path& patch, Header& header, std::string& error) {
  PatchReader reader;
  if (!reader.open(patch)) {
    error = message(kNotOpened);
    return false;
  }
  return reader.readHeader(header, error);
}

// --- secondary decompression ---------------------------------------------------

struct SectionDecoder::State {
  lzma_stream stream = LZMA_STREAM_INIT;
  bool created = false;
  bool ended = false;

  ~State() { close(); }
  void close() {
    if (created) lzma_end(&stream);
    stream = LZMA_STREAM_INIT;
    created = false;
    ended = false;
  }
  bool create() {
    stream = LZMA_STREAM_INIT;
    // No LZMA_CONCATENATED: each stream ends by itself, and a new one starts
    // on a fresh decoder.
    if (lzma_stream_decoder(&stream, kLzmaMemLimit, 0) != LZMA_OK) {
      lzma_end(&stream);
      stream = LZMA_STREAM_INIT;
      return false;
    }
    created = true;
    return true;
  }
};

SectionDecoder::SectionDecoder() : state_(std::make_unique<State>()) {}
SectionDecoder::~SectionDecoder() = default;

bool SectionDecoder::begin(const uint8_t* section, size_t length) {
  const uint8_t* in = section;
  const uint8_t* inEnd = in + length;
  left_ = 0;
  failed_ = true;
  uint64_t wanted;
  if (!parseVarint(in, inEnd, wanted) || wanted < 1 || wanted > kMaxSection) return false;

  State& s = *state_;
  if (!s.created) {
    if (!s.create()) return false;
  } else if (s.ended) {
    s.close();
    if (!s.create()) return false;
  }
  s.stream.next_in = in;
  s.stream.avail_in = size_t(inEnd - in);
  left_ = wanted;
  failed_ = false;
  return true;
}

size_t SectionDecoder::next(uint8_t* out, size_t capacity) {
  if (failed_ || left_ == 0 || capacity == 0) return 0;
  State& s = *state_;
  lzma_stream& z = s.stream;
  const size_t asked = size_t(std::min<uint64_t>(left_, capacity));
  z.next_out = out;
  z.avail_out = asked;
  while (z.avail_out > 0 && !s.ended) {
    const size_t inBefore = z.avail_in, outBefore = z.avail_out;
    const lzma_ret r = lzma_code(&z, LZMA_RUN);
    if (r == LZMA_STREAM_END) {
      s.ended = true;
      break;
    }
    // Everything else, a memory limit or damaged data above all, fails.
    if (r != LZMA_OK || (z.avail_in == inBefore && z.avail_out == outBefore)) {
      failed_ = true;
      return 0;
    }
  }
  const size_t got = asked - z.avail_out;
  if (got == 0) failed_ = true;  // the stream ended before its bytes were out
  left_ -= got;
  return got;
}

bool SectionDecoder::finish() {
  if (failed_ || left_ != 0) return false;
  State& s = *state_;
  lzma_stream& z = s.stream;
  // Whatever .xz data follows the last byte (the ends of its blocks) is taken
  // in; none may be left over.
  z.avail_out = 0;
  while (z.avail_in != 0 && !s.ended) {
    const size_t inBefore = z.avail_in;
    const lzma_ret r = lzma_code(&z, LZMA_RUN);
    if (r == LZMA_STREAM_END) {
      s.ended = true;
      break;
    }
    if (r != LZMA_OK || z.avail_in == inBefore) return false;
  }
  return z.avail_in == 0;
}

bool SectionDecoder::decompress(std::vector<uint8_t>& section, std::vector<uint8_t>& scratch) {
  if (!begin(section.data(), section.size())) return false;
  scratch.resize(size_t(left_));
  if (next(scratch.data(), scratch.size()) != scratch.size() || !finish()) return false;
  section.swap(scratch);
  return true;
}

// --- checksum -----------------------------------------------------------------

namespace {

constexpr uint32_t kAdlerMod = 65521;
// The most bytes before the sums could overflow 32 bits, a multiple of 32.
constexpr size_t kAdlerBlock = 5536;

uint32_t adler32Bytes(uint32_t a, uint32_t b, const uint8_t* data, size_t length) {
  while (length > 0) {
    size_t n = std::min(length, kAdlerBlock);
    length -= n;
    while (n-- > 0) {
      a += *data++;
      b += a;
    }
    a %= kAdlerMod;
    b %= kAdlerMod;
  }
  return (b << 16) | a;
}

// 32 bytes a step: the byte sums and the weighted sums (32 ... 1) of each
// step in vector lanes, and the running byte sum of the steps before, which
// the weighted sum of a block counts 32 times. The last bytes go one at a
// time.
__attribute__((target("avx2"))) uint32_t adler32Avx2(const uint8_t* data, size_t length) {
  uint32_t a = 1, b = 0;
  const __m256i weights = _mm256_setr_epi8(32, 31, 30, 29, 28, 27, 26, 25, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14,
                                           13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1);
  const __m256i ones = _mm256_set1_epi16(1);
  const __m256i zero = _mm256_setzero_si256();
  while (length >= 32) {
    const size_t steps = std::min(length, kAdlerBlock) / 32;
    length -= steps * 32;
    __m256i sums = zero;     // byte sums, four 64-bit lanes
    __m256i before = zero;   // the byte sums of the steps before each step
    __m256i weighted = zero; // eight 32-bit lanes
    for (size_t k = 0; k < steps; ++k) {
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data));
      data += 32;
      before = _mm256_add_epi64(before, sums);
      sums = _mm256_add_epi64(sums, _mm256_sad_epu8(bytes, zero));
      weighted = _mm256_add_epi32(weighted, _mm256_madd_epi16(_mm256_maddubs_epi16(bytes, weights), ones));
    }
    alignas(32) uint64_t s[4], p[4];
    alignas(32) uint32_t w[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(s), sums);
    _mm256_store_si256(reinterpret_cast<__m256i*>(p), before);
    _mm256_store_si256(reinterpret_cast<__m256i*>(w), weighted);
    uint64_t bb = uint64_t(b) + uint64_t(a) * (steps * 32) + 32 * (p[0] + p[1] + p[2] + p[3]);
    for (uint32_t x : w) bb += x;
    a = uint32_t((a + s[0] + s[1] + s[2] + s[3]) % kAdlerMod);
    b = uint32_t(bb % kAdlerMod);
  }
  return adler32Bytes(a, b, data, length);
}

}  // namespace

uint32_t adler32(const uint8_t* data, size_t length) {
  static const bool hasAvx2 = __builtin_cpu_supports("avx2");
  return hasAvx2 ? adler32Avx2(data, length) : adler32Bytes(1, 0, data, length);
}

// --- windows ------------------------------------------------------------------

namespace {

enum class Outcome { Ok, Damaged, ReadFailed };

// One section as the instructions read it: the bytes [cur, end), and for a
// compressed section the decoder that gives the next piece when they run out.
struct SectionCursor {
  const uint8_t* cur = nullptr;
  const uint8_t* end = nullptr;
  SectionDecoder* decoder = nullptr;  // null: [cur, end) is the whole section
  uint8_t* piece = nullptr;
  size_t pieceSize = 0;

  bool refill() {
    if (decoder == nullptr) return false;
    const size_t n = decoder->next(piece, pieceSize);
    cur = piece;
    end = piece + n;
    return n > 0;
  }
  bool more() { return cur != end || refill(); }
  bool byte(uint8_t& b) {
    if (cur == end && !refill()) return false;
    b = *cur++;
    return true;
  }
  bool varint(uint64_t& value) {
    // The longest integer is 10 bytes: with that many at hand no refill can
    // come between its bytes.
    if (end - cur >= 10) {
      const uint8_t* p = cur;
      if (!readVarintFrom(
              [&p](uint8_t& b) {
                b = *p++;
                return true;
              },
              value))
        return false;
      cur = p;
      return true;
    }
    return readVarintFrom([this](uint8_t& b) { return byte(b); }, value);
  }
  bool take(uint8_t* out, uint64_t n) {
    while (n > 0) {
      if (cur == end && !refill()) return false;
      const size_t k = size_t(std::min<uint64_t>(n, uint64_t(end - cur)));
      copyBytes(out, cur, k);
      cur += k;
      out += k;
      n -= k;
    }
    return true;
  }
  // Every byte read, and a compressed section's data used up exactly.
  bool done() { return cur == end && (decoder == nullptr || (decoder->left() == 0 && decoder->finish())); }
};

struct Sections {
  SectionCursor data, inst, addr;
};

// One instruction half, decoded and checked, waiting to run.
struct Step {
  uint64_t size;
  uint64_t address;  // COPY: absolute, below the copy's own position
  uint64_t here;     // window offset it writes at
  uint8_t type;      // kAdd, kRun, kCopy, or kBroken
};
// Where decoding found the window damaged: the steps before it still run
// first, so that a failed read among them is what gets reported.
constexpr uint8_t kBroken = 0xFF;

// Steps decoded ahead of the one running. The copies of a typical patch are
// short ones from anywhere in a 64 MiB source segment, each a cache miss:
// decoded this far ahead, their bytes are on the way before they are needed.
constexpr unsigned kAhead = 32;

// Decodes the instructions of one window into steps (reading the
// instruction and address sections and keeping the address cache) and runs
// them into `window` (already T bytes long), reading the data section.
class WindowRun {
 public:
  WindowRun(Sections& sec, uint8_t* window, uint64_t windowLength, uint64_t segmentSize, uint64_t segmentPos,
            bool fromTarget, Source& source, Target& target, AddressCache& cache)
      : sec_(sec),
        window_(window),
        windowLength_(windowLength),
        segmentSize_(segmentSize),
        segmentPos_(segmentPos),
        fromTarget_(fromTarget),
        source_(source),
        target_(target),
        cache_(cache) {}

  Outcome run() {
    for (;;) {
      while (!decodedAll_ && decoded_ - ran_ <= kAhead - 2) decodeOne();
      if (ran_ == decoded_) break;
      const Outcome o = runStep(steps_[ran_++ % kAhead]);
      if (o != Outcome::Ok) return o;
    }
    return here_ == windowLength_ ? Outcome::Ok : Outcome::Damaged;
  }

 private:
  void push(const Step& step) { steps_[decoded_++ % kAhead] = step; }
  void broken() {
    push({0, 0, here_, kBroken});
    decodedAll_ = true;
  }

  // One opcode: up to two steps.
  void decodeOne() {
    if (!sec_.inst.more()) {
      decodedAll_ = true;
      return;
    }
    const Code& code = kCodeTable[*sec_.inst.cur++];
    for (const Half& half : code.half) {
      if (half.type == kNoop) continue;
      uint64_t size = half.size;
      if ((size == 0 && !sec_.inst.varint(size)) || size > windowLength_ - here_) return broken();
      Step step{size, 0, here_, half.type};
      if (half.type == kCopy) {
        const uint64_t hereAbs = segmentSize_ + here_;
        uint64_t address;
        if (half.mode >= 6) {
          uint8_t b;
          if (!sec_.addr.byte(b)) return broken();
          address = cache_.same[(half.mode - 6) * 256u + b];
        } else {
          uint64_t v;
          if (!sec_.addr.varint(v)) return broken();
          if (half.mode == 0) {
            address = v;
          } else if (half.mode == 1) {
            if (v > hereAbs) return broken();
            address = hereAbs - v;
          } else {
            address = v + cache_.near[half.mode - 2];
          }
        }
        cache_.update(address);
        if (address >= hereAbs) return broken();
        step.address = address;
        if (address < segmentSize_) {
          if (!fromTarget_) source_.prefetch(segmentPos_ + address, std::min(segmentSize_ - address, size));
        } else {
          __builtin_prefetch(window_ + (address - segmentSize_));
        }
      }
      push(step);
      here_ += size;
    }
  }

  Outcome runStep(const Step& step) {
    uint8_t* out = window_ + step.here;
    uint64_t left = step.size;
    switch (step.type) {
      case kAdd:
        return sec_.data.take(out, left) ? Outcome::Ok : Outcome::Damaged;
      case kRun: {
        uint8_t b;
        if (!sec_.data.byte(b)) return Outcome::Damaged;
        if (left > 0) std::memset(out, b, size_t(left));
        return Outcome::Ok;
      }
      case kCopy:
        break;
      default:
        return Outcome::Damaged;
    }
    uint64_t address = step.address;
    if (address < segmentSize_) {
      const uint64_t n = std::min(segmentSize_ - address, left);
      const bool ok = fromTarget_ ? target_.read(segmentPos_ + address, out, n)
                                  : source_.read(segmentPos_ + address, out, n);
      if (!ok) return Outcome::ReadFailed;
      out += n;
      left -= n;
      address = segmentSize_;
    }
    if (left > 0) {
      // From the window itself; `from` lies behind `out`.
      const uint8_t* from = window_ + (address - segmentSize_);
      const uint64_t distance = uint64_t(out - from);
      if (distance >= left) {
        copyBytes(out, from, size_t(left));
      } else {
        // An overlapping copy repeats the last `distance` bytes. Copying
        // from the fixed start in growing blocks gives the same bytes as a
        // byte-at-a-time copy: each block's source is already written.
        uint64_t block = distance;
        while (left > 0) {
          const uint64_t n = std::min(block, left);
          std::memcpy(out, from, size_t(n));
          out += n;
          left -= n;
          block = uint64_t(out - from);
        }
      }
    }
    return Outcome::Ok;
  }

  Sections& sec_;
  uint8_t* window_;
  const uint64_t windowLength_, segmentSize_, segmentPos_;
  const bool fromTarget_;
  Source& source_;
  Target& target_;
  AddressCache& cache_;
  uint64_t here_ = 0;  // of the next step decoded
  uint64_t decoded_ = 0, ran_ = 0;
  bool decodedAll_ = false;
  Step steps_[kAhead];
};

// Runs the instructions of one window into `window` (already T bytes long).
Outcome runInstructions(Sections& sec, uint8_t* window, uint64_t windowLength, uint64_t segmentSize,
                        uint64_t segmentPos, bool fromTarget, Source& source, Target& target, AddressCache& cache) {
  return WindowRun(sec, window, windowLength, segmentSize, segmentPos, fromTarget, source, target, cache).run();
}

}  // namespace

bool apply(const std::filesystem::path& patch, Source& source, Target& target, const ProgressFn& progress,
           std::string& error) {
  PatchReader reader;
  if (!reader.open(patch)) {
    error = message(kNotOpened);
    return false;
  }
  Header header;
  if (!reader.readHeader(header, error)) return false;

  std::vector<uint8_t> section[3];  // data, instructions, addresses, as stored in the patch
  // A compressed section is decompressed a piece at a time as the
  // instructions read it, into one of these.
  constexpr size_t kPiece = 256u << 10;
  std::unique_ptr<uint8_t[]> pieces;
  SectionDecoder decoders[3];
  std::vector<uint8_t> window;
  AddressCache cache;
  uint64_t produced = 0;

  for (;;) {
    if (!reader.more()) return true;
    const uint64_t windowStart = reader.offset();
    auto damaged = [&] {
      error = messageAt(kDamagedAt, windowStart);
      return false;
    };

    uint8_t indicator;
    if (!reader.readByte(indicator)) return damaged();
    if ((indicator & ~0x07) || (indicator & (kWinSource | kWinTarget)) == (kWinSource | kWinTarget))
      return damaged();
    const bool fromTarget = indicator & kWinTarget;
    uint64_t segmentSize = 0, segmentPos = 0;
    if (indicator & (kWinSource | kWinTarget)) {
      if (!reader.readVarint(segmentSize) || !reader.readVarint(segmentPos)) return damaged();
      const uint64_t available = fromTarget ? produced : source.size();
      if (segmentPos > available || segmentSize > available - segmentPos) {
        if (fromTarget) return damaged();
        error = message(kPastSourceEnd);
        return false;
      }
    }
    uint64_t encodingLength;
    if (!reader.readVarint(encodingLength)) return damaged();
    const uint64_t encodingStart = reader.offset();
    uint64_t windowLength;
    if (!reader.readVarint(windowLength) || windowLength > kMaxWindow) return damaged();
    uint8_t delta;
    if (!reader.readByte(delta)) return damaged();
    if ((delta & ~0x07) || (delta && header.secondary == kSecondaryNone)) return damaged();
    uint64_t lengths[3];
    for (uint64_t& length : lengths)
      if (!reader.readVarint(length) || length > encodingLength) return damaged();
    uint32_t expected = 0;
    if (indicator & kWinAdler) {
      uint8_t sum[4];
      if (!reader.readExact(sum, 4)) return damaged();
      expected = uint32_t(sum[0]) << 24 | uint32_t(sum[1]) << 16 | uint32_t(sum[2]) << 8 | sum[3];
    }

    // Nothing is sized from the patch's lengths before they are known to fit
    // in what is left of the file.
    if (encodingLength > reader.size() || encodingStart > reader.size() - encodingLength) {
      error = message(kCutShort);
      return false;
    }
    for (int i = 0; i < 3; ++i) {
      if (lengths[i] > reader.left()) {
        error = message(kCutShort);
        return false;
      }
      // A buffer that must grow lets go of its old bytes first: they are not
      // kept, and copying them over would hold both at once.
      if (lengths[i] > section[i].capacity()) std::vector<uint8_t>().swap(section[i]);
      section[i].resize(size_t(lengths[i]));
      if (!reader.readExact(section[i].data(), lengths[i])) {
        error = message(kCutShort);
        return false;
      }
    }
    if (reader.offset() - encodingStart != encodingLength) return damaged();

    if (!fromTarget && (indicator & kWinSource)) source.willRead(segmentPos, segmentSize);
    Sections sec;
    SectionCursor* cursors[3] = {&sec.data, &sec.inst, &sec.addr};
    for (int i = 0; i < 3; ++i) {
      SectionCursor& c = *cursors[i];
      if (delta & (1u << i)) {
        if (!pieces) pieces = std::make_unique<uint8_t[]>(3 * kPiece);
        if (!decoders[i].begin(section[i].data(), section[i].size())) return damaged();
        c.decoder = &decoders[i];
        c.piece = pieces.get() + i * kPiece;
        c.pieceSize = kPiece;
      } else {
        c.cur = section[i].data();
        c.end = c.cur + section[i].size();
      }
    }

    // Every byte of the window is written by its instructions: what it held
    // before is never copied into a larger buffer.
    if (windowLength > window.capacity()) std::vector<uint8_t>().swap(window);
    window.resize(size_t(windowLength));
    cache.reset();
    const Outcome outcome = runInstructions(sec, window.data(), windowLength, segmentSize, segmentPos, fromTarget,
                                            source, target, cache);
    if (outcome == Outcome::ReadFailed) {
      error = message(kReadFailed);
      return false;
    }
    if (outcome == Outcome::Damaged || !sec.data.done() || !sec.inst.done() || !sec.addr.done()) return damaged();

    if ((indicator & kWinAdler) && adler32(window.data(), window.size()) != expected) {
      error = messageAt(kWrongResult, produced);
      return false;
    }
    if (!target.write(window.data(), windowLength, &error)) return false;
    if (!progress(reader.offset(), reader.size())) {
      error = message(kCancelled);
      return false;
    }
    produced += windowLength;
  }
}

}  // namespace zant::launcher::vcdiff

/*
 * Lists the entries of a .zip archive and extracts them one at a time, with its own DEFLATE
 * decoder. listZip finds the end record near the end of the file, reads the directory it points to
 * and checks each record before adding an entry. zipExtract takes such an entry, seeks to its data
 * and works through two callbacks: one reads compressed bytes, the other checksums and writes the
 * output. For deflated data Inflater sits between them, pulling input into a bit buffer and
 * pushing output from a 64 KiB ring that doubles as its history.
 */
#include "launcher/update/zip.h"

#include <sys/types.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>

#include "launcher/text.h"
#include "shell/lang.h"

namespace zant::launcher {
namespace {

// Must stay a power of two, because kWindowMask wraps ring positions with a bitwise and, and no
// smaller than 32768, the farthest distance the tables below can give (24577 plus 13 extra bits).
constexpr size_t kBufferSize = 65536;
constexpr size_t kWindowMask = kBufferSize - 1;
constexpr int kMaxBits = 15;
constexpr int kDirectBits = 10;

// ---------------------------------------------------------------------------
// Huffman tables

struct Huffman {
  // Next 10 input bits (codes stored bit-reversed) -> symbol << 4 | length,
  // 0 for codes longer than 10 bits or none.
  uint16_t direct[1 << kDirectBits];
  uint16_t count[kMaxBits + 1];
  uint16_t symbol[288];
};

// Canonical codes are read from their top bit, but input bits are taken lowest first, so a code is
// turned round before it can index `direct`: 110 becomes 011.
unsigned reverseBits(unsigned code, int length) {
  unsigned out = 0;
  for (int i = 0; i < length; ++i, code >>= 1) out = (out << 1) | (code & 1);
  return out;
}

// Builds the table from the code lengths; false when a length is above 15 or
// the set is over-subscribed. An incomplete set is accepted.
bool buildHuffman(Huffman& h, const uint8_t* lengths, int n) {
  std::memset(&h, 0, sizeof h);
  for (int s = 0; s < n; ++s) {
    if (lengths[s] > kMaxBits) return false;
    ++h.count[lengths[s]];
  }
  h.count[0] = 0;
  // `left` is the number of codes still free at each length. It doubles with each added bit and
  // loses the codes used: lengths 1, 1, 1 give 2 - 3 = -1, so the set is refused.
  int left = 1;
  for (int len = 1; len <= kMaxBits; ++len) {
    left <<= 1;
    left -= h.count[len];
    if (left < 0) return false;
  }
  // Where each length's symbols start in `symbol`. Lengths 2, 1, 3, 3 for symbols 0 to 3 give the
  // order 1, 0, 2, 3, and the loop below then assigns them the codes 0, 10, 110 and 111.
  uint16_t offset[kMaxBits + 2] = {};
  for (int len = 1; len <= kMaxBits; ++len) offset[len + 1] = uint16_t(offset[len] + h.count[len]);
  for (int s = 0; s < n; ++s)
    if (lengths[s]) h.symbol[offset[lengths[s]]++] = uint16_t(s);
  // Canonical codes in order of length, then symbol.
  unsigned code = 0;
  int index = 0;
  for (int len = 1; len <= kMaxBits; ++len) {
    for (int k = 0; k < h.count[len]; ++k, ++index, ++code) {
      if (len > kDirectBits) continue;
      const unsigned rev = reverseBits(code, len);
      const uint16_t entry = uint16_t(h.symbol[index] << 4 | len);
      // A short code fills each slot whose low `len` bits match it, whatever input follows. 110 is
      // 3 when reversed, so it takes slots 3, 11, 19 and so on.
      for (unsigned i = rev; i < (1u << kDirectBits); i += 1u << len) h.direct[i] = entry;
    }
    code <<= 1;
  }
  return true;
}

Huffman gFixedLiterals;
Huffman gFixedDistances;
// Inflaters on several threads may start together: one builds the tables, the others wait, and
// afterwards they are only read.
std::once_flag gFixedOnce;

void buildFixedTables() {
  std::call_once(gFixedOnce, [] {
    uint8_t lengths[288];
    for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    buildHuffman(gFixedLiterals, lengths, 288);
    uint8_t distances[30];
    std::memset(distances, 5, sizeof distances);
    // Five bits allow 32 codes and only 30 are given out; decode answers -1 for the other two.
    buildHuffman(gFixedDistances, distances, 30);
  });
}

// Indexed by symbol - 257; the extra bits are added to the base. Symbol 266 has base 13 and one
// extra bit, so it stands for 13 or 14.
constexpr uint16_t kLengthBase[29] = {3,  4,  5,  6,  7,  8,  9,  10, 11,  13,  15,  17,  19,  23, 27,
                                      31, 35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258};
constexpr uint8_t kLengthExtra[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                      2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint16_t kDistanceBase[30] = {1,   2,   3,   4,   5,   7,    9,    13,   17,   25,   33,   49,    65,    97,    129,
                                        193, 257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577};
constexpr uint8_t kDistanceExtra[30] = {0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6,
                                        6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};
constexpr uint8_t kCodeLengthOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};

// ---------------------------------------------------------------------------
// The decoder

class Inflater {
 public:
  Inflater(const InflateRead& read, const InflateWrite& write) : read_(read), write_(write) {}

  bool run() {
    buildFixedTables();
    bool last = false;
    while (!last) {
      if (!need(3)) return false;
      last = take(1) != 0;
      const unsigned type = take(2);
      bool ok = false;
      if (type == 0) {
        ok = stored();
      } else if (type == 1) {
        ok = codes(gFixedLiterals, gFixedDistances);
      } else if (type == 2) {
        ok = dynamic();
      }
      if (!ok) return false;
    }
    // put hands over the ring each time it fills, so only the remainder is due here, and nothing
    // when the output ended exactly on a full ring.
    return pos_ == 0 || write_(out_.get(), pos_);
  }

 private:
  // Adds input bytes one at a time until more than 56 bits are held or the
  // input ends.
  void refill() {
    // A byte is added only while 56 or fewer bits are held, so bits_ never passes 64 and the shift
    // below stays under 64.
    while (bits_ <= 56) {
      if (inPos_ == inLen_) {
        if (eof_) return;
        const size_t got = read_(in_.get(), kBufferSize);
        if (got == 0 || got > kBufferSize) {
          eof_ = true;
          inPos_ = inLen_ = 0;
          return;
        }
        inPos_ = 0;
        inLen_ = got;
      }
      acc_ |= uint64_t(in_[inPos_++]) << bits_;
      bits_ += 8;
    }
  }
  bool need(int n) {
    if (bits_ < n) refill();
    return bits_ >= n;
  }
  // The caller must have made sure that n bits are held. With n = 0 it gives 0 and takes nothing.
  unsigned take(int n) {
    const unsigned v = unsigned(acc_ & ((uint64_t(1) << n) - 1));
    acc_ >>= n;
    bits_ -= n;
    return v;
  }
  bool bitsOf(int n, unsigned& v) {
    if (!need(n)) return false;
    v = take(n);
    return true;
  }

  bool put(unsigned char byte) {
    out_[pos_++] = byte;
    ++produced_;
    if (pos_ == kBufferSize) {
      // Only the position goes back to 0. The bytes stay in the ring, where later matches still
      // copy from them.
      pos_ = 0;
      if (!write_(out_.get(), kBufferSize)) return false;
    }
    return true;
  }

  // -1 when no code matches.
  int decode(const Huffman& h) {
    // Fewer than 15 bits after this is no error in itself, as the last codes of a stream may be
    // short. Both paths below check a code's length against bits_.
    if (bits_ < kMaxBits) refill();
    const uint16_t entry = h.direct[acc_ & ((1u << kDirectBits) - 1)];
    if (entry != 0 && (entry & 15) <= bits_) {
      take(entry & 15);
      return entry >> 4;
    }
    // Finds longer codes bit by bit. `first` is the first code of the current length and `index`
    // its place in `symbol`; a code less than `count` above `first` has this length. With the
    // codes 0, 10, 110, 111, input 110 reaches length 3 with first = 6 and index = 2, so it gives
    // symbol[2].
    int code = 0, first = 0, index = 0;
    uint64_t acc = acc_;
    for (int len = 1; len <= kMaxBits && len <= bits_; ++len) {
      code |= int(acc & 1);
      acc >>= 1;
      const int count = h.count[len];
      if (code - count < first) {
        take(len);
        return h.symbol[index + (code - first)];
      }
      index += count;
      first += count;
      first <<= 1;
      code <<= 1;
    }
    return -1;
  }

  bool stored() {
    // Stored data starts on a byte boundary. Since refill adds whole bytes, bits_ & 7 is the
    // unread rest of the current byte: with 61 bits held, 5 are dropped.
    take(bits_ & 7);
    unsigned len = 0, nlen = 0;
    if (!bitsOf(16, len) || !bitsOf(16, nlen)) return false;
    if ((len ^ 0xFFFFu) != nlen) return false;
    for (unsigned i = 0; i < len; ++i) {
      unsigned byte = 0;
      if (!bitsOf(8, byte) || !put(uint8_t(byte))) return false;
    }
    return true;
  }

  bool dynamic() {
    unsigned hlit = 0, hdist = 0, hclen = 0;
    if (!bitsOf(5, hlit) || !bitsOf(5, hdist) || !bitsOf(4, hclen)) return false;
    // These limits keep the total at 286 + 30 or less, the size of `lengths`.
    if (hlit > 29 || hdist > 29) return false;
    uint8_t clen[19] = {};
    for (unsigned i = 0; i < hclen + 4; ++i) {
      unsigned v = 0;
      if (!bitsOf(3, v)) return false;
      clen[kCodeLengthOrder[i]] = uint8_t(v);
    }
    Huffman lencode;
    if (!buildHuffman(lencode, clen, 19)) return false;
    // Both sets of lengths are coded as one sequence, so a repeat may begin among the literals and
    // run on into the distances. They are split at nlit only when the tables are built.
    const unsigned nlit = hlit + 257, total = nlit + hdist + 1;
    uint8_t lengths[286 + 30] = {};
    unsigned n = 0;
    while (n < total) {
      const int sym = decode(lencode);
      if (sym < 0) return false;
      if (sym < 16) {
        lengths[n++] = uint8_t(sym);
        continue;
      }
      unsigned repeat = 0, extra = 0;
      uint8_t value = 0;
      if (sym == 16) {
        if (n == 0 || !bitsOf(2, extra)) return false;
        value = lengths[n - 1];
        repeat = 3 + extra;
      } else if (sym == 17) {
        if (!bitsOf(3, extra)) return false;
        repeat = 3 + extra;
      } else {
        if (!bitsOf(7, extra)) return false;
        repeat = 11 + extra;
      }
      if (n + repeat > total) return false;
      while (repeat--) lengths[n++] = value;
    }
    // Symbol 256 ends a block; without a code for it, codes() could only leave by failing.
    if (lengths[256] == 0) return false;
    Huffman lit, dist;
    if (!buildHuffman(lit, lengths, int(nlit)) || !buildHuffman(dist, lengths + nlit, int(hdist + 1))) return false;
    return codes(lit, dist);
  }

  bool codes(const Huffman& lit, const Huffman& dist) {
    for (;;) {
      const int sym = decode(lit);
      if (sym < 0) return false;
      if (sym < 256) {
        if (!put(uint8_t(sym))) return false;
        continue;
      }
      if (sym == 256) return true;
      if (sym > 285) return false;
      unsigned extra = 0;
      if (!bitsOf(kLengthExtra[sym - 257], extra)) return false;
      unsigned length = kLengthBase[sym - 257] + extra;
      const int dsym = decode(dist);
      if (dsym < 0 || dsym > 29) return false;
      // A symbol without extra bits sets `extra` to 0 here, so the value left from the length is
      // not added to the distance.
      if (!bitsOf(kDistanceExtra[dsym], extra)) return false;
      const unsigned distance = kDistanceBase[dsym] + extra;
      // Nothing lies before the first output byte, and the ring's memory is not initialised, so a
      // distance may only reach bytes already produced.
      if (distance > produced_) return false;
      // The subtraction may wrap below zero; the mask brings it back into the ring. pos_ 10 and
      // distance 20 give 65526.
      size_t from = (pos_ - distance) & kWindowMask;
      // The first test is strict because this path bypasses put: a copy that fills the ring has to
      // go through put to be flushed.
      if (pos_ + length < kBufferSize && from + length <= pos_) {
        // Neither side wraps and the source lies wholly behind: one block.
        std::memcpy(out_.get() + pos_, out_.get() + from, length);
        pos_ += length;
        produced_ += length;
        continue;
      }
      // Going byte by byte lets a match read what it has just written: distance 1 and length 5
      // repeat the last byte five times. put may also flush and wrap pos_ midway.
      while (length--) {
        if (!put(out_[from])) return false;
        from = (from + 1) & kWindowMask;
      }
    }
  }

  // Held by reference, so both callables must outlive the Inflater.
  const InflateRead& read_;
  const InflateWrite& write_;
  std::unique_ptr<unsigned char[]> in_{new unsigned char[kBufferSize]};
  std::unique_ptr<unsigned char[]> out_{new unsigned char[kBufferSize]};
  size_t inPos_ = 0, inLen_ = 0;
  bool eof_ = false;
  uint64_t acc_ = 0;
  int bits_ = 0;
  size_t pos_ = 0;
  uint64_t produced_ = 0;
};

// ---------------------------------------------------------------------------
// Archive files

uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
// Each byte is widened before its shift; p[3] << 24 as a plain int could overflow.
uint32_t le32(const unsigned char* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

File openFile(const std::filesystem::path& path, const char* mode) { return File(std::fopen(path.c_str(), mode)); }

// A short read counts as failure. On success the file position is just past the bytes read, which
// zipExtract relies on.
bool readAt(FILE* f, uint64_t offset, void* buffer, size_t size) {
  if (fseeko(f, off_t(offset), SEEK_SET) != 0) return false;
  return std::fread(buffer, 1, size, f) == size;
}

bool failWith(std::string& error, std::string message) {
  error = std::move(message);
  return false;
}

// Two dots in a row are refused wherever they stand, so a plain name such as "a..b" is turned down
// too.
bool namesOutside(const std::string& name) {
  if (name.empty() || name[0] == '/' || name[0] == '\\') return true;
  return name.size() >= 2 && name.find("..") != std::string::npos;
}

}  // namespace

bool inflate(const InflateRead& read, const InflateWrite& write) { return Inflater(read, write).run(); }

// Entries added before a failure stay in the list, so it is complete only when this returns true.
bool listZip(const std::filesystem::path& archive, std::vector<ZipEntry>& entries, std::string& error) {
  entries.clear();
  const char* cannotRead = "cannot read the archive";
  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(archive, ec);
  if (ec) return failWith(error, lang::translate(cannotRead));
  File f = openFile(archive, "rb");
  if (!f || size < 22) return failWith(error, lang::translate(cannotRead));
  // The end record is 22 bytes and a comment of up to 65535 may follow it, so this much of the
  // tail is sure to hold it.
  const size_t tailSize = size_t(std::min<uint64_t>(size, 65558));
  std::vector<unsigned char> tail(tailSize);
  if (!readAt(f.get(), size - tailSize, tail.data(), tailSize)) return failWith(error, lang::translate(cannotRead));
  const unsigned char* end = nullptr;
  // Searches backwards from the last place where 22 bytes still fit, so the fields read from `end`
  // lie inside `tail`.
  for (size_t i = tailSize - 22 + 1; i-- > 0;) {
    if (le32(&tail[i]) == 0x06054B50u) {
      end = &tail[i];
      break;
    }
  }
  if (!end) return failWith(error, lang::translate("not a .zip archive"));
  const char* zip64 = "a ZIP64 archive, which is not read here";
  const char* cutShort = "the archive is cut short";
  const uint16_t count = le16(end + 10);
  const uint32_t dirSize = le32(end + 12);
  const uint32_t dirOffset = le32(end + 16);
  if (dirOffset == 0xFFFFFFFFu || count == 0xFFFF) return failWith(error, lang::translate(zip64));
  // Added in 64 bits so that the sum cannot wrap. It also limits the buffer below to the size of
  // the file.
  if (uint64_t(dirOffset) + dirSize > size) return failWith(error, lang::translate(cutShort));
  std::vector<unsigned char> dir(dirSize);
  if (dirSize && !readAt(f.get(), dirOffset, dir.data(), dirSize)) return failWith(error, lang::translate(cannotRead));
  size_t p = 0;
  for (unsigned k = 0; k < count; ++k) {
    const char* damaged = "the archive's directory is damaged";
    // p never exceeds dirSize (see the end of the loop), so this subtraction cannot wrap.
    if (dirSize - p < 46 || le32(&dir[p]) != 0x02014B50u) return failWith(error, lang::translate(damaged));
    const unsigned char* h = &dir[p];
    const size_t nameLength = le16(h + 28), extraLength = le16(h + 30), commentLength = le16(h + 32);
    if (dirSize - p - 46 < nameLength) return failWith(error, lang::translate(damaged));
    ZipEntry e;
    e.name.assign(reinterpret_cast<const char*>(h + 46), nameLength);
    e.isDirectory = !e.name.empty() && e.name.back() == '/';
    e.method = le16(h + 10);
    e.crc32 = le32(h + 16);
    e.compressedSize = le32(h + 20);
    e.uncompressedSize = le32(h + 24);
    e.localHeaderOffset = le32(h + 42);
    if (le16(h + 8) & 1) return failWith(error, lang::translate("an encrypted archive"));
    if (!e.isDirectory && e.method != 0 && e.method != 8)
      return failWith(error, trArgs("the archive uses a compression that is not read here ({1})",
                                    {std::to_string(e.method)}));
    if (e.compressedSize == 0xFFFFFFFFu || e.uncompressedSize == 0xFFFFFFFFu || e.localHeaderOffset == 0xFFFFFFFFu)
      return failWith(error, lang::translate(zip64));
    if (namesOutside(e.name)) return failWith(error, lang::translate("the archive names a file outside its folder"));
    if (e.localHeaderOffset + 30 > size || e.compressedSize > size) return failWith(error, lang::translate(cutShort));
    entries.push_back(std::move(e));
    p += 46 + nameLength + extraLength + commentLength;
    if (p > dirSize) p = dirSize;  // a following entry then reads as damaged
  }
  return true;
}

bool zipExtract(const std::filesystem::path& archive, const ZipEntry& entry, const std::filesystem::path& target,
                const ZipProgress& progress, std::string& error) {
  File in = openFile(archive, "rb");
  unsigned char header[30];
  // The name and extra lengths come from the local header, as its extra field may differ from the
  // directory's. The seek counts from the end of the 30 bytes just read.
  if (!in || !readAt(in.get(), entry.localHeaderOffset, header, sizeof header) || le32(header) != 0x04034B50u ||
      fseeko(in.get(), off_t(le16(header + 26)) + le16(header + 28), SEEK_CUR) != 0)
    return failWith(error, trArgs("cannot read {1} from the archive", {entry.name}));
  std::error_code ec;
  if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path(), ec);
  // Opening empties an existing target, so it comes after the archive and the entry's header have
  // been checked.
  File out = openFile(target, "wb");
  if (!out) return failWith(error, trArgs("cannot write {1}", {target}));

  bool cutShort = false, cancelled = false, writeError = false;
  uint64_t remaining = entry.compressedSize, consumed = 0, written = 0;
  uint32_t crc = 0;
  // Gives 0 at the end of the entry, on a short file and on cancelling; the flags tell these apart
  // afterwards. `remaining` keeps it from reading into the next entry.
  const InflateRead read = [&](unsigned char* buffer, size_t capacity) -> size_t {
    if (remaining == 0 || cutShort || cancelled) return 0;
    const size_t want = size_t(std::min<uint64_t>(remaining, capacity));
    if (std::fread(buffer, 1, want, in.get()) != want) {
      cutShort = true;
      return 0;
    }
    remaining -= want;
    consumed += want;
    if (progress && !progress(consumed)) {
      cancelled = true;
      return 0;
    }
    return want;
  };
  const InflateWrite write = [&](const unsigned char* bytes, size_t count) {
    // Output beyond the listed size is stopped before it is written. No flag is set, so it ends in
    // the message about damage.
    if (written + count > entry.uncompressedSize) return false;
    crc = crc32(crc, bytes, count);
    written += count;
    if (std::fwrite(bytes, 1, count, out.get()) != count) {
      writeError = true;
      return false;
    }
    return true;
  };
  bool ended = false;
  if (entry.method == 8) {
    ended = inflate(read, write);
  } else {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kBufferSize]);
    ended = true;
    while (const size_t got = read(buffer.get(), kBufferSize)) {
      if (!write(buffer.get(), got)) {
        ended = false;
        break;
      }
    }
  }
  if (ended && std::fflush(out.get()) != 0) writeError = true;
  // Closed by hand because FileCloser drops the result of fclose, which may be the first to report
  // a failed write. release() prevents a second close.
  if (std::fclose(out.release()) != 0 && ended) writeError = true;
  // The specific causes come first: each of them also stops the data early and would otherwise be
  // reported as a damaged entry.
  if (cancelled) return failWith(error, lang::translate("cancelled"));
  if (writeError) return failWith(error, lang::translate("disk full or not writable"));
  if (cutShort) return failWith(error, lang::translate("the archive is cut short"));
  if (ended && written == entry.uncompressedSize && crc == entry.crc32) return true;
  return failWith(error, trArgs("{1} in the archive is damaged (its checksum does not match)", {entry.name}));
}

}  // namespace zant::launcher

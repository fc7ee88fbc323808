/*
 * Collects the bytes of sound files as the guest reads them and turns them into PCM once the file
 * is closed. captureVagRead opens a row for a descriptor when its bytes begin with the magic and
 * appends later reads; finishVagCapture passes the row to decodeVag, files the result through
 * fileSoundSample and drops the row. One mutex guards the rows, and the cache's own mutex is taken
 * inside it, so code holding the cache's lock must not call finishVagCapture.
 */
#include "stubs/vag_samples.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <vector>

namespace ps2_stubs {

namespace {

struct VagCapture {
  uint32_t guestAddress = 0;
  std::vector<uint8_t> bytes;
};

struct CaptureTable {
  std::mutex mutex;
  std::unordered_map<int32_t, VagCapture> rows;
};

CaptureTable& captures() {
  static CaptureTable table;
  return table;
}

bool hasMagic(const uint8_t* b, size_t n) {
  return n >= 4 && (std::memcmp(b, "VAGp", 4) == 0 || std::memcmp(b, "pGAV", 4) == 0);
}

uint32_t bigEndianWord(const uint8_t* b) {
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | b[3];
}

constexpr int32_t kWeights[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};

}  // namespace

std::optional<SoundSample> decodeVag(const uint8_t* bytes, size_t length) {
  if (length < kVagHeaderBytes || !hasMagic(bytes, length)) return std::nullopt;
  SoundSample sample;
  const uint32_t rate = bigEndianWord(bytes + 16);
  sample.rate = rate != 0 ? rate : kVagDefaultRate;
  const uint64_t dataSize = bigEndianWord(bytes + 12);
  const uint64_t blocks = (dataSize + 15) / 16;
  // Room only for what is there: the header's size may promise gigabytes.
  const uint64_t present = std::min<uint64_t>(dataSize, length - kVagHeaderBytes);
  sample.pcm.reserve(static_cast<size_t>((present + 15) / 16 * 28));
  int32_t s1 = 0, s2 = 0;
  for (uint64_t i = 0; i < blocks; ++i) {
    const uint64_t at = kVagHeaderBytes + 16 * i;
    // A block cut short by the end of the bytes is dropped: 68 bytes hold one block, not two.
    if (at + 16 > length) break;
    const uint8_t* block = bytes + at;
    int shift = block[0] & 0x0F;
    if (shift > 12) shift = 9;
    int filter = (block[0] >> 4) & 0x07;
    if (filter > 4) filter = 0;
    const int32_t w1 = kWeights[filter][0], w2 = kWeights[filter][1];
    // A shift of 0 to 12 gives a scale of 4096 to 1; the nibble -8 at shift 0 thus becomes -32768.
    const int32_t scale = 1 << (12 - shift);
    for (int k = 0; k < 28; ++k) {
      const uint8_t byte = block[2 + k / 2];
      const int32_t nibble = (k & 1) ? byte >> 4 : byte & 0x0F;
      int32_t v = (nibble >= 8 ? nibble - 16 : nibble) * scale;
      // With filter 1 and s1 = 100 this adds 6032 / 64 = 94; with s1 = -100 it adds -5968 / 64 =
      // -93.
      v += (w1 * s1 + w2 * s2 + 32) / 64;  // toward zero
      const int32_t out = std::clamp(v, -32768, 32767);
      sample.pcm.push_back(static_cast<int16_t>(out));
      s2 = s1;
      s1 = out;
    }
  }
  return sample;
}

void captureVagRead(int32_t descriptor, uint32_t address, const uint8_t* bytes, size_t count) {
  CaptureTable& t = captures();
  std::lock_guard lock(t.mutex);
  const auto it = t.rows.find(descriptor);
  if (it != t.rows.end()) {
    // Later reads are appended without regard to their address; the first one alone sets where the
    // sample is filed.
    if (it->second.bytes.size() + count <= kVagCaptureLimit)
      it->second.bytes.insert(it->second.bytes.end(), bytes, bytes + count);
    return;
  }
  if (!hasMagic(bytes, count)) return;
  VagCapture& capture = t.rows[descriptor];
  capture.guestAddress = address;
  if (count <= kVagCaptureLimit) capture.bytes.assign(bytes, bytes + count);
}

void finishVagCapture(int32_t descriptor, SoundSampleCache* cache) {
  CaptureTable& t = captures();
  std::lock_guard lock(t.mutex);
  const auto it = t.rows.find(descriptor);
  if (it == t.rows.end()) return;
  const VagCapture& capture = it->second;
  if (cache && capture.bytes.size() >= kVagHeaderBytes) {
    if (std::optional<SoundSample> sample = decodeVag(capture.bytes.data(), capture.bytes.size()))
      fileSoundSample(*cache, capture.guestAddress, *sample);
  }
  t.rows.erase(it);
}

void resetVagCaptures() {
  CaptureTable& t = captures();
  std::lock_guard lock(t.mutex);
  t.rows.clear();
}

void fileSoundSample(SoundSampleCache& cache, uint32_t address, const SoundSample& sample) {
  // 0x20100000 and 0x00100000 both give the key 0x100000, so mirrors of one address share an
  // entry.
  const uint32_t key = address & 0x1FFFFFF;
  std::lock_guard lock(cache.mutex);
  SoundSampleCache::Entry& entry = cache.byAddress[key];
  entry.key = key;
  entry.sample = sample;
  cache.lastCachedAddress = key;
  cache.samplesByVoice.push_back(sample);
  cache.keysByVoice.push_back(key);
  // Both vectors lose their oldest element together, because an index must mean the same sample in
  // each; byAddress keeps its entry.
  if (cache.samplesByVoice.size() > kRecentSamples) {
    cache.samplesByVoice.erase(cache.samplesByVoice.begin());
    cache.keysByVoice.erase(cache.keysByVoice.begin());
  }
}

}  // namespace ps2_stubs

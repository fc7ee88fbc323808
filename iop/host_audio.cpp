/*
 * Carries 16-bit stereo frames from their producer to the platform's audio stream through a fixed
 * ring, optionally copying them to a WAV file. The submit side stores frames and then publishes a
 * running total; the stream callback reads behind it, varying its step slightly to hold the
 * backlog near a target. Both totals count frames since the last reset and are masked to index the
 * ring. The ring works with atomics and fields owned by the reader, while the output settings and
 * the dump each have a mutex. Stopping is what puts the dump's real size into its header.
 */
#include "iop/host_audio.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/bytes.h"

namespace {

using zant::platform::kAudioDeviceRate;

// `volume` keeps the user's setting through a mute; `master` is the value handed to the platform,
// 0 while muted.
struct OutputState {
  std::mutex mutex;
  bool started = false;
  float volume = 1.0f;
  bool muted = false;
  float master = 1.0f;
};

OutputState& output() {
  static OutputState state;
  return state;
}

// The ring and its reader. Each frame is one 32-bit word (left in the low
// half), stored and loaded whole, so a reader that fell behind reads old or
// new frames but never half of one. `written` is the writer's, published
// with release ordering after the frames; the rest is the reader's own.
struct Ring {
  std::atomic<uint32_t> frames[HostAudio::kRingFrames];
  std::atomic<uint64_t> written{0};
  std::atomic<uint64_t> consumed{0};
  // Fraction of a frame by which the next output position lies past `consumed`, carried from one
  // callback to the next.
  double phase = 0.0;
  double level = HostAudio::kTargetFrames;
  // False while the reader plays silence and waits for kTargetFrames to gather.
  bool primed = false;
  std::atomic<uint32_t> levelForStats{HostAudio::kTargetFrames};
  std::atomic<uint32_t> skips{0};
  std::atomic<uint32_t> dryRuns{0};
  std::atomic<bool> statsOn{false};  // set by start, read by the writer
};

Ring& ring() {
  static Ring r;
  return r;
}

// `on` lets submit skip the mutex when no dump runs; `file` and `full`, checked under the mutex,
// decide whether bytes are written. `bytes` excludes the header.
struct Dump {
  std::mutex mutex;
  std::FILE* file = nullptr;
  uint64_t bytes = 0;
  bool full = false;
  std::atomic<bool> on{false};
};

Dump& dump() {
  static Dump d;
  return d;
}

bool turboOn() {
  const char* value = std::getenv("ZANT_TURBO");
  return value && value[0] != '\0' && value[0] != '0';
}

// Going through uint16_t stops a negative left sample from sign-extending over the right one: left
// -1 and right 2 pack to 0x0002FFFF.
uint32_t packFrame(const AudioFrame& f) { return uint32_t(uint16_t(f.left)) | (uint32_t(uint16_t(f.right)) << 16); }
int16_t leftOf(uint32_t word) { return int16_t(uint16_t(word)); }
int16_t rightOf(uint32_t word) { return int16_t(uint16_t(word >> 16)); }

// The difference is taken in int, so even -32768 to 32767 does not overflow. With a = 100, b = 200
// and t = 0.25 the result is 125.
int16_t interpolate(int16_t a, int16_t b, double t) { return int16_t(double(a) + double(b - a) * t); }

void openDump(const char* path) {
  Dump& d = dump();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.file) return;
  d.file = std::fopen(path, "wb");
  if (!d.file) return;
  uint8_t header[44];
  // The length is unknown until closeDump, so a placeholder stands in the header; it stays there
  // if the dump is not closed.
  writeWavHeader(header, 2, kAudioDeviceRate, HostAudio::kDumpPlaceholderBytes);
  std::fwrite(header, 1, sizeof header, d.file);
  d.bytes = 0;
  d.full = false;
  // Raised last, so submit starts appending after the header is in place.
  d.on.store(true, std::memory_order_release);
}

void closeDump() {
  Dump& d = dump();
  // The exchange lets one caller do the closing. A submit that saw the flag just before finds
  // `file` null once it gets the mutex.
  if (!d.on.exchange(false, std::memory_order_acq_rel)) return;
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.file) return;
  uint8_t header[44];
  writeWavHeader(header, 2, kAudioDeviceRate, uint32_t(d.bytes));
  if (std::fseek(d.file, 0, SEEK_SET) == 0) std::fwrite(header, 1, sizeof header, d.file);
  std::fclose(d.file);
  d.file = nullptr;
  d.bytes = 0;
  d.full = false;
}

void appendToDump(const AudioFrame* frames, uint64_t count) {
  Dump& d = dump();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (!d.file || d.full) return;
  const uint64_t size = count * sizeof(uint32_t);
  // Comparing with the remaining room avoids overflowing a sum. A block that does not fit is
  // dropped whole, and the dump stays full until it is reopened.
  if (size > HostAudio::kDumpMostBytes - d.bytes) {
    d.full = true;
    std::fputs("[audio] the dump reached the largest size a WAV file holds; it records nothing more\n", stderr);
    return;
  }
  uint8_t bytes[64 * 4];
  for (uint64_t done = 0; done < count;) {
    // Written in pieces of up to 64 frames: 150 frames go out as 64, 64 and 22.
    const uint64_t n = std::min<uint64_t>(64, count - done);
    for (uint64_t i = 0; i < n; ++i) {
      zant::bytes::store<int16_t>(bytes + 4 * i, frames[done + i].left);
      zant::bytes::store<int16_t>(bytes + 4 * i + 2, frames[done + i].right);
    }
    d.bytes += std::fwrite(bytes, 1, size_t(n * 4), d.file);
    done += n;
  }
}

}  // namespace

// `h` must have room for 44 bytes. The samples are 16-bit PCM, so a stereo frame takes 4 bytes and
// a rate of 48000 gives 192000 bytes per second.
void writeWavHeader(uint8_t* h, uint16_t channels, uint32_t rate, uint32_t dataBytes) {
  const uint16_t frameBytes = uint16_t(2 * channels);
  std::memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
  zant::bytes::store32(h + 4, dataBytes + 36);
  std::memcpy(h + 8, "WAVEfmt ", 8);
  zant::bytes::store32(h + 16, 16);
  zant::bytes::store<uint16_t>(h + 20, 1);
  zant::bytes::store<uint16_t>(h + 22, channels);
  zant::bytes::store32(h + 24, rate);
  zant::bytes::store32(h + 28, rate * frameBytes);
  zant::bytes::store<uint16_t>(h + 32, frameBytes);
  zant::bytes::store<uint16_t>(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  zant::bytes::store32(h + 40, dataBytes);
}

void HostAudio::start() {
  if (const char* stats = std::getenv("ZANT_AUDIO_STATS")) ring().statsOn.store(std::strtol(stats, nullptr, 10) != 0, std::memory_order_relaxed);
  const char* path = std::getenv("ZANT_AUDIO_DUMP");
  // Opened before the device checks, so a dump works with no audio device or in turbo mode.
  if (path && path[0] != '\0') openDump(path);

  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.started || !zant::platform::audioDeviceReady() || turboOn()) return;
  if (!zant::platform::startAudioStream(&HostAudio::streamCallback)) return;
  s.started = true;
}

void HostAudio::stop() {
  {
    OutputState& s = output();
    std::lock_guard<std::mutex> lock(s.mutex);
    // Stopping under the lock cannot deadlock with streamCallback, which does not take this mutex.
    if (s.started) zant::platform::stopAudioStream();
    s.started = false;
  }
  closeDump();
}

bool HostAudio::started() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.started;
}

bool HostAudio::dumping() { return dump().on.load(std::memory_order_acquire); }

void HostAudio::submit(const AudioFrame* frames, uint64_t count) {
  if (count == 0) return;
  if (dump().on.load(std::memory_order_acquire)) appendToDump(frames, count);
  Ring& r = ring();
  // A plain load and later store, not an atomic add, so one thread at a time may submit. There is
  // no check for room: a slow reader has its oldest frames overwritten.
  const uint64_t before = r.written.load(std::memory_order_relaxed);
  for (uint64_t i = 0; i < count; ++i)
    r.frames[(before + i) & (kRingFrames - 1)].store(packFrame(frames[i]), std::memory_order_relaxed);
  const uint64_t after = before + count;
  // Release pairs with the callback's acquire, so a reader that sees the new total also sees the
  // frames below it.
  r.written.store(after, std::memory_order_release);
  // The quotients differ when the total crosses a multiple of the period; with a period of 1000,
  // going from 990 to 1010 reports.
  if (r.statsOn.load(std::memory_order_relaxed) && after / kStatsPeriod != before / kStatsPeriod) {
    const uint64_t consumed = r.consumed.load(std::memory_order_acquire);
    const uint32_t dry = r.dryRuns.exchange(0, std::memory_order_relaxed);
    const uint32_t skips = r.skips.exchange(0, std::memory_order_relaxed);
    std::fprintf(stderr, "[audio] %llu s made, %lld frames waiting (about %u), ran dry %u times, skipped ahead %u times\n",
                 static_cast<unsigned long long>(after / kAudioDeviceRate), static_cast<long long>(after - consumed),
                 r.levelForStats.load(std::memory_order_relaxed), dry, skips);
  }
}

void HostAudio::streamCallback(int16_t* out, uint32_t count) {
  Ring& r = ring();
  const uint64_t written = r.written.load(std::memory_order_acquire);
  uint64_t consumed = r.consumed.load(std::memory_order_relaxed);
  uint64_t available = written - consumed;
  // Too large a backlog means old sound and frames at risk of being overwritten, so the reader
  // jumps to kTargetFrames behind the writer and restarts its phase and average there.
  if (available > kMostWaiting) {
    consumed = written - kTargetFrames;
    r.phase = 0.0;
    r.level = kTargetFrames;
    r.skips.fetch_add(1, std::memory_order_relaxed);
    available = kTargetFrames;
  }
  if (!r.primed) {
    if (available < kTargetFrames) {
      std::memset(out, 0, size_t(count) * 2 * sizeof(int16_t));
      r.consumed.store(consumed, std::memory_order_release);
      return;
    }
    r.primed = true;
    r.phase = 0.0;
    r.level = double(available);
  }
  // Each callback closes 2% of the gap, so bursts from submit hardly bend the pitch: a level of
  // 1000 with 1500 frames available becomes 1010.
  r.level += (double(available) - r.level) * 0.02;
  r.levelForStats.store(uint32_t(r.level), std::memory_order_relaxed);
  const double step = stepForLevel(r.level);

  uint32_t filled = 0;
  double phase = r.phase;
  for (; filled < count; ++filled) {
    const uint64_t i = uint64_t(phase);
    // Interpolation needs frame i + 1 as well, so the newest frame waits for its successor.
    if (i + 1 >= available) break;
    const uint32_t a = r.frames[(consumed + i) & (kRingFrames - 1)].load(std::memory_order_relaxed);
    const uint32_t b = r.frames[(consumed + i + 1) & (kRingFrames - 1)].load(std::memory_order_relaxed);
    const double t = phase - double(i);
    out[2 * filled] = interpolate(leftOf(a), leftOf(b), t);
    out[2 * filled + 1] = interpolate(rightOf(a), rightOf(b), t);
    phase += step;
  }
  // Whole frames passed are released and the fraction is kept: a phase of 512.3 consumes 512 and
  // leaves 0.3.
  const uint64_t used = std::min<uint64_t>(available, uint64_t(phase));
  r.phase = phase - double(used);
  r.consumed.store(consumed + used, std::memory_order_release);
  if (filled < count) {
    std::memset(out + 2 * size_t(filled), 0, size_t(count - filled) * 2 * sizeof(int16_t));
    // After running dry, playback waits for a full target again instead of stuttering on each few
    // frames that arrive.
    r.primed = false;
    r.dryRuns.fetch_add(1, std::memory_order_relaxed);
  }
}

double HostAudio::stepForLevel(double level) {
  // The step stays within 0.995 and 1.005. At one and a half times the target it is 1.0025, which
  // drains the surplus; below the target it falls under 1 and the backlog grows.
  return 1.0 + 0.005 * std::clamp((level - kTargetFrames) / kTargetFrames, -1.0, 1.0);
}

void HostAudio::setVolume(float volume) {
  // NaN fails both range comparisons and would reach the platform, hence its own test.
  if (std::isnan(volume) || volume < 0.0f) volume = 0.0f;
  if (volume > 1.0f) volume = 1.0f;
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.volume = volume;
  s.master = s.muted ? 0.0f : volume;
  zant::platform::setAudioMasterVolume(s.master);
}

float HostAudio::volume() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.volume;
}

void HostAudio::setMuted(bool muted) {
  float volume;
  {
    OutputState& s = output();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.muted == muted) return;
    s.muted = muted;
    volume = s.volume;
  }
  // Called after the scope above has released the mutex, which setVolume locks itself; it derives
  // the master volume from the new mute flag.
  setVolume(volume);
}

bool HostAudio::muted() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.muted;
}

float HostAudio::masterVolume() {
  OutputState& s = output();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.master;
}

HostAudio::ReaderState HostAudio::readerState() {
  Ring& r = ring();
  ReaderState st;
  st.written = r.written.load(std::memory_order_acquire);
  st.consumed = r.consumed.load(std::memory_order_acquire);
  // `phase`, `level` and `primed` are plain fields of the reader, so call this while no callback
  // is running.
  st.phase = r.phase;
  st.level = r.level;
  st.primed = r.primed;
  st.skips = r.skips.load(std::memory_order_relaxed);
  st.dryRuns = r.dryRuns.load(std::memory_order_relaxed);
  return st;
}

void HostAudio::resetForTesting() {
  // Must come first: it ends the stream before the reader's plain fields are rewritten, and closes
  // a running dump.
  stop();
  {
    OutputState& s = output();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.started = false;
    s.volume = 1.0f;
    s.muted = false;
    s.master = 1.0f;
  }
  zant::platform::setAudioMasterVolume(1.0f);
  Ring& r = ring();
  for (std::atomic<uint32_t>& f : r.frames) f.store(0, std::memory_order_relaxed);
  r.written.store(0, std::memory_order_release);
  r.consumed.store(0, std::memory_order_release);
  r.phase = 0.0;
  r.level = kTargetFrames;
  r.primed = false;
  r.levelForStats.store(kTargetFrames, std::memory_order_relaxed);
  r.skips.store(0, std::memory_order_relaxed);
  r.dryRuns.store(0, std::memory_order_relaxed);
  r.statsOn.store(false, std::memory_order_relaxed);
}

void HostAudio::setDumpBytesForTesting(uint64_t bytes) {
  Dump& d = dump();
  std::lock_guard<std::mutex> lock(d.mutex);
  // Lets a test reach the size limit without writing that much; closeDump would put this number in
  // the header.
  d.bytes = bytes;
}

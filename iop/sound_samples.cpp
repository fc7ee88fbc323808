// Sound samples of the game played as host sounds: the cache's playing list
// and the sound-library request that starts them. Game thread, under the
// cache's lock.

#include <vector>

#include "iop/host_audio.h"
#include "platform/bytes.h"

namespace {

constexpr uint32_t kSoundSid = 0x80000701;
constexpr uint32_t kVoices = 24;

// Caller holds the cache's lock.
void stopAndUnload(const SoundSampleCache::Playing& p) {
  // The entry itself stays in the playing list; the caller must remove it, or the same handle
  // would be unloaded twice.
  zant::platform::stopSound(p.sound);
  zant::platform::unloadSound(p.sound);
}

// Besides 0x8010, whatever has 0x81 in bits 8 to 15 counts, such as 0x8123.
bool isSoundRequest(uint32_t rpcNumber) { return rpcNumber == 0x8010 || ((rpcNumber >> 8) & 0xFF) == 0x81; }

}  // namespace

SoundSampleCache::~SoundSampleCache() { stopAll(); }

void SoundSampleCache::stopAll() {
  // The mutex is not recursive, so code already holding it must clear the list itself, as
  // playSoundRequest does.
  std::lock_guard<std::mutex> lock(mutex);
  for (const Playing& p : playing) stopAndUnload(p);
  playing.clear();
}

namespace zant::iop {

void playSoundRequest(SoundSampleCache& cache, const GuestRange& guestRange, uint32_t sid, uint32_t rpcNumber,
                      uint32_t sendAddress, uint32_t sendSize) {
  // The 20-byte minimum covers the fixed reads up to offset 8 and the first two address
  // candidates, at 12 and 16.
  if (sid != kSoundSid || !isSoundRequest(rpcNumber) || sendAddress == 0 || sendSize < 20 || !guestRange) return;
  const uint8_t* send = guestRange(sendAddress, sendSize);
  if (!send) return;

  const uint32_t first = zant::bytes::load32(send);
  const uint32_t second = zant::bytes::load32(send + 4);
  // The second word is preferred as voice number, the first is the fallback; with both at 24 or
  // above, the lookup by voice is skipped.
  const bool hasVoice = second < kVoices || first < kVoices;
  const uint32_t voice = second < kVoices ? second : first;

  bool named = false;
  uint32_t address = 0;
  for (uint32_t offset = 12; offset <= 24 && !named; offset += 4) {
    if (uint64_t(offset) + 4 > sendSize) break;
    const uint32_t word = zant::bytes::load32(send + offset);
    // The first word in this range is taken as the sample's address; later ones are not looked at.
    if (word >= 0x1000 && word <= 0x1FFFFFF) {
      address = word;
      named = true;
    }
  }

  const uint16_t divisor = zant::bytes::load16(send + 8);
  // A divisor of 2048 doubles the pitch; 0 would divide by zero and plays unchanged.
  const float pitch = divisor != 0 ? 4096.0f / float(divisor) : 1.0f;

  std::lock_guard<std::mutex> lock(cache.mutex);
  if (!named) address = cache.lastCachedAddress;
  const SoundSample* sample = nullptr;
  uint32_t key = 0;
  // Tries the address, then the voice, then the last cached address. The sample pointer refers
  // into the cache, so the lock is held to the end.
  if (auto it = cache.byAddress.find(address & 0x1FFFFFF); it != cache.byAddress.end()) {
    sample = &it->second.sample;
    key = it->second.key;
  } else if (hasVoice && voice < cache.samplesByVoice.size() && voice < cache.keysByVoice.size()) {
    sample = &cache.samplesByVoice[voice];
    key = cache.keysByVoice[voice];
  } else if (auto last = cache.byAddress.find(cache.lastCachedAddress & 0x1FFFFFF); last != cache.byAddress.end()) {
    sample = &last->second.sample;
    key = last->second.key;
  }
  if (!sample || sample->pcm.empty() || !cache.audioDeviceReady) return;
  // Its data size must fit the image's 32-bit fields.
  if (sample->pcm.size() > (HostAudio::kDumpMostBytes / 2)) return;

  std::vector<SoundSampleCache::Playing>& list = cache.playing;
  // Finished sounds go first, so that their keys do not block a new start below.
  std::erase_if(list, [](const SoundSampleCache::Playing& p) {
    if (zant::platform::soundPlaying(p.sound)) return false;
    zant::platform::unloadSound(p.sound);
    return true;
  });
  for (const SoundSampleCache::Playing& p : list)
    if (p.key == key) return;  // not restarted over itself

  // A sample longer than five seconds, above 110250 values at 22050 per second, replaces
  // everything playing.
  if (sample->pcm.size() > 5ull * sample->rate) {
    for (const SoundSampleCache::Playing& p : list) stopAndUnload(p);
    list.clear();
  }
  // New entries are appended, so the front is the oldest and gives way first.
  while (list.size() >= SoundSampleCache::kMostPlaying) {
    stopAndUnload(list.front());
    list.erase(list.begin());
  }

  const uint32_t dataBytes = uint32_t(sample->pcm.size() * 2);
  // The samples follow a 44-byte header at two bytes each: 1000 samples make 2044 bytes.
  std::vector<uint8_t> image(44 + size_t(dataBytes));
  writeWavHeader(image.data(), 1, sample->rate, dataBytes);
  for (size_t i = 0; i < sample->pcm.size(); ++i) zant::bytes::store<int16_t>(image.data() + 44 + 2 * i, sample->pcm[i]);
  const zant::platform::HostSound sound = zant::platform::loadSound(image.data(), image.size());
  // Nothing is listed for a failed load, so the list holds only handles that can be stopped and
  // unloaded.
  if (sound == 0) return;
  zant::platform::setSoundPitch(sound, pitch);
  zant::platform::setSoundVolume(sound, 1.0f);
  list.push_back({sound, key});
  zant::platform::playSound(sound);
}

}  // namespace zant::iop

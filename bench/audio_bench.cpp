// The audio road per device period: the ring's reader resampling 1,024
// frames (the device's period) fed by 64-frame submissions, and the device
// mix of that stream with host sounds. At 48 kHz a period lasts 21.3 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "iop/host_audio.h"
#include "platform/audio_device.h"

namespace {

constexpr uint32_t kPeriod = 1024;

std::vector<AudioFrame> tonePiece() {
  std::vector<AudioFrame> piece(64);
  for (size_t i = 0; i < piece.size(); ++i) {
    const int16_t v = int16_t(std::lround(8000.0 * std::sin(2.0 * M_PI * double(i) / 64.0)));
    piece[i] = {v, int16_t(-v)};
  }
  return piece;
}

// Keeps about 4,800 frames waiting, as a running game does.
void feed(const std::vector<AudioFrame>& piece) {
  for (;;) {
    const HostAudio::ReaderState st = HostAudio::readerState();
    if (st.written - st.consumed >= 4800) return;
    HostAudio::submit(piece.data(), piece.size());
  }
}

void BM_StreamCallbackPeriod(benchmark::State& state) {
  HostAudio::resetForTesting();
  const std::vector<AudioFrame> piece = tonePiece();
  std::vector<int16_t> out(2 * kPeriod);
  for (auto _ : state) {
    state.PauseTiming();
    feed(piece);
    state.ResumeTiming();
    HostAudio::streamCallback(out.data(), kPeriod);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPeriod);
  HostAudio::resetForTesting();
}
BENCHMARK(BM_StreamCallbackPeriod);

void BM_SubmitPiece(benchmark::State& state) {
  HostAudio::resetForTesting();
  const std::vector<AudioFrame> piece = tonePiece();
  for (auto _ : state) HostAudio::submit(piece.data(), piece.size());
  state.SetItemsProcessed(int64_t(state.iterations()) * 64);
  HostAudio::resetForTesting();
}
BENCHMARK(BM_SubmitPiece);

// The device's whole period with no stream and the given number of playing
// mono 22,050 Hz sounds (the sound requests keep at most 4).
void BM_DeviceMixPeriod(benchmark::State& state) {
  const int sounds = int(state.range(0));
  std::vector<uint8_t> wav(44 + 2 * 22050 * 60);
  writeWavHeader(wav.data(), 1, 22050, uint32_t(wav.size() - 44));
  for (size_t i = 44; i < wav.size(); i += 2) wav[i] = uint8_t(i);
  std::vector<zant::platform::HostSound> made;
  for (int i = 0; i < sounds; ++i) {
    made.push_back(zant::platform::loadSound(wav.data(), wav.size()));
    zant::platform::setSoundPitch(made.back(), 0.5f + 0.25f * float(i));
    zant::platform::playSound(made.back());
  }
  zant::platform::setAudioMasterVolume(0.8f);
  std::vector<float> out(2 * kPeriod);
  int64_t rendered = 0;
  for (auto _ : state) {
    zant::platform::renderAudio(out.data(), kPeriod);
    benchmark::DoNotOptimize(out.data());
    if ((rendered += kPeriod) > 22050 * 50) {  // start them over well before their end
      state.PauseTiming();
      for (zant::platform::HostSound s : made) zant::platform::playSound(s);
      rendered = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * kPeriod);
  for (zant::platform::HostSound s : made) zant::platform::unloadSound(s);
  zant::platform::setAudioMasterVolume(1.0f);
}
BENCHMARK(BM_DeviceMixPeriod)->Arg(0)->Arg(1)->Arg(4);

}  // namespace

BENCHMARK_MAIN();

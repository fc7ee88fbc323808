/*
 * Turns environment variables and settings into start-up choices for the window, the volume and
 * two worker threads. The rules for volume and workers take plain arguments, and thin wrappers
 * feed them the process's real values.
 */
#include "runtime/startup_rules.h"

#include <cmath>
#include <cstdlib>
#include <thread>

#include "runtime/settings.h"

namespace ps2_runtime {

zant::platform::WindowFlags mainWindowFlags() {
  zant::platform::WindowFlags flags;
  flags.resizable = true;
  flags.alwaysRun = true;
  flags.hidden = zant::settings::flag("ZANT_WINDOW_HIDDEN", nullptr, false);
  return flags;
}

// "75" gives 0.75 and "150" gives 1.0; text without a leading number gives 0.0.
std::optional<float> volumeFromSetting(const char* value) {
  if (!value) return std::nullopt;
  double percent = std::atof(value);
  // "nan" reads as NaN, which no clamp removes and no mixer can play.
  if (std::isnan(percent)) percent = 0.0;
  if (percent < 0.0) percent = 0.0;
  if (percent > 100.0) percent = 100.0;
  return float(percent / 100.0);
}

std::optional<float> configuredVolume() {
  return volumeFromSetting(zant::settings::lookup("ZANT_VOLUME", "audio.volume"));
}

bool vu1WorkerWanted(const char* zantVuThread, unsigned hardwareThreads) {
  if (zantVuThread && *zantVuThread) return zantVuThread[0] != '0';
  // hardware_concurrency may return 0 when the count is unknown, which leaves the worker off.
  return hardwareThreads > 5;
}

bool vu1WorkerEnabled() {
  return vu1WorkerWanted(std::getenv("ZANT_VU_THREAD"), std::thread::hardware_concurrency());
}

bool gsWorkerWanted(const char* zantGsThread) { return !(zantGsThread && zantGsThread[0] == '0'); }

bool gsWorkerEnabled() { return gsWorkerWanted(std::getenv("ZANT_GS_THREAD")); }

}  // namespace ps2_runtime

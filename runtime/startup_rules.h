#pragma once

#include <optional>

#include "platform/window.h"

// Start-up rules of the runtime object that come from settings and the host.
namespace ps2_runtime {

// The main window's flags: resizable, running on while minimised, and hidden
// when the flag ZANT_WINDOW_HIDDEN is on.
zant::platform::WindowFlags mainWindowFlags();

// The host audio volume (0 .. 1) from a ZANT_VOLUME / "audio.volume" value in
// percent: read as a number (text that is not one reads as 0, and so does NaN),
// held to 0 .. 100 and divided by 100. nullopt for null (unset): the host
// audio keeps its own default.
std::optional<float> volumeFromSetting(const char* value);
// The same, looked up in the settings.
std::optional<float> configuredVolume();

// Whether VIF1 and VU1 work gets a thread of its own: a ZANT_VU_THREAD value
// that is set and not empty decides (a first character '0' means no, anything
// else yes); otherwise a host with more than 5 hardware threads gets one.
bool vu1WorkerWanted(const char* zantVuThread, unsigned hardwareThreads);
// The same for this host, with the variable looked up.
bool vu1WorkerEnabled();

// Whether GIF packets go to a "GS" thread of their own: unless a
// ZANT_GS_THREAD value (null: unset) begins with '0'.
bool gsWorkerWanted(const char* zantGsThread);
bool gsWorkerEnabled();

}  // namespace ps2_runtime

#pragma once

// Program-stream demultiplexing and sound hand-over for the movie library:
// ring bytes from the guest into a handle's state, the stream split into its
// packets, video payload to the decoder bridge, sound kept until the guest
// accepts it, and the guest callbacks the game registered (stream callbacks
// for video packets, a sound callback per offer, the no-data callback).
// Game thread only; the state it changes is under the MPEG lock, which is
// released before arena calls, guest invocations and wakes.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "runtime/r5900_context.h"
#include "stubs/mpeg_state.h"

class PS2Runtime;

namespace zant::mpeg {

inline constexpr uint64_t kSoundQueueLimit = 0x800000;
inline constexpr uint32_t kCallbackBlockBytes = 32;
inline constexpr uint64_t kNodataKeyHigh = 0x4D504547ull << 32;  // "MPEG"
inline uint64_t nodataInvocationKey(uint32_t handle) { return kNodataKeyHigh | handle; }

// A video packet's payload for the handle's stream callbacks.
struct MpegStreamCallbackEvent {
  uint32_t handle = 0;
  uint32_t kind = 0;
  uint32_t address = 0;  // where the payload's first byte was taken from
  uint32_t size = 0;
  int64_t pts = -1;
  int64_t dts = -1;
  std::vector<MpegRegisteredCallback> callbacks;
};
using MpegEvents = std::vector<MpegStreamCallbackEvent>;

struct PesHeader {
  size_t payloadOffset = 0;
  int64_t pts = -1;
  int64_t dts = -1;
};

// The 33-bit time stamp in five bytes.
int64_t readPesTimestamp(const uint8_t* b);
// The payload offset and time stamps of a PES packet (MPEG-1 or MPEG-2 header).
PesHeader parsePesHeader(const uint8_t* packet, size_t size);
// The sound's sub-stream type by its first two payload bytes: 2 for FF A0,
// 3 for FF A1, else 0.
uint32_t soundSubstreamType(const uint8_t* payload, size_t size);

// Takes up to count ring bytes into the state and demultiplexes them; the
// number taken. Caller holds the MPEG lock.
uint32_t takeRingBytes(uint32_t handle, MpegHandleState& state, uint8_t* rdram, uint32_t address, uint32_t count,
                       MpegEvents& events);
// Consumes the pending bytes; with `final` packets cut short too. Caller
// holds the MPEG lock.
void demuxProgramStream(uint32_t handle, MpegHandleState& state, MpegEvents& events, bool final);
// The callback for a sound sub-stream type. Caller holds the MPEG lock.
std::optional<MpegRegisteredCallback> findSoundCallback(uint32_t handle, uint32_t type);

// Runs the events' callbacks as guest invocations (queued, or at once when
// nested under the handle's no-data callback, which does not return).
// Not under the MPEG lock.
void dispatchStreamCallbacks(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, const MpegEvents& events);
// Offers the handle's oldest sound block to its sound callback. Takes the MPEG lock.
void offerAudio(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t handle);
// Runs the no-data callback at once; returns only when there is no EE
// scheduler to run it on.
void invokeNodataCallback(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime, uint32_t handle,
                          const MpegRegisteredCallback& callback);

// What runs once the no-data callback returned, on the thread's context: the
// picture request again, bound by the movie library's stubs (none: nothing).
using MpegNodataCompletion = void (*)(uint8_t* rdram, R5900Context* ctx, PS2Runtime* runtime);
void setMpegNodataCompletion(MpegNodataCompletion completion);

// Under the MPEG lock: every handle into `handles`, the streams still
// running ended (their cut-short packets consumed, their decoders drained);
// true when one was ended now.
bool endMpegStreamsLocked(std::vector<uint32_t>& handles);
// Ends every handle's stream and wakes the threads waiting for their pictures.
void endMpegStream(PS2Runtime* runtime);

// The trace-line counter of offerAudio back to 0 (tests).
void resetOfferTraceCount();

}  // namespace zant::mpeg

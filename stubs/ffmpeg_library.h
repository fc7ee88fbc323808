#pragma once

// FFmpeg's decoder, parser and scaler functions the movie bridge calls, from
// the libraries opened when the first movie opens: the program's other roads
// (the command-line verbs above all) never load them.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <string>

namespace zant::mpeg {

struct FfmpegLibrary {
#define ZANT_FFMPEG_FUNCTION(name) decltype(&::name) name;
#include "stubs/ffmpeg_functions.inc"
#undef ZANT_FFMPEG_FUNCTION
};

// The functions, the libraries opened on the first call (thread-safe); null
// when a library or one of its functions is missing, with `error` (when
// given) saying which.
const FfmpegLibrary* ffmpegLibrary(std::string* error = nullptr);

}  // namespace zant::mpeg

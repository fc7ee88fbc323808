/*
 * Resolves the FFmpeg functions at run time and hands them out as one table of pointers. The list
 * in the included file drives both the table's fields and the lookups, so a name added there is
 * covered in both places.
 */
#include "stubs/ffmpeg_library.h"

#include <iterator>

#include "platform/shared_library.h"

extern "C" {
#include <libavutil/macros.h>
}

namespace zant::mpeg {
namespace {

struct Loaded {
  FfmpegLibrary functions{};
  bool ok = false;
  std::string error;
};

Loaded load() {
  Loaded l;
  // Static so that the libraries stay open after this returns; the stored pointers lead into them.
  static platform::SharedLibraries libraries;
  // The libraries the headers were built against.
  if (!libraries.open({"libavcodec.so." AV_STRINGIFY(LIBAVCODEC_VERSION_MAJOR),
                       "libavutil.so." AV_STRINGIFY(LIBAVUTIL_VERSION_MAJOR),
                       "libswscale.so." AV_STRINGIFY(LIBSWSCALE_VERSION_MAJOR)},
                      l.error))
    return l;
  bool all = true;
#define ZANT_FFMPEG_FUNCTION(name)                                                      \
  l.functions.name = reinterpret_cast<decltype(&::name)>(libraries.find(#name, l.error)); \
  all = all && l.functions.name != nullptr;
#include "stubs/ffmpeg_functions.inc"
#undef ZANT_FFMPEG_FUNCTION
  l.ok = all;
  return l;
}

}  // namespace

const FfmpegLibrary* ffmpegLibrary(std::string* error) {
  // Initialised once, so a failed load is remembered too and is not tried again.
  static const Loaded loaded = load();
  if (!loaded.ok && error) *error = loaded.error;
  return loaded.ok ? &loaded.functions : nullptr;
}

}  // namespace zant::mpeg

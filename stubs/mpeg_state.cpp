#include "stubs/mpeg_state.h"

// The movie decoder's state joins here with the decoder.
void resetMpegState() {}

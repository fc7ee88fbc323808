#pragma once

// The movie decoder's per-run state (IPU/MPEG playback).
// Back to the state before the first movie: called at the start of a run.
// This build plays no movies yet, so there is nothing to reset.
void resetMpegState();

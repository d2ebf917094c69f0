#ifndef TQ_PICTURE_READ_H
#define TQ_PICTURE_READ_H

// A movie's pictures read straight into the drawing's picture buffers, in
// the buffer's own pixel order and size (scaled, where it is fitted), through
// the movie-file service. Called by whichever thread reads the movie's
// pictures (the event loop, or the picture worker while it runs).

#include "TqKeptPictures.h"
#include "TqMovieDraw.h"
#include "TqMovieFile.h"

namespace tqcore {

// Picture n of the image track into f; 0, or -1 when it cannot be read.
int readPicture(void* imageTrack, int n, tqdraw::Frame& f);
// Picture n into f by a jump (tqp::jumpToFrame), which stops early when
// `interrupt` says so: 0, -1, or 1 when it stopped.
int jumpToPicture(void* imageTrack, int n, tqdraw::Frame& f, const tqp::ReadInterrupt* interrupt);

// How f's bytes lie, for the kept pictures.
tqdraw::KeptPictures::Shape shapeOf(const tqdraw::Frame& f);
// Keeps a copy of f as picture n; copies picture n, kept in f's shape, into f.
bool keepPicture(tqdraw::KeptPictures& kept, int n, const tqdraw::Frame& f);
bool copyKept(tqdraw::KeptPictures& kept, int n, tqdraw::Frame& f);

}  // namespace tqcore

#endif

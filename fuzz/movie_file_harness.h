#ifndef TQ_MOVIE_FILE_HARNESS_H
#define TQ_MOVIE_FILE_HARNESS_H

// Drives the movie-file service over one untrusted file the way the components
// do: open, both tracks, frames first, last, middle and in sequence, frame
// mapping, sound rendered in every sample width and at a second rate, close.
// A broken promise of the service's header (a frame without its X byte, a
// mapping outside the sound, a render that claims more than its buffer) is
// reported on stderr and aborts, so a fuzzer and the regression replay both
// see it as a crash.

#include <cstddef>
#include <cstdint>

namespace tqfuzz {

// The file named by path.
void exerciseMovieFile(const char* path);

// The bytes, written to a temporary file of this process first (the service
// opens paths only). Returns 0.
int exerciseMovieBytes(const uint8_t* data, size_t size);

}  // namespace tqfuzz

#endif

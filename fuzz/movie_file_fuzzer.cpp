// libFuzzer entry: each input is one movie file.
#include "movie_file_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return tqfuzz::exerciseMovieBytes(data, size);
}

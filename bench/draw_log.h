#ifndef TQ_BENCH_DRAW_LOG_H
#define TQ_BENCH_DRAW_LOG_H

// The benchmark programs' log of the pictures that went on view: the draw
// observer's frames with the monotonic time they were drawn (event loop only).

#include <ctime>
#include <vector>

namespace benchlog {

struct Draw {
    int frame;
    double ms;
};
inline std::vector<Draw> draws;

inline double nowMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

// A tqdraw::DrawObserver: frames that could be read.
inline void recordDraw(const void*, int frame, bool read)
{
    if (read)
        draws.push_back({frame, nowMs()});
}

}  // namespace benchlog

#endif

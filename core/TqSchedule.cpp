/*
 * Turns a movie's rate or image track times into the millisecond times its frames are due, the
 * delay before the next frame timer, and the frame a late tick should jump to. frameToShow and
 * nextTickDelay both ask Schedule::due for times, and nextTickDelay passes its answer on to
 * tickDelay.
 */
#include "TqSchedule.h"

#include "TqMovieFile.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace tqdraw {

double playbackRate(double imageRate)
{
    return std::isfinite(imageRate) && imageRate > 0 ? imageRate : 25.0;
}

unsigned long frameIntervalMS(double rate, int totalFrames)
{
    double imgRate = playbackRate(rate);
    double frames = totalFrames > 0 ? double(totalFrames) : 1.0;
    // Both divisions are kept: their rounding is part of the result.
    double frmRate = (frames / imgRate) / frames;
    double ms = frmRate * 1000.0;
    int32_t truncated = ms < 2147483647.0 ? int32_t(ms) : INT32_MAX;
    // Rate 25 gives 40 ms, so the timer interval is 30. Below 10 ms the result wraps to a huge
    // unsigned value.
    return static_cast<unsigned long>(static_cast<long>(truncated) - 10);
}

double Schedule::due(int n) const
{
    // With 100 frames a pass and passMs 4000, frame 250 is due at 2 × 4000 plus due(50). The inner
    // Schedule has no passFrames, so it recurses only once.
    if (passFrames > 0 && n >= passFrames)
        return double(n / passFrames) * passMs + Schedule{imageTrack, rate}.due(n % passFrames);
    return imageTrack ? tqp::frameTime(imageTrack, n) : n * 1000.0 / playbackRate(rate);
}

unsigned long tickDelay(double dueMs, unsigned long frameRateMS, double lastTickMs, double nowMs)
{
    // A wrapped interval, such as 200 fps giving 5 − 10, reads as a negative long and imposes no
    // minimum gap.
    const double minGap = static_cast<long>(frameRateMS) > 0 ? double(frameRateMS) : 0.0;
    const double delay = std::ceil(std::max({dueMs - nowMs, lastTickMs + minGap - nowMs, 0.0}));
    return delay < 1e9 ? static_cast<unsigned long>(delay) : 1000000000UL;
}

unsigned long nextTickDelay(double startMs, int nextFrame, double rate, unsigned long frameRateMS,
                            double lastTickMs, double nowMs)
{
    return tickDelay(startMs + Schedule{nullptr, rate}.due(nextFrame), frameRateMS, lastTickMs, nowMs);
}

int frameToShow(const Schedule& schedule, int frame, int total, double nowMs)
{
    int64_t lo = int64_t(frame) + 1;
    if (!(nowMs > schedule.due(int(std::min<int64_t>(lo, INT32_MAX)))))
        return frame;
    if (lo >= total)
        return total;
    // Frame lo is due: gallop ahead, then halve, to the last frame due by nowMs.
    int64_t hi = lo;
    // Steps of 1, 2, 4 and so on. lo stays a frame already due, and hi is either total or a frame
    // not yet due.
    for (int64_t step = 1;; step *= 2) {
        hi = std::min<int64_t>(lo + step, total);
        if (hi == lo || schedule.due(int(hi)) > nowMs)
            break;
        lo = hi;
    }
    // Halving keeps that invariant until lo and hi are adjacent.
    while (hi - lo > 1) {
        const int64_t mid = lo + (hi - lo) / 2;
        (schedule.due(int(mid)) <= nowMs ? lo : hi) = mid;
    }
    return int(lo);
}

int frameToShow(double startMs, int frame, int total, double rate, double nowMs)
{
    return frameToShow(Schedule{nullptr, rate}, frame, total, nowMs - startMs);
}

double monotonicMs()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

}  // namespace tqdraw

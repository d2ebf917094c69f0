#ifndef TQ_SCHEDULE_H
#define TQ_SCHEDULE_H

// When a playing movie's pictures are due, and which one a tick shows: the
// image track's own times, the ticks of the frame timer, and skipping the
// pictures a late machine cannot show in time. The names keep the namespace
// they have always been exported in.

#include "TqExport.h"

namespace tqdraw {

// Timer interval between frames in ms: the frame period computed as
// ((frames / rate) / frames) * 1000, truncated to a 32-bit integer, less 10.
// A rate that is not a positive finite number counts as 25 frames per second.
TQ_EXPORT unsigned long frameIntervalMS(double rate, int totalFrames);

// Frames per second the clock runs at: the image rate, or 25 when that is not
// a positive finite number.
double playbackRate(double imageRate);

// When a playing movie's frames are due, in ms of the movie's time after
// frame 0: the image track's presentation times (tqp::frameTime), or k /
// rate without a track. A movie played again and again counts its frames on
// across the passes: with passFrames set, frame k is frame k % passFrames of
// pass k / passFrames, which starts passMs after the one before.
struct Schedule {
    void* imageTrack = nullptr;
    double rate = 25.0;
    int passFrames = 0;
    double passMs = 0;
    TQ_EXPORT double due(int n) const;
    // The movie's frame that frame k shows.
    int frame(int k) const { return passFrames > 0 ? k % passFrames : k; }
};

// Delay in ms before a timer for a frame due at monotonic time dueMs: the
// later of that and frameRateMS after the tick that showed the frame before
// it (lastTickMs), so a late movie catches up by the difference and the time
// a draw takes never slows it; frameRateMS counts as 0 when it holds a
// negative interval.
TQ_EXPORT unsigned long tickDelay(double dueMs, unsigned long frameRateMS, double lastTickMs, double nowMs);

// tickDelay for frame `nextFrame` of a constant rate started at startMs
// (due at startMs + nextFrame / rate).
TQ_EXPORT unsigned long nextTickDelay(double startMs, int nextFrame, double rate, unsigned long frameRateMS,
                                      double lastTickMs, double nowMs);

// The frame to show at a tick that was to show `frame` when the movie's time
// is nowMs: `frame` itself while the next one is not yet due, else the last
// one due now, at most `total`. A machine that cannot keep up skips the
// frames in between, so the movie keeps its length and its sound.
TQ_EXPORT int frameToShow(const Schedule& schedule, int frame, int total, double nowMs);

// frameToShow for a constant rate started at startMs.
TQ_EXPORT int frameToShow(double startMs, int frame, int total, double rate, double nowMs);

double monotonicMs();

}  // namespace tqdraw

#endif

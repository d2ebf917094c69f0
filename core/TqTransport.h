#ifndef TQ_TRANSPORT_H
#define TQ_TRANSPORT_H

// What a playing component tells its audio process while it runs: the cells
// of a tqp::SharedCells that the component writes on the event loop and the
// process reads before every pass.
//
//   PAUSED     nonzero: hold the sound where it is; nothing is written.
//   SEEK       the jump last asked for: serial << 32 | frame. At start, the
//              frame the sound starts at; a new serial means "drop what is
//              queued and go on from this frame". Readings of the heard time
//              carry the serial as their epoch.
//   VOLUME     percent, 0 to 100, applied to the samples written.
//   LAST_PASS  the pass through the movie after which the sound ends: 0 plays
//              it once, -1 loops until told otherwise.
//   LOOP_US    the length of one pass in µs, as the pictures keep it: pass k's
//              sound is heard from k times it on.
//   SPEED      how fast the sound plays, in millionths (SPEED_UNIT is the
//              movie's own speed, and so is 0), its pitch kept: the sound of
//              the passes from the next on goes through a tempo filter.
//
// Internal to the library: not installed.

#include <cstdint>

namespace tqtransport {

enum Cell { PAUSED, SEEK, VOLUME, LAST_PASS, LOOP_US, SPEED, CELLS };

constexpr int64_t SPEED_UNIT = 1000000;

inline int64_t seekValue(uint32_t serial, int frame) { return int64_t(uint64_t(serial) << 32 | uint32_t(frame)); }
inline uint32_t seekSerial(int64_t value) { return uint32_t(uint64_t(value) >> 32); }
inline int seekFrame(int64_t value) { return int(uint32_t(uint64_t(value) & 0xffffffffu)); }

}  // namespace tqtransport

#endif

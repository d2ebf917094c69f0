#ifndef TQ_AUDIO_PORT_H
#define TQ_AUDIO_PORT_H

// Audio-port service: sound output ports on the system's default output device.
//
// A configuration describes a port: bytes per sample (1: signed 8-bit, 2:
// signed 16-bit native order, 3: packed 24-bit, 4: signed 32-bit), channels,
// the queue size in samples (all channels counted) and the device, by
// default 2 bytes, 1 channel, the device's own queue and ALSA's "default"
// playback device. A port is opened without waiting: a device held by another program fails the
// open at once. Its stream runs at the default output
// device's rate in force when it first writes (the nearest rate the device can
// do), and with the queue as its buffer, played in periods of at most 10 ms and a
// quarter of the queue (where the device allows), so that its position is
// known that finely. The sound starts once the queue is full (or at
// playQueued or the close), so that it never starts with less to ride out a
// stall. When the port's own process has set
// the rate since opening it, the stream runs at that rate even if another
// process has changed the device rate meanwhile: two audio processes setting
// up at once each play at the rate they asked for.
//
// The device's output rate (parameter OUTPUT_RATE of device DEFAULT_OUTPUT) is
// one value for the application and every process forked from it: it lives in
// shared memory, so an audio process that sets it changes it for all. It starts
// at 44100 Hz, a rate every device can run at.
//
// Called by the audio process (or any one thread); a port belongs to the
// process that opened it.

#include "TqExport.h"

#include <cstddef>
#include <cstdint>

namespace tqp {

constexpr int DEFAULT_OUTPUT = 1;  // device code of the default output device
constexpr int32_t OUTPUT_RATE = 4;  // device parameter code: output rate in Hz

typedef void (*AudioErrorHandler)(long code, const char* message);
typedef void* AudioConfig;
typedef void* AudioPort;

// Installs a handler for failures of this service and ALSA's own messages
// (NULL: failures are reported through results only, nothing is printed) and
// returns the one in force before. The first handler prints to stderr.
TQ_EXPORT AudioErrorHandler setErrorHandler(AudioErrorHandler handler);

TQ_EXPORT AudioConfig newConfig();  // 0 on failure
TQ_EXPORT int setConfigWidth(AudioConfig config, int bytesPerSample);   // negative on failure
TQ_EXPORT int setConfigChannels(AudioConfig config, int channels);      // negative on failure
TQ_EXPORT int setConfigQueueSize(AudioConfig config, long samples);     // negative on failure
// The ALSA device the port plays on, by its name ("default", "hw:1",
// "plughw:0,3", a name from the ALSA configuration); NULL or "" for the
// default. Negative, the configuration unchanged, for a name longer than
// MAX_DEVICE_NAME or one with a character that is not printable ASCII;
// whether it names a device is found when the port opens.
TQ_EXPORT int setConfigDevice(AudioConfig config, const char* device);
TQ_EXPORT int freeConfig(AudioConfig config);
constexpr size_t MAX_DEVICE_NAME = 255;
// Whether setConfigDevice takes the name.
TQ_EXPORT bool validDeviceName(const char* name);

// Opens an output port ("w") with that configuration; 0 on failure.
TQ_EXPORT AudioPort openPort(const char* name, const char* mode, AudioConfig config);
// Returns once all `count` samples are queued, blocking while the queue is full;
// an underrun is recovered from and the write goes on. Samples past the last
// whole frame are not written. 0, or -1 on failure: a device that refuses the
// sound, or one that takes no frame for 2 s (a device that never drains).
// A plugin that blocks inside its own system calls (ALSA's file plugin writing
// to a FIFO nobody reads) cannot be bounded here; whoever waits for the
// writing process bounds that wait.
TQ_EXPORT int writeSamples(AudioPort port, const void* buf, long count);
// Where the sound written to the port is being heard: *heardMs gets the
// milliseconds of it (from its first sample, at the stream's rate) that have
// reached the listener, the samples written less those the device reports
// still queued or on their way (its delay, latency included: negative while
// the first sample is still on its way), and *atMs the monotonic time
// (CLOCK_MONOTONIC, ms) of that reading, midway through the time it took. -1 before the first write or when
// the device cannot tell.
TQ_EXPORT int heardTime(AudioPort port, double* heardMs, double* atMs);
// A blocked write resumes once `count` samples of the queue are free (0: as
// soon as one frame is).
TQ_EXPORT int setFillPoint(AudioPort port, long count);
// Holds the sound where it is (on) or lets it go on (off). A device that can
// pause stops taking frames and keeps what it holds; from one that cannot,
// the queue's unheard frames are taken off, unheard and not counted as
// written, and written again when the hold ends: nothing is lost or heard
// twice either way. A write lets a held port go first. 0, or -1 on failure.
TQ_EXPORT int holdPort(AudioPort port, bool on);
// *ms gets how much sound the queue holds: written and not yet taken by the
// device (what is on its way past it, its latency, is not counted). -1 before
// the first write, after an underrun, or when the device cannot tell.
TQ_EXPORT int queuedMs(AudioPort port, double* ms);
// Starts the sound of a queue that is not full yet: the last sound written.
// Nothing for a held port, or one whose sound plays. 0, or -1 on failure.
TQ_EXPORT int playQueued(AudioPort port);
// Drops what the port holds, unheard; the next write starts the stream again
// and heardTime counts the dropped samples as heard. 0, or -1 on failure.
TQ_EXPORT int flushPort(AudioPort port);
// Lets the port play what it holds (what a hold keeps is dropped), then closes it; what a device that takes
// no frame for 2 s still holds is dropped (-1).
TQ_EXPORT int closePort(AudioPort port);

// pvbuf holds (parameter, value) pairs of 32-bit words; length counts words.
// Only DEFAULT_OUTPUT and OUTPUT_RATE are known; anything else fails (-1) and
// changes nothing. A rate must be positive.
TQ_EXPORT int getDeviceParams(int device, int32_t* pvbuf, int length);
TQ_EXPORT int setDeviceParams(int device, int32_t* pvbuf, int length);

}  // namespace tqp

#endif

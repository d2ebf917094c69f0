#ifndef TQ_AUDIO_PORT_H
#define TQ_AUDIO_PORT_H

// Audio-port service: sound output ports on the system's default output device.
//
// A configuration describes a port: bytes per sample (1: signed 8-bit, 2:
// signed 16-bit native order, 3: packed 24-bit, 4: signed 32-bit), channels,
// and the queue size in samples (all channels counted). A port's stream runs at
// the default output device's rate in force when it first writes.
//
// The device's output rate (parameter OUTPUT_RATE of device DEFAULT_OUTPUT) is
// one value for the application and every process forked from it: it lives in
// shared memory, so an audio process that sets it changes it for all.
//
// Called by the audio process (or any one thread); a port belongs to the
// process that opened it.

#include "TqExport.h"

#include <cstdint>

namespace tqp {

constexpr int DEFAULT_OUTPUT = 1;  // device code of the default output device
constexpr int32_t OUTPUT_RATE = 4;  // device parameter code: output rate in Hz

typedef void (*AudioErrorHandler)(long code, const char* message);
typedef void* AudioConfig;
typedef void* AudioPort;

// Installs a handler for failures (NULL: failures are reported through results
// only) and returns the one in force before.
TQ_EXPORT AudioErrorHandler setErrorHandler(AudioErrorHandler handler);

TQ_EXPORT AudioConfig newConfig();  // 0 on failure
TQ_EXPORT int setConfigWidth(AudioConfig config, int bytesPerSample);   // negative on failure
TQ_EXPORT int setConfigChannels(AudioConfig config, int channels);      // negative on failure
TQ_EXPORT int setConfigQueueSize(AudioConfig config, long samples);     // negative on failure
TQ_EXPORT int freeConfig(AudioConfig config);

// Opens an output port ("w") with that configuration; 0 on failure.
TQ_EXPORT AudioPort openPort(const char* name, const char* mode, AudioConfig config);
// Returns once all `count` samples are queued, blocking while the queue is full.
TQ_EXPORT int writeSamples(AudioPort port, const void* buf, long count);
TQ_EXPORT int setFillPoint(AudioPort port, long count);
TQ_EXPORT int closePort(AudioPort port);

// pvbuf holds (parameter, value) pairs of 32-bit words; length counts words.
TQ_EXPORT int getDeviceParams(int device, int32_t* pvbuf, int length);
TQ_EXPORT int setDeviceParams(int device, int32_t* pvbuf, int length);

}  // namespace tqp

#endif

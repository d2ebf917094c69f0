#ifndef TQ_AUDIO_PUMP_H
#define TQ_AUDIO_PUMP_H

// The audio pump: the body of a playing component's audio process. It opens an
// output port, sets the default output device to a standard rate near the
// sound track's, and then, one pass per image frame, renders that frame's span
// of the sound track at the device's rate and writes it to the port; the
// blocking write paces it. The port's queue holds about 200 ms, so that the
// sound rides out the times a loaded machine keeps the process from running;
// the process keeps it full, and the heard time it publishes counts what is
// queued. The last picture's pass runs to the end of the sound (at most the
// last picture's own length of it) and is written too; the process then stays
// until the queue has played out, following the transport meanwhile. The
// process prints nothing (but one line for a device the application named
// that does not open): a write that fails ends it.
//
// One implementation serves every component class: each component source file
// instantiates TqAudioPump with its own accessor policy, so each class has its
// own static pump state. The audio process is a forked copy of the
// application, so two audio processes never share that state either, and the
// application's own copy of it is never touched.
//
// Access provides, all static:
//   void* movie(void* c); void* imageTrack(void* c); void* audioTrack(void* c);
//   static constexpr bool pollsPlaying;
//   Boolean playing(void* c);   (only called when pollsPlaying)
//   optional: tqp::SharedTime* soundPosition(void* c);
//   optional: const tqp::SharedCells* transport(void* c);  (see TqTransport.h)
//   optional: const char* audioDevice(void* c);  the ALSA device, null for the default
// The handles must not change while the audio process runs; `playing` must
// read memory that the process sees change (a tqp::SharedFlag), and
// `soundPosition` memory that the component sees change.
//
// With a transport, before every pass the process holds the sound while the
// component is paused, jumps to the frame a new seek names (what is queued is
// dropped), scales the samples by the volume, and after the last picture's
// pass goes on with frame 0 for as many passes as it is told. The time it
// publishes is the movie's: pass k's sound is heard from k times the pass
// length on, and a jump to frame n is heard from frame n's time on, in a new
// epoch (the seek's serial). At a speed other than 1 the passes' sound goes
// through a tempo filter (tqp::newTempo) before it is written: the pitch is
// kept, the time published runs at that speed, and a change of speed is
// heard once what the queue and the filter hold has played, without a gap.
// The filter is made at the first speed other than 1 and kept for the rest
// of the process: a movie played at 1 throughout writes the rendered samples
// themselves.
//
// Format gives the sound track's format (see tqaudio::TrackFormat); tests put
// their own in to reach formats that no movie file has.
//
// Internal to the library: not installed.

#include "TqAudioPort.h"
#include "TqMovieFile.h"
#include "TqProcess.h"
#include "TqTransport.h"

#include <X11/Intrinsic.h>  // Boolean

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <type_traits>
#include <unistd.h>

namespace tqaudio {

// Whether an accessor policy gives the cell where the heard time is published.
template <class Access, class = void>
struct PublishesPosition : std::false_type {};
template <class Access>
struct PublishesPosition<Access, std::void_t<decltype(Access::soundPosition(nullptr))>> : std::true_type {};

// Whether an accessor policy names the device the sound goes to.
template <class Access, class = void>
struct NamesDevice : std::false_type {};
template <class Access>
struct NamesDevice<Access, std::void_t<decltype(Access::audioDevice(nullptr))>> : std::true_type {};

// The one line a device named by the application that does not open leaves
// in the log (standard error): the pictures play on without sound.
inline void reportDevice(const char* device)
{
    char line[tqp::MAX_DEVICE_NAME + 96];
    const int n = snprintf(line, sizeof line, "TqMovie: sound device \"%s\" cannot be opened; playing without sound\n",
                           device);
    if (n > 0)
        (void)!write(STDERR_FILENO, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
}

// Whether an accessor policy gives the cells the component steers its sound with.
template <class Access, class = void>
struct HasTransport : std::false_type {};
template <class Access>
struct HasTransport<Access, std::void_t<decltype(Access::transport(nullptr))>> : std::true_type {};

// Scales `count` samples of `bytesPerSample` bytes (signed 8-bit, 16-bit
// native, packed 24-bit native, 32-bit native) by percent / 100, toward zero.
inline void scaleSamples(unsigned char* buf, int64_t count, int bytesPerSample, int percent)
{
    if (percent >= 100)
        return;
    const int64_t p = percent > 0 ? percent : 0;
    for (int64_t i = 0; i < count; ++i, buf += bytesPerSample) {
        switch (bytesPerSample) {
        case 1: *reinterpret_cast<int8_t*>(buf) = int8_t(*reinterpret_cast<int8_t*>(buf) * p / 100); break;
        case 2: {
            int16_t v;
            memcpy(&v, buf, 2);
            v = int16_t(v * p / 100);
            memcpy(buf, &v, 2);
            break;
        }
        case 3: {
            // Native order: the sign is in the most significant of the three bytes.
            int32_t v = 0;
            memcpy(reinterpret_cast<unsigned char*>(&v) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0), buf, 3);
            v = int32_t(int64_t(v >> 8) * p / 100);
            v = int32_t(uint32_t(v) << 8);
            memcpy(buf, reinterpret_cast<unsigned char*>(&v) + (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? 1 : 0), 3);
            break;
        }
        case 4: {
            int32_t v;
            memcpy(&v, buf, 4);
            v = int32_t(int64_t(v) * p / 100);
            memcpy(buf, &v, 4);
            break;
        }
        default: return;
        }
    }
}

// The setup computations, kept apart so that they can be checked on their own.

// Bytes per sample for a track of `bits` bits per sample (truncating: 12 gives 1, 7 gives 0).
inline int sampleSize(int bits) { return bits / 8; }

// Samples of all channels per image frame: channels x trunc(sampleRate / imageRate + 0.5).
// A value that is not a number or does not fit 32 bits gives 0, which setup refuses.
inline int32_t samplesPerFrame(int32_t channels, double sampleRate, double imageRate)
{
    const double perChannel = sampleRate / imageRate + 0.5;
    if (!(perChannel > -2147483649.0 && perChannel < 2147483648.0))
        return 0;
    const int64_t product = int64_t(channels) * int32_t(perChannel);
    if (product < INT32_MIN || product > INT32_MAX)
        return 0;
    return int32_t(product);
}

// The port's queue in samples: one image frame of sound plus 2 samples, at least
// 510 and at most 131000 samples per channel (the lower bound applied first).
inline long queueSize(int32_t samplesPerFrame, int32_t channels)
{
    int64_t q = int64_t(samplesPerFrame) + 2;
    if (q < 510 * int64_t(channels))
        q = 510 * int64_t(channels);
    if (131000 * int64_t(channels) < q)
        q = 131000 * int64_t(channels);
    return long(q);
}

// How much sound the port's queue holds: enough to ride out the stalls of a
// loaded machine, as players keep 100-200 ms.
constexpr int QUEUE_MS = 200;

// The port's queue in samples: QUEUE_MS of sound at `rate`, or the one image
// frame of sound queueSize gives when that is more, within its upper bound.
inline long portQueueSize(int32_t samplesPerFrame, int32_t channels, int32_t rate)
{
    const long oneFrame = queueSize(samplesPerFrame, channels);
    const int64_t deep = int64_t(channels) * rate * QUEUE_MS / 1000;
    return long(std::min<int64_t>(std::max<int64_t>(oneFrame, deep), 131000 * int64_t(channels)));
}

// The standard device rate for a track of `sampleRate` Hz, taken from its
// truncated value; the sound is rendered at it.
inline int32_t deviceRate(double sampleRate)
{
    static const struct { int32_t atLeast, rate; } table[] = {
        {46010, 48000}, {37567, 44100}, {26564, 32000}, {18784, 22050}, {13283, 16000}, {9392, 11025},
    };
    const int32_t rate = sampleRate >= 2147483647.0 ? INT32_MAX
                         : sampleRate > -2147483648.0 ? int32_t(sampleRate)
                                                      : INT32_MIN;  // NaN lands here too
    for (const auto& row : table)
        if (rate >= row.atLeast)
            return row.rate;
    return 8000;
}

// Audio frame `frame` of a track of time scale `timeScale` as a frame of its
// sound rendered at `rate`: rounded down, so consecutive passes tile the
// sound and the end of the track maps within it.
inline int64_t atRate(int64_t frame, int timeScale, int32_t rate)
{
    return timeScale > 0 ? frame * rate / timeScale : 0;
}

// Where the last picture's pass ends, in the track's frames: the last
// picture's own length of sound, trunc(timeScale x pictureMs / 1000 + 0.5),
// after `start` (for a constant rate the share of one picture), and not past
// the end of the sound. A length that is negative, not a number or endless
// (an image rate of 0) takes the rest of the sound.
inline int64_t lastPassEnd(int64_t start, int64_t soundEnd, int timeScale, double pictureMs)
{
    // A length in ms carries its own rounding: a share of exactly half a frame rounds up.
    const double share = double(timeScale) * pictureMs / 1000.0 + 0.5 + 1e-6;
    const int64_t end = share >= 0 && share < 2147483648.0 ? start + int64_t(share) : soundEnd;
    return end < soundEnd ? end : soundEnd;
}

// Size of the port name buffer: the 11-character prefix and 9 digits.
constexpr size_t PORT_NAME_SIZE = 21;

// Formats "tqmvbutton:<pid>" into name, truncated to fit; returns the length
// the whole name would have.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-truncation"  // a long id is cut short on purpose
inline int portName(char (&name)[PORT_NAME_SIZE], long pid)
{
    return snprintf(name, sizeof name, "tqmvbutton:%ld", pid);
}
#pragma GCC diagnostic pop

// Samples a pass writes: the pass's audio frames times the channels, never
// more than the buffer holds and never negative.
inline long writeCount(int32_t framesThisPass, int32_t channels, uint32_t bufferBytes, int bytesPerSample)
{
    const int64_t wanted = int64_t(framesThisPass) * channels;
    if (wanted <= 0 || bytesPerSample <= 0)
        return 0;
    const int64_t room = bufferBytes / uint32_t(bytesPerSample);
    return long(wanted < room ? wanted : room);
}

// The sound track's format, as the movie-file service gives it.
struct TrackFormat {
    static int channels(void* audioTrack) { return tqp::audioChannels(audioTrack); }
    static double rate(void* audioTrack) { return tqp::audioTrackRate(audioTrack); }
    static int sampleWidth(void* audioTrack) { return tqp::audioSampleWidth(audioTrack); }
};

struct ClosePort {
    void operator()(void* port) const { tqp::closePort(port); }
};
struct FreeConfig {
    void operator()(void* config) const { tqp::freeConfig(config); }
};
struct FreeTempo {
    void operator()(void* tempo) const { tqp::freeTempo(tempo); }
};
struct DestroyParams {
    void operator()(void* params) const { tqp::destroyParams(params); }
};
struct FreeBuffer {
    void operator()(unsigned char* buf) const { free(buf); }
};

// Puts the audio port's previous error handler back when setup leaves.
class ErrorHandlerScope {
public:
    explicit ErrorHandlerScope(tqp::AudioErrorHandler handler) : _old(tqp::setErrorHandler(handler)) {}
    ~ErrorHandlerScope() { tqp::setErrorHandler(_old); }
    ErrorHandlerScope(const ErrorHandlerScope&) = delete;
    ErrorHandlerScope& operator=(const ErrorHandlerScope&) = delete;

private:
    tqp::AudioErrorHandler _old;
};

}  // namespace tqaudio

template <class Access, class Format = tqaudio::TrackFormat>
class TqAudioPump {
public:
    // The audio process entry body: sets up, pumps pass after pass until the
    // sound ends and has played out, a write fails or the component stops
    // playing (when Access polls); closes down and ends the process with
    // status 0.
    [[noreturn]] static void play(void* component)
    {
        signal(SIGHUP, SIG_DFL);
        tqp::requestHangupOnParentExit();
        tqp::setErrorHandler(nullptr);  // the pictures play on, whatever becomes of the sound
        if (initAudio(component) == 0)  // opens the port
            pump(component);
        if constexpr (tqaudio::PublishesPosition<Access>::value)
            Access::soundPosition(component)->end();  // no more readings
        closeAudio();
        _exit(0);
    }

    // One pass per picture, kept ahead of the device by the port's queue; the
    // final pass is written, then the queue plays out, unless the movie is to
    // be played again or a seek comes meanwhile.
    static void pump(void* component)
    {
        for (;;) {
            if (!followComponent(component))
                return;
            followSpeed(component);
            const int rendered = prepareAudio(component);
            if (rendered == -1 && _audioSamplesThisFrame != 0)
                return;  // rendering failed
            if (rendered == 0 && writePass(component) == -1)
                return;
            if (rendered == -1 || _finalPass) {
                if (!soundGoesOn(component, rendered == -1))
                    return;
            }
        }
    }

    // Writes `count` samples from the start of _audioBuf, through the tempo
    // filter when there is one; -1 when a write fails.
    static int writeSound(void* component, long count)
    {
        if (!_tempo)
            return writeSamples(component, count);
        if (count > 0 && tqp::tempoPut(_tempo.get(), _audioBuf.get(), count / _audioNumChannels) == -1)
            return -1;
        _putFrames += count / _audioNumChannels;
        return writeMade(component);
    }

    static int writeSamples(void* component, long count)
    {
        if (tqp::writeSamples(_audioPort.get(), _audioBuf.get(), count) == -1)
            return -1;
        _portFrames += count / _audioNumChannels;
        publishPosition(component);
        return 0;
    }

    // Writes what the tempo filter has made, a buffer at a time.
    static int writeMade(void* component)
    {
        const long room = _audioSampleSz > 0 ? long(_audioSz / uint32_t(_audioSampleSz) / uint32_t(_audioNumChannels)) : 0;
        for (;;) {
            const long taken = room > 0 ? tqp::tempoTake(_tempo.get(), _audioBuf.get(), room) : 0;
            if (taken <= 0)
                return taken < 0 ? -1 : 0;
            if (writeSamples(component, taken * _audioNumChannels) == -1)
                return -1;
        }
    }

    // The sound has ended: what the tempo filter holds is written, and the
    // filter starts afresh for a sound that goes on (a seek, or a pass more).
    static int drainTempo(void* component)
    {
        if (!_tempo)
            return 0;
        const int done = tqp::tempoFinish(_tempo.get()) == 0 ? writeMade(component) : -1;
        tqp::resetTempo(_tempo.get());
        pushAnchor(Anchor{double(_portFrames), movieTimeOfFrame(double(_portFrames)), _speed});
        return done;
    }

    // The speed the component asks for: 1 without a transport.
    static double askedSpeed(void* component)
    {
        if constexpr (tqaudio::HasTransport<Access>::value) {
            const int64_t millionths = Access::transport(component)->load(tqtransport::SPEED);
            if (millionths <= 0)
                return 1;
            return std::clamp(double(millionths) / double(tqtransport::SPEED_UNIT), tqp::MIN_SPEED, tqp::MAX_SPEED);
        } else {
            (void)component;
            return 1;
        }
    }

    // Follows a change of speed before a pass: the sound put from here on
    // plays at it, heard from where what is already put ends. A filter that
    // cannot be made leaves the sound at the speed it had.
    static void followSpeed(void* component)
    {
        const double speed = askedSpeed(component);
        if (speed == _speed)
            return;
        if (_tempo) {
            if (tqp::setTempoSpeed(_tempo.get(), speed) == -1)
                return;
        } else {
            const int bytes = tqaudio::sampleSize(Format::sampleWidth(Access::audioTrack(component)));
            _tempo.reset(tqp::newTempo(bytes, _deviceRate, _audioNumChannels, speed));
            if (!_tempo)
                return;
        }
        const double frame = nextHeardFrame();
        pushAnchor(Anchor{frame, movieTimeOfFrame(frame), speed});
        _speed = speed;
    }

    // Follows the component before a pass: holds while it is paused, jumps
    // at a seek. False, with the sound cut off, when it stopped.
    static bool followComponent(void* component)
    {
        if (stillPlaying(component) && followTransport(component) == 0)
            return true;
        cutOff();
        return false;
    }

    // The end of the sound (`early`: before the pictures' end) or of its last
    // pass: whether the sound goes on, with silence to the pass's end or the
    // next pass when the movie is played again, or after a seek or loop set
    // on while the queue plays out.
    static bool soundGoesOn(void* component, bool early)
    {
        return (early ? padToPassEnd(component) : nextPass(component)) || playOut(component);
    }

    static bool stillPlaying(void* component)
    {
        if constexpr (Access::pollsPlaying)
            return Access::playing(component);
        (void)component;
        return true;
    }

    // Writes the pass that prepareAudio rendered the start of, rendering and
    // writing the rest of a pass longer than the buffer piece by piece; -1
    // when a write or a render fails.
    static int writePass(void* component)
    {
        for (int64_t done = 0;;) {
            const long count = done == 0 ? passWriteCount() : pieceWriteCount(_audioSamplesThisFrame - done);
            if (writeSound(component, count) == -1)
                return -1;
            done += count / _audioNumChannels;
            if (count <= 0 || done >= _audioSamplesThisFrame)
                return 0;
            if (render(component, _passStart + done, _audioSamplesThisFrame - done) == -1)
                return -1;
        }
    }

    // 0 when port and buffer are ready; -1 when setup failed. A failure before
    // the port service is reached leaves the device and the error handler as
    // they were.
    static int initAudio(void* component)
    {
        _currentFrame = 0;
        _audioCurrent[0] = _audioCurrent[1] = 0;
        _audioPort.reset();
        _audioBuf.reset();
        _audioSz = 0;
        _audioNumChannels = 0;
        _audioSamplesThisFrame = 0;
        _audioSampleSz = 0;
        _deviceRate = 0;
        _finalPass = false;
        _pass = 0;
        _portFrames = 0;
        _seekSerial = 0;
        _tempo.reset();
        _speed = 1;
        _putFrames = 0;
        _anchorCount = 0;

        void* audioTrack = Access::audioTrack(component);
        _audioNumChannels = Format::channels(audioTrack);
        const double audioSampleRate = Format::rate(audioTrack);
        const int audioSampleSz = tqaudio::sampleSize(Format::sampleWidth(audioTrack));
        // Passes are rendered at the device's rate, so they are sized at it.
        const int32_t rate = tqaudio::deviceRate(audioSampleRate);
        const int32_t audioSamplesPerFrame =
            tqaudio::samplesPerFrame(_audioNumChannels, rate, tqp::imageRate(Access::imageTrack(component)));
        if (_audioNumChannels <= 0 || audioSampleSz <= 0 || !(audioSampleRate > 0.0) || audioSamplesPerFrame <= 0)
            return -1;

        // A size beyond 32 bits, or an allocation that fails, leaves a
        // zero-size buffer: every render into it fails, so nothing is written.
        const uint64_t size =
            uint64_t(tqp::audioFrameSize(tqp::trackParams(audioTrack))) * (uint64_t(audioSamplesPerFrame) + 1);
        if (size != 0 && size <= UINT32_MAX) {
            _audioBuf.reset(static_cast<unsigned char*>(malloc(size)));
            if (_audioBuf)
                _audioSz = uint32_t(size);
        }

        // Declared first, so the handler comes back after the configuration is released.
        tqaudio::ErrorHandlerScope quiet(nullptr);
        std::unique_ptr<void, tqaudio::FreeConfig> aconfig(tqp::newConfig());
        if (!aconfig)
            return -1;
        if (tqp::setConfigWidth(aconfig.get(), audioSampleSz) < 0)
            return -1;
        if (tqp::setConfigChannels(aconfig.get(), _audioNumChannels) < 0)
            return -1;
        if (tqp::setConfigQueueSize(aconfig.get(), tqaudio::portQueueSize(audioSamplesPerFrame, _audioNumChannels, rate)) < 0)
            return -1;
        char portname[tqaudio::PORT_NAME_SIZE];
        tqaudio::portName(portname, long(getpid()));
        const char* device = nullptr;
        if constexpr (tqaudio::NamesDevice<Access>::value)
            device = Access::audioDevice(component);
        if (device && tqp::setConfigDevice(aconfig.get(), device) < 0) {
            tqaudio::reportDevice("(not a device name)");
            return -1;
        }
        _audioPort.reset(tqp::openPort(portname, "w", aconfig.get()));
        if (!_audioPort) {
            if (device)
                tqaudio::reportDevice(device);
            return -1;
        }
        aconfig.reset();

        _audioCurrent[0] = tqp::OUTPUT_RATE;
        tqp::getDeviceParams(tqp::DEFAULT_OUTPUT, _audioCurrent, 2);
        _deviceRate = rate;
        int32_t pvbuf[2] = {tqp::OUTPUT_RATE, rate};
        tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, pvbuf, 2);
        tqp::setFillPoint(_audioPort.get(), 0);
        if constexpr (tqaudio::HasTransport<Access>::value) {
            const int64_t seek = Access::transport(component)->load(tqtransport::SEEK);
            _seekSerial = tqtransport::seekSerial(seek);
            jumpTo(component, tqtransport::seekFrame(seek));
        } else {
            jumpTo(component, 0);
        }
        return 0;
    }

    // 0 when _audioBuf holds the next pass's sound; -1 when the sound has
    // ended or rendering failed.
    static int prepareAudio(void* component)
    {
        int64_t sampleStart = 0;
        if (samplesForFrame(component, &sampleStart) == -1)
            return -1;
        _passStart = sampleStart;
        return render(component, sampleStart, _audioSamplesThisFrame);
    }

    // Maps image frames _currentFrame and _currentFrame + 1 to the audio
    // frames that start them, and advances _currentFrame; the pass is the span
    // between them, handed back (its first frame through frameReturn, its
    // length in _audioSamplesThisFrame) at the device rate. Both mappings are
    // always made. When only the second fails, this is the final pass: the
    // last picture's own length of the sound. -1, and no pass, when the first
    // fails (the sound has ended).
    static int samplesForFrame(void* component, int64_t* frameReturn)
    {
        void* imageTrack = Access::imageTrack(component);
        void* audioTrack = Access::audioTrack(component);
        int startFrame = 0;
        int endFrame = 0;
        const bool started = tqp::mapFrame(imageTrack, audioTrack, _currentFrame, &startFrame) == 0;
        ++_currentFrame;
        _finalPass = tqp::mapFrame(imageTrack, audioTrack, _currentFrame, &endFrame) == -1;
        if (!started) {
            _audioSamplesThisFrame = 0;
            return -1;
        }
        const int timeScale = tqp::trackTimeScale(audioTrack);
        const int64_t end =
            _finalPass ? lastPassEnd(audioTrack, startFrame, timeScale, lastPictureMs(imageTrack, _currentFrame - 1))
                       : endFrame;
        const int64_t first = tqaudio::atRate(startFrame, timeScale, _deviceRate);
        const int64_t length = tqaudio::atRate(end, timeScale, _deviceRate) - first;
        _audioSamplesThisFrame = int32_t(length < INT32_MAX ? length : INT32_MAX);
        *frameReturn = first;
        return 0;
    }

    // The end of the last picture's pass. The sound's length, which in a long
    // movie means counting the whole sound, is needed only where the sound
    // ends within the pass.
    static int64_t lastPassEnd(void* audioTrack, int64_t start, int timeScale, double pictureMs)
    {
        const int64_t whole = tqaudio::lastPassEnd(start, INT64_MAX, timeScale, pictureMs);
        return tqp::soundReaches(audioTrack, whole) ? whole
                                                    : tqaudio::lastPassEnd(start, tqp::trackLength(audioTrack),
                                                                           timeScale, pictureMs);
    }

    // Gives the device its saved rate back, closes the port (after it has
    // played what it holds) and releases the buffer: only what setup did.
    static void closeAudio()
    {
        if (_audioCurrent[1] != 0)
            tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, _audioCurrent, 2);
        _audioPort.reset();
        _audioBuf.reset();
    }

    // Samples the current pass writes from the start of _audioBuf.
    static long passWriteCount()
    {
        return tqaudio::writeCount(_audioSamplesThisFrame, _audioNumChannels, _audioSz, _audioSampleSz);
    }

    // The pump state: once per instantiation, reset by every setup.
    static inline std::unique_ptr<void, tqaudio::ClosePort> _audioPort;
    // Word 0: the output-rate parameter; word 1: the rate before setup, 0 = none saved.
    static inline int32_t _audioCurrent[2] = {0, 0};
    static inline std::unique_ptr<unsigned char[], tqaudio::FreeBuffer> _audioBuf;
    static inline uint32_t _audioSz = 0;
    static inline int32_t _audioNumChannels = 0;
    // Audio frames of the current image frame.
    static inline int32_t _audioSamplesThisFrame = 0;
    // The image frame whose sound the next pass renders.
    static inline int32_t _currentFrame = 0;
    // Bytes per sample of the current pass's render.
    static inline int _audioSampleSz = 0;
    // The rate the device was set to, at which every pass is rendered.
    static inline int32_t _deviceRate = 0;
    // The current pass is the last one: the pictures or the sound end with it.
    static inline bool _finalPass = false;
    // The current pass's first frame at the device rate.
    static inline int64_t _passStart = 0;
    // Which pass through the movie the sound is in, from 0.
    static inline int64_t _pass = 0;
    // Frames written to the port, at the device rate.
    static inline int64_t _portFrames = 0;
    // The last seek followed; the epoch of the readings published.
    static inline uint32_t _seekSerial = 0;
    // Where the movie's time stands at a frame of the port, and how fast it
    // runs from there: from the last jump, pass or change of speed on, and
    // the ones before it for the sound still queued.
    struct Anchor {
        double portFrame = 0;
        double movieMs = 0;
        double speed = 1;
    };
    // Enough for the changes of speed that the queue and the filter hold.
    static constexpr int ANCHORS = 16;
    static inline Anchor _anchors[ANCHORS];
    static inline int _anchorCount = 0;
    // The tempo filter, once a speed other than 1 was asked for; the speed
    // of the sound put into it, and the frames put since the newest anchor.
    static inline std::unique_ptr<void, tqaudio::FreeTempo> _tempo;
    static inline double _speed = 1;
    static inline int64_t _putFrames = 0;

private:
    // How often a paused pump looks whether it may go on, and a pump whose
    // queue plays out whether it has.
    static constexpr useconds_t PAUSE_LOOK_US = 5000;
    // What is left in the queue when the port's close takes over its playing out.
    static constexpr double PLAYED_OUT_MS = 10;

    // How long the last picture, n, lasts, in ms: as long as the one before
    // it, the last spacing the track's times tell (the track's end past it is
    // only extrapolated at the average rate); a single picture one picture's
    // time at that rate.
    static double lastPictureMs(void* imageTrack, int n)
    {
        return n >= 1 ? tqp::frameTime(imageTrack, n) - tqp::frameTime(imageTrack, n - 1)
                      : tqp::frameTime(imageTrack, 1);
    }

    // The last pass is written: waits while the queue plays out, publishing
    // the heard time and following the transport. True when the sound goes
    // on (a seek came, or the movie is to be played again); false once the
    // queue has played out, or the component stopped.
    static bool playOut(void* component)
    {
        // Played again already, yet not padded (no buffer): only loop set on meanwhile counts.
        const bool looping = anotherPass(component);
        if (drainTempo(component) == -1)
            return false;
        for (;;) {
            tqp::playQueued(_audioPort.get());  // a queue the last pass did not fill
            const uint32_t serial = _seekSerial;
            if (!followComponent(component))
                return false;
            if (_seekSerial != serial || (!looping && anotherPass(component)))
                return true;
            double left = 0;
            if (tqp::queuedMs(_audioPort.get(), &left) != 0 || left <= PLAYED_OUT_MS)
                return false;  // the port's close plays out the rest
            publishPosition(component);
            usleep(useconds_t(std::min(left - PLAYED_OUT_MS, PAUSE_LOOK_US / 1000.0) * 1000));
        }
    }

    // Whether the movie is to be played again after the pass under way.
    static bool anotherPass(void* component)
    {
        if constexpr (tqaudio::HasTransport<Access>::value) {
            const int64_t last = Access::transport(component)->load(tqtransport::LAST_PASS);
            return last < 0 || _pass < last;
        } else {
            (void)component;
            return false;
        }
    }

    // A stop cuts the sound off: what is queued is not heard.
    static void cutOff() { tqp::flushPort(_audioPort.get()); }

    // Samples of a piece of `frames` frames that the buffer holds.
    static long pieceWriteCount(int64_t frames)
    {
        return tqaudio::writeCount(int32_t(frames < INT32_MAX ? frames : INT32_MAX), _audioNumChannels, _audioSz,
                                   _audioSampleSz);
    }

    static void publishPosition(void* component)
    {
        if constexpr (tqaudio::PublishesPosition<Access>::value) {
            double heardMs = 0;
            double atMs = 0;
            if (tqp::heardTime(_audioPort.get(), &heardMs, &atMs) == 0) {
                const double frame = heardMs * _deviceRate / 1000.0;
                Access::soundPosition(component)->publish(movieTimeOfFrame(frame), atMs, _seekSerial,
                                                          anchorOf(frame).speed);
            }
        } else {
            (void)component;
        }
    }

    // The movie's time of the sound heard at `frame` of the port.
    static double movieTimeOfFrame(double frame)
    {
        const Anchor& a = anchorOf(frame);
        return a.movieMs + (frame - a.portFrame) * 1000.0 / _deviceRate * a.speed;
    }

    // The anchor the sound at `frame` of the port is heard from: the newest
    // that it has reached, or the oldest kept.
    static const Anchor& anchorOf(double frame)
    {
        for (int i = _anchorCount - 1; i > 0; --i)
            if (frame >= _anchors[i].portFrame)
                return _anchors[i];
        return _anchors[0];
    }

    static void pushAnchor(const Anchor& a)
    {
        if (_anchorCount == ANCHORS) {
            std::copy(_anchors + 1, _anchors + ANCHORS, _anchors);
            --_anchorCount;
        }
        _anchors[_anchorCount++] = a;
        _putFrames = 0;
    }

    // The frame of the port at which the sound put next is heard: after what
    // the tempo filter holds and has made, each at the speed it was put at.
    static double nextHeardFrame()
    {
        const Anchor& a = _anchors[_anchorCount - 1];
        return _tempo ? std::max(double(_portFrames), a.portFrame + double(_putFrames) / a.speed)
                      : double(_portFrames);
    }

    // The movie time at which frame n's sound starts: its audio frame less
    // frame 0's, as the passes tile the sound.
    static double soundTimeOf(void* component, int n)
    {
        void* imageTrack = Access::imageTrack(component);
        void* audioTrack = Access::audioTrack(component);
        int first = 0;
        int at = 0;
        const int timeScale = tqp::trackTimeScale(audioTrack);
        if (timeScale <= 0 || tqp::mapFrame(imageTrack, audioTrack, 0, &first) == -1 ||
            tqp::mapFrame(imageTrack, audioTrack, n, &at) == -1)
            return tqp::frameTime(imageTrack, n);
        return double(at - first) * 1000.0 / timeScale;
    }

    // The next pass starts at frame n, heard from where what is put ends at
    // movie time `ms`; what is queued before it is heard as before.
    static void anchorAt(double ms) { pushAnchor(Anchor{nextHeardFrame(), ms, _speed}); }

    // Frame n's sound comes next, in pass 0; nothing queued before it will be heard.
    static void jumpTo(void* component, int n)
    {
        _currentFrame = n;
        _pass = 0;
        if (_tempo)
            tqp::resetTempo(_tempo.get());
        _anchorCount = 0;
        pushAnchor(Anchor{double(_portFrames), soundTimeOf(component, n), _speed});
    }

    // Holds the sound while the component is paused; drops what is queued
    // and jumps at a new seek. -1 when the component stopped meanwhile.
    static int followTransport(void* component)
    {
        if constexpr (tqaudio::HasTransport<Access>::value) {
            const tqp::SharedCells* t = Access::transport(component);
            if (t->load(tqtransport::PAUSED)) {
                tqp::holdPort(_audioPort.get(), true);
                while (t->load(tqtransport::PAUSED) &&
                       tqtransport::seekSerial(t->load(tqtransport::SEEK)) == _seekSerial) {
                    if (!stillPlaying(component))
                        return -1;
                    usleep(PAUSE_LOOK_US);
                }
            }
            const int64_t seek = t->load(tqtransport::SEEK);
            if (tqtransport::seekSerial(seek) != _seekSerial) {
                _seekSerial = tqtransport::seekSerial(seek);
                tqp::flushPort(_audioPort.get());
                jumpTo(component, tqtransport::seekFrame(seek));
                return followTransport(component);  // paused still, or sought again
            }
            tqp::holdPort(_audioPort.get(), false);
        } else {
            (void)component;
        }
        return 0;
    }

    // Whether another pass follows the one just written; if so, frame 0 comes next.
    static bool nextPass(void* component)
    {
        if constexpr (tqaudio::HasTransport<Access>::value) {
            if (!anotherPass(component))
                return false;
            ++_pass;
            _currentFrame = 0;
            _finalPass = false;
            anchorAt(double(_pass) * double(Access::transport(component)->load(tqtransport::LOOP_US)) / 1000.0);
            return true;
        } else {
            (void)component;
            return false;
        }
    }

    // A sound shorter than the pictures, in a movie played again: silence
    // until the pass's end, then the next pass. False when none follows.
    static bool padToPassEnd(void* component)
    {
        if constexpr (tqaudio::HasTransport<Access>::value) {
            const tqp::SharedCells* t = Access::transport(component);
            if (!anotherPass(component) || _audioSz == 0)
                return false;
            if (drainTempo(component) == -1)
                return false;
            const double passMs = double(t->load(tqtransport::LOOP_US)) / 1000.0;
            const double heardAt = movieTimeOfFrame(double(_portFrames));
            int64_t frames = int64_t((double(_pass + 1) * passMs - heardAt) * _deviceRate / 1000.0 / _speed);
            _audioSampleSz = tqaudio::sampleSize(Format::sampleWidth(Access::audioTrack(component)));
            const int64_t bufferFrames = int64_t(_audioSz) / _audioSampleSz / _audioNumChannels;
            memset(_audioBuf.get(), 0, _audioSz);
            while (frames > 0 && stillPlaying(component) && !t->load(tqtransport::PAUSED)) {
                const int64_t piece = frames < bufferFrames ? frames : bufferFrames;
                if (tqp::writeSamples(_audioPort.get(), _audioBuf.get(), long(piece * _audioNumChannels)) == -1)
                    return false;
                _portFrames += piece;
                frames -= piece;
                publishPosition(component);
            }
            return frames > 0 || nextPass(component);
        } else {
            (void)component;
            return false;
        }
    }

    // `frames` frames at the device rate from `sampleStart`, as many as the
    // buffer holds, rendered at that rate: the movie-file service converts
    // the track's rate.
    static int render(void* component, int64_t sampleStart, int64_t frames)
    {
        if (_audioSz == 0)
            return -1;
        void* audioTrack = Access::audioTrack(component);
        void* p = nullptr;
        if (tqp::createParams(&p) == -1)
            return -1;
        std::unique_ptr<void, tqaudio::DestroyParams> params(p);
        _audioSampleSz = tqaudio::sampleSize(Format::sampleWidth(audioTrack));
        const int64_t room = _audioSampleSz > 0 ? _audioSz / _audioSampleSz / _audioNumChannels : 0;
        const int64_t count = frames > room && room > 0 ? room : frames;
        tqp::setAudioDefaults(p, _audioSampleSz, _deviceRate, Format::channels(audioTrack));
        size_t bufferFilled = 0;
        int64_t framesFilled = 0;
        if (tqp::renderAudio(Access::movie(component), sampleStart, count, _deviceRate, 0, _audioSz, &bufferFilled,
                             &framesFilled, _audioBuf.get(), p) == -1)
            return -1;
        if constexpr (tqaudio::HasTransport<Access>::value)
            tqaudio::scaleSamples(_audioBuf.get(), framesFilled * _audioNumChannels, _audioSampleSz,
                                  int(Access::transport(component)->load(tqtransport::VOLUME)));
        return 0;
    }
};

#endif

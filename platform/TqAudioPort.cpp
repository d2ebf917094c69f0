#include "TqAudioPort.h"

#include <alsa/asoundlib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace tqp {

namespace {

// The default output device's rate until someone sets it: CD rate, which any
// output device can run at (with ALSA's rate conversion where needed).
constexpr int32_t INITIAL_OUTPUT_RATE = 44100;

// A write or a drain fails when the device takes no frame for this long: a
// playing device frees room within a period, far less than this.
constexpr int STALL_MS = 2000;
// Longest single wait in ALSA, so that a plugin whose poll never wakes us
// cannot outlast the bounds above.
constexpr int WAIT_SLICE_MS = 50;
// How often the queue is looked at while it plays out at close.
constexpr useconds_t DRAIN_LOOK_US = 10000;
// Longest a reading of where the sound is may take to be kept at once.
constexpr double READING_MS = 2.0;
// Longest period: the device's position, and so the heard time, moves on in
// steps no coarser than this on devices that report it period by period.
constexpr unsigned PERIOD_MS = 10;
// Least number of periods in a queue, so that a write finds room well before
// the queue runs dry.
constexpr snd_pcm_uframes_t MIN_PERIODS = 4;

using Clock = std::chrono::steady_clock;

// Time left until `deadline`, in whole milliseconds, at most one slice.
int sliceUntil(Clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return int(std::clamp<long long>(left, 0, WAIT_SLICE_MS));
}

void printErrorHandler(long code, const char* message)
{
    fprintf(stderr, "audio port: %s (%ld)\n", message, code);
}

// Process-wide: the handler in force, NULL for none. The first one prints.
AudioErrorHandler currentHandler = printErrorHandler;

// ALSA's own messages go to our handler, or nowhere when there is none.
void forwardAlsaError(const char* /*file*/, int /*line*/, const char* function, int err, const char* fmt, ...)
{
    AudioErrorHandler handler = currentHandler;
    if (!handler)
        return;
    char text[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    char message[640];
    snprintf(message, sizeof message, "%s: %s", function ? function : "alsa", text);
    handler(err, message);
}

// Made when the library loads, before any process is forked from it.
class LibraryState {
public:
    LibraryState()
    {
        snd_lib_error_set_handler(forwardAlsaError);
        // One shared anonymous mapping holds the device rate, so the
        // application and every process forked from it see one value. It is
        // never unmapped: a forked process or another static destructor may
        // use it until the process ends. Should it fail, the rate is kept per
        // process.
        void* cell = mmap(nullptr, sizeof(int32_t), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
        _rate = cell == MAP_FAILED ? &_privateRate : static_cast<int32_t*>(cell);
        setRate(INITIAL_OUTPUT_RATE);
    }
    LibraryState(const LibraryState&) = delete;
    LibraryState& operator=(const LibraryState&) = delete;

    int32_t rate() const { return __atomic_load_n(_rate, __ATOMIC_SEQ_CST); }
    void setRate(int32_t rate) { __atomic_store_n(_rate, rate, __ATOMIC_SEQ_CST); }

private:
    int32_t* _rate;
    int32_t _privateRate = 0;
};

// Lives until the process ends, so that static destructors elsewhere may still
// use the service.
LibraryState& library()
{
    static LibraryState* const state = new LibraryState;
    return *state;
}

// Unloading the library gives ALSA its own error handler back.
const struct LoadTimeInit {
    LoadTimeInit() { library(); }
    ~LoadTimeInit() { snd_lib_error_set_handler(nullptr); }
} loadTimeInit;

// Reports a failure of `what` with ALSA error `err` (negative errno) to the handler in force.
int fail(const char* what, int err)
{
    if (AudioErrorHandler handler = currentHandler) {
        char message[256];
        snprintf(message, sizeof message, "%s: %s", what, snd_strerror(err));
        handler(err, message);
    }
    return -1;
}

struct Config {
    int width = 2;
    int channels = 1;
    long queueSize = 0;  // samples; 0: the device's own buffer size
    std::string device = "default";
};

snd_pcm_format_t formatFor(int width)
{
    switch (width) {
    case 1:
        return SND_PCM_FORMAT_S8;
    case 2:
        return SND_PCM_FORMAT_S16;
    case 3:
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        return SND_PCM_FORMAT_S24_3LE;
#else
        return SND_PCM_FORMAT_S24_3BE;
#endif
    case 4:
        return SND_PCM_FORMAT_S32;
    default:
        return SND_PCM_FORMAT_UNKNOWN;
    }
}

struct PcmClose {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
struct SwParamsFree {
    void operator()(snd_pcm_sw_params_t* p) const { snd_pcm_sw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;
using SwParams = std::unique_ptr<snd_pcm_sw_params_t, SwParamsFree>;

// The rate this process last set, and when (a count of such settings). An
// audio process sets the rate for its own track between opening its port and
// first writing to it; another process doing the same meanwhile must not
// change the rate that the first one's stream runs at.
int32_t rateSetHere = 0;
unsigned long rateSettings = 0;

struct Port {
    std::unique_ptr<snd_pcm_t, PcmClose> pcm;
    snd_pcm_format_t format;
    int width;
    int channels;
    snd_pcm_uframes_t queueFrames;  // 0: the device's default
    long fillPoint = 0;             // samples
    bool configured = false;        // hardware parameters applied
    unsigned rate = 0;              // the stream's, once configured
    int64_t written = 0;            // frames written since it was configured
    bool canPause = false;          // the device keeps its queue while paused
    bool held = false;              // holdPort(on) is in force
    unsigned long openedAfter = rateSettings;  // the rate settings made before it opened
    // The last queue's worth of frames written, as a ring: a hold on a device
    // that cannot pause drops the queue and writes its unheard part again.
    std::vector<unsigned char> recent{};
    size_t recentAt = 0;             // bytes: where the next frame written goes
    std::vector<unsigned char> kept{};  // what a hold took off the queue, unheard

    size_t frameBytes() const { return size_t(width) * size_t(channels); }
};

HwParams newHwParams()
{
    snd_pcm_hw_params_t* p = nullptr;
    return HwParams(snd_pcm_hw_params_malloc(&p) < 0 ? nullptr : p);
}

// Applies the fill point: a blocked write resumes once that many samples
// (at least one frame) of the queue are free. The stream starts once its
// queue is full, so that it never starts with less to ride out a stall.
int applyFillPoint(Port& port)
{
    snd_pcm_sw_params_t* raw = nullptr;
    if (int err = snd_pcm_sw_params_malloc(&raw); err < 0)
        return fail("fill point", err);
    SwParams sw(raw);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    int err = snd_pcm_get_params(port.pcm.get(), &buffer, &period);
    snd_pcm_uframes_t frames = snd_pcm_uframes_t(port.fillPoint / port.channels);
    if (frames < 1)
        frames = 1;
    if (err == 0 && frames > buffer)
        frames = buffer;
    if (err == 0)
        err = snd_pcm_sw_params_current(port.pcm.get(), sw.get());
    if (err == 0)
        err = snd_pcm_sw_params_set_avail_min(port.pcm.get(), sw.get(), frames);
    if (err == 0)
        err = snd_pcm_sw_params_set_start_threshold(port.pcm.get(), sw.get(), buffer);
    if (err == 0)
        err = snd_pcm_sw_params(port.pcm.get(), sw.get());
    return err < 0 ? fail("fill point", err) : 0;
}

// The stream's hardware parameters, at the device rate in force now.
int configure(Port& port)
{
    HwParams hw = newHwParams();
    if (!hw)
        return fail("configure", -ENOMEM);
    snd_pcm_t* pcm = port.pcm.get();
    // The rate this process set while the port was open, else the device's.
    unsigned rate = unsigned(rateSettings > port.openedAfter ? rateSetHere : library().rate());
    int err = snd_pcm_hw_params_any(pcm, hw.get());
    if (err >= 0)
        err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
    if (err >= 0)
        err = snd_pcm_hw_params_set_format(pcm, hw.get(), port.format);
    if (err >= 0)
        err = snd_pcm_hw_params_set_channels(pcm, hw.get(), unsigned(port.channels));
    if (err >= 0)
        err = snd_pcm_hw_params_set_rate_near(pcm, hw.get(), &rate, nullptr);
    if (err >= 0 && port.queueFrames != 0) {
        snd_pcm_uframes_t frames = port.queueFrames;
        err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &frames);
        // Small periods: a device that tells its position once a period then tells it often.
        snd_pcm_uframes_t period = std::min<snd_pcm_uframes_t>(frames / MIN_PERIODS, rate * PERIOD_MS / 1000);
        if (err >= 0 && period > 0)
            snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, nullptr);  // else the device's own
    }
    if (err >= 0)
        err = snd_pcm_hw_params(pcm, hw.get());
    if (err < 0)
        return fail("configure", err);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_hw_params_get_buffer_size(hw.get(), &buffer);
    port.recent.assign(size_t(buffer) * port.frameBytes(), 0);
    port.recentAt = 0;
    port.configured = true;
    port.rate = rate;
    port.canPause = snd_pcm_hw_params_can_pause(hw.get()) == 1;
    return applyFillPoint(port);
}

// Notes frames just written in the ring of recent ones.
void remember(Port& port, const unsigned char* frames, size_t bytes)
{
    const size_t size = port.recent.size();
    if (size == 0)
        return;
    if (bytes > size) {
        frames += bytes - size;
        bytes = size;
    }
    const size_t first = std::min(bytes, size - port.recentAt);
    memcpy(port.recent.data() + port.recentAt, frames, first);
    memcpy(port.recent.data(), frames + first, bytes - first);
    port.recentAt = (port.recentAt + bytes) % size;
}

// The last `frames` frames written, from the ring, oldest first.
std::vector<unsigned char> lastWritten(const Port& port, size_t frames)
{
    const size_t size = port.recent.size();
    const size_t bytes = std::min(frames * port.frameBytes(), size);
    std::vector<unsigned char> out(bytes);
    const size_t from = (port.recentAt + size - bytes) % (size ? size : 1);
    const size_t first = std::min(bytes, size - from);
    memcpy(out.data(), port.recent.data() + from, first);
    memcpy(out.data() + first, port.recent.data(), bytes - first);
    return out;
}

// Frames in the queue, not yet taken by the device; negative on failure (an
// underrun included).
snd_pcm_sframes_t queuedFrames(snd_pcm_t* pcm)
{
    const snd_pcm_sframes_t avail = snd_pcm_avail(pcm);
    snd_pcm_uframes_t buffer = 0, period = 0;
    if (avail < 0)
        return avail;
    if (int err = snd_pcm_get_params(pcm, &buffer, &period); err < 0)
        return err;
    return std::max<snd_pcm_sframes_t>(snd_pcm_sframes_t(buffer) - avail, 0);
}

// Starts a stream whose queue is not full yet: its last sound.
int startQueued(snd_pcm_t* pcm)
{
    if (snd_pcm_state(pcm) != SND_PCM_STATE_PREPARED || queuedFrames(pcm) <= 0)
        return 0;
    return snd_pcm_start(pcm);
}

// Lets the queue play out. ALSA's drain can wait without a time limit even on
// a non-blocking stream (the file plugin over an external plugin does), so it
// is called only once no more than one period is left; until then the queue is
// watched, and a device that stops taking frames for STALL_MS has what it
// holds dropped.
int drain(Port& port)
{
    snd_pcm_t* pcm = port.pcm.get();
    startQueued(pcm);
    snd_pcm_uframes_t buffer = 0;
    snd_pcm_uframes_t period = 0;
    if (int err = snd_pcm_get_params(pcm, &buffer, &period); err < 0)
        return err;
    Clock::time_point stallDeadline = Clock::now() + std::chrono::milliseconds(STALL_MS);
    snd_pcm_sframes_t queued = -1;
    for (snd_pcm_sframes_t now = 0; snd_pcm_state(pcm) == SND_PCM_STATE_RUNNING &&
                                    (now = queuedFrames(pcm)) > snd_pcm_sframes_t(period);) {
        if (now != queued) {
            queued = now;
            stallDeadline = Clock::now() + std::chrono::milliseconds(STALL_MS);
        } else if (Clock::now() >= stallDeadline) {
            snd_pcm_drop(pcm);
            return -ETIMEDOUT;
        }
        usleep(DRAIN_LOOK_US);
    }
    return snd_pcm_drain(pcm);
}

Config* asConfig(AudioConfig config) { return static_cast<Config*>(config); }
Port* asPort(AudioPort port) { return static_cast<Port*>(port); }

}  // namespace

AudioErrorHandler setErrorHandler(AudioErrorHandler handler)
{
    library();
    AudioErrorHandler old = currentHandler;
    currentHandler = handler;
    return old;
}

bool validDeviceName(const char* name)
{
    if (!name)
        return true;
    const size_t length = strnlen(name, MAX_DEVICE_NAME + 1);
    if (length > MAX_DEVICE_NAME)
        return false;
    // A printable name: ALSA parses it, so no control characters reach it.
    return std::all_of(name, name + length, [](char c) { return c >= 0x20 && c < 0x7f; });
}

AudioConfig newConfig()
{
    return new (std::nothrow) Config;
}

int setConfigWidth(AudioConfig config, int bytesPerSample)
{
    if (!config || formatFor(bytesPerSample) == SND_PCM_FORMAT_UNKNOWN)
        return fail("sample width", -EINVAL);
    asConfig(config)->width = bytesPerSample;
    return 0;
}

int setConfigChannels(AudioConfig config, int channels)
{
    if (!config || channels < 1)
        return fail("channels", -EINVAL);
    asConfig(config)->channels = channels;
    return 0;
}

int setConfigQueueSize(AudioConfig config, long samples)
{
    if (!config || samples < 1)
        return fail("queue size", -EINVAL);
    asConfig(config)->queueSize = samples;
    return 0;
}

int setConfigDevice(AudioConfig config, const char* device)
{
    if (!config || !validDeviceName(device))
        return fail("device name", -EINVAL);
    asConfig(config)->device = device && *device ? device : "default";
    return 0;
}

int freeConfig(AudioConfig config)
{
    if (!config)
        return -1;
    delete asConfig(config);
    return 0;
}

AudioPort openPort(const char* /*name*/, const char* mode, AudioConfig config)
{
    // ALSA streams carry no name, so the port's name is not kept.
    library();
    if (!config || !mode || strcmp(mode, "w") != 0) {
        fail("open", -EINVAL);
        return nullptr;
    }
    const Config& c = *asConfig(config);
    if (c.queueSize != 0 && c.queueSize < c.channels) {
        fail("open: queue smaller than one frame", -EINVAL);
        return nullptr;
    }
    snd_pcm_t* raw = nullptr;
    // Non-blocking: a device held by another program fails the open at once
    // instead of waiting for it to be let go.
    if (int err = snd_pcm_open(&raw, c.device.c_str(), SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK); err < 0) {
        fail("open", err);
        return nullptr;
    }
    std::unique_ptr<Port> port(new (std::nothrow) Port{std::unique_ptr<snd_pcm_t, PcmClose>(raw), formatFor(c.width),
                                                       c.width, c.channels,
                                                       snd_pcm_uframes_t(c.queueSize / c.channels)});
    if (!port) {
        snd_pcm_close(raw);
        fail("open", -ENOMEM);
        return nullptr;
    }

    // The rate is chosen at the first write; what the device cannot do at any
    // rate is refused now.
    HwParams hw = newHwParams();
    int err = hw ? snd_pcm_hw_params_any(raw, hw.get()) : -ENOMEM;
    if (err >= 0)
        err = snd_pcm_hw_params_test_format(raw, hw.get(), port->format);
    if (err >= 0)
        err = snd_pcm_hw_params_test_channels(raw, hw.get(), unsigned(port->channels));
    if (err < 0) {
        fail("open", err);
        return nullptr;
    }
    return port.release();
}

namespace {

// Queues `frames` frames, blocking while the queue is full.
int writeFrames(Port& port, const unsigned char* p, snd_pcm_uframes_t frames)
{
    // The stream is non-blocking: a full queue is waited on here, and a
    // device that takes nothing for STALL_MS fails the write.
    Clock::time_point stallDeadline = Clock::now() + std::chrono::milliseconds(STALL_MS);
    while (frames > 0) {
        snd_pcm_sframes_t n = snd_pcm_writei(port.pcm.get(), p, frames);
        if (n > 0) {
            remember(port, p, size_t(n) * port.frameBytes());
            frames -= snd_pcm_uframes_t(n);
            port.written += n;
            p += size_t(n) * port.frameBytes();
            stallDeadline = Clock::now() + std::chrono::milliseconds(STALL_MS);
            continue;
        }
        if (Clock::now() >= stallDeadline)
            return fail("write: the device takes no sound", -ETIMEDOUT);
        if (n == -EAGAIN || n == 0) {
            snd_pcm_wait(port.pcm.get(), sliceUntil(stallDeadline));
            continue;
        }
        // An underrun (or a suspend) stops the stream: prepare it again and go
        // on with what is left; an interrupted write is tried again. Anything
        // else is the device refusing the sound.
        if (n != -EPIPE && n != -ESTRPIPE && n != -EINTR)
            return fail("write", int(n));
        if (int err = snd_pcm_recover(port.pcm.get(), int(n), 1); err < 0)
            return fail("write", err);
    }
    return 0;
}

// A hold where the device cannot pause: the queue's unheard frames are taken
// off it, to be written again when the hold ends, and are not counted as
// written meanwhile.
int keepQueue(Port& port)
{
    snd_pcm_t* pcm = port.pcm.get();
    const snd_pcm_sframes_t queued = std::clamp<snd_pcm_sframes_t>(queuedFrames(pcm), 0, port.written);  // none after an underrun
    port.kept = lastWritten(port, size_t(queued));
    port.written -= snd_pcm_sframes_t(port.kept.size() / port.frameBytes());
    int err = snd_pcm_drop(pcm);
    if (err >= 0)
        err = snd_pcm_prepare(pcm);
    return err < 0 ? fail("hold", err) : 0;
}

}  // namespace

int writeSamples(AudioPort handle, const void* buf, long count)
{
    Port* port = asPort(handle);
    if (!port || count < 0 || (count > 0 && !buf))
        return fail("write", -EINVAL);
    if (!port->configured && configure(*port) < 0)
        return -1;
    if (port->held && holdPort(handle, false) < 0)
        return -1;
    // Samples past the last whole frame are not written.
    return writeFrames(*port, static_cast<const unsigned char*>(buf), snd_pcm_uframes_t(count / port->channels));
}

namespace {

double monotonicMs() { return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count(); }

// The frames written and not heard yet: the device's delay while it plays
// or holds its queue; before it starts (again), all it holds.
int queuedOrOnItsWay(snd_pcm_t* pcm, snd_pcm_sframes_t* delay)
{
    switch (snd_pcm_state(pcm)) {
    case SND_PCM_STATE_RUNNING:
    case SND_PCM_STATE_DRAINING:
    case SND_PCM_STATE_PAUSED:
        return snd_pcm_delay(pcm, delay);
    case SND_PCM_STATE_PREPARED:
        *delay = queuedFrames(pcm);
        return *delay < 0 ? -1 : 0;
    default:
        return -1;
    }
}

}  // namespace

int heardTime(AudioPort handle, double* heardMs, double* atMs)
{
    Port* port = asPort(handle);
    if (!port || !heardMs || !atMs)
        return fail("heard time", -EINVAL);
    if (!port->configured || port->rate == 0)
        return -1;
    // A reading is placed midway through the time it took; one that took
    // longer than READING_MS (this process lost the processor) is taken
    // again, and the narrowest of a few is kept.
    double span = -1;
    for (int attempt = 0; attempt < 3 && !(span >= 0 && span <= READING_MS); ++attempt) {
        const double before = monotonicMs();
        snd_pcm_sframes_t delay = 0;
        if (queuedOrOnItsWay(port->pcm.get(), &delay) < 0)
            return -1;
        const double after = monotonicMs();
        if (span < 0 || after - before < span) {
            span = after - before;
            *atMs = (before + after) / 2;
            *heardMs = double(port->written - delay) * 1000.0 / port->rate;
        }
    }
    return 0;
}

int setFillPoint(AudioPort handle, long count)
{
    Port* port = asPort(handle);
    if (!port || count < 0)
        return fail("fill point", -EINVAL);
    port->fillPoint = count;
    return port->configured ? applyFillPoint(*port) : 0;
}

int holdPort(AudioPort handle, bool on)
{
    Port* port = asPort(handle);
    if (!port)
        return fail("hold", -EINVAL);
    if (!port->configured || port->held == on)
        return 0;
    port->held = on;
    snd_pcm_t* pcm = port->pcm.get();
    if (!on && !port->kept.empty()) {
        const std::vector<unsigned char> kept = std::move(port->kept);
        port->kept.clear();
        return writeFrames(*port, kept.data(), kept.size() / port->frameBytes());
    }
    const snd_pcm_state_t from = on ? SND_PCM_STATE_RUNNING : SND_PCM_STATE_PAUSED;
    if (snd_pcm_state(pcm) != from)
        return 0;  // nothing plays
    if (port->canPause) {
        const int err = snd_pcm_pause(pcm, on ? 1 : 0);
        if (err >= 0)
            return 0;
        port->canPause = false;
        if (!on) {
            snd_pcm_drop(pcm);  // a stream stuck paused is started again by the next write
            return fail("hold", err);
        }
    }
    return keepQueue(*port);
}

int playQueued(AudioPort handle)
{
    Port* port = asPort(handle);
    if (!port)
        return fail("play", -EINVAL);
    if (!port->configured || port->held)
        return 0;
    const int err = startQueued(port->pcm.get());
    return err < 0 ? fail("play", err) : 0;
}

int queuedMs(AudioPort handle, double* ms)
{
    Port* port = asPort(handle);
    if (!port || !ms)
        return fail("queued", -EINVAL);
    if (!port->configured || port->rate == 0)
        return -1;
    const snd_pcm_sframes_t queued = queuedFrames(port->pcm.get());
    if (queued < 0)
        return -1;
    *ms = double(queued) * 1000.0 / port->rate;
    return 0;
}

int flushPort(AudioPort handle)
{
    Port* port = asPort(handle);
    if (!port)
        return fail("flush", -EINVAL);
    if (!port->configured)
        return 0;
    snd_pcm_t* pcm = port->pcm.get();
    // What a hold took off the queue is dropped too, and counted as heard.
    port->written += snd_pcm_sframes_t(port->kept.size() / port->frameBytes());
    port->kept.clear();
    int err = snd_pcm_drop(pcm);
    if (err >= 0)
        err = snd_pcm_prepare(pcm);
    return err < 0 ? fail("flush", err) : 0;
}

int closePort(AudioPort handle)
{
    Port* port = asPort(handle);
    if (!port)
        return fail("close", -EINVAL);
    if (port->configured && port->held)
        snd_pcm_drop(port->pcm.get());  // held sound is not let go at a close
    const int err = port->configured ? drain(*port) : 0;
    delete port;
    return err < 0 ? fail("close", err) : 0;
}

int getDeviceParams(int device, int32_t* pvbuf, int length)
{
    if (device != DEFAULT_OUTPUT || !pvbuf || length < 0 || length % 2 != 0)
        return fail("device parameters", -EINVAL);
    for (int i = 0; i < length; i += 2)
        if (pvbuf[i] != OUTPUT_RATE)
            return fail("device parameters", -EINVAL);
    for (int i = 0; i < length; i += 2)
        pvbuf[i + 1] = library().rate();
    return 0;
}

int setDeviceParams(int device, int32_t* pvbuf, int length)
{
    if (device != DEFAULT_OUTPUT || !pvbuf || length < 0 || length % 2 != 0)
        return fail("device parameters", -EINVAL);
    for (int i = 0; i < length; i += 2)
        if (pvbuf[i] != OUTPUT_RATE || pvbuf[i + 1] <= 0)
            return fail("device parameters", -EINVAL);
    for (int i = 0; i < length; i += 2) {
        library().setRate(pvbuf[i + 1]);
        rateSetHere = pvbuf[i + 1];
        ++rateSettings;
    }
    return 0;
}

}  // namespace tqp

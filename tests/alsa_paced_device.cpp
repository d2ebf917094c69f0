// An ALSA playback device for tests that has no sound card behind it but plays
// in real time: it takes the frames queued to it at the stream's rate, so
// blocking writes are paced, and when the application falls behind, the queue
// runs dry and the stream underruns as on real hardware. What happens to it is
// appended to the file named by the "report" field, if any, one line each:
// "open", "rate R channels C buffer B" (hw_params), "underrun", "pause",
// "resume", "close".
// A "speed" field makes its clock run off its rate (0.5: half as fast, 1.005:
// 0.5 % fast; 0: never, a device that does not drain). A "latency" field (ms)
// makes it hold that much sound on its way to the listener, as a device
// behind a sound server does: its delay reports it, and the sound is heard
// that long after the device takes it. A "heard" field names a file to which
// it writes, for each period it plays, a line "F T": the period's first frame
// F (counted from the open, across restarts) is heard at monotonic time T ms.
// A "played" field names a file to which it appends the frames it plays, as
// it plays them: what a listener hears, without what was dropped unplayed.
// "pause false" makes a device that cannot pause. A "lock" field names a file that
// the device holds locked while open, as a sound card is held by the program
// using it: another open meanwhile waits for it, or fails with EBUSY at once
// when opened with SND_PCM_NONBLOCK.
//
// Use as:  pcm_type.tqpaced { lib "/path/to/libasound_module_pcm_tqpaced.so" }
//          pcm.!default { type tqpaced  report "/path/params.txt" }

#include <alsa/asoundlib.h>
#include <alsa/pcm_external.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/timerfd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

struct Paced {
    snd_pcm_ioplug_t io{};
    int timer = -1;
    int lock = -1;
    std::string report;
    FILE* heard = nullptr;
    FILE* playedFile = nullptr;
    std::vector<unsigned char> pending;  // frames taken and not yet played, for playedFile
    snd_pcm_uframes_t playedOut = 0;     // frames since prepare written to playedFile
    double speed = 1;
    double latency = 0;  // seconds
    snd_pcm_uframes_t base = 0;       // frames played before the last prepare
    snd_pcm_uframes_t nextHeard = 0;  // the next period start to write to `heard`
    bool running = false;
    bool underrun = false;  // until the next prepare
    double startTime = 0;
    snd_pcm_uframes_t startPlayed = 0;
    snd_pcm_uframes_t played = 0;  // frames taken since prepare

    Paced() = default;
    Paced(const Paced&) = delete;
    Paced& operator=(const Paced&) = delete;
    ~Paced()
    {
        if (timer >= 0)
            close(timer);
        if (lock >= 0)
            close(lock);  // releases the device
        if (heard)
            fclose(heard);
        if (playedFile)
            fclose(playedFile);
    }
};

Paced* self(snd_pcm_ioplug_t* io) { return static_cast<Paced*>(io->private_data); }

double now()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

void report(Paced* p, const std::string& line)
{
    if (p->report.empty())
        return;
    if (FILE* f = fopen(p->report.c_str(), "a")) {
        fprintf(f, "%s\n", line.c_str());
        fclose(f);
    }
}

int pacedStart(snd_pcm_ioplug_t* io)
{
    Paced* p = self(io);
    p->running = true;
    p->startTime = now();
    p->startPlayed = p->played;
    if (p->nextHeard < p->base + p->played)
        p->nextHeard = p->base + p->played;  // sound after a restart
    return 0;
}

// Writes when the periods played up to `played` (from the open) are heard.
void writeHeard(snd_pcm_ioplug_t* io, snd_pcm_uframes_t played)
{
    Paced* p = self(io);
    if (!p->heard || io->period_size == 0)
        return;
    for (; p->nextHeard < played; p->nextHeard += io->period_size) {
        const double taken =
            p->startTime + double(p->nextHeard - p->base - p->startPlayed) / (io->rate * p->speed);
        fprintf(p->heard, "%lu %.3f\n", static_cast<unsigned long>(p->nextHeard), (taken + p->latency) * 1000.0);
    }
}

// Appends the frames played up to `played` (since prepare) to the played file.
void writePlayed(snd_pcm_ioplug_t* io, snd_pcm_uframes_t played)
{
    Paced* p = self(io);
    if (!p->playedFile || played <= p->playedOut)
        return;
    const size_t frameBytes = size_t(snd_pcm_frames_to_bytes(io->pcm, 1));
    const size_t bytes = std::min(size_t(played - p->playedOut) * frameBytes, p->pending.size());
    fwrite(p->pending.data(), 1, bytes, p->playedFile);
    fflush(p->playedFile);
    p->pending.erase(p->pending.begin(), p->pending.begin() + long(bytes));
    p->playedOut = played;
}

int pacedStop(snd_pcm_ioplug_t* io)
{
    self(io)->running = false;
    return 0;
}

int pacedPrepare(snd_pcm_ioplug_t* io)
{
    Paced* p = self(io);
    p->running = false;
    p->underrun = false;
    p->base += p->played;
    p->played = 0;
    p->pending.clear();  // dropped, never played
    p->playedOut = 0;
    return 0;
}

// An underrun is reported to every call until the stream is prepared again:
// the first call to see it may be the delay's, which leaves the stream's
// state to the next pointer call.
snd_pcm_sframes_t pacedPointer(snd_pcm_ioplug_t* io)
{
    Paced* p = self(io);
    if (p->underrun)
        return -EPIPE;
    if (p->running) {
        const snd_pcm_uframes_t due = p->startPlayed + snd_pcm_uframes_t((now() - p->startTime) * io->rate * p->speed);
        if (due > io->appl_ptr) {
            p->played = io->appl_ptr;
            if (io->state != SND_PCM_STATE_DRAINING) {
                report(p, "underrun");
                p->running = false;
                p->underrun = true;
                return -EPIPE;
            }
        } else {
            p->played = due;
        }
        writeHeard(io, p->base + p->played);
        writePlayed(io, p->played);
    }
    return snd_pcm_sframes_t(p->played);
}

// A paused device takes nothing and keeps what it holds; its clock goes on
// from where it stopped.
int pacedPause(snd_pcm_ioplug_t* io, int enable)
{
    Paced* p = self(io);
    if (enable) {
        pacedPointer(io);
        p->running = false;
        report(p, "pause");
    } else {
        p->running = true;
        p->startTime = now();
        p->startPlayed = p->played;
        report(p, "resume");
    }
    return 0;
}

// What is queued, and the latency: a frame written now is heard that much
// later. Once the queue has run dry the last frame is on its way for what is
// left of the latency.
int pacedDelay(snd_pcm_ioplug_t* io, snd_pcm_sframes_t* delay)
{
    Paced* p = self(io);
    const snd_pcm_sframes_t pointer = pacedPointer(io);
    if (pointer < 0)
        return int(pointer);
    double onItsWay = p->latency;
    if (p->running) {
        const double dry = p->startTime + double(io->appl_ptr - p->startPlayed) / (io->rate * p->speed);
        onItsWay = std::clamp(dry + p->latency - now(), 0.0, p->latency);
    }
    *delay = snd_pcm_sframes_t(io->appl_ptr) - pointer + snd_pcm_sframes_t(onItsWay * io->rate + 0.5);
    return 0;
}

snd_pcm_sframes_t pacedTransfer(snd_pcm_ioplug_t* io, const snd_pcm_channel_area_t* areas,
                                snd_pcm_uframes_t offset, snd_pcm_uframes_t size)
{
    Paced* p = self(io);
    if (p->playedFile) {  // interleaved: one area's frames lie one after the other
        const unsigned char* from =
            static_cast<const unsigned char*>(areas[0].addr) + (areas[0].first + offset * areas[0].step) / 8;
        p->pending.insert(p->pending.end(), from, from + snd_pcm_frames_to_bytes(io->pcm, snd_pcm_sframes_t(size)));
    }
    return snd_pcm_sframes_t(size);
}

int pacedHwParams(snd_pcm_ioplug_t* io, snd_pcm_hw_params_t*)
{
    report(self(io), "rate " + std::to_string(io->rate) + " channels " + std::to_string(io->channels) + " buffer " +
                         std::to_string(io->buffer_size));
    return 0;
}

int pacedPollRevents(snd_pcm_ioplug_t* io, struct pollfd*, unsigned int, unsigned short* revents)
{
    uint64_t ticks;
    if (read(self(io)->timer, &ticks, sizeof ticks) < 0 && errno != EAGAIN)
        return -errno;
    *revents = POLLOUT;
    return 0;
}

int pacedClose(snd_pcm_ioplug_t* io)
{
    Paced* p = self(io);
    report(p, "close");
    delete p;
    return 0;
}

const snd_pcm_ioplug_callback_t callbacks = [] {
    snd_pcm_ioplug_callback_t c{};
    c.start = pacedStart;
    c.stop = pacedStop;
    c.pointer = pacedPointer;
    c.transfer = pacedTransfer;
    c.close = pacedClose;
    c.hw_params = pacedHwParams;
    c.prepare = pacedPrepare;
    c.pause = pacedPause;
    c.poll_revents = pacedPollRevents;
    c.delay = pacedDelay;
    return c;
}();
// A device that cannot pause: ALSA offers a pause only with the callback.
const snd_pcm_ioplug_callback_t callbacksWithoutPause = [] {
    snd_pcm_ioplug_callback_t c = callbacks;
    c.pause = nullptr;
    return c;
}();

int setConstraints(snd_pcm_ioplug_t* io)
{
    static const unsigned access[] = {SND_PCM_ACCESS_RW_INTERLEAVED};
    static const unsigned formats[] = {SND_PCM_FORMAT_S8, SND_PCM_FORMAT_S16_LE, SND_PCM_FORMAT_S24_3LE,
                                       SND_PCM_FORMAT_S32_LE};
    int err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_ACCESS, 1, access);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_list(io, SND_PCM_IOPLUG_HW_FORMAT, 4, formats);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_CHANNELS, 1, 32);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_RATE, 4000, 192000);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIODS, 1, 1024);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_PERIOD_BYTES, 1, 64 << 20);
    if (err >= 0)
        err = snd_pcm_ioplug_set_param_minmax(io, SND_PCM_IOPLUG_HW_BUFFER_BYTES, 1, 64 << 20);
    return err;
}

}  // namespace

extern "C" SND_PCM_PLUGIN_DEFINE_FUNC(tqpaced)
{
    (void)root;
    if (stream != SND_PCM_STREAM_PLAYBACK)
        return -EINVAL;
    std::string reportPath;
    std::string lockPath;
    std::string heardPath;
    std::string playedPath;
    bool canPause = true;
    double speed = 1;
    double latencyMs = 0;
    snd_config_iterator_t i, next;
    snd_config_for_each(i, next, conf)
    {
        snd_config_t* n = snd_config_iterator_entry(i);
        const char* id;
        if (snd_config_get_id(n, &id) < 0)
            continue;
        const std::string key = id;
        if (key == "comment" || key == "type" || key == "hint")
            continue;
        const char* value;
        if (key == "report" && snd_config_get_string(n, &value) >= 0) {
            reportPath = value;
            continue;
        }
        if (key == "speed" && snd_config_get_ireal(n, &speed) >= 0 && speed >= 0)
            continue;
        if (key == "latency" && snd_config_get_ireal(n, &latencyMs) >= 0 && latencyMs >= 0)
            continue;
        if (key == "heard" && snd_config_get_string(n, &value) >= 0) {
            heardPath = value;
            continue;
        }
        if (key == "played" && snd_config_get_string(n, &value) >= 0) {
            playedPath = value;
            continue;
        }
        if (key == "pause") {
            const int on = snd_config_get_bool(n);
            if (on < 0)
                return -EINVAL;
            canPause = on != 0;
            continue;
        }
        if (key == "lock" && snd_config_get_string(n, &value) >= 0) {
            lockPath = value;
            continue;
        }
        return -EINVAL;
    }
    int lock = -1;
    if (!lockPath.empty()) {
        lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (lock < 0)
            return -errno;
        if (flock(lock, (mode & SND_PCM_NONBLOCK) ? LOCK_EX | LOCK_NB : LOCK_EX) < 0) {
            const int err = errno == EWOULDBLOCK ? -EBUSY : -errno;
            close(lock);
            return err;
        }
    }

    Paced* p = new Paced;
    p->lock = lock;
    p->report = reportPath;
    p->speed = speed;
    p->latency = latencyMs / 1000.0;
    if (!heardPath.empty() && !(p->heard = fopen(heardPath.c_str(), "a"))) {
        const int err = -errno;
        delete p;
        return err;
    }
    if (p->heard)
        setvbuf(p->heard, nullptr, _IOLBF, 0);  // whole lines, should the process be killed
    if (!playedPath.empty() && !(p->playedFile = fopen(playedPath.c_str(), "a"))) {
        const int err = -errno;
        delete p;
        return err;
    }
    p->timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    itimerspec every2ms{{0, 2000000}, {0, 2000000}};
    if (p->timer < 0 || timerfd_settime(p->timer, 0, &every2ms, nullptr) < 0) {
        const int err = -errno;
        delete p;
        return err;
    }
    p->io.version = SND_PCM_IOPLUG_VERSION;
    p->io.name = "paced test device";
    p->io.callback = canPause ? &callbacks : &callbacksWithoutPause;
    p->io.private_data = p;
    p->io.poll_fd = p->timer;
    p->io.poll_events = POLLIN;
    p->io.flags = SND_PCM_IOPLUG_FLAG_BOUNDARY_WA;
    int err = snd_pcm_ioplug_create(&p->io, name, stream, mode);
    if (err < 0) {
        delete p;
        return err;
    }
    err = setConstraints(&p->io);
    if (err < 0) {
        snd_pcm_ioplug_delete(&p->io);
        return err;
    }
    report(p, "open");
    *pcmp = p->io.pcm;
    return 0;
}

extern "C" {
SND_PCM_PLUGIN_SYMBOL(tqpaced)
}

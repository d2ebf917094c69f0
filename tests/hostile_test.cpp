// Hostile names, files and sound devices, and faults from outside, against
// every component: one table of cases, run by one routine for the movie
// screen, the movie button and the movie player.
//
// For each case: every call returns within the movie's own length and a
// margin, nothing is opened but the named file (and the system's own files),
// no child process is left, the application is not left busy, and the same
// component then plays a good movie to its end.
//
// "Nothing else opened" is seen by interposing open, openat, fopen, opendir
// and connect in this binary: each path, made absolute, goes to a log in a
// shared mapping, so the audio processes forked from the test write to it too.
// The libraries' calls (FFmpeg, ALSA, X, Mesa) reach these definitions first.
#undef _FORTIFY_SOURCE  // the interposers below replace open itself, not a checked inline wrapper

#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "Tq/TqMovieButton.h"
#include "Tq/TqMoviePlayer.h"
#include "Tq/TqMovieScreen.h"
#include "TqMovieDraw.h"
#include "TqTestMovies.h"
#include "TqTestSupport.h"
#include "audio_test_support.h"

#include <X11/Shell.h>
#include <arpa/inet.h>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

// ---- The log of opened paths ----

namespace openlog {

constexpr size_t CAPACITY = 16384;
constexpr size_t PATH_BYTES = 248;

struct Entry {
    pid_t pid;
    char path[PATH_BYTES];
};

struct Shared {
    std::atomic<size_t> next;
    Entry entries[CAPACITY];
};

Shared* makeLog()
{
    void* p = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : new (p) Shared();
}

// Null while libraries open files before this file's initialisers have run.
Shared* theLog = makeLog();

// Set while the test itself looks at files (children in /proc, say): not logged.
thread_local int quietDepth = 0;

struct Quiet {
    Quiet() { ++quietDepth; }
    ~Quiet() { --quietDepth; }
    Quiet(const Quiet&) = delete;
    Quiet& operator=(const Quiet&) = delete;
};

// Appends up to `room` - 1 bytes of text at *out.
void append(char*& out, size_t& room, const char* text)
{
    while (*text && room > 1) {
        *out++ = *text++;
        --room;
    }
    *out = '\0';
}

void record(int dirfd, const char* path)
{
    Shared* log = theLog;
    if (!log || !path || quietDepth > 0)
        return;
    const size_t i = log->next.fetch_add(1);
    if (i >= CAPACITY)
        return;  // seen as an overflow by the reader
    Entry& e = log->entries[i];
    e.pid = getpid();
    char* out = e.path;
    size_t room = PATH_BYTES;
    *out = '\0';
    if (path[0] != '/') {
        char base[PATH_BYTES] = "";
        if (dirfd == AT_FDCWD) {
            if (!getcwd(base, sizeof base))
                base[0] = '\0';
        } else {
            char link[64];
            snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
            const ssize_t n = readlink(link, base, sizeof base - 1);
            base[n > 0 ? n : 0] = '\0';
        }
        append(out, room, base);
        append(out, room, "/");
    }
    append(out, room, path);
}

size_t mark() { return theLog ? theLog->next.load() : 0; }

// The paths opened since `from`, by this process and by its forked children.
std::vector<std::string> since(size_t from)
{
    std::vector<std::string> paths;
    const size_t to = std::min(mark(), CAPACITY);
    for (size_t i = from; i < to; ++i)
        paths.emplace_back(theLog->entries[i].path);
    if (mark() > CAPACITY)
        paths.emplace_back("(the log is full)");
    return paths;
}

template <class F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool takesMode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace openlog

#define TQ_MODE_ARG(flags)               \
    mode_t mode = 0;                     \
    if (openlog::takesMode(flags)) {     \
        va_list ap;                      \
        va_start(ap, flags);             \
        mode = mode_t(va_arg(ap, int));  \
        va_end(ap);                      \
    }

extern "C" {

int __open_2(const char* path, int flags);
int __open64_2(const char* path, int flags);
int __openat_2(int dirfd, const char* path, int flags);
int __openat64_2(int dirfd, const char* path, int flags);

int open(const char* path, int flags, ...)
{
    TQ_MODE_ARG(flags);
    static auto next = openlog::real<int (*)(const char*, int, ...)>("open");
    openlog::record(AT_FDCWD, path);
    return next(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    TQ_MODE_ARG(flags);
    static auto next = openlog::real<int (*)(const char*, int, ...)>("open64");
    openlog::record(AT_FDCWD, path);
    return next(path, flags, mode);
}

int __open_2(const char* path, int flags)
{
    static auto next = openlog::real<int (*)(const char*, int)>("__open_2");
    openlog::record(AT_FDCWD, path);
    return next(path, flags);
}

int __open64_2(const char* path, int flags)
{
    static auto next = openlog::real<int (*)(const char*, int)>("__open64_2");
    openlog::record(AT_FDCWD, path);
    return next(path, flags);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    TQ_MODE_ARG(flags);
    static auto next = openlog::real<int (*)(int, const char*, int, ...)>("openat");
    openlog::record(dirfd, path);
    return next(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    TQ_MODE_ARG(flags);
    static auto next = openlog::real<int (*)(int, const char*, int, ...)>("openat64");
    openlog::record(dirfd, path);
    return next(dirfd, path, flags, mode);
}

int __openat_2(int dirfd, const char* path, int flags)
{
    static auto next = openlog::real<int (*)(int, const char*, int)>("__openat_2");
    openlog::record(dirfd, path);
    return next(dirfd, path, flags);
}

int __openat64_2(int dirfd, const char* path, int flags)
{
    static auto next = openlog::real<int (*)(int, const char*, int)>("__openat64_2");
    openlog::record(dirfd, path);
    return next(dirfd, path, flags);
}

FILE* fopen(const char* path, const char* how)
{
    static auto next = openlog::real<FILE* (*)(const char*, const char*)>("fopen");
    openlog::record(AT_FDCWD, path);
    return next(path, how);
}

FILE* fopen64(const char* path, const char* how)
{
    static auto next = openlog::real<FILE* (*)(const char*, const char*)>("fopen64");
    openlog::record(AT_FDCWD, path);
    return next(path, how);
}

DIR* opendir(const char* path)
{
    static auto next = openlog::real<DIR* (*)(const char*)>("opendir");
    openlog::record(AT_FDCWD, path);
    return next(path);
}

// Connections over the network are logged as "inet:ADDRESS:PORT"; none is allowed.
int connect(int fd, const struct sockaddr* addr, socklen_t len)
{
    static auto next = openlog::real<int (*)(int, const struct sockaddr*, socklen_t)>("connect");
    if (addr && (addr->sa_family == AF_INET || addr->sa_family == AF_INET6)) {
        char host[INET6_ADDRSTRLEN] = "?";
        int port = 0;
        if (addr->sa_family == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
            inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
            port = ntohs(in->sin_port);
        } else {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
            inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
            port = ntohs(in6->sin6_port);
        }
        char entry[PATH_MAX];
        snprintf(entry, sizeof entry, "inet:%s:%d", host, port);
        openlog::record(AT_FDCWD, entry);
    }
    return next(fd, addr, len);
}

}  // extern "C"

namespace {

using tqaudiotest::Route;
using tqaudiotest::TempDir;
using tqtest::app;
using tqtest::moviePath;
using tqtest::nowMs;
using tqtest::pumpUntil;

// ---- The hostile files, made once per run ----

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeAll(const std::string& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

void put16le(std::string& b, size_t at, unsigned v)
{
    b[at] = char(v & 0xff);
    b[at + 1] = char(v >> 8 & 0xff);
}
void put32le(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (8 * i) & 0xff);
}
void put16be(std::string& b, size_t at, unsigned v)
{
    b[at] = char(v >> 8 & 0xff);
    b[at + 1] = char(v & 0xff);
}
void put32be(std::string& b, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        b[at + i] = char(v >> (8 * (3 - i)) & 0xff);
}

class Files {
public:
    Files()
    {
        const std::string shortMovie = readAll(moviePath("short.avi"));
        decoy = write("decoy.avi", shortMovie);  // what the hostile names point at

        fifo = dir.file("fifo.avi");
        loop = dir.file("loop-a.avi");
        if (mkfifo(fifo.c_str(), 0600) != 0 || symlink(dir.file("loop-b.avi").c_str(), loop.c_str()) != 0 ||
            symlink(loop.c_str(), dir.file("loop-b.avi").c_str()) != 0)
            ADD_FAILURE() << "cannot make the FIFO and the symlink loop in " << dir.path();
        empty = write("empty.avi", "");

        const std::string mpeg = readAll(moviePath("mpeg1.mpg"));
        truncatedStream = write("truncated.mpg", mpeg.substr(0, mpeg.size() * 45 / 100));
        std::string corrupt = mpeg;
        for (size_t at = 4096; at < corrupt.size(); at += 1009)
            corrupt[at] = char(corrupt[at] ^ 0x5a);
        corrupted = write("corrupted.mpg", corrupt);
        // A program stream's head padded with zeros to 2 GB, sparse.
        padded = write("padded.mpg", mpeg.substr(0, 26 * 1024));
        if (truncate(padded.c_str(), off_t(2) << 30) != 0)
            ADD_FAILURE() << "cannot pad " << padded;

        m3u = write("list.m3u8", "#EXTM3U\n#EXTINF:1.0,\ndecoy.avi\n#EXTINF:1.0,\n" + decoy + "\n#EXT-X-ENDLIST\n");
        ffconcat = write("list.ffconcat", "ffconcat version 1.0\nfile 'decoy.avi'\nfile '" + decoy + "'\n");

        hugeCanvas = write("huge-canvas.gif", gifCanvas(16000, 16000));
        hugeHeaders = write("huge-headers.avi", aviDeclaring(shortMovie, 60000, 60000));
        hugePictures = write("huge-pictures.avi", jpegFramesDeclaring(shortMovie, 16000, 16000));
        hugeSamples = write("huge-samples.mp4", mp4SamplesDeclaring(readAll(moviePath("h264.mp4")), 0x3ffffff0));
        hugeChunks = write("huge-chunks.avi", aviChunksDeclaring(shortMovie, 0x7ffffff0));
    }

    TempDir dir;
    std::string decoy, fifo, loop, empty, truncatedStream, corrupted, padded, m3u, ffconcat;
    std::string hugeCanvas, hugeHeaders, hugePictures, hugeSamples, hugeChunks;

private:
    std::string write(const std::string& name, const std::string& bytes)
    {
        writeAll(dir.file(name), bytes);
        return dir.file(name);
    }

    // A GIF whose logical screen is width x height, holding one 1 x 1 picture.
    static std::string gifCanvas(unsigned width, unsigned height)
    {
        std::string b = "GIF89a....";
        put16le(b, 6, width);
        put16le(b, 8, height);
        b += std::string("\x80\x00\x00\x00\x00\x00\xff\xff\xff", 9);   // global palette of 2 colours
        b += std::string("\x2c\x00\x00\x00\x00\x01\x00\x01\x00\x00", 10);  // image descriptor, 1 x 1
        b += std::string("\x02\x02\x44\x01\x00\x3b", 6);                  // its pixels, the trailer
        return b;
    }

    // An AVI whose main and picture stream headers declare width x height.
    static std::string aviDeclaring(std::string avi, uint32_t width, uint32_t height)
    {
        const size_t avih = avi.find("avih");
        const size_t strf = avi.find("strf");
        if (avih != std::string::npos && strf != std::string::npos) {
            put32le(avi, avih + 8 + 32, width);
            put32le(avi, avih + 8 + 36, height);
            put32le(avi, strf + 8 + 4, width);
            put32le(avi, strf + 8 + 8, height);
        }
        return avi;
    }

    // An MJPEG AVI each of whose pictures declares width x height in its frame header.
    static std::string jpegFramesDeclaring(std::string avi, unsigned width, unsigned height)
    {
        for (size_t at = avi.find("\xff\xc0"); at != std::string::npos; at = avi.find("\xff\xc0", at + 2)) {
            put16be(avi, at + 5, height);
            put16be(avi, at + 7, width);
        }
        return avi;
    }

    // An MP4 whose first track's sample table declares every sample `size` bytes long.
    static std::string mp4SamplesDeclaring(std::string mp4, uint32_t size)
    {
        const size_t stsz = mp4.find("stsz");
        if (stsz == std::string::npos)
            return mp4;
        const uint32_t count = uint32_t(uint8_t(mp4[stsz + 12])) << 24 | uint32_t(uint8_t(mp4[stsz + 13])) << 16 |
                               uint32_t(uint8_t(mp4[stsz + 14])) << 8 | uint8_t(mp4[stsz + 15]);
        for (uint32_t i = 0; i < count && stsz + 20 + 4 * i <= mp4.size(); ++i)
            put32be(mp4, stsz + 16 + 4 * i, size);
        return mp4;
    }

    // An AVI whose movie list and first chunk declare `size` bytes.
    static std::string aviChunksDeclaring(std::string avi, uint32_t size)
    {
        const size_t movi = avi.find("movi");
        if (movi != std::string::npos && movi >= 4) {
            put32le(avi, movi - 4, size);
            put32le(avi, movi + 8, size);
        }
        return avi;
    }
};

Files& files()
{
    static Files f;
    return f;
}

// ---- Sound devices ----

enum class Device {
    Working,   // the file plugin into a file, unpaced
    Paced,     // the paced test device at its rate: an audio process that lives as long as its sound
    Missing,   // a card that does not exist
    Blocking,  // the paced test device at speed 0: it never drains
    Busy,      // the paced test device held by another program
    Failing,   // the file plugin writing to /dev/full
};

// Routes ALSA's default device, for this process and the processes it starts.
class Sound {
public:
    Sound() : _lock(_dir.file("card.lock")) {}
    ~Sound() { release(); }
    Sound(const Sound&) = delete;
    Sound& operator=(const Sound&) = delete;

    void route(Device device)
    {
        release();
        switch (device) {
        case Device::Working:
            tqaudiotest::routeDefaultDevice(_dir, Route::toFile(_dir.file("out.raw")));
            break;
        case Device::Paced:
            tqaudiotest::routeDefaultDevice(_dir, Route::pacedToFile("/dev/null", _dir.file("report"), 1));
            break;
        case Device::Missing:
            conf("pcm.!default { type hw card 99 }");
            break;
        case Device::Blocking:
            tqaudiotest::routeDefaultDevice(_dir, Route::pacedToFile("/dev/null", _dir.file("report"), 0));
            break;
        case Device::Busy:
            _holder = ::open(_lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            flock(_holder, LOCK_EX);
            conf("pcm_type.tqpaced { lib \"" TQ_PACED_DEVICE "\" }\npcm.!default { type tqpaced lock \"" + _lock +
                 "\" }");
            break;
        case Device::Failing:
            tqaudiotest::routeDefaultDevice(_dir, Route::toFile("/dev/full"));
            break;
        }
    }

    // Where the device's configuration, report, lock and output live.
    const std::string& directory() const { return _dir.path(); }

private:
    void conf(const std::string& body)
    {
        const std::string path = _dir.file("device-" + std::to_string(++_serial) + ".conf");
        std::ofstream(path) << "</usr/share/alsa/alsa.conf>\n" << body << "\n";
        setenv("ALSA_CONFIG_PATH", path.c_str(), 1);
    }
    void release()
    {
        if (_holder >= 0)
            close(_holder);
        _holder = -1;
    }

    TempDir _dir;
    std::string _lock;
    int _holder = -1;
    int _serial = 0;
};

// ---- The cases ----

enum class Action {
    Play,              // play to the end
    KillAudio,         // SIGKILL to the audio process mid-play, then play to the end
    DestroyMidPlay,    // delete the component mid-play
    ReloadMidPlay,     // load another movie mid-play
    KillApplication,   // a child application plays the movie and is SIGKILLed mid-play
};

enum class Expect {
    NoFrames,   // no frame is read
    Frames,     // some frames are read
    Whole,      // the whole movie plays
    Elsewhere,  // the movie plays in another process
};

using Name = std::optional<std::string>;  // nullopt: a NULL name

struct Case {
    const char* label;
    Name (*name)();
    Expect expect;
    int frames;    // the movie's frames, for Whole
    int lengthMs;  // the movie's own length as its container has it; 0 for a file that does not load
    Device device;
    Action action;
};

Name goodWithSound() { return moviePath("mjpeg.avi"); }  // 12 frames, 1.2 s

const Case CASES[] = {
    {"NullName", [] { return Name(); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"EmptyName", [] { return Name(""); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"Directory", [] { return Name(files().dir.path()); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"Fifo", [] { return Name(files().fifo); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"DevZero", [] { return Name("/dev/zero"); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"EmptyFile", [] { return Name(files().empty); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"TextFile", [] { return Name(moviePath("text.txt")); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"SoundOnly", [] { return Name(moviePath("sound.ogg")); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"TruncatedMp4", [] { return Name(moviePath("truncated.mp4")); },
     Expect::Frames, 0, 1000, Device::Working, Action::Play},
    {"TruncatedProgramStream", [] { return Name(files().truncatedStream); },
     Expect::Frames, 0, 1000, Device::Working, Action::Play},
    {"CorruptedProgramStream", [] { return Name(files().corrupted); },
     Expect::Frames, 0, 1000, Device::Working, Action::Play},
    {"Padded2GB", [] { return Name(files().padded); }, Expect::Frames, 0, 1000, Device::Working, Action::Play},
    {"HugeGifCanvas", [] { return Name(files().hugeCanvas); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"HugeAviHeaders", [] { return Name(files().hugeHeaders); }, Expect::Whole, 8, 320, Device::Working, Action::Play},
    {"HugeJpegPictures", [] { return Name(files().hugePictures); },
     Expect::NoFrames, 0, 320, Device::Working, Action::Play},
    {"HugeMp4Samples", [] { return Name(files().hugeSamples); },
     Expect::NoFrames, 0, 1000, Device::Working, Action::Play},
    {"HugeAviChunks", [] { return Name(files().hugeChunks); }, Expect::Whole, 8, 320, Device::Working, Action::Play},
    {"Pipe", [] { return Name("pipe:0"); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"Concat", [] { return Name("concat:" + files().decoy + "|" + files().decoy); },
     Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"Subfile", [] { return Name("subfile,,start,0,end,0,,:" + files().decoy); },
     Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"Http", [] { return Name("http://127.0.0.1:1/x"); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"M3uPlaylist", [] { return Name(files().m3u); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"FfconcatPlaylist", [] { return Name(files().ffconcat); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"SymlinkLoop", [] { return Name(files().loop); }, Expect::NoFrames, 0, 0, Device::Working, Action::Play},
    {"MissingDevice", goodWithSound, Expect::Whole, 12, 1200, Device::Missing, Action::Play},
    {"DeviceThatNeverDrains", goodWithSound, Expect::Whole, 12, 1200, Device::Blocking, Action::Play},
    {"BusyDevice", goodWithSound, Expect::Whole, 12, 1200, Device::Busy, Action::Play},
    {"FailingDevice", goodWithSound, Expect::Whole, 12, 1200, Device::Failing, Action::Play},
    {"AudioProcessKilled", goodWithSound, Expect::Whole, 12, 1200, Device::Paced, Action::KillAudio},
    {"DestroyMidPlay", goodWithSound, Expect::Frames, 0, 1200, Device::Paced, Action::DestroyMidPlay},
    {"ReloadMidPlay", goodWithSound, Expect::Frames, 0, 1200, Device::Paced, Action::ReloadMidPlay},
    {"ApplicationKilled", goodWithSound, Expect::Elsewhere, 0, 1200, Device::Paced, Action::KillApplication},
};

// The good movie every case ends with.
const char* const GOOD = "short.avi";
constexpr int GOOD_FRAMES = 8;
constexpr int GOOD_LENGTH_MS = 320;

// How long a call may take beyond the movie's own length: the audio process's
// margin, and an allowance for a machine shared with other builds (more under
// valgrind or a sanitizer).
constexpr double MARGIN_MS = 2000;
double allowanceMs() { return tqtest::slowRun() ? 6000 : 1000; }

// ---- The components ----

struct ScreenKind {
    using Component = _TqMovieScreen;
    static constexpr const char* name = "screen";
    static Component* make(Widget parent, char* fname) { return new _TqMovieScreen("screen", parent, fname); }
    static Widget drawingArea(Component* c) { return c->baseWidget(); }
};

struct ButtonKind {
    using Component = TqMovieButton;
    static constexpr const char* name = "button";
    static Component* make(Widget parent, char* fname)
    {
        return new TqMovieButton("button", parent, fname, const_cast<char*>("hostile"));
    }
    static Widget drawingArea(Component* c) { return XtNameToWidget(c->baseWidget(), "*movieDraw"); }
};

struct PlayerKind {
    using Component = TqMoviePlayer;
    static constexpr const char* name = "player";
    static Component* make(Widget parent, char* fname) { return new TqMoviePlayer("player", parent, fname); }
    static Widget drawingArea(Component* c) { return XtNameToWidget(c->baseWidget(), "*movieDraw"); }
};

// Frames the components read, in order (one component lives at a time).
std::vector<int> readFrames;
void recordDraw(const void*, int frame, bool read)
{
    if (read)
        readFrames.push_back(frame);
}

// The children of this process; the test's own look into /proc is not logged.
std::vector<int> children()
{
    openlog::Quiet quiet;
    return tqtest::childProcesses();
}

// The draws of a playback of n frames to its end: 0 first, then rising
// frames, then 0 again, with at least half of the frames read. A machine
// shared with other builds may make the clock skip a late frame.
::testing::AssertionResult playedThrough(const std::vector<int>& frames, int n)
{
    bool rising = frames.size() >= 2 && frames.front() == 0 && frames.back() == 0;
    for (size_t i = 1; rising && i + 1 < frames.size(); ++i)
        rising = frames[i] > frames[i - 1] && frames[i] < n;
    // An instrumented build may have to skip most late pictures.
    if (rising && (2 * (frames.size() - 1) >= size_t(n) || tqtest::slowRun()))
        return ::testing::AssertionSuccess();
    std::string drawn;
    for (int f : frames)
        drawn += " " + std::to_string(f);
    return ::testing::AssertionFailure() << "drawn {" << drawn << " } is not a playback of " << n << " frames";
}

// The one child of this process, waited for up to timeoutMs; -1 for none.
pid_t onlyChild(int timeoutMs)
{
    pid_t pid = -1;
    pumpUntil(
        [&] {
            const std::vector<int> children = ::children();
            pid = children.size() == 1 ? children[0] : -1;
            return pid > 0;
        },
        timeoutMs);
    return pid;
}

// Whether `path` may be opened in a case: the system's own files, the sound
// device's, or one of the movies the case names.
bool allowed(const std::string& path, const std::vector<std::string>& movies, const std::string& soundDir)
{
    for (const char* system : {"/usr/", "/etc/", "/proc/", "/sys/", "/dev/null", "/dev/full"})
        if (path.rfind(system, 0) == 0)
            return true;
    // Per-user settings and caches of Mesa and Xlib, read when a context or an input method is made.
    const char* home = getenv("HOME");
    for (const char* own : {"/.drirc", "/.XCompose", "/.cache/mesa_shader_cache/"})
        if (home && path.rfind(std::string(home) + own, 0) == 0)
            return true;
    if (path.rfind(soundDir + "/", 0) == 0)
        return true;
    return std::find(movies.begin(), movies.end(), path) != movies.end();
}

// A name as the open log records it: absolute.
std::string absolute(const std::string& name)
{
    if (!name.empty() && name[0] == '/')
        return name;
    char cwd[PATH_MAX] = "";
    return std::string(getcwd(cwd, sizeof cwd) ? cwd : "") + "/" + name;
}

// ---- The application killed mid-play ----

// A stand-in application: this binary run again for one disabled test, which
// plays the movie named by TQ_STANDIN_MOVIE in a component of kind
// TQ_STANDIN_KIND, writes its audio process's id to descriptor TQ_STANDIN_FD
// and goes on playing until it is killed.
template <class Kind>
void standIn(const char* movie, int fd)
{
    Widget shell = XtVaAppCreateShell("standIn", "StandIn", topLevelShellWidgetClass, app().display(), NULL);
    typename Kind::Component* c = Kind::make(shell, const_cast<char*>(movie));
    c->show();
    XtRealizeWidget(shell);
    c->play();
    const std::string pid = std::to_string(onlyChild(5000)) + "\n";
    if (write(fd, pid.data(), pid.size()) != ssize_t(pid.size()))
        return;
    tqtest::pump(60000);
}

TEST(HostileStandIn, DISABLED_Application)
{
    const char* kind = getenv("TQ_STANDIN_KIND");
    const char* movie = getenv("TQ_STANDIN_MOVIE");
    const char* fd = getenv("TQ_STANDIN_FD");
    ASSERT_TRUE(kind && movie && fd);
    if (strcmp(kind, ScreenKind::name) == 0)
        standIn<ScreenKind>(movie, atoi(fd));
    else if (strcmp(kind, ButtonKind::name) == 0)
        standIn<ButtonKind>(movie, atoi(fd));
    else
        standIn<PlayerKind>(movie, atoi(fd));
}

// Reads a line from fd within timeoutMs; empty when none came.
std::string readLine(int fd, int timeoutMs)
{
    std::string line;
    const double end = nowMs() + timeoutMs;
    char ch = 0;
    while (nowMs() < end) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) == 1) {
            if (read(fd, &ch, 1) != 1 || ch == '\n')
                return line;
            line += ch;
        }
    }
    return "";
}

// Runs the stand-in application, kills it once its audio process plays and
// checks that the audio process ends shortly after (it is hung up). This
// process becomes the subreaper of the orphaned audio process, so it can tell
// how it ended and leaves no orphan.
template <class Kind>
void applicationKilledMidPlay(const std::string& movie)
{
    ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
    int fds[2];
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    // Everything the child needs is made before the fork.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    env.push_back(std::string("TQ_STANDIN_KIND=") + Kind::name);
    env.push_back("TQ_STANDIN_MOVIE=" + movie);
    env.push_back("TQ_STANDIN_FD=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(&e[0]);
    envp.push_back(nullptr);
    std::string exe = "/proc/self/exe", filter = "--gtest_filter=HostileStandIn.DISABLED_Application",
                disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {&exe[0], &filter[0], &disabled[0], nullptr};

    const pid_t standInPid = fork();
    if (standInPid == 0) {
        fcntl(fds[1], F_SETFD, 0);  // the stand-in keeps the write end
        const int devnull = ::open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        execve(argv[0], argv, envp.data());
        _exit(127);
    }
    close(fds[1]);
    const std::string line = readLine(fds[0], 20000);
    close(fds[0]);
    const pid_t audioPid = line.empty() ? -1 : pid_t(atoi(line.c_str()));
    if (standInPid > 0) {
        kill(standInPid, SIGKILL);
        waitpid(standInPid, nullptr, 0);
    }
    const double killed = nowMs();
    ASSERT_GT(audioPid, 0) << "the stand-in application started no audio process";

    int status = 0;
    pid_t reaped = 0;
    while ((reaped = waitpid(audioPid, &status, WNOHANG)) == 0 && nowMs() - killed < MARGIN_MS + allowanceMs())
        usleep(2000);
    if (reaped == 0) {
        kill(audioPid, SIGKILL);
        waitpid(audioPid, nullptr, 0);
    }
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    ASSERT_EQ(audioPid, reaped) << "the audio process outlived its application";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP)
        << "it ended " << (WIFSIGNALED(status) ? "by signal " + std::to_string(WTERMSIG(status))
                                               : "with status " + std::to_string(WEXITSTATUS(status)));
    ::testing::Test::RecordProperty("audioProcessGoneAfterMs", int(nowMs() - killed));
}

// ---- The run of one case ----

// The slowest call of each kind over the whole run, for the record.
std::map<std::string, double>& slowest()
{
    static std::map<std::string, double> calls;
    return calls;
}

template <class Kind>
class CaseRun {
public:
    using Component = typename Kind::Component;

    CaseRun(const Case& row, Sound& sound) : _row(row), _sound(sound) {}
    ~CaseRun()
    {
        delete _c;
        if (_shell)
            XtDestroyWidget(_shell);
        tqtest::sync();
    }
    CaseRun(const CaseRun&) = delete;
    CaseRun& operator=(const CaseRun&) = delete;

    void run()
    {
        const Name name = _row.name();
        const std::string good = moviePath(GOOD);
        const int busyBefore = app().busyLevel();
        const size_t caseMark = openlog::mark();

        _sound.route(_row.device);
        if (_row.action == Action::KillApplication)
            applicationKilledMidPlay<Kind>(*name);
        else
            hostilePhase(name);
        _sound.route(Device::Working);

        // The same component (a new one where it was destroyed) plays a good movie.
        _phase = "good";
        const size_t goodMark = openlog::mark();
        if (_c)
            timed("setMovieFileName", GOOD_LENGTH_MS, [&] { _c->setMovieFileName(good.c_str()); });
        else
            make(good.c_str());
        playToEnd(GOOD_LENGTH_MS);
        EXPECT_TRUE(playedThrough(readFrames, GOOD_FRAMES)) << "the good movie after the case";
        EXPECT_EQ(0, shownFrame()) << "frame 0 on the window after the good movie";
        const std::vector<std::string> goodOpens = openlog::since(goodMark);
        EXPECT_NE(std::find(goodOpens.begin(), goodOpens.end(), good), goodOpens.end())
            << "the open log did not see the good movie opened";

        // The hostile name once more, through a reload of the idle component.
        _phase = "hostile";
        if (name)
            timed("setMovieFileName", _row.lengthMs, [&] { _c->setMovieFileName(name->c_str()); });
        timed("destructor", _row.lengthMs, [&] {
            delete _c;
            _c = nullptr;
        });

        EXPECT_EQ(std::vector<int>{}, children()) << "children left";
        EXPECT_EQ(busyBefore, app().busyLevel()) << "the application left busy";
        std::vector<std::string> movies = {good};
        if (name)
            movies.push_back(absolute(*name));
        std::vector<std::string> foreign;
        for (const std::string& path : openlog::since(caseMark))
            if (!allowed(path, movies, _sound.directory()))
                foreign.push_back(path);
        EXPECT_EQ(std::vector<std::string>{}, foreign) << "opened besides the named movie";
    }

private:
    void hostilePhase(const Name& name)
    {
        make(name ? name->c_str() : nullptr);
        switch (_row.action) {
        case Action::Play:
            playToEnd(_row.lengthMs);
            break;
        case Action::KillAudio: {
            const int before = _finished;
            play(_row.lengthMs);
            const pid_t pid = onlyChild(2000);
            ASSERT_GT(pid, 0) << "no audio process";
            tqtest::pump(300);
            ASSERT_EQ(0, kill(pid, SIGKILL));
            awaitEnd(_row.lengthMs, before);
            break;
        }
        case Action::DestroyMidPlay:
            play(_row.lengthMs);
            tqtest::pump(300);
            timed("destructor", _row.lengthMs, [&] {
                delete _c;
                _c = nullptr;
            });
            EXPECT_EQ(std::vector<int>{}, children()) << "the destructor left its audio process";
            break;
        case Action::ReloadMidPlay:
            play(_row.lengthMs);
            tqtest::pump(300);
            break;  // the good movie comes next, loaded into the playing component
        case Action::KillApplication:
            break;
        }
        switch (_row.expect) {
        case Expect::NoFrames:
            EXPECT_EQ(std::vector<int>{}, readFrames) << "frames read from a file that is no movie";
            break;
        case Expect::Frames:
            EXPECT_FALSE(readFrames.empty()) << "no frame read";
            break;
        case Expect::Whole:
            EXPECT_TRUE(playedThrough(readFrames, _row.frames)) << "the pictures play on";
            break;
        case Expect::Elsewhere:
            break;
        }
    }

    // A component on a realized shell of its own, counting its end callbacks.
    void make(const char* fname)
    {
        if (!_shell)
            _shell = XtVaAppCreateShell("hostile", "Hostile", topLevelShellWidgetClass, app().display(),
                                        XtNallowShellResize, True, NULL);
        timed("constructor", _row.lengthMs, [&] { _c = Kind::make(_shell, const_cast<char*>(fname)); });
        _c->addCallback(Component::movieFinishedCallback, &_counter, static_cast<TqCallbackFunction>(&tqtest::CallbackCounter::hit),
                        &_finished);
        _c->show();
        XtRealizeWidget(_shell);
        tqtest::sync();
    }

    void playToEnd(int lengthMs)
    {
        const int before = _finished;
        play(lengthMs);
        awaitEnd(lengthMs, before);
    }

    // play(), the frames read from here on.
    void play(int lengthMs)
    {
        readFrames.clear();
        timed("play", lengthMs, [&] { _c->play(); });
    }

    // The rest of the playback, its end step included, until the end
    // callbacks have run more than `before` times.
    void awaitEnd(int lengthMs, int before)
    {
        const double start = nowMs();
        timed("playback", lengthMs, [&] {
            pumpUntil([&] { return _finished > before; }, int(lengthMs + MARGIN_MS + allowanceMs()) + 5000);
        });
        EXPECT_GT(_finished, before) << "the movie never finished";
        // The end step never waits for the sound device, however it behaves.
        EXPECT_LT(nowMs() - start, lengthMs + allowanceMs()) << _phase << " the end waited for the device";
        EXPECT_TRUE(pumpUntil([&] { return children().empty(); }, int(MARGIN_MS + allowanceMs())))
            << "the audio process outlived the end by more than its margin";
    }

    // Times a call against the movie's length, the margin and the allowance.
    void timed(const std::string& call, int lengthMs, const std::function<void()>& body)
    {
        const double start = nowMs();
        body();
        const double ms = nowMs() - start;
        EXPECT_LT(ms, lengthMs + MARGIN_MS + allowanceMs()) << _phase << " " << call << " took " << ms << " ms";
        double& worst = slowest()[std::string(_phase) + " " + Kind::name + " " + call];
        worst = std::max(worst, ms);
        ::testing::Test::RecordProperty(std::string(_phase) + "_" + call + "Ms", int(ms));
    }

    // The frame index the window shows at the picture's place (lower left).
    int shownFrame()
    {
        Widget area = Kind::drawingArea(_c);
        if (!area || !XtIsRealized(area))
            return -1;
        tqtest::sync();
        const tqtest::Image img = tqtest::grabWindow(XtWindow(area));
        return tqtest::frameIndexOfImage(img, 0, img.height - 48, 64, 48);
    }

    tqtest::CallbackCounter _counter;

    const Case& _row;
    Sound& _sound;
    Widget _shell = nullptr;
    Component* _c = nullptr;
    int _finished = 0;
    const char* _phase = "hostile";  // or "good": the good movie that follows
};

// ---- The table test ----

enum class Kind { Screen, Button, Player };

class HostileTest : public ::testing::TestWithParam<std::tuple<Kind, int>> {
protected:
    // Standard input is a pipe holding a few bytes: a name that reads it
    // ("pipe:0") would take them.
    static void SetUpTestSuite()
    {
        int fds[2];
        ASSERT_EQ(0, pipe(fds));
        _stdinBefore = dup(0);
        dup2(fds[0], 0);
        close(fds[0]);
        const std::string head = readAll(moviePath("mpeg1.mpg")).substr(0, STDIN_BYTES);
        ASSERT_EQ(ssize_t(head.size()), write(fds[1], head.data(), head.size()));
        close(fds[1]);
    }
    static void TearDownTestSuite()
    {
        dup2(_stdinBefore, 0);
        close(_stdinBefore);
        for (const auto& call : slowest())
            printf("slowest %-32s %6.0f ms\n", call.first.c_str(), call.second);
    }
    void SetUp() override
    {
        app();
        files();
        tqdraw::setDrawObserver(&recordDraw);
    }
    void TearDown() override
    {
        tqdraw::setDrawObserver(nullptr);
        int pending = 0;
        ioctl(0, FIONREAD, &pending);
        EXPECT_EQ(STDIN_BYTES, pending) << "standard input was read";
        openlog::Quiet quiet;
        EXPECT_EQ(0, tqtest::zombieChildren());
    }

    static constexpr int STDIN_BYTES = 4096;
    static inline int _stdinBefore = -1;
    Sound _sound;
};

TEST_P(HostileTest, NoCrashNoHangNothingElseOpenedNoChildLeftThenAGoodMoviePlays)
{
    const Case& row = CASES[std::get<1>(GetParam())];
    switch (std::get<0>(GetParam())) {
    case Kind::Screen:
        CaseRun<ScreenKind>(row, _sound).run();
        break;
    case Kind::Button:
        CaseRun<ButtonKind>(row, _sound).run();
        break;
    case Kind::Player:
        CaseRun<PlayerKind>(row, _sound).run();
        break;
    }
}

std::string caseName(const ::testing::TestParamInfo<HostileTest::ParamType>& info)
{
    static const char* const kinds[] = {ScreenKind::name, ButtonKind::name, PlayerKind::name};
    return std::string(kinds[int(std::get<0>(info.param))]) + "_" + CASES[std::get<1>(info.param)].label;
}

INSTANTIATE_TEST_SUITE_P(EveryComponent, HostileTest,
                         ::testing::Combine(::testing::Values(Kind::Screen, Kind::Button, Kind::Player),
                                            ::testing::Range(0, int(std::size(CASES)))),
                         caseName);

}  // namespace

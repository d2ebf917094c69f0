#ifndef TQ_AUDIO_TEST_SUPPORT_H
#define TQ_AUDIO_TEST_SUPPORT_H

// Helpers for the tests that play sound: ALSA's default device routed to its
// file plugin (optionally over the paced test device), and reading back what
// was played.

#include "TqAudioPort.h"
#include "TqMovieFile.h"
#include "TqTestSupport.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace tqaudiotest {

// A fresh directory, removed with its files at destruction.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/tqaudio-XXXXXX";
        _path = mkdtemp(tmpl) ? tmpl : "";
    }
    ~TempDir()
    {
        clear();
        rmdir(_path.c_str());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return _path; }
    std::string file(const std::string& name) const { return _path + "/" + name; }

    // Names of the files in it, sorted.
    std::vector<std::string> files() const { return tqtest::filesIn(_path); }
    void clear() const
    {
        for (const std::string& name : files())
            unlink(file(name).c_str());
    }

private:
    std::string _path;
};

struct Route {
    // The file plugin's target: a path that may hold %r (rate) and %c
    // (channels), or "|command".
    std::string output;
    std::string format;  // "raw" or "wav"
    bool paced;          // over the paced test device instead of "null"
    std::string report;  // the paced device's report file
    double speed;        // the paced device's speed
    double latencyMs = 0;  // the paced device's latency
    std::string heard;     // where the paced device writes when each period is heard
    bool append = false;   // a later open writes to output.0001, .0002, ... (see readAppended)
    std::string played{};  // where the paced device appends the frames it plays, as it plays them
    bool canPause = true;  // whether the paced device can pause

    static Route toFile(const std::string& output, const std::string& format = "raw")
    {
        return Route{output, format, false, "", 1, 0, ""};
    }
    static Route pacedToFile(const std::string& output, const std::string& report, double speed = 1)
    {
        return Route{output, "raw", true, report, speed, 0, ""};
    }
    // A paced device whose clock runs at `speed`, holding `latencyMs` of sound
    // on its way, that writes when each period is heard to `heard`.
    static Route heardAt(const std::string& output, const std::string& report, const std::string& heard,
                         double speed, double latencyMs)
    {
        return Route{output, "raw", true, report, speed, latencyMs, heard};
    }
};

// Writes an ALSA configuration for `route` to a new file in `confDir` and
// points ALSA_CONFIG_PATH at it. ALSA reads it at the next open: a new name,
// since ALSA takes a rewritten file of the same second for unchanged.
inline void routeDefaultDevice(const TempDir& confDir, const Route& route)
{
    static int serial = 0;
    const std::string confPath = confDir.file("asound-" + std::to_string(++serial) + ".conf");
    std::ofstream conf(confPath, std::ios::trunc);
    conf << "</usr/share/alsa/alsa.conf>\n";
    if (route.paced)
        conf << "pcm_type.tqpaced { lib \"" << TQ_PACED_DEVICE << "\" }\n";
    conf << "pcm.!default {\n  type file\n";
    if (route.paced)
        conf << "  slave.pcm { type tqpaced report \"" << route.report << "\" speed " << route.speed << " latency "
             << route.latencyMs << (route.heard.empty() ? "" : " heard \"" + route.heard + "\"")
             << (route.played.empty() ? "" : " played \"" + route.played + "\"") << (route.canPause ? "" : " pause false")
             << " }\n";
    else
        conf << "  slave.pcm \"null\"\n";
    conf << "  file \"" << route.output << "\"\n  format \"" << route.format << "\"\n";
    if (route.append)
        conf << "  truncate false\n";
    conf << "}\n";
    conf.close();
    setenv("ALSA_CONFIG_PATH", confPath.c_str(), 1);
}

// The default output device's rate, as the audio-port service keeps it.
inline int32_t deviceRate()
{
    int32_t pv[2] = {tqp::OUTPUT_RATE, 0};
    tqp::getDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2);
    return pv[1];
}

inline void setDeviceRate(int32_t rate)
{
    int32_t pv[2] = {tqp::OUTPUT_RATE, rate};
    tqp::setDeviceParams(tqp::DEFAULT_OUTPUT, pv, 2);
}

// When each period of a paced device's sound was heard: its first frame and
// the monotonic time (ms), as the device wrote them.
struct Heard {
    double frame;
    double ms;
};
inline std::vector<Heard> readHeard(const std::string& path)
{
    std::vector<Heard> heard;
    std::ifstream in(path);
    for (Heard h{}; in >> h.frame >> h.ms;)
        heard.push_back(h);
    return heard;
}

// When stream frame `frame` was heard: from the period it falls in (before
// the first, the first), at the device's pace in frames per ms; NaN without
// periods.
inline double heardAt(const std::vector<Heard>& heard, double frame, double framesPerMs)
{
    if (heard.empty())
        return std::nan("");
    auto after = std::upper_bound(heard.begin(), heard.end(), frame,
                                  [](double f, const Heard& h) { return f < h.frame; });
    const Heard& h = after == heard.begin() ? *after : after[-1];
    return h.ms + (frame - h.frame) / framesPerMs;
}

inline std::vector<unsigned char> readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// What the opens of an appending route wrote, one after the other.
inline std::vector<unsigned char> readAppended(const std::string& output)
{
    std::vector<unsigned char> all = readFile(output);
    for (int n = 1;; ++n) {
        char suffix[16];
        snprintf(suffix, sizeof suffix, ".%04d", n);
        if (access((output + suffix).c_str(), F_OK) != 0)
            return all;
        const std::vector<unsigned char> more = readFile(output + suffix);
        all.insert(all.end(), more.begin(), more.end());
    }
}

inline std::string readText(const std::string& path)
{
    std::vector<unsigned char> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// The fields of a WAV file that tell the stream's format, and its samples.
struct Wav {
    int channels = 0;
    int rate = 0;
    int bits = 0;
    std::vector<unsigned char> data;
};

inline bool parseWav(const std::vector<unsigned char>& file, Wav* wav)
{
    auto u16 = [&](size_t at) { return int(file[at] | file[at + 1] << 8); };
    auto u32 = [&](size_t at) { return uint32_t(file[at] | file[at + 1] << 8 | file[at + 2] << 16) | uint32_t(file[at + 3]) << 24; };
    if (file.size() < 12 || memcmp(file.data(), "RIFF", 4) != 0 || memcmp(file.data() + 8, "WAVE", 4) != 0)
        return false;
    bool haveFormat = false;
    for (size_t at = 12; at + 8 <= file.size();) {
        const uint32_t size = u32(at + 4);
        if (memcmp(file.data() + at, "fmt ", 4) == 0 && at + 24 <= file.size()) {
            wav->channels = u16(at + 10);
            wav->rate = int(u32(at + 12));
            wav->bits = u16(at + 22);
            haveFormat = true;
        } else if (memcmp(file.data() + at, "data", 4) == 0) {
            // The plugin may fix the data size up only at close; take what is there.
            wav->data.assign(file.begin() + long(at + 8), file.end());
            return haveFormat;
        }
        at += 8 + size;
    }
    return false;
}

// The movie's sound as an audio process should write it at the track's own
// rate: pass k renders the span between the audio frames that start image
// frames k and k + 1; the last picture's pass, whose second mapping fails,
// runs as far as the last picture lasts, but not past the end of the sound.
// Empty when the movie has no sound or a render fails; *passes counts the
// passes.
inline std::vector<unsigned char> soundByPasses(const std::string& name, int* passes = nullptr)
{
    struct CloseMovie {
        void operator()(void* m) const { tqp::closeMovie(m); }
    };
    struct DestroyParams {
        void operator()(void* p) const { tqp::destroyParams(p); }
    };
    std::vector<unsigned char> sound;
    void* raw = nullptr;
    if (tqp::openMovie(tqtest::moviePath(name).c_str(), tqp::READ_ONLY, &raw) != 0)
        return sound;
    std::unique_ptr<void, CloseMovie> movie(raw);
    void* image = nullptr;
    void* audio = nullptr;
    if (tqp::findTrack(raw, tqp::IMAGE_MEDIUM, &image) != 0 || tqp::findTrack(raw, tqp::AUDIO_MEDIUM, &audio) != 0)
        return sound;
    const int bytes = tqp::audioSampleWidth(audio) / 8;
    const int channels = tqp::audioChannels(audio);
    const int timeScale = tqp::trackTimeScale(audio);
    int k = 0;
    for (int start; tqp::mapFrame(image, audio, k, &start) == 0; ++k) {
        int end = 0;
        const bool last = tqp::mapFrame(image, audio, k + 1, &end) != 0;
        if (last) {
            // As long as the picture before it (a single one, one picture's
            // time); half a frame rounds up, whatever rounding the ms carry.
            const double ms = k > 0 ? tqp::frameTime(image, k) - tqp::frameTime(image, k - 1) : tqp::frameTime(image, 1);
            end = std::min(start + int(timeScale * ms / 1000 + 0.5 + 1e-6), tqp::trackLength(audio));
        }
        if (end > start) {
            std::vector<unsigned char> pass(size_t(end - start) * bytes * channels);
            void* p = nullptr;
            if (tqp::createParams(&p) != 0)
                return {};
            std::unique_ptr<void, DestroyParams> params(p);
            tqp::setAudioDefaults(p, bytes, tqp::audioTrackRate(audio), channels);
            size_t filled = 0;
            int64_t frames = 0;
            if (tqp::renderAudio(raw, start, end - start, timeScale, 0, pass.size(), &filled, &frames, pass.data(),
                                 p) != 0)
                return {};
            sound.insert(sound.end(), pass.begin(), pass.end());
        }
        if (last) {
            ++k;
            break;
        }
    }
    if (passes)
        *passes = k;
    return sound;
}

}  // namespace tqaudiotest

#endif

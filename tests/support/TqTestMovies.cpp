/*
 * Reads the frame index that the test movies paint into each picture, and runs the ffmpeg and
 * ffprobe command-line tools to get reference pictures, sound and frame times for comparison. Both
 * frameIndexOf functions give decodeIndex a lambda that returns a pixel's red value with y = 0 at
 * the top, so a raw RGBX buffer and a grabbed window image are read the same way. The reference
 * functions build an argument list for runProgram, which forks, runs the tool with its standard
 * output on a pipe and collects that output; a failed run yields an empty result.
 */
#include <gtest/gtest.h>  // before X11 headers, whose None macro clashes with it

#include "TqTestMovies.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <sstream>

namespace tqtest {

namespace {

// The pattern: 8 vertical bands, band b holding bit b of the index as red in
// the top half and its complement in the bottom half. `red(x, y)` gives the
// red of the picture's pixel (x, y), y = 0 being the top row.
int decodeIndex(int width, int height, const std::function<int(int, int)>& red)
{
    // Each band needs a centre column with a neighbour on either side, and both sample rows need a
    // row above and below, so smaller pictures cannot hold the pattern.
    if (width < 16 || height < 8)
        return -1;
    // Averages the 3x3 block around the point, so one stray pixel cannot flip a bit; the division
    // truncates.
    auto mean = [&](int cx, int cy) {
        int sum = 0;
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                sum += red(cx + dx, cy + dy);
        return sum / 9;
    };
    int index = 0;
    for (int b = 0; b < 8; ++b) {
        // Samples the centre of band b: with width 320, band 0 is read at x 20 and band 7 at x
        // 300.
        const int x = (2 * b + 1) * width / 16;
        const int top = mean(x, height / 4);
        const int bottom = mean(x, 3 * height / 4);
        // One half full, the other empty; anything less clear is not the pattern.
        if (std::abs(top - bottom) < 128)
            return -1;
        // The top half carries the bit itself: top 250 and bottom 3 set bit b, top 3 and bottom
        // 250 leave it clear.
        if (top > bottom)
            index |= 1 << b;
    }
    return index;
}

}  // namespace

int frameIndexOfRGBX(const void* frame, int width, int height)
{
    if (!frame)
        return -1;
    const auto* bytes = static_cast<const uint8_t*>(frame);
    return decodeIndex(width, height, [&](int x, int y) {
        // Rows are stored bottom first, so picture row y is buffer row height - 1 - y; byte 3 of
        // each 4-byte pixel is red.
        return bytes[(size_t(height - 1 - y) * width + x) * 4 + 3];
    });
}

int frameIndexOfImage(const Image& img, int x0, int y0, int width, int height)
{
    // The picture must lie wholly inside the grabbed image; otherwise -1, and no pixel outside it
    // is read.
    if (x0 < 0 || y0 < 0 || x0 + width > img.width || y0 + height > img.height)
        return -1;
    // Red is bits 16 to 23 of the 0xRRGGBB word.
    return decodeIndex(width, height, [&](int x, int y) { return int(img.at(x0 + x, y0 + y) >> 16) & 0xff; });
}

bool runProgram(const std::vector<std::string>& argv, std::vector<uint8_t>* output)
{
    int fds[2];
    // Close-on-exec keeps both pipe ends out of the started program; dup2 clears that flag on its
    // copy, so only descriptor 1 carries the pipe past exec.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (pid == 0) {
        dup2(fds[1], 1);
        // The program gets no input and its error stream is discarded, so only standard output
        // reaches the pipe.
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        std::vector<char*> args;
        for (const std::string& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        // Reached only when execvp fails; _exit skips the atexit handlers and stdio buffers copied
        // from the parent, and status 127 makes the parent return false.
        _exit(127);
    }
    // The parent must close its write end, or read would never see end of file once the child
    // exits.
    close(fds[1]);
    output->clear();
    uint8_t chunk[65536];
    for (;;) {
        const ssize_t n = read(fds[0], chunk, sizeof chunk);
        if (n > 0)
            output->insert(output->end(), chunk, chunk + n);
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(fds[0]);
    int status = 0;
    // Retried on EINTR so the child is always reaped.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A signal death or the exec failure's 127 gives false even when some output was read.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<uint8_t> referenceFrames(const std::string& path, const std::string& filter)
{
    std::vector<uint8_t> out;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:v:0", "-fps_mode",
                                     "passthrough"};
    if (!filter.empty())
        argv.insert(argv.end(), {"-vf", filter});
    argv.insert(argv.end(), {"-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    // Partial output of a failed run is dropped, so any failure shows as an empty vector.
    if (!runProgram(argv, &out))
        out.clear();
    return out;
}

std::vector<uint8_t> referenceSound(const std::string& path, const std::string& format, int rate)
{
    std::vector<uint8_t> out;
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", path, "-map", "0:a:0"};
    if (rate != 0)
        argv.insert(argv.end(), {"-ar", std::to_string(rate)});
    // The format name serves both as the PCM codec suffix and as the raw container: "s16le" gives
    // codec pcm_s16le in an s16le stream.
    argv.insert(argv.end(), {"-c:a", "pcm_" + format, "-f", format, "-"});
    if (!runProgram(argv, &out))
        out.clear();
    return out;
}

StreamTimes referenceTimes(const std::string& path, const std::string& stream)
{
    StreamTimes times;
    std::vector<uint8_t> out;
    if (!runProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries", "stream=time_base", "-of",
                     "csv=p=0", path},
                    &out))
        return times;
    std::string base(out.begin(), out.end());
    // The first run prints the time base such as 1/90000; without both numbers the result keeps
    // num 0, den 1 and no times.
    if (sscanf(base.c_str(), "%ld/%ld", &times.num, &times.den) != 2)
        return times;
    if (!runProgram({"ffprobe", "-v", "error", "-select_streams", stream, "-show_entries",
                     "frame=best_effort_timestamp", "-of", "csv=p=0", path},
                    &out))
        return times;
    std::istringstream lines(std::string(out.begin(), out.end()));
    std::string line;
    // Side data of a frame comes as empty lines of its own.
    while (std::getline(lines, line)) {
        // Only lines starting with N/A, a digit or a minus count as frames.
        if (line.compare(0, 3, "N/A") == 0)
            times.pts.push_back(StreamTimes::NONE);
        else if (!line.empty() && (isdigit(static_cast<unsigned char>(line[0])) || line[0] == '-'))
            times.pts.push_back(std::stoll(line));
    }
    return times;
}

}  // namespace tqtest

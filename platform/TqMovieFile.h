#ifndef TQ_MOVIE_FILE_H
#define TQ_MOVIE_FILE_H

// Movie-file and media-parameter services.
//
// Handles are opaque; NULL means none. A movie handle owns its tracks and
// their parameter lists; closeMovie releases all of it. Status results are 0
// for success and -1 for failure; nothing is printed.
//
// Units: image frames are counted from 0 in presentation order; audio frames
// (one sample of every channel) likewise, from the first sample of the sound
// track. A track's time scale is its audio frames per second, so renderAudio's
// start and count are audio frames when given that scale.
//
// Movie names are local paths only: a name such as "pipe:0", "concat:a|b" or
// "http://host/x" is a file of that name. Only regular files in the containers
// MPEG program and transport stream, QuickTime/MP4, AVI, Matroska/WebM, Ogg,
// FLV, ASF and GIF are read, and nothing a file names (playlists, references,
// other parts) is ever opened. Files are read with positioned reads (no shared
// file offset), so one open movie may be used by the application and by a
// process forked from it at the same time, each with its own copy of the
// handle's state.
//
// Sound is decoded on the calling thread. Pictures of more than 1920 x 1080
// pixels are decoded with FFmpeg's own threads (one a core, at most four), and
// so are smaller ones once a jump (jumpToFrame) has had a long way to decode;
// these exist only in the process that read the movie's pictures: a forked
// process renders sound and uses the index as the application does, and
// where it reads such pictures it decodes them with a decoder of its own,
// leaving the inherited one untouched (closeMovie does not free it).
//
// The image frames are counted and indexed in the background, by one worker
// thread per open movie whose index the open did not complete. Around every
// fork (pthread_atfork) the worker is parked between two packets, holding no
// lock; a forked process finds the index as far as it had come and, having no
// worker, reads on itself whenever a call needs a frame beyond it.
//
// Only the application's event-loop thread, or a process forked from it, may
// call these, with one exception: a movie's pictures (readRGBXFrame,
// readFrame) may be read, and their count (trackLengthSoFar) and times
// (frameTime) looked up, by one other thread while the event loop makes the
// other calls on it, as long as only one thread reads pictures at a time.
// Picture reading holds the index's lock only to look frames up, never while
// it decodes, so such a thread never holds up the event loop or a fork for
// longer than a look-up.

#include "TqExport.h"

#include <cstddef>
#include <cstdint>

namespace tqp {

enum Medium { IMAGE_MEDIUM, AUDIO_MEDIUM };
enum OpenMode { READ_ONLY };

// Nonzero only for a readable, non-empty regular file whose container is
// recognised; never blocks on FIFOs or devices (their type is checked first).
TQ_EXPORT int isMovieFile(const char* path);
// Writes *movie only on success. Probes the file (unless isMovieFile just
// recognised it) and analyses it once; the frame index is started here and
// completed in the background.
TQ_EXPORT int openMovie(const char* path, OpenMode mode, void** movie);
TQ_EXPORT int closeMovie(void* movie);
// 0 and the track when the movie has one of that medium; -1 (track untouched) when not.
// The first search for the sound track decodes its first frame (its format and
// the time of its first sample); a sound whose first frame cannot be decoded
// is no track. Its length is counted only as far as calls need it.
TQ_EXPORT int findTrack(void* movie, Medium medium, void** track);

// The picture as shown: where the container turns the stored picture by a
// right angle (a display matrix, as phones record portrait video), mirrored
// or not, its width and height are those of the turned picture, and every
// picture read is turned so. Pixels count as given, square or not.
TQ_EXPORT int imageWidth(void* imageTrack);
TQ_EXPORT int imageHeight(void* imageTrack);
// Width over height of the picture as shown on a screen of square pixels:
// imageWidth / imageHeight stretched by the shape of the stored pixels (the
// sample aspect ratio: a 720 x 480 picture of 32:27 pixels is 16:9). 1 for
// no track.
TQ_EXPORT double imageAspect(void* imageTrack);
// Exact number of frames of a track (image frames, or audio frames for a sound
// track). Taken from the container where its count is exact (QuickTime/MP4);
// otherwise it waits for the count to be completed (see trackLengthSoFar).
// A file cut short keeps the image frame count its container records; the
// frames past the cut fail to read. Audio frames are those the decoder delivers.
TQ_EXPORT int trackLength(void* track);
// 1 when the sound track lasts at least to audio frame `frame` (its end
// included), else 0: found, far beyond where the sound was counted, by
// decoding a little where the file is seeked to it, not by counting the sound
// from its start as trackLength does.
TQ_EXPORT int soundReaches(void* audioTrack, int64_t frame);
// What trackLength will give, as far as it is known without waiting: the
// frames counted so far, and through *complete (when not null) whether that is
// the whole count. -1 for no track.
TQ_EXPORT int trackLengthSoFar(void* track, int* complete);
// Frames per second, positive and finite: the container's average rate, else
// its base rate, else frames over duration, else 25.
TQ_EXPORT double imageRate(void* imageTrack);
// When frame n is due, in ms after frame 0: its presentation time less frame
// 0's. Past the frames indexed so far, and for a track whose frames lack
// times of their own, at the rate from the last time known (for such a track
// exactly n / rate); frame trackLength is the end of the last picture, which
// lasts as long as the picture before it (at the rate, for a track without
// times or of one picture). 0 for no track or n <= 0.
TQ_EXPORT double frameTime(void* imageTrack, int n);
// The key frame at or before frame n, where decoding frame n from elsewhere
// starts; 0 where that is not known (yet), and for no track.
TQ_EXPORT int keyFrameBefore(void* imageTrack, int n);
// "MPEG-1 Video" for MPEG-1 video, a descriptive codec name otherwise.
TQ_EXPORT const char* imageCompression(void* imageTrack);
// The track's own parameter list; the caller does not release it.
TQ_EXPORT void* trackParams(void* track);

// Fills buf with frame n: width x height pixels of the bytes X, blue, green,
// red, bottom row first, no padding; X is 255. -1 when n is out of range, size
// is below 4 x width x height, or decoding fails. Reading n + 1 after n, or a
// later frame with no key frame in between, decodes on; any other frame is
// decoded from the last key frame before it.
TQ_EXPORT int readRGBXFrame(void* imageTrack, int n, size_t size, void* buf);

// Pixel layouts a picture can be read into.
enum PictureLayout {
    // readRGBXFrame's: bytes X, blue, green, red, bottom row first; X is 255.
    XBGR_BOTTOM_UP,
    // Bytes blue, green, red and one unused byte, top row first: a 32-bit
    // image of a little-endian X server's usual depth-24 visual. The cheapest
    // conversion from the usual decoded formats.
    BGRX_TOP_DOWN,
};

// Row spacing in bytes at which pictures are converted straight into the
// buffer: libswscale writes rows in whole groups of pixels, past the last
// pixel where the width is not a multiple of the group. Into a buffer whose
// rows are closer than 4 x width rounded up to a multiple of this, pictures
// are converted through a buffer of the service's own and copied.
constexpr size_t ROOMY_ROW_BYTES = 128;

// Like readRGBXFrame, into `layout` with rows `stride` bytes apart (at least
// 4 x width; size at least stride x height). Frames skipped on the way to n
// are decoded but never converted.
TQ_EXPORT int readFrame(void* imageTrack, int n, PictureLayout layout, size_t stride, size_t size, void* buf);
// Like readFrame, scaled to width x height pixels (the picture as shown,
// turned; stride at least 4 x width, size at least stride x height) in the
// same pass that converts it. The conversion is set up again only when the
// size asked for changes, so a reader keeps to one size. -1 also for a size
// below 1 x 1 or of more pixels than a picture may have.
TQ_EXPORT int readFrameScaled(void* imageTrack, int n, PictureLayout layout, int width, int height, size_t stride,
                              size_t size, void* buf);

// Frame n as the ffmpeg tool decodes it to rgb24: the picture as shown
// (turned), imageWidth x imageHeight pixels of the bytes red, green, blue,
// top row first, no padding (size at least 3 x width x height). The picture
// read last (by any of the reads above) is converted again, not decoded; any
// other is read as readFrame reads it. -1 as readRGBXFrame.
TQ_EXPORT int readFrameRGB(void* imageTrack, int n, size_t size, void* rgb);
// Writes width x height pixels of such bytes to a new file at `path`
// (replaced if it exists) as an 8-bit RGB PNG made by FFmpeg's PNG encoder.
// -1 for a path that cannot be written or is no regular file (a file left
// half written is removed), a picture of no pixels or more than a picture
// may have, or a failing encoder.
TQ_EXPORT int writeRGBPNG(const char* path, int width, int height, const void* rgb);
// Frame n (as readFrameRGB gives it) as a PNG file at `path`; -1 as either.
TQ_EXPORT int writeFramePNG(void* imageTrack, int n, const char* path);

// What may stop a long read between two pictures: asked after each picture
// decoded on the way to the one asked for; true stops the read.
struct ReadInterrupt {
    bool (*stop)(void* arg);
    void* arg;
};

// Like readFrameScaled, for a jump to frame n (a seek): on the way from the
// key frame before it, pictures that no later one refers to are not decoded
// (the picture n itself is decoded as by readFrameScaled, bit for bit), and
// where the way is long and the machine has more than one core, the decoder
// works with frame threads from then on. `interrupt` (may be null) is asked
// between two pictures on the way; when it stops the read, the result is 1
// and the decoder stays where it got to, so that a later read of n or of a
// frame after it decodes on from there.
TQ_EXPORT int jumpToFrame(void* imageTrack, int n, PictureLayout layout, int width, int height, size_t stride,
                          size_t size, void* buf, const ReadInterrupt* interrupt);

// Bits per sample of the sound as rendered by default: the stored width for
// integer PCM (8, 16, 24, 32); 16 for float or compressed sound.
TQ_EXPORT int audioSampleWidth(void* audioTrack);
TQ_EXPORT double audioTrackRate(void* audioTrack);
TQ_EXPORT int audioChannels(void* audioTrack);
TQ_EXPORT int trackTimeScale(void* audioTrack);
// Image frame `frame` of fromTrack to the audio frame of toTrack at which it
// starts: its presentation time less that of the sound's first sample, in
// audio frames, rounded to nearest; a picture shown before the sound starts
// maps to 0. -1 when frame is at or past the image track's length or the audio
// frame lies past the end of the sound (the end itself, trackLength, is valid).
TQ_EXPORT int mapFrame(void* fromTrack, void* toTrack, int frame, int* out);

// Renders `count` audio frames from `start` (both in units of 1/timeScale s)
// as interleaved integer samples in the format of `params` (1, 2, 3 or 4 bytes
// per sample: signed 8-bit, signed 16-bit native, packed 24-bit native, signed
// 32-bit native; its rate and channel count). At another rate than timeScale
// the same span of time is rendered at the list's rate. A render that starts
// where the last one ended, or at most 2 s after, decodes on; any other
// (earlier, further on, or in another format) seeks the sound to 1 s before
// its start and decodes on from there, or decodes again from the first
// sample when it starts within the first second or so or the file cannot be
// seeked. After a seek, samples are placed by the time of the first frame
// decoded there, and are those a render from the first sample gives: bit for
// bit for PCM and for codecs whose decoding settles within the second (AAC,
// MP3, Vorbis, Opus), within one step of 16 bits (three at another rate) for
// FFmpeg's fixed-point MP2 decoder, and for AAC save the noise its noise
// substitution draws. Where the
// container's clock is coarser than a sample and frames differ in length
// (Vorbis or Opus in Matroska, whose clock ticks in milliseconds) they may be
// shifted by up to a tick. Whether a span lies within the sound is found the
// same way far beyond where the sound was counted. -1 when bufSize is 0 or
// cannot hold them, the span is out of range or decoding fails. flags must be 0.
TQ_EXPORT int renderAudio(void* movie, int64_t start, int64_t count, int timeScale, int flags,
                          size_t bufSize, size_t* bytesFilled, int64_t* framesFilled, void* buf,
                          void* params);

// Sound played faster or slower with its pitch kept (FFmpeg's atempo
// filter, two in a chain). A tempo takes interleaved integer samples of
// bytesPerSample bytes (as renderAudio makes them) at `rate` Hz in
// `channels` channels, and makes the same sound lasting 1 / speed as long,
// at the same rate, in the same format; the filters hold back a few tens of
// milliseconds, which tempoFinish lets out at the end of the sound. The
// speed is clamped to MIN_SPEED..MAX_SPEED. Each tempo is used by one thread
// and starts no threads of its own.
constexpr double MIN_SPEED = 0.25;
constexpr double MAX_SPEED = 4.0;
// Null for a format outside renderAudio's, a speed that is not a number, or
// when memory runs out.
TQ_EXPORT void* newTempo(int bytesPerSample, int rate, int channels, double speed);
TQ_EXPORT void freeTempo(void* tempo);
// The sound put from now on plays at `speed`; what the filters hold goes on
// at the speed it was put at, so the sound goes on without a gap or a jump.
// -1 (unchanged) for a speed that is not a number.
TQ_EXPORT int setTempoSpeed(void* tempo, double speed);
// Puts `frames` audio frames in; what they make waits to be taken. -1 after
// tempoFinish or on failure.
TQ_EXPORT int tempoPut(void* tempo, const void* samples, long frames);
// The sound has ended: what the filters still hold is made.
TQ_EXPORT int tempoFinish(void* tempo);
// Audio frames made and not yet taken.
TQ_EXPORT long tempoAvailable(void* tempo);
// Takes up to maxFrames of them into `out`; the count taken, -1 on bad input.
TQ_EXPORT long tempoTake(void* tempo, void* out, long maxFrames);
// Forgets everything put and made, as a new tempo at the same speed (a jump).
TQ_EXPORT int resetTempo(void* tempo);

// Media-parameter lists made by the caller.
TQ_EXPORT int createParams(void** params);
TQ_EXPORT int destroyParams(void* params);
// -1, the list unchanged, unless 1 <= bytesPerSample <= 4, 1 <= rate <= 1e6 and
// 1 <= channels <= 64.
TQ_EXPORT int setAudioDefaults(void* params, int bytesPerSample, double rate, int channels);
// Bytes of one audio frame (all channels); 0 for a list that describes no sound.
TQ_EXPORT unsigned audioFrameSize(void* params);
// Bytes of one image frame (4 x width x height); 0 for a list that describes no image.
TQ_EXPORT size_t imageFrameSize(void* params);

}  // namespace tqp

#endif

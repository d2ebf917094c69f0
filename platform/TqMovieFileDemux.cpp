// The demuxer and the frame index: reading packets, seeking to key frames,
// and the demux-only pass at open that counts the image frames and notes
// their times.

#include "TqMovieFilePrivate.h"

#include <algorithm>
#include <cmath>

namespace tqp {
namespace moviefile {
namespace {

// How far before a key frame a seek may land.
constexpr int MAX_SKIPPED_PACKETS = 1000;

double usableRate(AVRational r)
{
    if (r.num <= 0 || r.den <= 0)
        return 0;
    double v = av_q2d(r);
    return std::isfinite(v) && v <= 1000 ? v : 0;
}

}  // namespace

void Demux::select(int index)
{
    for (unsigned i = 0; i < _fmt->nb_streams; ++i)
        _fmt->streams[i]->discard = int(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
    _stream = _fmt->streams[index];
}

bool Demux::openDecoder(int index, AVCodecID codec)
{
    if (index < 0 || unsigned(index) >= _fmt->nb_streams || _fmt->streams[index]->codecpar->codec_id != codec)
        return false;
    select(index);
    const AVCodec* dec = avcodec_find_decoder(codec);
    if (!dec)
        return false;
    _dec.reset(avcodec_alloc_context3(dec));
    _packet.reset(av_packet_alloc());
    if (!_dec || !_packet || avcodec_parameters_to_context(_dec.get(), _stream->codecpar) < 0)
        return false;
    _dec->pkt_timebase = _stream->time_base;
    _dec->thread_count = 1;
    _dec->max_pixels = MAX_PIXELS;
    return avcodec_open2(_dec.get(), dec, nullptr) == 0;
}

bool Demux::readPacket(AVPacket* pkt)
{
    for (;;) {
        if ((_readError = av_read_frame(_fmt.get(), pkt)) < 0)
            return false;
        if (pkt->stream_index == _stream->index)
            return true;
        av_packet_unref(pkt);
    }
}

// Next decoded frame of the selected stream, feeding packets as the decoder
// asks for them (EAGAIN) and draining it at the end of the readable data. A
// packet cut short by the end of the file ends the data. False at the end or
// on a decoding error.
bool Demux::receive(AVFrame* frame)
{
    for (;;) {
        int r = avcodec_receive_frame(_dec.get(), frame);
        if (r == 0)
            return true;
        if (r != AVERROR(EAGAIN) || _draining)
            return false;
        AVPacket* pkt = _packet.get();
        const bool read = _pending || readPacket(pkt);
        _pending = false;
        if (!read || (pkt->flags & AV_PKT_FLAG_CORRUPT)) {
            av_packet_unref(pkt);
            _draining = true;
            if (avcodec_send_packet(_dec.get(), nullptr) < 0)
                return false;
            continue;
        }
        r = avcodec_send_packet(_dec.get(), pkt);
        av_packet_unref(pkt);
        if (r < 0)
            return false;
    }
}

// Seeks the selected stream so that decoding starts at key frame k. Demuxers
// differ in what a seek's timestamp means (presentation or decoding time,
// shifted by edits or not) and in where they land (a program stream lands
// on any packet near the time), so the ways are tried in turn until one
// lands at or a little before k; the packets before k are skipped, and
// k's packet is kept for the decoder.
bool Demux::seek(const KeyFrame& k)
{
    const int index = _stream->index;
    std::vector<std::pair<int64_t, int>> ways;
    const int entries = avformat_index_get_entries_count(_stream);
    for (int i = 0; i < entries && k.pos >= 0; ++i) {
        const AVIndexEntry* e = avformat_index_get_entry(_stream, i);
        if (e->pos == k.pos) {
            ways.emplace_back(e->timestamp, AVSEEK_FLAG_BACKWARD);
            break;
        }
    }
    ways.emplace_back(k.pts, AVSEEK_FLAG_BACKWARD);
    if (k.dts != AV_NOPTS_VALUE && k.dts != k.pts)
        ways.emplace_back(k.dts, AVSEEK_FLAG_BACKWARD);
    if (k.pos >= 0 && !(_fmt->iformat->flags & AVFMT_NO_BYTE_SEEK))
        ways.emplace_back(k.pos, AVSEEK_FLAG_BYTE);
    ways.emplace_back(saturatingAdd(k.pts, -av_rescale_q(AV_TIME_BASE, AV_TIME_BASE_Q, _stream->time_base)),
                      AVSEEK_FLAG_BACKWARD);
    AVPacket* pkt = _packet.get();
    _pending = false;
    for (const auto& way : ways) {
        if (av_seek_frame(_fmt.get(), index, way.first, way.second) < 0)
            continue;
        for (int skipped = 0; skipped < MAX_SKIPPED_PACKETS && readPacket(pkt); ++skipped) {
            if ((pkt->pts != AV_NOPTS_VALUE && pkt->pts == k.pts) || (pkt->pos >= 0 && pkt->pos == k.pos)) {
                avcodec_flush_buffers(_dec.get());
                _draining = false;
                _pending = true;
                return true;
            }
            const bool past = pkt->pts != AV_NOPTS_VALUE && pkt->pts > k.pts;
            av_packet_unref(pkt);
            if (past)
                break;
        }
    }
    return false;
}

bool Movie::open(const char* name)
{
    std::unique_ptr<Demux> d = Demux::open(fd.get(), fileSize, name, true);
    if (!d)
        return false;
    AVFormatContext* fmt = d->format();
    for (unsigned i = 0; i < fmt->nb_streams; ++i) {
        const AVStream* st = fmt->streams[i];
        const AVCodecParameters* par = st->codecpar;
        if (par->codec_type == AVMEDIA_TYPE_VIDEO && videoStream < 0 &&
            !(st->disposition & AV_DISPOSITION_ATTACHED_PIC) && avcodec_find_decoder(par->codec_id) &&
            par->width > 0 && par->height > 0 && int64_t(par->width) * par->height <= MAX_PIXELS)
            videoStream = int(i);
        if (par->codec_type == AVMEDIA_TYPE_AUDIO && audioStream < 0 && avcodec_find_decoder(par->codec_id) &&
            par->sample_rate > 0 && par->ch_layout.nb_channels > 0)
            audioStream = int(i);
    }
    if (videoStream < 0 && audioStream < 0)
        return false;
    if (audioStream >= 0)
        audioCodec = fmt->streams[audioStream]->codecpar->codec_id;
    if (videoStream >= 0) {
        d->setDeadline(INDEX_MICROSECONDS);
        if (!scanImage(*d))
            return false;
    }
    image.movie = this;
    image.medium = IMAGE_MEDIUM;
    image.params.image = true;
    image.params.width = width;
    image.params.height = height;
    audio.movie = this;
    audio.medium = AUDIO_MEDIUM;
    return true;
}

// The demux-only pass: counts the frames and notes their times and key frames.
bool Movie::scanImage(Demux& d)
{
    d.select(videoStream);
    const AVStream* st = d.stream();
    videoCodec = st->codecpar->codec_id;
    videoTimeBase = st->time_base;
    width = st->codecpar->width;
    height = st->codecpar->height;
    if (videoCodec == AV_CODEC_ID_MPEG1VIDEO) {
        compression = "MPEG-1 Video";
    } else {
        const AVCodecDescriptor* desc = avcodec_descriptor_get(videoCodec);
        compression = desc ? (desc->long_name ? desc->long_name : desc->name) : "Unknown";
    }

    struct Seen {
        int64_t pos;
        int64_t pts;
        int64_t dts;
        int64_t duration;
        bool key;
    };
    std::vector<Seen> seen;  // in decoding order
    bool cut = false;
    PacketPtr pkt(av_packet_alloc());
    if (!pkt)
        return false;
    while (d.readPacket(pkt.get())) {
        const AVPacket* p = pkt.get();
        cut = cut || (p->flags & AV_PKT_FLAG_CORRUPT);
        // Frames the container edits out are decoded for reference only.
        if (!(p->flags & AV_PKT_FLAG_DISCARD))
            seen.push_back({p->pos, p->pts, p->dts, p->duration, (p->flags & AV_PKT_FLAG_KEY) != 0});
        av_packet_unref(pkt.get());
    }
    cut = cut || d.endedEarly();

    // The frames of a cut file still count where the container records them:
    // they exist, they just fail to read.
    frameCount = int(std::min<int64_t>(INT_MAX, cut ? std::max<int64_t>(int64_t(seen.size()), st->nb_frames)
                                                    : int64_t(seen.size())));

    rate = usableRate(st->avg_frame_rate);
    if (rate == 0)
        rate = usableRate(st->r_frame_rate);
    if (rate == 0 && frameCount > 0 && st->duration > 0 && st->duration != AV_NOPTS_VALUE) {
        double r = frameCount / (double(st->duration) * av_q2d(st->time_base));
        rate = std::isfinite(r) && r > 0 && r <= 1000 ? r : 0;
    }
    if (rate == 0)
        rate = DEFAULT_IMAGE_RATE;

    // Some frames may come without a time (MPEG program streams leave it out
    // where a frame starts in no packet header). Where the times known rise in
    // decoding order, there is no reordering, and a frame's time is the one
    // before it plus its duration.
    const auto untimed = [](const Seen& x) { return x.pts == AV_NOPTS_VALUE; };
    bool timed = !seen.empty();
    if (timed && std::any_of(seen.begin(), seen.end(), untimed)) {
        const int64_t frameTicks = std::max<int64_t>(1, roundTicks(1 / (rate * av_q2d(videoTimeBase))));
        timed = !untimed(seen.front());
        int64_t last = AV_NOPTS_VALUE;
        for (const Seen& x : seen) {
            if (!untimed(x)) {
                timed = timed && (last == AV_NOPTS_VALUE || x.pts > last);
                last = x.pts;
            }
        }
        for (size_t i = 1; timed && i < seen.size(); ++i) {
            if (untimed(seen[i]))
                seen[i].pts = saturatingAdd(seen[i - 1].pts, seen[i - 1].duration > 0 ? seen[i - 1].duration : frameTicks);
            timed = seen[i].pts > seen[i - 1].pts;
        }
    }
    if (timed) {
        for (const Seen& x : seen) {
            pts.push_back(x.pts);
            if (x.key)
                keys.push_back({x.pts, x.dts, x.pos});
        }
        std::sort(pts.begin(), pts.end());
        std::sort(keys.begin(), keys.end(), [](const KeyFrame& a, const KeyFrame& b) { return a.pts < b.pts; });
    }
    ptsComplete = timed && std::adjacent_find(pts.begin(), pts.end()) == pts.end();
    return true;
}

// Presentation time of frame n in the image track's time base; past what the
// pass could read (or without complete times) it is extrapolated at the rate.
int64_t Movie::framePts(int n) const
{
    const double ticksPerFrame = 1.0 / (rate * av_q2d(videoTimeBase));
    if (ptsComplete && !pts.empty()) {
        if (size_t(n) < pts.size())
            return pts[size_t(n)];
        return saturatingAdd(pts.back(), roundTicks(double(int64_t(n) - int64_t(pts.size()) + 1) * ticksPerFrame));
    }
    int64_t first = pts.empty() ? 0 : pts.front();
    return saturatingAdd(first, roundTicks(n * ticksPerFrame));
}

// Reopens the image track at the start of the file.
bool Movie::restartImage(bool countFrames)
{
    nextFrame = -1;
    video = Demux::open(fd.get(), fileSize, path.c_str(), true);
    if (!video || !video->openDecoder(videoStream, videoCodec)) {
        video.reset();
        return false;
    }
    byCount = countFrames;
    lastIndex = -1;
    ++imageOpens;
    return true;
}

// Puts decoding where frame n can be reached by decoding forward: at the last
// key frame not after it, else at the start.
bool Movie::positionBefore(int n)
{
    nextFrame = -1;
    if (!ptsComplete || size_t(n) >= pts.size())
        return restartImage(!ptsComplete);
    const int64_t target = pts[size_t(n)];
    auto key = std::upper_bound(keys.begin(), keys.end(), target,
                                [](int64_t t, const KeyFrame& k) { return t < k.pts; });
    if (key == keys.begin() || !video)
        return restartImage(false);
    --key;
    if (!video->seek(*key))
        return restartImage(false);
    byCount = false;
    lastIndex = UNPLACED;
    ++imageSeeks;
    return true;
}

}  // namespace moviefile
}  // namespace tqp

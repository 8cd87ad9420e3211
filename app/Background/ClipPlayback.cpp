#include "Background/ClipPlayback.h"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavfilter/avfilter.h>
#include <libavfilter/buffersink.h>
#include <libavfilter/buffersrc.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
}

namespace tarnwick::ClipPlayback {
namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

// Where the clip is read: the player's own descriptor, as a plain file and
// nothing else (a playlist in it cannot reach further than files).
constexpr const char* kInput = "file:/proc/self/fd/3";
// Two decoding threads, as the player has always had: a background needs
// no more, and each more costs memory and, in switching, more CPU.
constexpr int kDecodingThreads = 2;
// A clip whose timestamps say nothing usable is paced at this.
constexpr double kFallbackRate = 30;
// Two pictures further apart than this are a gap in the clip's timestamps,
// not a picture to hold that long.
constexpr double kLongestHold = 5;
// A player kept from running (a busy machine) takes up the clip's pace from
// where it is, rather than sending what it owes as fast as it can.
constexpr double kMostBehind = 0.5;

void say(const char* what, int error) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(error, text, sizeof text);
    std::fprintf(stderr, "%s: %s\n", what, text);
}

struct Input {
    AVFormatContext* format = nullptr;
    AVCodecContext* decoder = nullptr;
    int stream = -1;
    double frameTime = 1 / kFallbackRate;
    AVRational timeBase{1, 1};

    Input() = default;
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;
    ~Input() { close(); }

    void close() {
        avcodec_free_context(&decoder);
        avformat_close_input(&format);
        stream = -1;
    }

    bool open() {
        close();
        AVDictionary* options = nullptr;
        av_dict_set(&options, "protocol_whitelist", "file", 0);
        int r = avformat_open_input(&format, kInput, nullptr, &options);
        av_dict_free(&options);
        if (r < 0) {
            say("the clip cannot be opened", r);
            return false;
        }
        if ((r = avformat_find_stream_info(format, nullptr)) < 0) {
            say("the clip cannot be read", r);
            return false;
        }
        const AVCodec* codec = nullptr;
        stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
        if (stream < 0 || codec == nullptr) {
            say("the clip has no video that can be decoded", stream < 0 ? stream : AVERROR_DECODER_NOT_FOUND);
            return false;
        }
        AVStream* st = format->streams[stream];
        for (unsigned i = 0; i < format->nb_streams; ++i)
            if (int(i) != stream) format->streams[i]->discard = AVDISCARD_ALL;
        timeBase = st->time_base;
        const AVRational rate = av_guess_frame_rate(format, st, nullptr);
        if (rate.num > 0 && rate.den > 0 && av_q2d(rate) > 0.1 && av_q2d(rate) < 1000) frameTime = 1 / av_q2d(rate);
        decoder = avcodec_alloc_context3(codec);
        if (decoder == nullptr) return false;
        if ((r = avcodec_parameters_to_context(decoder, st->codecpar)) < 0) {
            say("the clip's video cannot be decoded", r);
            return false;
        }
        decoder->pkt_timebase = st->time_base;
        decoder->thread_count = kDecodingThreads;
        if ((r = avcodec_open2(decoder, codec, nullptr)) < 0) {
            say("the clip's video cannot be decoded", r);
            return false;
        }
        return true;
    }

    // Back to the clip's start for the next time round: a seek, or the file
    // opened anew where the format cannot seek.
    bool rewind() {
        avcodec_flush_buffers(decoder);
        const std::int64_t start = format->start_time != AV_NOPTS_VALUE ? format->start_time : 0;
        if (avformat_seek_file(format, -1, INT64_MIN, start, start, 0) >= 0) return true;
        return open();
    }
};

// Scales, crops and converts each decoded picture; made anew when the
// clip's pictures change their size or format in the middle.
class Filters {
public:
    Filters(int width, int height) : width_(width), height_(height) {}
    Filters(const Filters&) = delete;
    Filters& operator=(const Filters&) = delete;
    ~Filters() { avfilter_graph_free(&graph_); }

    // Hands a decoded picture in; false when the filters cannot take it.
    bool push(const AVFrame* frame) {
        if (graph_ == nullptr || frame->width != inWidth_ || frame->height != inHeight_ || frame->format != inFormat_) {
            if (!build(frame)) return false;
        }
        return av_buffersrc_add_frame_flags(source_, const_cast<AVFrame*>(frame), AV_BUFFERSRC_FLAG_KEEP_REF) >= 0;
    }
    // The next finished picture, if any.
    bool pull(AVFrame* into) { return graph_ != nullptr && av_buffersink_get_frame(sink_, into) >= 0; }

private:
    bool build(const AVFrame* frame) {
        avfilter_graph_free(&graph_);
        graph_ = avfilter_graph_alloc();
        if (graph_ == nullptr) return false;
        graph_->nb_threads = 1;
        const AVRational sar = frame->sample_aspect_ratio.num > 0 ? frame->sample_aspect_ratio : AVRational{1, 1};
        const std::string sourceArgs = "video_size=" + std::to_string(frame->width) + "x" +
                                       std::to_string(frame->height) + ":pix_fmt=" + std::to_string(frame->format) +
                                       ":time_base=1/1000:pixel_aspect=" + std::to_string(sar.num) + "/" +
                                       std::to_string(sar.den);
        if (avfilter_graph_create_filter(&source_, avfilter_get_by_name("buffer"), "in", sourceArgs.c_str(), nullptr,
                                         graph_) < 0 ||
            avfilter_graph_create_filter(&sink_, avfilter_get_by_name("buffersink"), "out", nullptr, nullptr, graph_) <
                0) {
            return false;
        }
        // Scaled to cover the picture with the clip's aspect kept, cropped
        // to it centred; the clip's pixel format and colour labels are the
        // scaler's to read.
        const std::string size = std::to_string(width_) + ":" + std::to_string(height_);
        const std::string chain = "scale=" + size + ":force_original_aspect_ratio=increase:flags=bicubic,crop=" + size +
                                  ",setsar=1,format=bgra";
        AVFilterInOut* outputs = avfilter_inout_alloc();
        AVFilterInOut* inputs = avfilter_inout_alloc();
        bool built = outputs != nullptr && inputs != nullptr;
        if (built) {
            outputs->name = av_strdup("in");
            outputs->filter_ctx = source_;
            inputs->name = av_strdup("out");
            inputs->filter_ctx = sink_;
            built = avfilter_graph_parse_ptr(graph_, chain.c_str(), &inputs, &outputs, nullptr) >= 0 &&
                    avfilter_graph_config(graph_, nullptr) >= 0;
        }
        avfilter_inout_free(&inputs);
        avfilter_inout_free(&outputs);
        if (!built) {
            std::fprintf(stderr, "the clip's pictures cannot be scaled\n");
            avfilter_graph_free(&graph_);
            return false;
        }
        inWidth_ = frame->width;
        inHeight_ = frame->height;
        inFormat_ = frame->format;
        return true;
    }

    int width_, height_;
    int inWidth_ = 0, inHeight_ = 0, inFormat_ = -1;
    AVFilterGraph* graph_ = nullptr;
    AVFilterContext* source_ = nullptr;
    AVFilterContext* sink_ = nullptr;
};

// The way out: whole pictures, one after another.
class Output {
public:
    Output(int fd, int width, int height) : fd_(fd), rowBytes_(std::size_t(width) * 4), rows_(height) {
        const int pipeBytes = ::fcntl(fd, F_GETPIPE_SZ);
        lend_ = pipeBytes > 0 && rowBytes_ * std::size_t(rows_) >= std::size_t(pipeBytes);
    }
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    ~Output() {
        for (AVFrame* f : lent_) av_frame_free(&f);
    }

    // Sends the picture; false once the reader has gone. Takes `frame`'s
    // reference.
    bool send(AVFrame* frame) {
        std::vector<iovec> rows;
        if (frame->linesize[0] == int(rowBytes_)) {
            rows.push_back({frame->data[0], rowBytes_ * std::size_t(rows_)});
        } else {
            rows.reserve(std::size_t(rows_));
            for (int y = 0; y < rows_; ++y)
                rows.push_back({frame->data[0] + std::ptrdiff_t(y) * frame->linesize[0], rowBytes_});
        }
        bool sent = false;
        if (lend_) {
            sent = lend(rows);
            if (sent) {
                // Its pages are the pipe's until read: by the time a later
                // picture (at least a pipe long) is all in, this one has
                // been read, so two kept are enough.
                AVFrame* kept = av_frame_alloc();
                if (kept == nullptr) return false;
                av_frame_move_ref(kept, frame);
                lent_.push_back(kept);
                while (lent_.size() > 2) {
                    av_frame_free(&lent_.front());
                    lent_.pop_front();
                }
                return true;
            }
            if (!lend_) sent = write(rows);
        } else {
            sent = write(rows);
        }
        av_frame_unref(frame);
        return sent;
    }

private:
    // Moves past `n` bytes of `rows`, from `at`.
    static void advance(std::vector<iovec>& rows, std::size_t& at, std::size_t n) {
        while (n > 0 && at < rows.size()) {
            const std::size_t step = std::min(n, rows[at].iov_len);
            rows[at].iov_base = static_cast<char*>(rows[at].iov_base) + step;
            rows[at].iov_len -= step;
            n -= step;
            if (rows[at].iov_len == 0) ++at;
        }
    }

    bool lend(std::vector<iovec>& rows) {
        std::size_t at = 0;
        bool any = false;
        while (at < rows.size()) {
            const std::size_t count = std::min<std::size_t>(rows.size() - at, IOV_MAX);
            const ssize_t n = ::vmsplice(fd_, rows.data() + at, count, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                // Not a pipe after all: written as usual from here on.
                if (!any && (errno == EBADF || errno == EINVAL)) lend_ = false;
                return false;
            }
            any = true;
            advance(rows, at, std::size_t(n));
        }
        return true;
    }

    bool write(std::vector<iovec>& rows) {
        std::size_t at = 0;
        while (at < rows.size()) {
            const std::size_t count = std::min<std::size_t>(rows.size() - at, IOV_MAX);
            const ssize_t n = ::writev(fd_, rows.data() + at, int(count));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            advance(rows, at, std::size_t(n));
        }
        return true;
    }

    int fd_;
    std::size_t rowBytes_;
    int rows_;
    bool lend_ = false;
    std::deque<AVFrame*> lent_;
};

// When each picture goes out: at the clip's pace from the first, with the
// gaps its timestamps give (or its frame rate, where they give none).
class Pace {
public:
    explicit Pace(double frameTime) : frameTime_(frameTime) {}

    // Waits until the picture shown at `at` seconds of the clip (NaN: not
    // told) is due. `first` marks the first picture of a time round the clip.
    void waitFor(double at, bool first) {
        const auto now = Clock::now();
        if (!started_) {
            started_ = true;
            due_ = now;
        } else {
            double gap = frameTime_;
            if (!first) {
                const double d = at - last_;  // NaN when either is not told
                if (d > 0 && d <= kLongestHold) gap = d;
            }
            due_ += std::chrono::duration_cast<Clock::duration>(Seconds(gap));
            if (now - due_ > Seconds(kMostBehind)) due_ = now;
        }
        last_ = at;
        std::this_thread::sleep_until(due_);
    }
    void setFrameTime(double t) { frameTime_ = t; }

private:
    double frameTime_;
    bool started_ = false;
    Clock::time_point due_;
    double last_ = std::nan("");
};

}  // namespace

int play(int width, int height, int out) {
    av_log_set_level(AV_LOG_ERROR);
    Input input;
    if (!input.open()) return 1;
    Filters filters(width, height);
    Output output(out, width, height);
    Pace pace(input.frameTime);
    AVPacket* packet = av_packet_alloc();
    AVFrame* decoded = av_frame_alloc();
    AVFrame* picture = av_frame_alloc();
    if (packet == nullptr || decoded == nullptr || picture == nullptr) return 1;
    long long sent = 0;
    long long sentThisRound = 0;
    bool firstOfRound = true;
    bool readerGone = false;
    // Every picture the decoder has ready, through the filters and out.
    const auto drainDecoder = [&] {
        while (!readerGone && avcodec_receive_frame(input.decoder, decoded) >= 0) {
            const std::int64_t ts = decoded->best_effort_timestamp;
            const double at = ts != AV_NOPTS_VALUE ? double(ts) * av_q2d(input.timeBase) : std::nan("");
            const bool pushed = filters.push(decoded);
            av_frame_unref(decoded);
            if (!pushed) continue;
            while (filters.pull(picture)) {
                if (picture->width != width || picture->height != height || picture->format != AV_PIX_FMT_BGRA) {
                    av_frame_unref(picture);
                    continue;
                }
                pace.waitFor(at, firstOfRound);
                firstOfRound = false;
                if (!output.send(picture)) {
                    readerGone = true;
                    break;
                }
                ++sent;
                ++sentThisRound;
            }
        }
    };
    bool reopened = false;
    while (!readerGone) {
        const int r = av_read_frame(input.format, packet);
        if (r >= 0) {
            if (packet->stream_index == input.stream) {
                // A damaged packet is skipped, as a player does.
                avcodec_send_packet(input.decoder, packet);
                drainDecoder();
            }
            av_packet_unref(packet);
            continue;
        }
        // The end of the clip (or of what can be read of it): what the
        // decoder holds goes out, then round again from the start.
        avcodec_send_packet(input.decoder, nullptr);
        drainDecoder();
        if (readerGone) break;
        if (sent == 0) {
            std::fprintf(stderr, "the clip gives no picture\n");
            break;
        }
        if (sentThisRound == 0) {
            // A time round with nothing: once the file opened anew, then no more.
            if (reopened) break;
            reopened = true;
            if (!input.open()) break;
        } else {
            reopened = false;
            if (!input.rewind()) break;
        }
        pace.setFrameTime(input.frameTime);
        sentThisRound = 0;
        firstOfRound = true;
    }
    av_frame_free(&picture);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    return readerGone ? 0 : 1;
}

}  // namespace tarnwick::ClipPlayback

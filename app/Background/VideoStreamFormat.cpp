#include "Background/VideoStreamFormat.h"

#include <chrono>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/dict.h>
}

namespace tarnwick {
namespace {

// A damaged or unindexed file can make the library read a long way: the
// answer is given up after this, and the pictures are taken as labelled.
constexpr auto kPatience = std::chrono::seconds(3);

struct Interrupt {
    std::chrono::steady_clock::time_point deadline;
    const std::function<bool()>* cancelled;
    static int check(void* opaque) {
        const auto* self = static_cast<const Interrupt*>(opaque);
        if (std::chrono::steady_clock::now() > self->deadline) return 1;
        return *self->cancelled && (*self->cancelled)() ? 1 : 0;
    }
};

}  // namespace

std::optional<VideoStreamFormat> readVideoStreamFormat(const std::filesystem::path& file,
                                                       const std::function<bool()>& cancelled) {
    Interrupt interrupt{std::chrono::steady_clock::now() + kPatience, &cancelled};
    AVFormatContext* context = avformat_alloc_context();
    if (!context) return std::nullopt;
    context->interrupt_callback = {&Interrupt::check, &interrupt};
    AVDictionary* options = nullptr;
    // Only what it takes to name the format: no more than a few megabytes
    // and a few pictures read ahead.
    av_dict_set(&options, "probesize", "4000000", 0);
    av_dict_set(&options, "analyzeduration", "1000000", 0);
    const int opened = avformat_open_input(&context, file.c_str(), nullptr, &options);
    av_dict_free(&options);
    if (opened < 0) return std::nullopt;  // the library freed the context
    std::optional<VideoStreamFormat> found;
    const auto videoStream = [&]() -> const AVCodecParameters* {
        const int index = av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        return index < 0 ? nullptr : context->streams[index]->codecpar;
    };
    const AVCodecParameters* stream = videoStream();
    // Many containers leave the format to the codec, which names it only
    // once it has read the stream's first headers or picture.
    if (!stream || stream->format < 0 || stream->width <= 0) {
        if (avformat_find_stream_info(context, nullptr) >= 0) stream = videoStream();
    }
    if (stream && stream->format >= 0 && stream->width > 0 && stream->height > 0 && !Interrupt::check(&interrupt))
        found = VideoStreamFormat{stream->format, QSize(stream->width, stream->height)};
    avformat_close_input(&context);
    return found;
}

}  // namespace tarnwick

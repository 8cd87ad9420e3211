// Video frames made into background pictures: no byte read or written outside
// a buffer, whatever the frame's format and shape; and clips whose frames the
// media back end mislabels shown in their own colours, or not at all.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <QElapsedTimer>
#include <QGuiApplication>
#include <QMediaPlayer>
#include <QTest>
#include <QUrl>
#include <QVideoFrame>
#include <QVideoSink>
#include <array>
#include <atomic>
#include <memory>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "Background/VideoPicture.h"
#include "Background/VideoPictureRenderer.h"
#include "Background/VideoStreamFormat.h"
#include "TempFolder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tarnwick {
namespace {

QGuiApplication& app() {
    static QGuiApplication* instance = [] {
        static int argc = 3;
        static char name[] = "video_picture_tests";
        static char flag[] = "-platform";
        static char platform[] = "offscreen";
        static char* argv[] = {name, flag, platform, nullptr};
        ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
        return new QGuiApplication(argc, argv);
    }();
    return *instance;
}

// ---- buffers with an inaccessible page right after them -------------------------

// libswscale is not built with the sanitizer, so its stray reads and writes
// are caught by the page after each buffer, and named here before the crash.
struct Guarded {
    char* base;
    std::size_t length;  // mapped, the guard page included
    std::size_t bytes;   // handed out, ending at the guard
    const char* what;
};
std::mutex guardedMutex;
std::vector<Guarded> guarded;
// Blocks given back, kept for the next of the same size: mapping fresh pages
// for every picture would take most of the test's time.
std::vector<Guarded> spare;
char currentCase[256] = "";

void reportStray(int, siginfo_t* info, void*) {
    const char* at = static_cast<const char*>(info->si_addr);
    const auto say = [](const char* text) { (void)!::write(2, text, std::strlen(text)); };
    say("\n*** out of bounds: ");
    for (const Guarded& g : guarded) {
        const char* guard = g.base + g.length - ::getpagesize();
        if (at >= guard && at < g.base + g.length) {
            say("just past a buffer of ");
            say(g.what);
            break;
        }
    }
    say(", while rendering ");
    say(currentCase);
    say("\n");
    ::_exit(3);
}

void* guardedBlock(std::size_t bytes, const char* what) {
    const std::size_t page = std::size_t(::getpagesize());
    std::lock_guard lock(guardedMutex);
    Guarded g{};
    if (const auto kept = std::find_if(spare.begin(), spare.end(), [&](const Guarded& s) { return s.bytes == bytes; });
        kept != spare.end()) {
        g = *kept;
        spare.erase(kept);
    } else {
        const std::size_t length = (bytes + page - 1) / page * page + page;
        void* mapped = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) return nullptr;
        g = {static_cast<char*>(mapped), length, bytes, what};
        ::mprotect(g.base + length - page, page, PROT_NONE);
    }
    g.what = what;
    guarded.push_back(g);
    return g.base + g.length - page - bytes;
}

void releaseGuarded(void* block) {
    std::lock_guard lock(guardedMutex);
    const auto at = std::find_if(guarded.begin(), guarded.end(), [&](const Guarded& g) {
        return static_cast<char*>(block) >= g.base && static_cast<char*>(block) < g.base + g.length;
    });
    if (at == guarded.end()) return;
    spare.push_back(*at);
    guarded.erase(at);
    if (spare.size() > 24) {
        ::munmap(spare.front().base, spare.front().length);
        spare.erase(spare.begin());
    }
}

// The converter's own buffers, with their ends against a guard.
const VideoPicture::Memory kGuardedMemory{[](std::size_t bytes) { return guardedBlock(bytes, "the converter's"); },
                                          &releaseGuarded};

// A frame of `planes` (pixel format) laid out plane by plane, each plane in a
// guarded block, `aligned` rows 64 bytes apart at the least or else as tight
// as they go; a flat mid grey.
struct GuardedFrame {
    VideoPicture::Mapped mapped;
    std::vector<void*> blocks;
    GuardedFrame(QVideoFrameFormat::PixelFormat label, AVPixelFormat planes, QSize size, bool aligned) {
        mapped.format = QVideoFrameFormat(size, label);
        const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(planes);
        std::array<int, 4> rowBytes{};
        av_image_fill_linesizes(rowBytes.data(), planes, size.width());
        mapped.planeCount = av_pix_fmt_count_planes(planes);
        for (int i = 0; i < mapped.planeCount; ++i) {
            const auto n = std::size_t(i);
            const int shift = (i == 1 || i == 2) ? d->log2_chroma_h : 0;
            const int rows = (size.height() + (1 << shift) - 1) >> shift;
            const int stride = aligned ? (rowBytes[n] + 63) / 64 * 64 : rowBytes[n];
            const std::size_t bytes = std::size_t(stride) * std::size_t(rows);
            auto* bits = static_cast<std::uint8_t*>(guardedBlock(bytes, "a frame's plane"));
            blocks.push_back(bits);
            const int depth = d->comp[0].depth;
            if (depth > 8) {
                const auto mid = std::uint16_t((0x80 << (depth - 8)) << d->comp[0].shift);
                for (std::size_t b = 0; b + 1 < bytes; b += 2) bits[b] = mid & 0xff, bits[b + 1] = mid >> 8;
            } else {
                std::memset(bits, 0x80, bytes);
            }
            mapped.bits[n] = bits;
            mapped.bytesPerLine[n] = stride;
            mapped.mappedBytes[n] = qsizetype(bytes);
        }
    }
    ~GuardedFrame() {
        for (void* b : blocks) releaseGuarded(b);
    }
    GuardedFrame(const GuardedFrame&) = delete;
    GuardedFrame& operator=(const GuardedFrame&) = delete;
};

// Every format the converter reads, as the planes a frame holds; where the
// back end labels it as another, the label and the stream's own format.
struct Layout {
    const char* name;
    QVideoFrameFormat::PixelFormat label;
    AVPixelFormat planes;
    AVPixelFormat stream = AV_PIX_FMT_NONE;
};
using F = QVideoFrameFormat;
const Layout kLayouts[] = {
    {"YUV 4:2:0", F::Format_YUV420P, AV_PIX_FMT_YUV420P},
    {"NV12", F::Format_NV12, AV_PIX_FMT_NV12},
    {"P010", F::Format_P010, AV_PIX_FMT_P010LE},
    {"YUV 4:2:0 10-bit", F::Format_YUV420P10, AV_PIX_FMT_YUV420P10LE},
    {"YUYV", F::Format_YUYV, AV_PIX_FMT_YUYV422},
    {"UYVY", F::Format_UYVY, AV_PIX_FMT_UYVY422},
    {"YUV 4:2:2 planar", F::Format_YUV422P, AV_PIX_FMT_YUV422P},
    {"YUV 4:4:4 labelled 4:2:0", F::Format_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV444P},
    {"JPEG 4:2:2 labelled 4:2:0", F::Format_YUV420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ422P},
    {"grey", F::Format_Y8, AV_PIX_FMT_GRAY8},
    {"grey 16-bit", F::Format_Y16, AV_PIX_FMT_GRAY16LE},
    {"grey 10-bit labelled P016", F::Format_P016, AV_PIX_FMT_GRAY10LE, AV_PIX_FMT_GRAY10LE},
    {"AYUV", F::Format_AYUV, AV_PIX_FMT_ARGB},
    {"XRGB", F::Format_XRGB8888, AV_PIX_FMT_0RGB},
};

// Every format, at every width up to 48 and the widths of common screens,
// onto a target of its own size, cropped at scale 1 across and down, and
// scaled up and down: nothing outside a buffer is touched (a stray access
// ends the test, naming the buffer), and the picture is the frame's grey.
TEST(VideoPicture, NoFormatOrShapeTouchesMemoryOutsideItsBuffers) {
    struct sigaction stray {};
    stray.sa_sigaction = &reportStray;
    stray.sa_flags = SA_SIGINFO;
    struct sigaction before {};
    ASSERT_EQ(::sigaction(SIGSEGV, &stray, &before), 0);
    std::vector<QSize> shapes;
    for (int w = 2; w <= 48; ++w) shapes.push_back({w, 2 + (w * 5) % 19});
    for (const QSize big : {QSize(1080, 1080), QSize(1366, 768), QSize(1400, 1050), QSize(1600, 900), QSize(1920, 1080)})
        shapes.push_back(big);
    QElapsedTimer took;
    took.start();
    int failures = 0;
    for (const Layout& layout : kLayouts) {
        VideoPicture pictures(kGuardedMemory);
        for (const QSize size : shapes) {
            const int w = size.width(), h = size.height();
            const bool big = w > 48;
            pictures.setStreamFormat(layout.stream == AV_PIX_FMT_NONE
                                         ? std::nullopt
                                         : std::optional(VideoStreamFormat{layout.stream, size}));
            // Large frames at scale 1, where libswscale takes its shortcuts,
            // and the widest scaled; the small widths every way.
            std::vector<QSize> targets = {size, {w - (w + 2) / 3, h}};
            if (!big || w == 1920) targets.push_back({w / 2 + 1, h / 2 + 1});
            if (!big) targets.insert(targets.end(), {{w, h - (h + 2) / 3}, {w * 3 / 2 + 1, h * 3 / 2 + 1}});
            for (const bool aligned : {false, true}) {
                if (big && aligned) continue;  // the small widths cover every remainder
                const GuardedFrame frame(layout.label, layout.planes, size, aligned);
                for (const QSize target : targets) {
                    std::snprintf(currentCase, sizeof currentCase, "%s %dx%d%s onto %dx%d", layout.name, w, h,
                                  aligned ? " (rows aligned)" : "", target.width(), target.height());
                    const QImage picture = pictures.render(frame.mapped, target);
                    const QColor centre = picture.isNull() ? QColor() : picture.pixelColor(target.width() / 2, target.height() / 2);
                    const QColor corner = picture.isNull() ? QColor() : picture.pixelColor(target.width() - 1, target.height() - 1);
                    const auto grey = [](QColor c) {
                        return c.isValid() && std::abs(c.red() - c.green()) <= 3 && std::abs(c.blue() - c.green()) <= 3 &&
                               c.green() >= 110 && c.green() <= 150;
                    };
                    if (picture.size() != target || !grey(centre) || !grey(corner)) {
                        if (++failures <= 10)
                            ADD_FAILURE() << currentCase << ": " << picture.width() << "x" << picture.height()
                                          << ", centre " << centre.name().toStdString() << ", corner "
                                          << corner.name().toStdString();
                    }
                }
            }
        }
    }
    EXPECT_EQ(failures, 0);
    ::sigaction(SIGSEGV, &before, nullptr);
    for (const Guarded& g : std::exchange(spare, {})) ::munmap(g.base, g.length);
    std::printf("rendered the sweep in %lld ms\n", static_cast<long long>(took.elapsed()));
}

// ---- clips whose frames the back end labels as another format -----------------

// A frame of six flat regions: three bands across, a top and a bottom half.
const QColor kRegion[2][3] = {{QColor(200, 40, 40), QColor(40, 180, 60), QColor(40, 60, 200)},
                              {QColor(230, 210, 50), QColor(60, 200, 210), QColor(120, 30, 150)}};
const QColor kGreyRegion[2][3] = {{QColor(20, 20, 20), QColor(90, 90, 90), QColor(160, 160, 160)},
                                  {QColor(235, 235, 235), QColor(128, 128, 128), QColor(60, 60, 60)}};

QImage regions(QSize size, const QColor (&colours)[2][3]) {
    QImage image(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y)
        for (int x = 0; x < size.width(); ++x) image.setPixel(x, y, colours[y * 2 / size.height()][x * 3 / size.width()].rgb());
    return image;
}

// Ten pictures of `image` in an AVI of `codec` and `format`, a tenth of a
// second each, BT.601 as small pictures are; an error's text or empty.
std::string writeClip(const std::filesystem::path& file, const QImage& image, const char* codecName, AVPixelFormat format) {
    const AVCodec* codec = avcodec_find_encoder_by_name(codecName);
    if (!codec) return std::string("no encoder ") + codecName;
    AVFormatContext* muxer = nullptr;
    if (avformat_alloc_output_context2(&muxer, nullptr, "avi", file.c_str()) < 0) return "no AVI muxer";
    AVStream* stream = avformat_new_stream(muxer, nullptr);
    AVCodecContext* c = avcodec_alloc_context3(codec);
    c->width = image.width(), c->height = image.height(), c->pix_fmt = format;
    c->time_base = {1, 10}, c->framerate = {10, 1};
    c->colorspace = AVCOL_SPC_BT470BG;
    const bool jpeg = format == AV_PIX_FMT_YUVJ422P || format == AV_PIX_FMT_YUVJ444P;
    c->color_range = jpeg ? AVCOL_RANGE_JPEG : AVCOL_RANGE_MPEG;
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 2;
    std::string error;
    AVFrame* frame = av_frame_alloc();
    AVPacket* packet = av_packet_alloc();
    if (avcodec_open2(c, codec, nullptr) < 0) error = "cannot open the encoder";
    if (error.empty()) {
        avcodec_parameters_from_context(stream->codecpar, c);
        stream->time_base = c->time_base;
        if (avio_open(&muxer->pb, file.c_str(), AVIO_FLAG_WRITE) < 0 || avformat_write_header(muxer, nullptr) < 0)
            error = "cannot write the file";
    }
    if (error.empty()) {
        frame->format = format, frame->width = c->width, frame->height = c->height;
        av_frame_get_buffer(frame, 0);
        const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
        SwsContext* s = sws_getContext(c->width, c->height, AV_PIX_FMT_RGB32, c->width, c->height, format,
                                       SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        const std::uint8_t* from[4] = {rgb.constBits(), nullptr, nullptr, nullptr};
        const int fromStride[4] = {int(rgb.bytesPerLine()), 0, 0, 0};
        sws_scale(s, from, fromStride, 0, c->height, frame->data, frame->linesize);
        sws_freeContext(s);
        const auto drain = [&] {
            while (avcodec_receive_packet(c, packet) == 0) {
                av_packet_rescale_ts(packet, c->time_base, stream->time_base);
                packet->stream_index = stream->index;
                av_interleaved_write_frame(muxer, packet);
            }
        };
        for (int i = 0; i < 10; ++i) {
            frame->pts = i;
            avcodec_send_frame(c, frame);
            drain();
        }
        avcodec_send_frame(c, nullptr);
        drain();
        av_write_trailer(muxer);
    }
    avio_closep(&muxer->pb);
    av_packet_free(&packet);
    av_frame_free(&frame);
    avcodec_free_context(&c);
    avformat_free_context(muxer);
    return error;
}

// 4:4:4 and Motion-JPEG 4:2:2 clips (as cameras write them), which the back
// end hands over labelled 4:2:0, show their own colours, read through the
// renderer as the view uses it; 10-bit grey, labelled 16-bit semi-planar,
// shows its own greys; and 10-bit 4:2:2, whose second chroma plane the back
// end never hands over, shows no picture at all rather than a wrong one.
TEST(VideoPicture, MislabelledClipsShowTheirOwnColoursOrNothing) {
    app();
    test::TempFolder folder;
    struct Case {
        const char* name;
        const char* codec;
        AVPixelFormat format;
        const QColor (&colours)[2][3];
        bool shown = true;
    };
    const Case cases[] = {
        {"YUV 4:4:4", "ffv1", AV_PIX_FMT_YUV444P, kRegion},
        {"Motion-JPEG 4:2:2", "mjpeg", AV_PIX_FMT_YUVJ422P, kRegion},
        {"Motion-JPEG 4:4:4", "mjpeg", AV_PIX_FMT_YUVJ444P, kRegion},
        {"grey, 10 bits", "ffv1", AV_PIX_FMT_GRAY10LE, kGreyRegion},
        {"YUV 4:2:2, 10 bits", "ffv1", AV_PIX_FMT_YUV422P10LE, kRegion, false},
    };
    const QSize size(96, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = folder.path() / (std::string(av_get_pix_fmt_name(c.format)) + ".avi");
        ASSERT_EQ(writeClip(file, regions(size, c.colours), c.codec, c.format), "");
        QObject context;
        QImage picture;
        std::unique_ptr<VideoPictureRenderer> renderer;
        renderer = std::make_unique<VideoPictureRenderer>(
            &context,
            [&] {
                if (const QImage taken = renderer->take(); !taken.isNull()) picture = taken;
                renderer->shown();
            },
            file);
        renderer->setTarget(size);
        std::atomic<int> offered = 0;
        QMediaPlayer player;
        QVideoSink sink;
        player.setVideoSink(&sink);
        QObject::connect(
            &sink, &QVideoSink::videoFrameChanged, &context,
            [&, offer = renderer->offering()](const QVideoFrame& frame) {
                offered += frame.isValid() ? 1 : 0;
                offer(frame);
            },
            Qt::DirectConnection);
        player.setLoops(QMediaPlayer::Infinite);
        player.setSource(QUrl::fromLocalFile(QString::fromStdString(file.string())));
        player.play();
        if (!c.shown) {
            // Most of the clip's ten frames, each rendered or refused.
            EXPECT_TRUE(QTest::qWaitFor([&] { return offered >= 8; }, 10000)) << offered << " frames";
            EXPECT_TRUE(picture.isNull()) << "a picture was shown";
            player.stop();
            continue;
        }
        ASSERT_TRUE(QTest::qWaitFor([&] { return !picture.isNull(); }, 10000)) << offered << " frames, no picture";
        player.stop();
        ASSERT_EQ(picture.size(), size);
        for (int half = 0; half < 2; ++half) {
            for (int band = 0; band < 3; ++band) {
                const int x = (2 * band + 1) * size.width() / 6, y = (2 * half + 1) * size.height() / 4;
                const QColor got = picture.pixelColor(x, y), want = c.colours[half][band];
                EXPECT_NEAR(got.red(), want.red(), 5) << "region " << half << "," << band;
                EXPECT_NEAR(got.green(), want.green(), 5) << "region " << half << "," << band;
                EXPECT_NEAR(got.blue(), want.blue(), 5) << "region " << half << "," << band;
            }
        }
    }
}

}  // namespace
}  // namespace tarnwick

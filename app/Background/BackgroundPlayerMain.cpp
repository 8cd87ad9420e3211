// tarnwick-background-player: takes every risk of a background file (the
// lock's picture or video, the desktop picture, a wallpaper tile) away from
// the program that must never fail. Tarnwick starts it for one file and one
// size and reads from its standard output nothing but what it asked for:
//
//   picture W H FILE    one picture, W x H pixels of 32-bit BGRA (the file
//                       decoded, scaled and cropped to fill), then the end
//   video W H FILE      such pictures one after another, the clip looped at
//                       its own pace for ever, by FFmpeg's libraries
//   still W H FILE      one such picture of a clip, at 0.2 s, by Debian's ffmpeg
//   measure FILE...     the mean relative luminance of the first of the
//                       files that decodes, as 8 bytes of a native double
//
// Exit status: 0 done, 2 wrong use, 3 no file at that path (the lock shows
// its colour), 4 not a regular file or cannot be decoded, 5 the decoder
// could not be started. Whatever the file does to it (hang in a read of a
// share gone away, crash in a decoder) happens in this process: Tarnwick
// ends it with a signal and never waits for it.
//
// The file is opened here and handed on as an open descriptor, so neither
// its name nor its content can be read as an option, a URL or a pattern of
// file names.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QImage>
#include <QPainter>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "Background/BackgroundBrightness.h"
#include "Background/ClipPlayback.h"
#include "Background/ImageFileReader.h"
#include "Lock/LockBackgroundPlan.h"

namespace {

enum Status { kDone = 0, kUsage = 2, kMissing = 3, kUnusable = 4, kNoDecoder = 5 };

constexpr const char* kFfmpeg = "/usr/bin/ffmpeg";
// Where ffmpeg finds the file: the descriptor opened here, read as a plain file.
constexpr int kFileFd = 3;
constexpr const char* kInput = "file:/proc/self/fd/3";
// Behind the lock's own threads on a busy machine: the lock answers first.
constexpr int kNice = 10;

bool writeAll(const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes += n;
        size -= std::size_t(n);
    }
    return true;
}

std::optional<int> dimension(const char* text) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < 1 || value > 16384) return std::nullopt;
    return int(value);
}

// Opens the file as the player's own descriptor 3, for ffmpeg to read. Not
// blocking, so that a FIFO in its place cannot hold the open; the type check
// refuses it.
int openAsInput(const std::filesystem::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kMissing : kUnusable;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kUnusable;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (fd != kFileFd && (::dup2(fd, kFileFd) != kFileFd || ::close(fd) != 0)) return kUnusable;
    return kDone;
}

int playClip(int width, int height, const std::filesystem::path& file) {
    if (const int opened = openAsInput(file); opened != kDone) return opened;
    return tarnwick::ClipPlayback::play(width, height, STDOUT_FILENO);
}

int stillOfClip(int width, int height, const std::filesystem::path& file) {
    if (const int opened = openAsInput(file); opened != kDone) return opened;
    const std::string size = std::to_string(width) + ":" + std::to_string(height);
    // Scaled to cover the picture with the clip's aspect kept, cropped to
    // it centred; every pixel format and colour labelling of the clip is
    // ffmpeg's to read.
    const std::string filters =
        "scale=" + size + ":force_original_aspect_ratio=increase:flags=bicubic,crop=" + size + ",setsar=1,format=bgra";
    std::vector<std::string> args = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-nostats", "-filter_threads", "1",     "-threads",
        "2",      "-ss",      "0.2",          "-i",        kInput,  "-map",     "0:v:0",           "-an",   "-sn",
        "-dn",    "-vf",      filters,        "-frames:v", "1",     "-f",       "rawvideo",        "pipe:1"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(kFfmpeg, argv.data());
    std::fprintf(stderr, "ffmpeg could not be started: %s\n", std::strerror(errno));
    return kNoDecoder;
}

int picture(int width, int height, const std::filesystem::path& file) {
    {
        // Told apart first: no file at all is not a picture that fails.
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return kMissing;
        if (fd >= 0) ::close(fd);
    }
    const QImage image = tarnwick::ImageFileReader::read(file, QSize(width, height));
    if (image.isNull()) return kUnusable;
    QImage out(width, height, QImage::Format_RGB32);
    out.fill(Qt::black);
    if (const auto fill = tarnwick::aspectFill(width, height, image.width(), image.height())) {
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(fill->x, fill->y, fill->width, fill->height), image);
    }
    return writeAll(out.constBits(), std::size_t(out.sizeInBytes())) ? kDone : kUnusable;
}

int measure(const std::vector<std::filesystem::path>& files) {
    bool anyThere = false;
    for (const auto& file : files) {
        const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) continue;
        if (fd >= 0) ::close(fd);
        anyThere = true;
        if (const auto luminance = tarnwick::BackgroundBrightness::averageLuminance(file)) {
            const double value = *luminance;
            return writeAll(&value, sizeof value) ? kDone : kUnusable;
        }
    }
    return anyThere ? kUnusable : kMissing;
}

}  // namespace

int main(int argc, char** argv) {
    // Gone with Tarnwick, whatever ends it.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::setpriority(PRIO_PROCESS, 0, kNice);
    if (argc < 3) return kUsage;
    const std::string mode = argv[1];
    if (mode == "measure") {
        std::vector<std::filesystem::path> files(argv + 2, argv + argc);
        return measure(files);
    }
    if (argc != 5) return kUsage;
    const auto width = dimension(argv[2]), height = dimension(argv[3]);
    if (!width || !height) return kUsage;
    const std::filesystem::path file = argv[4];
    if (mode == "picture") return picture(*width, *height, file);
    if (mode == "video") return playClip(*width, *height, file);
    if (mode == "still") return stillOfClip(*width, *height, file);
    return kUsage;
}

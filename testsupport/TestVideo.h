#pragma once
// A short video file for the tests and benchmarks of the video background,
// written without any encoder: an MJPEG AVI whose frames are Qt's own JPEGs.

#include <QBuffer>
#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QSize>
#include <filesystem>
#include <fstream>
#include <utility>
#include <vector>

namespace tarnwick::test {

// A short MJPEG AVI of `images` (all of one size), one after another, `fps` a second.
inline void writeVideo(const std::filesystem::path& file, const std::vector<QImage>& images, int fps = 10) {
    if (images.empty() || fps < 1) return;
    const QSize size = images.front().size();
    std::vector<QByteArray> frames;
    for (const QImage& image : images) {
        QByteArray jpeg;
        QBuffer buffer(&jpeg);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "JPEG", 90);
        frames.push_back(jpeg);
    }
    QByteArray out;
    const auto u32 = [&out](quint32 v) {
        for (int i = 0; i < 4; ++i) out.append(char((v >> (8 * i)) & 0xff));
    };
    const auto u16 = [&out](quint16 v) {
        out.append(char(v & 0xff));
        out.append(char(v >> 8));
    };
    const auto fourcc = [&out](const char* c) { out.append(c, 4); };
    const auto patch = [&out](int at, quint32 v) {
        for (int i = 0; i < 4; ++i) out[at + i] = char((v >> (8 * i)) & 0xff);
    };
    const quint32 n = quint32(frames.size()), w = quint32(size.width()), h = quint32(size.height());
    fourcc("RIFF");
    const int riffSize = out.size();
    u32(0);
    fourcc("AVI ");
    fourcc("LIST");
    const int hdrlSize = out.size();
    u32(0);
    fourcc("hdrl");
    fourcc("avih");
    u32(56);
    for (quint32 v : {quint32(1000000 / fps), 0u, 0u, 0x10u, n, 0u, 1u, 0u, w, h, 0u, 0u, 0u, 0u}) u32(v);
    fourcc("LIST");
    const int strlSize = out.size();
    u32(0);
    fourcc("strl");
    fourcc("strh");
    u32(56);
    fourcc("vids");
    fourcc("MJPG");
    u32(0);
    u16(0);
    u16(0);
    for (quint32 v : {0u, 1u, quint32(fps), 0u, n, 0u, 0xffffffffu, 0u}) u32(v);
    u16(0), u16(0), u16(quint16(w)), u16(quint16(h));
    fourcc("strf");
    u32(40);
    for (quint32 v : {40u, w, h}) u32(v);
    u16(1);
    u16(24);
    fourcc("MJPG");
    for (quint32 v : {w * h * 3, 0u, 0u, 0u, 0u}) u32(v);
    patch(strlSize, quint32(out.size() - strlSize - 4));
    patch(hdrlSize, quint32(out.size() - hdrlSize - 4));
    fourcc("LIST");
    const int moviSize = out.size();
    u32(0);
    const int movi = out.size();
    fourcc("movi");
    std::vector<std::pair<quint32, quint32>> index;
    for (const auto& frame : frames) {
        index.push_back({quint32(out.size() - movi), quint32(frame.size())});
        fourcc("00dc");
        u32(quint32(frame.size()));
        out.append(frame);
        if (frame.size() % 2) out.append('\0');
    }
    patch(moviSize, quint32(out.size() - moviSize - 4));
    fourcc("idx1");
    u32(quint32(index.size() * 16));
    for (const auto& [offset, length] : index) {
        fourcc("00dc");
        u32(0x10);
        u32(offset);
        u32(length);
    }
    patch(riffSize, quint32(out.size() - 8));
    std::ofstream(file, std::ios::binary).write(out.constData(), out.size());
}

// A short MJPEG AVI of solid frames in `colors`, one after another, ten a second.
inline void writeVideo(const std::filesystem::path& file, QSize size, const std::vector<QColor>& colors) {
    std::vector<QImage> images;
    for (const QColor& color : colors) {
        QImage image(size, QImage::Format_RGB32);
        image.fill(color);
        images.push_back(std::move(image));
    }
    writeVideo(file, images);
}

}  // namespace tarnwick::test

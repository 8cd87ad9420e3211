// The tray padlock as pixels: its sizes, that each state looks different, the
// width of the composed icon, and pictures of every state for review by eye.

#include <gtest/gtest.h>

#include <QDir>
#include <QPainter>

#include "MenuBar/StatusIcon.h"

namespace tarnwick {
namespace {

const QColor kInk(20, 20, 20);

int inkedPixels(const QImage& img) {
    int n = 0;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) n += qAlpha(img.pixel(x, y)) > 0;
    return n;
}

TEST(StatusIcon, PadlockIsSquareAtEverySizeAndStatesDiffer) {
    const StatusIconState states[] = {StatusIconState::locked(), StatusIconState::unlocked(),
                                      StatusIconState::agentsRunning(2)};
    for (int size : {16, 32}) {
        QImage imgs[3];
        for (int i = 0; i < 3; ++i) {
            imgs[i] = StatusIcon::image(states[i], size, kInk);
            EXPECT_EQ(imgs[i].size(), QSize(size, size));
            EXPECT_GT(inkedPixels(imgs[i]), 0);
            EXPECT_EQ(imgs[i].text("label").toStdString(), states[i].accessibilityLabel());
        }
        EXPECT_NE(imgs[0], imgs[1]) << size;
        EXPECT_NE(imgs[1], imgs[2]) << size;
        // The filled body makes the locked padlock the heaviest.
        EXPECT_GT(inkedPixels(imgs[0]), inkedPixels(imgs[1]));
    }
}

TEST(StatusIcon, MarkWidensTheIconAndNamesItself) {
    for (int size : {16, 32}) {
        const qreal k = size / 16.0;
        for (AwakeBadge badge : {AwakeBadge::keepingAwake, AwakeBadge::sleepDisabled}) {
            QImage img = StatusIcon::image(StatusIconState::locked(), badge, size, kInk);
            EXPECT_EQ(img.size(), QSize(qRound((StatusIcon::kMarkWidth16 + 19) * k), size));
            EXPECT_EQ(img.text("label").toStdString(), statusIconLabel(StatusIconState::locked(), badge));
            // The mark stands right of the gap, never over the padlock.
            EXPECT_GT(inkedPixels(img.copy(qRound(19 * k), 0, img.width() - qRound(19 * k), size)), 0);
            EXPECT_EQ(inkedPixels(img.copy(size, 0, qRound(3 * k) - 1, size)), 0);
        }
        EXPECT_EQ(StatusIcon::image(StatusIconState::unlocked(), AwakeBadge::none, size, kInk),
                  StatusIcon::image(StatusIconState::unlocked(), size, kInk));
    }
}

TEST(StatusIcon, AgentCountFollowsThePadlockAndItsMark) {
    EXPECT_EQ(statusIconCount(StatusIconState::agentsRunning(3), true), 3);
    EXPECT_EQ(statusIconCount(StatusIconState::agentsRunning(3), false), std::nullopt);
    EXPECT_EQ(statusIconCount(StatusIconState::locked(), true), std::nullopt);
    EXPECT_EQ(statusIconCount(StatusIconState::unlocked(), true), std::nullopt);
    for (int size : {16, 32}) {
        const auto state = StatusIconState::agentsRunning(3);
        const QImage marked = StatusIcon::image(state, AwakeBadge::sleepDisabled, size, kInk);
        const QImage counted = StatusIcon::image(state, AwakeBadge::sleepDisabled, size, kInk, 3);
        EXPECT_EQ(counted.height(), size);
        EXPECT_GT(counted.width(), marked.width() + size / 8);
        // The padlock and its mark are unchanged; the digits stand after them.
        EXPECT_EQ(counted.copy(0, 0, marked.width(), size), marked);
        EXPECT_GT(inkedPixels(counted.copy(marked.width(), 0, counted.width() - marked.width(), size)), 0);
        EXPECT_EQ(counted.text("label"), marked.text("label"));
        EXPECT_EQ(StatusIcon::image(state, AwakeBadge::none, size, kInk, std::nullopt),
                  StatusIcon::image(state, size, kInk));
        EXPECT_GT(StatusIcon::image(state, AwakeBadge::none, size, kInk, 12).width(),
                  StatusIcon::image(state, AwakeBadge::none, size, kInk, 3).width());
    }
}

TEST(StatusIcon, DrawingScalesWithTheRectangle) {
    // The figure drawn into a 48-unit rectangle equals the 24-unit one doubled.
    QImage small(24, 24, QImage::Format_ARGB32_Premultiplied), big(48, 48, QImage::Format_ARGB32_Premultiplied);
    small.fill(Qt::transparent);
    big.fill(Qt::transparent);
    {
        QPainter p(&small);
        StatusIcon::drawPadlock(p, QRectF(0, 0, 24, 24), StatusIconState::locked(), kInk);
    }
    {
        QPainter p(&big);
        StatusIcon::drawPadlock(p, QRectF(0, 0, 48, 48), StatusIconState::locked(), kInk);
    }
    const double ratio = double(inkedPixels(big)) / inkedPixels(small);
    EXPECT_NEAR(ratio, 4.0, 0.6);
}

TEST(StatusIcon, PicturesForReview) {
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    const StatusIconState states[] = {StatusIconState::locked(), StatusIconState::unlocked(),
                                      StatusIconState::agentsRunning(2)};
    const AwakeBadge badges[] = {AwakeBadge::none, AwakeBadge::keepingAwake, AwakeBadge::sleepDisabled};
    for (auto [bg, ink, name] : {std::tuple{QColor(236, 236, 236), QColor(20, 20, 20), "light"},
                                 std::tuple{QColor(40, 40, 40), QColor(240, 240, 240), "dark"}}) {
        for (int size : {16, 32}) {
            const int cellW = size * 3 + 8, cellH = size + 8;
            QImage sheet(cellW * 3, cellH * 4, QImage::Format_ARGB32_Premultiplied);
            sheet.fill(bg);
            QPainter p(&sheet);
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    p.drawImage(c * cellW + 4, r * cellH + 4, StatusIcon::image(states[r], badges[c], size, ink));
            // The last row: agents running with the count shown.
            for (int c = 0; c < 3; ++c)
                p.drawImage(c * cellW + 4, 3 * cellH + 4,
                            StatusIcon::image(StatusIconState::agentsRunning(3), badges[c], size, ink, 3));
            p.end();
            const QString file = QString("%1/status-icon-%2-%3.png").arg(TARNWICK_SCREENSHOT_DIR, name).arg(size);
            ASSERT_TRUE(sheet.scaled(sheet.size() * 4, Qt::KeepAspectRatio, Qt::FastTransformation).save(file));
        }
    }
}

}  // namespace
}  // namespace tarnwick

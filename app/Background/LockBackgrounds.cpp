#include "Background/LockBackgrounds.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <cmath>
#include <future>
#include <vector>

#include "Background/BackgroundBrightness.h"
#include "Background/ImageFileReader.h"
#include "Background/LockBackgroundViews.h"
#include "DesktopPicture.h"
#include "ScreenCapture.h"

namespace tarnwick {
namespace {

// The screen's rectangle in the display server's pixels (Qt scales only the size).
QRect nativeArea(const QScreen* screen) {
    const QRect logical = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    return QRect(logical.topLeft(), QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
}

QColor toColor(const LockBackgroundPlan& plan) {
    return QColor::fromRgbF(float(plan.red), float(plan.green), float(plan.blue));
}

}  // namespace

LockBackgrounds::LockBackgrounds(Services services)
    : services_(std::move(services)),
      luminance_([](const std::filesystem::path& file) { return BackgroundBrightness::averageLuminance(file); },
                 [this](const std::string& line) { log(line); }) {
    refreshDesktopPicture();
}

LockBackgrounds::~LockBackgrounds() {
    if (mediaAccess_) mediaAccess_->stop();
}

void LockBackgrounds::log(const std::string& line) const {
    if (services_.log) services_.log(line);
}

void LockBackgrounds::refreshDesktopPicture() {
    // A lookup still under way (a slow desktop) is left to finish; the GUI never waits for it.
    if (!services_.desktopPicture || lookingUp_) return;
    if (pictureLookup_.joinable()) pictureLookup_.join();
    lookingUp_ = true;
    pictureLookup_ = std::jthread([this] {
        auto picture = services_.desktopPicture->currentPicture();
        const std::lock_guard lock(pictureMutex_);
        picture_ = std::move(picture);
        lookingUp_ = false;
    });
}

void LockBackgrounds::waitForDesktopPicture() {
    if (pictureLookup_.joinable()) pictureLookup_.join();
}

std::optional<std::filesystem::path> LockBackgrounds::desktopPicture() {
    const std::lock_guard lock(pictureMutex_);
    return picture_;
}

void LockBackgrounds::lockStarting() {
    screens_.clear();
    pictures_.clear();
    if (mediaAccess_) mediaAccess_->stop();
    mediaAccess_.reset();
    const auto settings = services_.settings();
    if (settings.kind == BackgroundEffectKind::media && services_.beginMediaAccess)
        mediaAccess_ = services_.beginMediaAccess();
    // Every screen is read now, while it still shows the desktop: once the
    // lock windows are up a capture would show the lock itself.
    const auto plan = planBackground(settings, std::nullopt, false);
    if (plan.view != LockBackgroundPlan::View::screen && plan.view != LockBackgroundPlan::View::blur) return;
    std::vector<std::pair<QString, QImage>> read;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (screens_.count(screen->name())) continue;
        read.emplace_back(screen->name(),
                          services_.capture ? services_.capture->capture(nativeArea(screen)) : QImage());
        screens_[screen->name()];
    }
    // Rendered side by side, one thread per screen: the lock waits for the slowest only.
    std::vector<std::future<QImage>> rendering;
    for (auto& [name, shot] : read) {
        rendering.push_back(std::async(std::launch::async, [shot = std::move(shot), layers = plan.blur] {
            return LockBlurBackgroundView::render(shot, layers);
        }));
    }
    for (std::size_t i = 0; i < read.size(); ++i) screens_[read[i].first] = rendering[i].get();
}

void LockBackgrounds::lockEnded() {
    if (mediaAccess_) mediaAccess_->stop();
    mediaAccess_.reset();
    screens_.clear();
    pictures_.clear();
    // The desktop picture may change while unlocked; the next lock uses the new one.
    refreshDesktopPicture();
}

const QImage& LockBackgrounds::screenPicture(QScreen* screen, const LockBackgroundPlan& plan) {
    // A screen that comes while locked is read when its window is made: the
    // lock windows are on the other screens, so it still shows the desktop.
    auto [it, inserted] = screens_.try_emplace(screen->name());
    if (inserted && services_.capture)
        it->second = LockBlurBackgroundView::render(services_.capture->capture(nativeArea(screen)), plan.blur);
    return it->second;
}

void LockBackgrounds::install(QWidget* content, QScreen* screen) {
    const auto settings = services_.settings();
    std::optional<std::filesystem::path> media;
    bool exists = false;
    if (settings.kind == BackgroundEffectKind::media && mediaAccess_) {
        media = mediaAccess_->url();
        std::error_code error;
        exists = std::filesystem::exists(*media, error);
    }
    const auto plan = planBackground(settings, media, exists);
    switch (plan.view) {
        case LockBackgroundPlan::View::screen:
        case LockBackgroundPlan::View::blur: {
            new LockBlurBackgroundView(content, screenPicture(screen, plan));
            break;
        }
        case LockBackgroundPlan::View::color:
            new LockColorBackgroundView(content, toColor(plan));
            break;
        case LockBackgroundPlan::View::image: {
            const QRect area = nativeArea(screen);
            auto [it, inserted] = pictures_.try_emplace({area.width(), area.height()});
            if (inserted) it->second = ImageFileReader::read(plan.media, area.size());
            if (it->second.isNull()) {
                new LockColorBackgroundView(content, Qt::black);
            } else {
                new LockImageBackgroundView(content, it->second);
            }
            break;
        }
        case LockBackgroundPlan::View::video:
            new LockVideoBackgroundView(content, plan.media);
            break;
    }
}

std::optional<double> LockBackgrounds::sampleBrightness(QScreen*) {
    // Every screen shows the same desktop picture; the cache measures it once.
    if (!samplesDesktop(services_.settings())) return std::nullopt;
    return luminance_.luminance(desktopPicture());
}

LockForegroundAppearance LockBackgrounds::automaticAppearance(std::optional<double> sample) {
    return services_.automaticAppearance ? services_.automaticAppearance(sample) : LockForegroundAppearance::light;
}

}  // namespace tarnwick

#include "Background/LockBackgrounds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "Background/BackgroundBrightness.h"
#include "Background/ImageFileReader.h"
#include "Background/LockBackgroundViews.h"
#include "DesktopPicture.h"
#include "ScreenCapture.h"

namespace tarnwick {
namespace {

constexpr int kRendererNice = 10;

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
    // Two screens are rendered side by side; more wait their turn rather than
    // each taking a thread.
    renderers_.setMaxThreadCount(2);
    refreshDesktopPicture();
}

LockBackgrounds::~LockBackgrounds() {
    currentLock_->store(++lock_);
    renderers_.clear();
    // A worker posts to the receiver only while it runs: once they are done,
    // the receiver can go, and with it what it had still to receive.
    renderers_.waitForDone();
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

void LockBackgrounds::waitForRendering() {
    renderers_.waitForDone();
}

std::optional<std::filesystem::path> LockBackgrounds::desktopPicture() {
    const std::lock_guard lock(pictureMutex_);
    return picture_;
}

void LockBackgrounds::lockStarting() {
    currentLock_->store(++lock_);
    screens_.clear();
    pictures_.clear();
    samples_.clear();
    if (mediaAccess_) mediaAccess_->stop();
    mediaAccess_.reset();
    const auto settings = services_.settings();
    if (settings.kind == BackgroundEffectKind::media && services_.beginMediaAccess)
        mediaAccess_ = services_.beginMediaAccess();
    // Every screen is copied now, while it still shows the desktop: once the
    // lock windows are up a copy would show the lock itself.
    const auto plan = planBackground(settings, std::nullopt, false);
    if (plan.view != LockBackgroundPlan::View::screen && plan.view != LockBackgroundPlan::View::blur) return;
    std::vector<QScreen*> screens;
    for (QScreen* screen : QGuiApplication::screens()) {
        if (std::none_of(screens.begin(), screens.end(), [&](QScreen* s) { return s->name() == screen->name(); }))
            screens.push_back(screen);
    }
    copyScreens(screens, plan.blur);
}

void LockBackgrounds::copyScreens(const std::vector<QScreen*>& screens, const std::optional<BlurLayers>& layers) {
    std::vector<QRect> areas;
    for (QScreen* screen : screens) {
        screens_[screen->name()].layers = layers;
        areas.push_back(nativeArea(screen));
    }
    if (!services_.capture || areas.empty()) return;  // nothing to read: the tone stays
    auto snapshots = services_.capture->snapshots(areas);
    for (std::size_t i = 0; i < screens.size() && i < snapshots.size(); ++i)
        screens_[screens[i]->name()].snapshot = std::move(snapshots[i]);
}

void LockBackgrounds::toneShown(const QString& name) {
    auto it = screens_.find(name);
    if (it == screens_.end()) return;
    it->second.toneShown = true;
    // A read served while another window is still to be drawn would hold that window up.
    const bool anyToShow = std::any_of(screens_.begin(), screens_.end(), [](const auto& entry) {
        const ScreenPicture& screen = entry.second;
        return screen.snapshot && !screen.toneShown &&
               std::any_of(screen.waiting.begin(), screen.waiting.end(),
                           [](const auto& view) { return !view.isNull(); });
    });
    if (anyToShow) return;
    for (const auto& [screen, picture] : screens_) {
        if (picture.toneShown) render(screen);
    }
}

void LockBackgrounds::render(const QString& name) {
    auto it = screens_.find(name);
    if (it == screens_.end() || !it->second.snapshot) return;
    const std::uint64_t lock = lock_;
    std::shared_ptr<DisplayMark> shown = services_.capture ? services_.capture->markShown() : nullptr;
    renderers_.start([this, snapshot = std::exchange(it->second.snapshot, nullptr), layers = it->second.layers, lock,
                      current = currentLock_, name, shown = std::move(shown)]() mutable {
        if (current->load() != lock) return;
        // Behind the GUI thread and the display, whatever else the machine runs:
        // the lock must answer before its background is finished.
        thread_local const bool yielding = ::setpriority(PRIO_PROCESS, ::gettid(), kRendererNice) == 0;
        (void)yielding;
        QImage picture;
        // An error escaping a pool thread would end the process and uncover
        // the screens; a picture that could not be made leaves the tone.
        try {
            if (shown) shown->wait();
            shown.reset();
            if (current->load() != lock) return;
            QImage shot = snapshot->read();
            snapshot.reset();  // the display's copy is not kept longer than needed
            if (current->load() != lock) return;
            picture = LockBlurBackgroundView::render(shot, layers);
        } catch (...) {
            return;
        }
        if (picture.isNull() || current->load() != lock) return;
        QMetaObject::invokeMethod(
            &receiver_, [this, lock, name, picture] { rendered(lock, name, picture); }, Qt::QueuedConnection);
    });
}

void LockBackgrounds::rendered(std::uint64_t lock, const QString& screen, const QImage& picture) {
    if (lock != lock_) return;  // that lock has ended
    auto it = screens_.find(screen);
    if (it == screens_.end()) return;
    it->second.picture = picture;
    for (const auto& view : it->second.waiting) {
        if (view) view->setPicture(picture);
    }
    it->second.waiting.clear();
}

void LockBackgrounds::lockEnded() {
    // Pictures still being made are for nobody now.
    currentLock_->store(++lock_);
    renderers_.clear();
    if (mediaAccess_) mediaAccess_->stop();
    mediaAccess_.reset();
    screens_.clear();
    pictures_.clear();
    samples_.clear();
    // The desktop picture may change while unlocked; the next lock uses the new one.
    refreshDesktopPicture();
}

void LockBackgrounds::installScreenPicture(QWidget* content, QScreen* screen, const LockBackgroundSettings& settings,
                                           const LockBackgroundPlan& plan) {
    // A screen that comes while locked is copied when its window is made: the
    // lock windows are on the other screens, so it still shows the desktop.
    const QString name = screen->name();
    if (!screens_.count(name)) copyScreens({screen}, plan.blur);
    ScreenPicture& state = screens_[name];
    const auto sample = samples_.find(name);
    const double tone =
        pendingTone(sample == samples_.end() ? std::nullopt : sample->second, settings.inputMode, plan.blur);
    auto* view =
        new LockBlurBackgroundView(content, state.picture, QColor::fromRgbF(float(tone), float(tone), float(tone)));
    if (view->hasPicture()) return;
    state.waiting.emplace_back(view);
    // Queued: the tone is painted by now, but on its way to the display only
    // once the paint is over.
    QObject::connect(
        view, &LockBlurBackgroundView::toneShown, &receiver_, [this, name] { toneShown(name); }, Qt::QueuedConnection);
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
        case LockBackgroundPlan::View::blur:
            installScreenPicture(content, screen, settings, plan);
            break;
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

std::optional<double> LockBackgrounds::sampleBrightness(QScreen* screen) {
    // Every screen shows the same desktop picture; the cache measures it once.
    if (!samplesDesktop(services_.settings())) return std::nullopt;
    const auto sample = luminance_.luminance(desktopPicture());
    if (screen) samples_[screen->name()] = sample;
    return sample;
}

LockForegroundAppearance LockBackgrounds::automaticAppearance(std::optional<double> sample) {
    return services_.automaticAppearance ? services_.automaticAppearance(sample) : LockForegroundAppearance::light;
}

}  // namespace tarnwick

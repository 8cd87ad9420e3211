#include "Background/LockBackgrounds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "Background/BackgroundBrightness.h"
#include "Background/ImageFileReader.h"
#include "Background/LockBackgroundViews.h"
#include "DesktopPicture.h"
#include "Lock/LockWindow.h"
#include "ScreenCapture.h"

namespace tarnwick {
namespace {

constexpr int kRendererNice = 10;

// The screen's rectangle in the display server's pixels (Qt scales only the size).
QRect nativeArea(const QScreen* screen) {
    if (!screen) return {};
    const QRect logical = screen->geometry();
    const qreal ratio = screen->devicePixelRatio();
    return QRect(logical.topLeft(), QSize(qRound(logical.width() * ratio), qRound(logical.height() * ratio)));
}

QColor toColor(const LockBackgroundPlan& plan) {
    return QColor::fromRgbF(float(plan.red), float(plan.green), float(plan.blue));
}

// Behind the GUI thread and the display, whatever else the machine runs: the
// lock must answer before its background is finished. Once per pool thread.
void yieldToTheLock() {
    thread_local const bool yielding = ::setpriority(PRIO_PROCESS, ::gettid(), kRendererNice) == 0;
    (void)yielding;
}

// The foreground that reads over a window's picture, judged where the lock's
// texts sit: the middle column, from the top to the bottom.
LockForegroundAppearance foregroundOver(const QImage& picture) {
    const int width = std::min(picture.width(), 480);
    const int left = (picture.width() - width) / 2;
    const auto offset = std::size_t(left) * 4;
    const std::span pixels(picture.constBits() + offset, std::size_t(picture.sizeInBytes()) - offset);
    return readableForeground(pixels, width, picture.height(), int(picture.bytesPerLine()));
}

}  // namespace

LockBackgrounds::LockBackgrounds(Services services)
    : services_(std::move(services)),
      luminance_([](const std::filesystem::path& file) { return BackgroundBrightness::averageLuminance(file); },
                 [this](const std::string& line) { log(line); }) {
    // A lock's copy is read and rendered on one thread; the second lets a
    // new lock start while the work of one just ended winds down.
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

LockBackgrounds::PictureKey LockBackgrounds::keyOf(const Wanted& wanted) {
    const QRect& area = wanted.area;
    return {area.x(), area.y(), area.width(), area.height(), wanted.tone.rgb(), wanted.ratio};
}

LockBackgrounds::Rendered LockBackgrounds::renderedFor(const ScreenSource& source, const Wanted& wanted) {
    Rendered rendered;
    rendered.picture = LockBlurBackgroundView::picture(source, wanted.area, wanted.tone);
    // Set while the picture is its maker's alone: on one the windows share,
    // it would copy the whole picture.
    rendered.picture.setDevicePixelRatio(wanted.ratio);
    const QColor& tone = wanted.tone;
    rendered.foreground = rendered.picture.isNull() ? readableForeground(tone.redF(), tone.greenF(), tone.blueF())
                                                    : foregroundOver(rendered.picture);
    return rendered;
}

void LockBackgrounds::lockStarting() {
    forgetLock();
    const auto settings = services_.settings();
    if (settings.kind == BackgroundEffectKind::media && services_.beginMediaAccess)
        mediaAccess_ = services_.beginMediaAccess();
    const auto plan = planBackground(settings, std::nullopt, false);
    if (plan.view != LockBackgroundPlan::View::screen && plan.view != LockBackgroundPlan::View::blur) return;
    layers_ = plan.blur;
    // The whole screen, every monitor at once, now, while it still shows the
    // desktop: once the lock windows are up a copy would show the lock itself.
    for (QScreen* screen : QGuiApplication::screens()) copied_ |= nativeArea(screen);
    if (!services_.capture || copied_.isEmpty()) return;  // nothing to read: the tone stays
    snapshot_ = services_.capture->snapshot(copied_);
}

void LockBackgrounds::toneShown() {
    // A read served while another window is still to be drawn would hold that window up.
    const bool anyToShow = std::any_of(views_.begin(), views_.end(), [](const ScreenView& shown) {
        return shown.view && !shown.view->hasPicture() && !shown.view->toneDrawn();
    });
    if (!anyToShow) read();
}

void LockBackgrounds::read() {
    if (reading_ || !snapshot_) return;
    reading_ = true;
    // The windows there are now; one made later gets its part of the copy once it is back.
    std::vector<Wanted> wanted;
    for (const ScreenView& shown : views_) {
        if (shown.view) wanted.push_back(wantedBy(shown));
    }
    const std::uint64_t lock = lock_;
    std::shared_ptr<DisplayMark> drawn = services_.capture ? services_.capture->markShown() : nullptr;
    renderers_.start([this, snapshot = std::exchange(snapshot_, nullptr), area = copied_, layers = layers_, wanted,
                      lock, current = currentLock_, drawn = std::move(drawn)]() mutable {
        if (current->load() != lock) return;
        yieldToTheLock();
        ScreenSource source;
        std::map<PictureKey, Rendered> pictures;
        // An error escaping a pool thread would end the process and uncover
        // the screens; a picture that could not be made leaves the tone.
        try {
            if (drawn) drawn->wait();
            drawn.reset();
            if (current->load() != lock) return;
            QImage shot = snapshot->read();
            snapshot.reset();  // the display's copy is not kept longer than needed
            if (shot.isNull() || current->load() != lock) return;
            source = LockBlurBackgroundView::source(shot, QRect(area.topLeft(), shot.size()), layers);
            shot = QImage();  // nor the sharp one, where it is blurred
            for (const Wanted& place : wanted) pictures.emplace(keyOf(place), renderedFor(source, place));
        } catch (...) {
            return;
        }
        if (current->load() != lock) return;
        QMetaObject::invokeMethod(
            &receiver_, [this, lock, source, pictures] { delivered(lock, source, pictures); }, Qt::QueuedConnection);
    });
}

void LockBackgrounds::delivered(std::uint64_t lock, const ScreenSource& source,
                                const std::map<PictureKey, Rendered>& pictures) {
    if (lock != lock_) return;  // that lock has ended
    source_ = source;
    for (const auto& [key, rendered] : pictures) renderedPictures_.insert_or_assign(key, rendered);
    std::erase_if(views_, [](const ScreenView& shown) { return shown.view.isNull(); });
    for (ScreenView& shown : views_) show(shown);
    forgetUnusedPictures();
}

QRect LockBackgrounds::placeOf(const ScreenView& shown) {
    // The frame the lock keeps the window at, over its display: another
    // program moving or resizing the window changes nothing here.
    if (const auto* window = dynamic_cast<const LockWindow*>(shown.view->window())) return window->nativeFrame();
    return nativeArea(shown.screen);
}

LockBackgrounds::Wanted LockBackgrounds::wantedBy(const ScreenView& shown) {
    return {placeOf(shown), shown.view->tone(), shown.view->devicePixelRatioF()};
}

bool LockBackgrounds::show(ScreenView& shown) {
    if (!source_ || !shown.view) return false;
    const Wanted wanted = wantedBy(shown);
    const auto it = renderedPictures_.find(keyOf(wanted));
    if (it == renderedPictures_.end()) {
        // Scaling the copy to a whole screen and judging the foreground over
        // it would hold the GUI up for tens of milliseconds while the lock
        // is covering a changed screen.
        render(wanted);
        return false;
    }
    shown.view->setPicture(it->second.picture);
    if (shown.foreground) shown.foreground(it->second.foreground);
    return true;
}

void LockBackgrounds::render(const Wanted& wanted) {
    const PictureKey key = keyOf(wanted);
    if (!source_ || !rendering_.insert(key).second) return;
    const std::uint64_t lock = lock_;
    renderers_.start([this, source = *source_, wanted, key, lock, current = currentLock_] {
        if (current->load() != lock) return;
        yieldToTheLock();
        Rendered picture;
        // As for the copy itself: a part that could not be made leaves the
        // window as it is, rather than end the process and uncover the screens.
        try {
            picture = renderedFor(source, wanted);
        } catch (...) {
            return;
        }
        if (current->load() != lock) return;
        QMetaObject::invokeMethod(
            &receiver_, [this, lock, key, picture] { partRendered(lock, key, picture); }, Qt::QueuedConnection);
    });
}

void LockBackgrounds::partRendered(std::uint64_t lock, const PictureKey& key, const Rendered& picture) {
    if (lock != lock_) return;  // that lock has ended
    rendering_.erase(key);
    renderedPictures_.insert_or_assign(key, picture);
    std::erase_if(views_, [](const ScreenView& shown) { return shown.view.isNull(); });
    // Only to the windows at that place now: one that moved on since waits
    // for its new place's part, or shows it already.
    for (ScreenView& shown : views_) {
        if (keyOf(wantedBy(shown)) == key) show(shown);
    }
    forgetUnusedPictures();
}

void LockBackgrounds::windowMoved(LockBlurBackgroundView* view) {
    // A display changed its place or size while locked, and the lock moved
    // its window: the window shows the part of the copy at its new place,
    // cut to its new shape.
    for (ScreenView& shown : views_) {
        if (shown.view == view) show(shown);
    }
    forgetUnusedPictures();
}

void LockBackgrounds::forgetUnusedPictures() {
    // Kept for every display, not only for the windows' places now: a window
    // another program moves over another display and back costs no drawing.
    std::set<std::tuple<int, int, int, int>> places;
    const auto place = [](const QRect& area) { return std::tuple{area.x(), area.y(), area.width(), area.height()}; };
    for (QScreen* screen : QGuiApplication::screens()) places.insert(place(nativeArea(screen)));
    for (const ScreenView& shown : views_) {
        if (shown.view) places.insert(place(placeOf(shown)));
    }
    std::erase_if(renderedPictures_, [&](const auto& entry) {
        const PictureKey& key = entry.first;
        return !places.count(std::tuple{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key)});
    });
}

void LockBackgrounds::lockEnded() {
    forgetLock();
    // The desktop picture may change while unlocked; the next lock uses the new one.
    refreshDesktopPicture();
}

void LockBackgrounds::forgetLock() {
    // Pictures still being made are for nobody now.
    currentLock_->store(++lock_);
    renderers_.clear();
    if (mediaAccess_) mediaAccess_->stop();
    mediaAccess_.reset();
    snapshot_.reset();
    copied_ = {};
    layers_.reset();
    reading_ = false;
    source_.reset();
    views_.clear();
    renderedPictures_.clear();
    rendering_.clear();
    pictures_.clear();
    samples_.clear();
}

void LockBackgrounds::installScreenPicture(QWidget* content, QScreen* screen, const LockBackgroundSettings& settings,
                                           const LockBackgroundPlan& plan, ForegroundListener foreground) {
    const auto sample = samples_.find(screen->name());
    const double tone =
        pendingTone(sample == samples_.end() ? std::nullopt : sample->second, settings.inputMode, plan.blur);
    auto* view = new LockBlurBackgroundView(content, QColor::fromRgbF(float(tone), float(tone), float(tone)));
    // The windows of earlier builds of this lock that are gone are forgotten.
    std::erase_if(views_, [](const ScreenView& shown) { return shown.view.isNull(); });
    views_.push_back({view, screen, std::move(foreground)});
    QObject::connect(view, &LockBlurBackgroundView::placeChanged, &receiver_, [this, view] { windowMoved(view); });
    // Its part of the copy at once where it is rendered already; otherwise
    // the tone, as at the start of the lock, until it is.
    if (source_ && show(views_.back())) return;
    if (views_.back().foreground) views_.back().foreground(readableForeground(tone, tone, tone));
    if (source_) return;
    // Queued: the tone is painted by now, but on its way to the display only
    // once the paint is over.
    QObject::connect(
        view, &LockBlurBackgroundView::toneShown, &receiver_, [this] { toneShown(); }, Qt::QueuedConnection);
}

void LockBackgrounds::install(QWidget* content, QScreen* screen, ForegroundListener foreground) {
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
            installScreenPicture(content, screen, settings, plan, std::move(foreground));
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

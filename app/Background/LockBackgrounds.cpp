#include "Background/LockBackgrounds.h"

#include <sys/resource.h>
#include <unistd.h>

#include <QGuiApplication>
#include <QtMath>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <cmath>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "Background/LockBackgroundViews.h"
#include "DesktopPicture.h"
#include "ImageLuminance.h"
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

// How a line reads over an area (in the window's coordinates) of a window's
// picture: every pixel of it counts, the rest of the picture none.
LockLineLook lineOver(const QImage& picture, const QRect& area, LockTextRole role,
                      std::optional<LockForegroundAppearance> in) {
    const qreal ratio = picture.devicePixelRatio();
    const QRect scaled(QPoint(qFloor(area.left() * ratio), qFloor(area.top() * ratio)),
                       QPoint(qCeil((area.right() + 1) * ratio) - 1, qCeil((area.bottom() + 1) * ratio) - 1));
    QRect judged = scaled.intersected(picture.rect());
    if (judged.isEmpty()) judged = picture.rect();
    const auto offset = std::size_t(judged.top()) * std::size_t(picture.bytesPerLine()) + std::size_t(judged.left()) * 4;
    const std::span pixels(picture.constBits() + offset, std::size_t(picture.sizeInBytes()) - offset);
    return readableLine(pixels, judged.width(), judged.height(), int(picture.bytesPerLine()), role, in);
}

LockBackground::ForegroundJudge judgeOver(const QImage& picture) {
    return [picture](const QRect& area, LockTextRole role, std::optional<LockForegroundAppearance> in) {
        return lineOver(picture, area, role, in);
    };
}

LockBackground::ForegroundJudge judgeOver(const QColor& tone) {
    return [tone](const QRect&, LockTextRole role, std::optional<LockForegroundAppearance> in) {
        return readableLine(tone.redF(), tone.greenF(), tone.blueF(), role, in);
    };
}

// How many points of the copy the first look at it takes: enough for a mean
// per monitor, few enough to cost one quick round trip.
constexpr double kGlancePoints = 400;

QSize glanceGrid(const QSize& copied) {
    const double pitch = std::max(8.0, std::ceil(std::sqrt(double(copied.width()) * copied.height() / kGlancePoints)));
    return {std::max(1, int(copied.width() / pitch)), std::max(1, int(copied.height() / pitch))};
}

// The mean of the glance's points that lie in `place`; none when none does.
std::optional<PixelColour> meanUnder(const QImage& glance, const QRect& copied, const QRect& place) {
    double red = 0, green = 0, blue = 0;
    int count = 0;
    for (int j = 0; j < glance.height(); ++j) {
        for (int i = 0; i < glance.width(); ++i) {
            if (!place.contains(copied.topLeft() + samplePoint(copied.size(), glance.size(), i, j))) continue;
            const QRgb pixel = glance.pixel(i, j);
            red += qRed(pixel), green += qGreen(pixel), blue += qBlue(pixel);
            ++count;
        }
    }
    if (count == 0) return std::nullopt;
    const double scale = 255.0 * count;
    return PixelColour{red / scale, green / scale, blue / scale};
}

}  // namespace

LockBackgrounds::Run::~Run() {
    if (mediaAccess) mediaAccess->stop();
}

LockBackgrounds::LockBackgrounds(Services services) : services_(std::move(services)) {
    // A lock's copy is read and rendered on one thread; the second lets a
    // new lock start while the work of one just ended winds down.
    renderers_.setMaxThreadCount(2);
    refreshDesktopPicture();
}

LockBackgrounds::~LockBackgrounds() {
    endRun();
    // A worker posts to the receiver only while it runs: once they are done,
    // the receiver can go, and with it what it had still to receive.
    renderers_.waitForDone();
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
        auto pictures = services_.desktopPicture->currentPictures();
        QMetaObject::invokeMethod(
            &receiver_, [this, pictures = std::move(pictures)]() mutable { measureDesktop(std::move(pictures)); },
            Qt::QueuedConnection);
        lookingUp_ = false;
    });
}

void LockBackgrounds::waitForDesktopPicture() {
    if (pictureLookup_.joinable()) pictureLookup_.join();
}

void LockBackgrounds::measureDesktop(std::vector<std::filesystem::path> pictures) {
    // Another picture, or none: what was measured of the last one no longer holds.
    if (pictures != desktopPictures_) desktopLuminance_.reset();
    desktopPictures_ = std::move(pictures);
    delete desktopMeasure_;
    if (desktopPictures_.empty()) return;
    // Measured again after each unlock, so a picture rewritten in place is measured anew.
    BackgroundPlayer::Options options = services_.player;
    options.log = [this](const std::string& line) { log(line); };
    options.limits.deathsWithoutPicture = 1;
    desktopMeasure_ = new BackgroundPlayer(
        BackgroundPlayer::Request{BackgroundPlayer::Kind::measure, desktopPictures_, {}}, std::move(options), &receiver_);
    QObject::connect(desktopMeasure_, &BackgroundPlayer::stateChanged, &receiver_, [this] { desktopMeasured(); });
    desktopMeasure_->setWanted(this, true);
}

void LockBackgrounds::desktopMeasured() {
    if (!desktopMeasure_ || desktopMeasure_->state() == BackgroundPlayer::State::running) return;
    if (desktopMeasure_->state() == BackgroundPlayer::State::done) {
        desktopLuminance_ = desktopMeasure_->measurement();
    } else {
        desktopLuminance_.reset();
        log("auto appearance: wallpaper not readable (" + desktopPictures_.front().filename().string() + ")");
    }
    // Deleted later: this runs from its own signal.
    std::exchange(desktopMeasure_, nullptr)->deleteLater();
}

void LockBackgrounds::waitForRendering() {
    renderers_.waitForDone();
}

LockBackgrounds::Run& LockBackgrounds::run() {
    if (!run_) run_ = std::make_shared<Run>();
    return *run_;
}

void LockBackgrounds::endRun() {
    // Pictures not yet begun are for nobody now; those under way find their run gone.
    renderers_.clear();
    run_.reset();
}

LockBackgrounds::PictureKey LockBackgrounds::keyOf(const Wanted& wanted) {
    const QRect& area = wanted.area;
    return {area.x(), area.y(), area.width(), area.height(), wanted.tone.rgb(), wanted.ratio};
}

LockBackgroundSettings LockBackgrounds::settings() {
    auto settings = services_.settings();
    if (run_ && run_->plainColour) settings.kind = BackgroundEffectKind::color;
    return settings;
}

void LockBackgrounds::relockStarting() {
    // Neither the media file nor a copy of the screen is touched: whatever
    // brought the last run down while locked is not met again.
    endRun();
    run().plainColour = true;
}

void LockBackgrounds::lockStarting() {
    endRun();
    Run& lock = run();
    const auto settings = this->settings();
    if (settings.kind == BackgroundEffectKind::media && services_.beginMediaAccess)
        lock.mediaAccess = services_.beginMediaAccess();
    const auto plan = planBackground(settings, std::nullopt, false);
    if (plan.view != LockBackgroundPlan::View::screen && plan.view != LockBackgroundPlan::View::blur) return;
    lock.layers = plan.blur;
    // The whole screen, every monitor at once, now, while it still shows the
    // desktop: once the lock windows are up a copy would show the lock itself.
    for (QScreen* screen : QGuiApplication::screens()) lock.copied |= nativeArea(screen);
    if (!services_.capture || lock.copied.isEmpty()) return;  // nothing to read: the tone stays
    lock.snapshot = services_.capture->snapshot(lock.copied);
}

void LockBackgrounds::toneShown() {
    if (!run_) return;
    // A read served while another window is still to be drawn would hold that window up.
    const bool anyToShow = std::any_of(run_->views.begin(), run_->views.end(), [](const ScreenView& shown) {
        return shown.view && !shown.view->hasPicture() && !shown.view->toneDrawn();
    });
    if (!anyToShow) read();
}

void LockBackgrounds::read() {
    Run& lock = run();
    if (lock.reading || !lock.snapshot) return;
    lock.reading = true;
    std::shared_ptr<DisplayMark> drawn = services_.capture ? services_.capture->markShown() : nullptr;
    renderers_.start([this, from = std::weak_ptr(run_), snapshot = std::exchange(lock.snapshot, nullptr),
                      area = lock.copied, layers = lock.layers, drawn = std::move(drawn)]() mutable {
        if (from.expired()) return;
        yieldToTheLock();
        ScreenSource source;
        // An error escaping a pool thread would end the process and uncover
        // the screens; a copy that could not be read leaves the tone.
        try {
            if (drawn) drawn->wait();
            drawn.reset();
            if (from.expired()) return;
            QImage shot = snapshot->read();
            snapshot.reset();  // the display's copy is not kept longer than needed
            if (shot.isNull() || from.expired()) return;
            source = LockBlurBackgroundView::source(shot, QRect(area.topLeft(), shot.size()), layers);
        } catch (...) {
            return;
        }
        if (from.expired()) return;
        QMetaObject::invokeMethod(
            &receiver_, [this, from, source] { delivered(from, source); }, Qt::QueuedConnection);
    });
}

void LockBackgrounds::delivered(const std::weak_ptr<Run>& from, const ScreenSource& source) {
    if (run_ == nullptr || from.lock() != run_) return;  // that lock has ended
    run_->source = source;
    std::erase_if(run_->views, [](const ScreenView& shown) { return shown.view.isNull(); });
    for (ScreenView& shown : run_->views) show(shown);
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
    if (!run_ || !run_->source || !shown.view) return false;
    const Wanted wanted = wantedBy(shown);
    const auto it = run_->pictures.find(keyOf(wanted));
    if (it == run_->pictures.end()) {
        // Scaling the copy to a whole screen would hold the GUI up for tens
        // of milliseconds while the lock is covering the screen.
        render(wanted);
        return false;
    }
    // A place the copy has nothing of shows the tone.
    shown.view->setPicture(it->second);
    // Before the picture reaches the screen: the texts change with it, in one frame.
    if (shown.foreground) shown.foreground(it->second.isNull() ? judgeOver(wanted.tone) : judgeOver(it->second));
    return true;
}

void LockBackgrounds::render(const Wanted& wanted) {
    Run& lock = run();
    const PictureKey key = keyOf(wanted);
    if (!lock.source || !lock.rendering.insert(key).second) return;
    renderers_.start([this, from = std::weak_ptr(run_), source = *lock.source, wanted, key] {
        if (from.expired()) return;
        yieldToTheLock();
        QImage picture;
        // As for the copy itself: a part that could not be made leaves the
        // window as it is, rather than end the process and uncover the screens.
        try {
            picture = LockBlurBackgroundView::picture(source, wanted.area, wanted.tone);
            // Set while the picture is its maker's alone: on one the windows
            // share, it would copy the whole picture.
            picture.setDevicePixelRatio(wanted.ratio);
        } catch (...) {
            return;
        }
        if (from.expired()) return;
        QMetaObject::invokeMethod(
            &receiver_, [this, from, key, picture] { partRendered(from, key, picture); }, Qt::QueuedConnection);
    });
}

void LockBackgrounds::partRendered(const std::weak_ptr<Run>& from, const PictureKey& key, const QImage& picture) {
    if (run_ == nullptr || from.lock() != run_) return;  // that lock has ended
    run_->rendering.erase(key);
    run_->pictures.insert_or_assign(key, picture);
    std::erase_if(run_->views, [](const ScreenView& shown) { return shown.view.isNull(); });
    // Only to the windows at that place now: one that moved on since waits
    // for its new place's part, or shows it already.
    for (ScreenView& shown : run_->views) {
        if (keyOf(wantedBy(shown)) == key) show(shown);
    }
    forgetUnusedPictures();
}

void LockBackgrounds::windowMoved(LockBlurBackgroundView* view) {
    if (!run_) return;
    // A display changed its place or size while locked, and the lock moved
    // its window: the window shows the part of the copy at its new place,
    // cut to its new shape.
    for (ScreenView& shown : run_->views) {
        if (shown.view == view) show(shown);
    }
    forgetUnusedPictures();
}

void LockBackgrounds::forgetUnusedPictures() {
    if (!run_) return;
    // Kept for every display, not only for the windows' places now: a window
    // another program moves over another display and back costs no drawing.
    std::set<std::tuple<int, int, int, int>> places;
    const auto place = [](const QRect& area) { return std::tuple{area.x(), area.y(), area.width(), area.height()}; };
    for (QScreen* screen : QGuiApplication::screens()) places.insert(place(nativeArea(screen)));
    for (const ScreenView& shown : run_->views) {
        if (shown.view) places.insert(place(placeOf(shown)));
    }
    std::erase_if(run_->pictures, [&](const auto& entry) {
        const PictureKey& key = entry.first;
        return !places.count(std::tuple{std::get<0>(key), std::get<1>(key), std::get<2>(key), std::get<3>(key)});
    });
}

void LockBackgrounds::lockEnded() {
    endRun();
    // The desktop picture may change while unlocked; the next lock uses the new one.
    refreshDesktopPicture();
}

QColor LockBackgrounds::toneAt(const QRect& place, std::optional<double> sample,
                               const LockBackgroundSettings& settings) {
    Run& lock = run();
    // Taken once, as the first window is built: after the cover is up, and
    // before the copy is handed to a worker to read.
    if (!lock.glance) lock.glance = lock.snapshot ? lock.snapshot->sample(glanceGrid(lock.copied.size())) : QImage();
    if (const auto mean = lock.glance->isNull() ? std::nullopt : meanUnder(*lock.glance, lock.copied, place)) {
        const PixelColour tone = pendingTone(*mean, lock.layers);
        return QColor::fromRgbF(float(tone.red), float(tone.green), float(tone.blue));
    }
    const auto grey = float(pendingTone(sample, settings.inputMode, lock.layers));
    return QColor::fromRgbF(grey, grey, grey);
}

void LockBackgrounds::installScreenPicture(QWidget* content, QScreen* screen, const LockBackgroundSettings& settings,
                                           ForegroundListener foreground) {
    Run& lock = run();
    const auto sample = lock.samples.find(screen->name());
    const auto* window = dynamic_cast<const LockWindow*>(content->window());
    const QRect place = window ? window->nativeFrame() : nativeArea(screen);
    const QColor tone = toneAt(place, sample == lock.samples.end() ? std::nullopt : sample->second, settings);
    auto* view = new LockBlurBackgroundView(content, tone);
    // The windows of earlier builds of this lock that are gone are forgotten.
    std::erase_if(lock.views, [](const ScreenView& shown) { return shown.view.isNull(); });
    lock.views.push_back({view, screen, std::move(foreground)});
    QObject::connect(view, &LockBlurBackgroundView::placeChanged, &receiver_, [this, view] { windowMoved(view); });
    // Its part of the copy at once where it is rendered already; otherwise
    // the tone, as at the start of the lock, until it is.
    if (lock.source && show(lock.views.back())) return;
    if (lock.views.back().foreground) lock.views.back().foreground(judgeOver(tone));
    if (lock.source) return;
    // Queued: the tone is painted by now, but on its way to the display only
    // once the paint is over.
    QObject::connect(
        view, &LockBlurBackgroundView::toneShown, &receiver_, [this] { toneShown(); }, Qt::QueuedConnection);
}

void LockBackgrounds::installMedia(QWidget* content, const LockBackgroundSettings& settings,
                                   const LockBackgroundPlan& plan) {
    // A file that is not there gets the colour background; only its player can tell.
    const QColor missing = toColor(planBackground(settings, std::nullopt, false));
    const auto kind =
        plan.view == LockBackgroundPlan::View::video ? BackgroundPlayer::Kind::video : BackgroundPlayer::Kind::picture;
    BackgroundPlayer::Options options = services_.player;
    options.log = services_.log;
    // Every window of one size shows the one player of that size, for as
    // long as the lock that made it lasts.
    auto playerFor = [from = std::weak_ptr(run_), kind, file = plan.media,
                      options = std::move(options)](QSize size) -> std::shared_ptr<BackgroundPlayer> {
        if (size.isEmpty()) return nullptr;
        const auto make = [&] {
            return std::make_shared<BackgroundPlayer>(BackgroundPlayer::Request{kind, {file}, size}, options);
        };
        const auto lock = from.lock();
        if (!lock) return make();
        auto& known = lock->players[{int(kind), size.width(), size.height()}];
        if (auto player = known.lock()) return player;
        auto player = make();
        known = player;
        return player;
    };
    if (kind == BackgroundPlayer::Kind::video) {
        new LockVideoBackgroundView(content, std::move(playerFor), missing);
    } else {
        new LockImageBackgroundView(content, std::move(playerFor), missing);
    }
}

void LockBackgrounds::install(QWidget* content, QScreen* screen, ForegroundListener foreground) {
    const auto settings = this->settings();
    Run& lock = run();
    std::optional<std::filesystem::path> media;
    if (settings.kind == BackgroundEffectKind::media && lock.mediaAccess) media = lock.mediaAccess->url();
    // Whether the file is there is for its player to find out.
    const auto plan = planBackground(settings, media, media.has_value());
    switch (plan.view) {
        case LockBackgroundPlan::View::screen:
        case LockBackgroundPlan::View::blur:
            installScreenPicture(content, screen, settings, std::move(foreground));
            break;
        case LockBackgroundPlan::View::color:
            new LockColorBackgroundView(content, toColor(plan));
            break;
        case LockBackgroundPlan::View::image:
        case LockBackgroundPlan::View::video:
            installMedia(content, settings, plan);
            break;
    }
}

std::optional<double> LockBackgrounds::sampleBrightness(QScreen* screen) {
    // Every screen shows the same desktop picture, measured once before the lock.
    if (!samplesDesktop(settings())) return std::nullopt;
    const auto sample = desktopLuminance_;
    if (screen) run().samples[screen->name()] = sample;
    return sample;
}

LockForegroundAppearance LockBackgrounds::automaticAppearance(std::optional<double> sample) {
    if (run_ && run_->plainColour) {
        const auto plan = planBackground(settings(), std::nullopt, false);
        return ImageLuminance::relativeLuminance(plan.red, plan.green, plan.blue) >
                       ImageLuminance::lightBackgroundThreshold
                   ? LockForegroundAppearance::dark
                   : LockForegroundAppearance::light;
    }
    return services_.automaticAppearance ? services_.automaticAppearance(sample) : LockForegroundAppearance::light;
}

}  // namespace tarnwick

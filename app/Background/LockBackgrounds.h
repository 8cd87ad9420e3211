#pragma once
// The lock screen's backgrounds from the settings: what the screens showed
// before the lock, sharp or blurred under a veil, a swatch colour, a picture
// or a looping video; and the brightness behind the panel that picks the
// light or dark foreground. Main thread only, except the desktop picture's
// lookup, which runs on a thread of its own so a slow desktop never delays a lock.
//
// The screens are covered at once: at the start of a lock the whole screen is
// only copied on the display's side; once every lock window shows its flat
// tone and the display has drawn them, reading and blurring the copy run on a
// worker thread of lower priority, and the GUI thread swaps each window's
// picture in. Every window of the lock, those made later for a monitor that
// came or changed among them, shows its part of that one copy, cut to its
// place: the screen is never read again while the lock shows on it. A
// window at a place no picture was made for yet (a monitor that came, one
// that changed its size) has its part rendered on a worker too: until it is
// there a new window shows its tone and a moved one what it showed before,
// and a part finished for a place the window has left since is not shown.
// Over a picture of the screen (or the tone until it is there) the automatic
// foreground is the one that reads best over what is shown.
// A picture finished for a lock that has ended is dropped.

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <tuple>
#include <vector>

#include "Background/LockBackgroundViews.h"
#include "Lock/LockBackground.h"
#include "Lock/LockBackgroundPlan.h"

namespace tarnwick {

class DesktopPicture;
class ScreenCapture;
class ScreenSnapshot;

class LockBackgrounds final : public LockBackground {
public:
    struct Services {
        std::function<LockBackgroundSettings()> settings;
        // Starts the access to the chosen media file; none when there is none.
        std::function<std::unique_ptr<SecurityScopedAccess>()> beginMediaAccess;
        std::function<LockForegroundAppearance(std::optional<double> sample)> automaticAppearance;
        ScreenCapture* capture = nullptr;          // not owned; optional: no capture, a black screen
        DesktopPicture* desktopPicture = nullptr;  // not owned; optional
        std::function<void(const std::string&)> log;
    };
    explicit LockBackgrounds(Services services);
    ~LockBackgrounds() override;

    void lockStarting() override;
    void lockEnded() override;
    void install(QWidget* content, QScreen* screen, ForegroundListener foreground) override;
    std::optional<double> sampleBrightness(QScreen* screen) override;
    LockForegroundAppearance automaticAppearance(std::optional<double> sample) override;

    // Waits for the desktop picture's lookup (tests).
    void waitForDesktopPicture();
    // Waits until the screen is no longer being read or rendered; what that
    // made is delivered by the event loop afterwards (tests).
    void waitForRendering();

private:
    // A window showing a part of the screen, and whom to tell which foreground reads over it.
    struct ScreenView {
        QPointer<LockBlurBackgroundView> view;
        QPointer<QScreen> screen;  // the one it was made for
        ForegroundListener foreground;
    };
    // Where the lock keeps a window now, in the display's pixels.
    static QRect placeOf(const ScreenView& shown);
    // What a window is to show: its part of the copy at its place, the tone
    // past the copy's edge, at the window's pixel ratio.
    struct Wanted {
        QRect area;
        QColor tone;
        qreal ratio = 1;
    };
    static Wanted wantedBy(const ScreenView& shown);
    // A window's picture, and the foreground that reads over it.
    struct Rendered {
        QImage picture;
        LockForegroundAppearance foreground = LockForegroundAppearance::light;
    };
    using PictureKey = std::tuple<int, int, int, int, QRgb, qreal>;
    static PictureKey keyOf(const Wanted& wanted);
    // Thread-safe.
    static Rendered renderedFor(const ScreenSource& source, const Wanted& wanted);

    // Once no window is still to show its tone, hands the copy to a worker,
    // which reads it only once the display has drawn what the GUI sent before:
    // reading and blurring never hold up the cover, on the GUI thread or at the display.
    void toneShown();
    void read();
    // Ends what a lock started: pictures still being made, the media access, every per-lock record.
    void forgetLock();
    void delivered(std::uint64_t lock, const ScreenSource& source, const std::map<PictureKey, Rendered>& pictures);
    // Gives a window the part of the copy under its display now (the tone
    // where the copy has none), once it is rendered: true when it shows it.
    bool show(ScreenView& view);
    // Renders a part of the copy on a worker, once however often it is asked for.
    void render(const Wanted& wanted);
    void partRendered(std::uint64_t lock, const PictureKey& key, const Rendered& picture);
    void windowMoved(LockBlurBackgroundView* view);
    // Keeps the pictures of the places there are displays or windows at now.
    void forgetUnusedPictures();
    void installScreenPicture(QWidget* content, QScreen* screen, const LockBackgroundSettings& settings,
                              const LockBackgroundPlan& plan, ForegroundListener foreground);
    void refreshDesktopPicture();
    std::optional<std::filesystem::path> desktopPicture();
    void log(const std::string& line) const;

    Services services_;
    std::unique_ptr<SecurityScopedAccess> mediaAccess_;
    // Per lock: the copy of the screen until a worker takes it, then what it
    // made; the windows showing it; and their pictures.
    std::shared_ptr<ScreenSnapshot> snapshot_;
    QRect copied_;
    std::optional<BlurLayers> layers_;
    bool reading_ = false;
    std::optional<ScreenSource> source_;
    std::vector<ScreenView> views_;
    std::map<PictureKey, Rendered> renderedPictures_;
    std::set<PictureKey> rendering_;  // on a worker now
    // Per lock: the media picture decoded per window size.
    std::map<std::pair<int, int>, QImage> pictures_;
    // Per lock: the brightness reported for each screen, which sets its tone until its picture is there.
    std::map<QString, std::optional<double>> samples_;
    DesktopLuminanceCache luminance_;

    // Counts locks and their ends; work begun for an earlier count is dropped.
    std::uint64_t lock_ = 0;
    std::shared_ptr<std::atomic<std::uint64_t>> currentLock_ = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Receives the rendered pictures on the GUI thread; gone (and what it was
    // still to receive with it) only after the renderers have stopped.
    QObject receiver_;
    QThreadPool renderers_;

    std::mutex pictureMutex_;
    std::optional<std::filesystem::path> picture_;  // guarded
    std::atomic<bool> lookingUp_ = false;
    std::jthread pictureLookup_;
};

}  // namespace tarnwick

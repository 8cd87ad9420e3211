#pragma once
// The lock screen's backgrounds from the settings: what the screens showed
// before the lock, sharp or blurred under a veil, a swatch colour, a picture
// or a looping video; and the brightness behind the panel that picks the
// light or dark foreground. Main thread only, except the desktop picture's
// lookup, which runs on a thread of its own so a slow desktop never delays a lock.
//
// The screens are covered at once: at the start of a lock the whole screen is
// only copied on the display's side. Each lock window first shows a flat tone,
// the mean of a small subsample of that copy under the window, frosted and
// veiled as its picture will be, so that the tone is about as bright as the
// picture and the foreground chosen over it stays. Once every window shows
// its tone and the display has drawn them, reading and blurring the copy run
// on a worker thread of lower priority; then each window's part of it, cut
// to the window's place, is rendered on a worker and swapped in on the GUI
// thread. Every window of the lock, those made later for a monitor that came
// or changed among them, shows its part of that one copy: the screen is never
// read again while the lock shows on it. Until its part is there a new window
// shows its tone and a moved one what it showed before, and a part finished
// for a place the window has left since is not shown. Over a picture of the
// screen (or the tone until it is there) the automatic foreground of each
// block of text is the one that reads best over what stands behind its
// words. A picture finished for a lock that has ended is dropped.
//
// A picture or video of the user's is never opened, read or even looked
// for here: every screen is covered first, and then each window's view asks
// a player process (BackgroundPlayer) for pictures of its size, one player
// per size. The desktop picture's brightness is measured by such a process
// too, after each unlock and at the start, so a lock only reads what that
// measurement left.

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
        // Starts the access to the chosen media file; none when there is
        // none. It only names the file: nothing here looks at it.
        std::function<std::unique_ptr<SecurityScopedAccess>()> beginMediaAccess;
        std::function<LockForegroundAppearance(std::optional<double> sample)> automaticAppearance;
        ScreenCapture* capture = nullptr;          // not owned; optional: no capture, a black screen
        DesktopPicture* desktopPicture = nullptr;  // not owned; optional
        std::function<void(const std::string&)> log;
        // How the players of the media and of the desktop picture are started.
        BackgroundPlayer::Options player;
    };
    explicit LockBackgrounds(Services services);
    ~LockBackgrounds() override;

    void lockStarting() override;
    void relockStarting() override;
    void lockEnded() override;
    void install(QWidget* content, QScreen* screen, ForegroundListener foreground) override;
    std::optional<double> sampleBrightness(QScreen* screen) override;
    LockForegroundAppearance automaticAppearance(std::optional<double> sample) override;

    // Waits for the desktop picture's lookup (tests); its measurement follows on the event loop.
    void waitForDesktopPicture();
    // The player measuring the desktop picture now, if any (tests).
    const BackgroundPlayer* desktopMeasurement() const { return desktopMeasure_; }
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
    using PictureKey = std::tuple<int, int, int, int, QRgb, qreal>;
    static PictureKey keyOf(const Wanted& wanted);

    // Everything one lock keeps, made as it starts and dropped whole as it
    // ends. Workers hold it weakly, and only to see whether it is still
    // there: what they finish for a lock that has ended finds nobody.
    struct Run {
        Run() = default;
        Run(const Run&) = delete;
        Run& operator=(const Run&) = delete;
        ~Run();

        std::unique_ptr<SecurityScopedAccess> mediaAccess;
        // Taken up again at a start: the plain colour, whatever the settings say.
        bool plainColour = false;
        // The copy of the screen until a worker takes it to read, and a first
        // look at it, taken as the first window is built.
        std::shared_ptr<ScreenSnapshot> snapshot;
        QRect copied;
        std::optional<QImage> glance;
        std::optional<BlurLayers> layers;
        bool reading = false;
        // What the copy was made into, and each window's part of it by place.
        std::optional<ScreenSource> source;
        std::vector<ScreenView> views;
        std::map<PictureKey, QImage> pictures;
        std::set<PictureKey> rendering;  // on a worker now
        // The media's players, one per picture size, while a view shows one.
        std::map<std::tuple<int, int, int>, std::weak_ptr<BackgroundPlayer>> players;
        // The brightness reported for each screen, which sets its tone where the copy has nothing.
        std::map<QString, std::optional<double>> samples;
    };
    // The lock's run; one made on demand for windows built outside a lock.
    Run& run();
    // The settings a window build reads: the colour kind for a lock taken up again.
    LockBackgroundSettings settings();
    // Ends what a lock started: pictures still being made, the media access, every per-lock record.
    void endRun();

    // Once no window is still to show its tone, hands the copy to a worker,
    // which reads it only once the display has drawn what the GUI sent before:
    // reading and blurring never hold up the cover, on the GUI thread or at the display.
    void toneShown();
    void read();
    void delivered(const std::weak_ptr<Run>& from, const ScreenSource& source);
    // Gives a window the part of the copy under its display now (the tone
    // where the copy has none), once it is rendered: true when it shows it.
    bool show(ScreenView& shown);
    // Renders a part of the copy on a worker, once however often it is asked for.
    void render(const Wanted& wanted);
    void partRendered(const std::weak_ptr<Run>& from, const PictureKey& key, const QImage& picture);
    void windowMoved(LockBlurBackgroundView* view);
    // Keeps the pictures of the places there are displays or windows at now.
    void forgetUnusedPictures();
    // The tone a window at `place` shows until its picture is there.
    QColor toneAt(const QRect& place, std::optional<double> sample, const LockBackgroundSettings& settings);
    void installScreenPicture(QWidget* content, QScreen* screen, const LockBackgroundSettings& settings,
                              ForegroundListener foreground);
    void installMedia(QWidget* content, const LockBackgroundSettings& settings, const LockBackgroundPlan& plan);
    void refreshDesktopPicture();
    void measureDesktop(std::vector<std::filesystem::path> pictures);
    void desktopMeasured();
    void log(const std::string& line) const;

    Services services_;
    std::shared_ptr<Run> run_;

    // Receives what the workers made on the GUI thread; gone (and what it was
    // still to receive with it) only after the workers have stopped.
    QObject receiver_;
    QThreadPool renderers_;

    // The desktop's pictures as last looked up, their brightness as last
    // measured (none when it could not be), and the measurement under way.
    std::vector<std::filesystem::path> desktopPictures_;
    std::optional<double> desktopLuminance_;
    QPointer<BackgroundPlayer> desktopMeasure_;  // a child of the receiver
    std::atomic<bool> lookingUp_ = false;
    std::jthread pictureLookup_;
};

}  // namespace tarnwick

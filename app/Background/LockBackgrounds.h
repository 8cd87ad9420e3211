#pragma once
// The lock screen's backgrounds from the settings: what each display showed
// before the lock, sharp or blurred under a veil, a swatch colour, a picture
// or a looping video; and the brightness behind the panel that picks the
// light or dark foreground. Main thread only, except the desktop picture's
// lookup, which runs on a thread of its own so a slow desktop never delays a lock.
//
// The screens are covered at once: at the start of a lock each one is only
// copied on the display's side; once every lock window shows its flat tone
// and the display has drawn them, reading and blurring the copies run on two
// worker threads of lower priority, and the GUI thread swaps each finished
// picture in.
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
#include <thread>
#include <vector>

#include "Lock/LockBackground.h"
#include "Lock/LockBackgroundPlan.h"

namespace tarnwick {

class DesktopPicture;
class LockBlurBackgroundView;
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
    void install(QWidget* content, QScreen* screen) override;
    std::optional<double> sampleBrightness(QScreen* screen) override;
    LockForegroundAppearance automaticAppearance(std::optional<double> sample) override;

    // Waits for the desktop picture's lookup (tests).
    void waitForDesktopPicture();
    // Waits until no screen is being read or rendered; what they made is
    // delivered by the event loop afterwards (tests).
    void waitForRendering();

private:
    // Per lock and screen: the display's copy until a worker takes it, the
    // picture once rendered, and the views waiting for it.
    struct ScreenPicture {
        std::shared_ptr<ScreenSnapshot> snapshot;
        std::optional<BlurLayers> layers;
        QImage picture;
        std::vector<QPointer<LockBlurBackgroundView>> waiting;
        bool toneShown = false;  // by its views
    };
    // Copies the screens as they show now.
    void copyScreens(const std::vector<QScreen*>& screens, const std::optional<BlurLayers>& layers);
    // Once no screen's window is still to show its tone, hands every shown
    // screen's copy to a worker.
    void toneShown(const QString& screen);
    // Hands a screen's copy to a worker, which reads it only once the display
    // has drawn what the GUI sent before: reading and blurring never hold up
    // the cover, on the GUI thread or at the display.
    void render(const QString& screen);
    void rendered(std::uint64_t lock, const QString& screen, const QImage& picture);
    void installScreenPicture(QWidget* content, QScreen* screen, const LockBackgroundSettings& settings,
                              const LockBackgroundPlan& plan);
    void refreshDesktopPicture();
    std::optional<std::filesystem::path> desktopPicture();
    void log(const std::string& line) const;

    Services services_;
    std::unique_ptr<SecurityScopedAccess> mediaAccess_;
    // Per lock: each screen as it was before the lock, and the picture decoded per window size.
    std::map<QString, ScreenPicture> screens_;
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

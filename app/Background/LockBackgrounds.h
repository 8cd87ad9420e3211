#pragma once
// The lock screen's backgrounds from the settings: what each display showed
// before the lock, sharp or blurred under a veil, a swatch colour, a picture
// or a looping video; and the brightness behind the panel that picks the
// light or dark foreground. Main thread only, except the desktop picture's
// lookup, which runs on a thread of its own so a slow desktop never delays a lock.

#include <QImage>
#include <QString>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Lock/LockBackground.h"
#include "Lock/LockBackgroundPlan.h"

namespace tarnwick {

class DesktopPicture;
class ScreenCapture;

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

private:
    // The screen as its window shows it, read before the lock and rendered once.
    const QImage& screenPicture(QScreen* screen, const LockBackgroundPlan& plan);
    void refreshDesktopPicture();
    std::optional<std::filesystem::path> desktopPicture();
    void log(const std::string& line) const;

    Services services_;
    std::unique_ptr<SecurityScopedAccess> mediaAccess_;
    // Per lock: each screen as it was before the lock, and the picture decoded per window size.
    std::map<QString, QImage> screens_;
    std::map<std::pair<int, int>, QImage> pictures_;
    DesktopLuminanceCache luminance_;

    std::mutex pictureMutex_;
    std::optional<std::filesystem::path> picture_;  // guarded
    std::atomic<bool> lookingUp_ = false;
    std::jthread pictureLookup_;
};

}  // namespace tarnwick

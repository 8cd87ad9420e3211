#pragma once
// What a lock window shows behind its panel, and how bright that is. The lock
// screen tells it when a lock starts (before any lock window appears, so what
// the screens showed can still be read) and when it ends, and asks it for each
// window it builds. Main thread only.

#include <functional>
#include <optional>

#include "Lock/LockBackgroundPlan.h"
#include "Settings/LockSettingsTypes.h"

class QRect;
class QScreen;
class QWidget;

namespace tarnwick {

class LockBackground {
public:
    // How a line of text in `role` reads over an area of what a window's
    // background shows (its foreground, and the shade under it), the area in
    // the window's own coordinates: each line is judged over what stands
    // right behind its words. In the foreground that reads best there, or in
    // the one given.
    using ForegroundJudge = std::function<LockLineLook(const QRect& area, LockTextRole role,
                                                       std::optional<LockForegroundAppearance> in)>;
    // Told how to judge what a window's background shows.
    using ForegroundListener = std::function<void(const ForegroundJudge&)>;

    virtual ~LockBackground() = default;
    virtual void lockStarting() = 0;
    // A lock that the program took up again as it started, the last run
    // having ended locked (a crash, a kill, its watchdog): until the unlock
    // it shows the plain colour, whatever the settings choose, so that no
    // file or screen behind it can end the lock again and again.
    virtual void relockStarting() { lockStarting(); }
    virtual void lockEnded() = 0;
    // Adds the background views to a lock window's content, under everything
    // else. Where what the background shows depends on the screen (a picture
    // of it, or a tone until that is ready), `foreground`, when given, is
    // told at once how to judge which foreground reads over it, and again
    // whenever what it shows changes: on the GUI thread, and only while
    // `content` exists.
    virtual void install(QWidget* content, QScreen* screen, ForegroundListener foreground) = 0;
    // The brightness of what shows through behind the panel on this screen,
    // where the automatic foreground needs it; none otherwise or when unknown.
    virtual std::optional<double> sampleBrightness(QScreen* screen) = 0;
    // The foreground the automatic mode gives for that sample with this
    // background, until `install` tells another.
    virtual LockForegroundAppearance automaticAppearance(std::optional<double> sample) = 0;
};

}  // namespace tarnwick

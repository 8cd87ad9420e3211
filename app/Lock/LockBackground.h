#pragma once
// What a lock window shows behind its panel, and how bright that is. The lock
// screen tells it when a lock starts (before any lock window appears, so what
// the screens showed can still be read) and when it ends, and asks it for each
// window it builds. Main thread only.

#include <optional>

#include "Settings/LockSettingsTypes.h"

class QScreen;
class QWidget;

namespace tarnwick {

class LockBackground {
public:
    virtual ~LockBackground() = default;
    virtual void lockStarting() = 0;
    virtual void lockEnded() = 0;
    // Adds the background views to a lock window's content, under everything else.
    virtual void install(QWidget* content, QScreen* screen) = 0;
    // The brightness of what shows through behind the panel on this screen,
    // where the automatic foreground needs it; none otherwise or when unknown.
    virtual std::optional<double> sampleBrightness(QScreen* screen) = 0;
    // The foreground the automatic mode gives for that sample with this background.
    virtual LockForegroundAppearance automaticAppearance(std::optional<double> sample) = 0;
};

}  // namespace tarnwick

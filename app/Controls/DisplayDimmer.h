#pragma once
// Fades every display to black without putting it to sleep, and back, by
// scaling the displays' own gamma ramps. Local input (a key, a click, a
// scroll; not pointer motion) more than 1.5 s after dimming undims, and so
// does the system waking from sleep; a display added while dark is darkened
// at once. Input is listened for only while dimmed.
//
// Because a dark screen outlives a crash, the ramps as they were before
// dimming are kept in a 0600 file in the support folder and the Boolean
// "controls.displayDimmed" is set in the defaults from the moment of dimming
// until the fade back to full brightness has ended; the next start() finds
// either and puts the ramps back. A display without a gamma ramp cannot be
// dimmed and is left alone.
//
// GUI thread only. The defaults, the displays and the wake-up source must
// outlive this object.

#include <QObject>
#include <QTimer>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>

#include "Defaults.h"
#include "GammaDisplays.h"
#include "SystemWake.h"

namespace tarnwick {

class DisplayDimmer : public QObject {
    Q_OBJECT
public:
    using Clock = std::chrono::steady_clock;
    static constexpr const char* kDimmedKey = "controls.displayDimmed";
    static constexpr int kFadeSteps = 12;

    struct Options {
        std::function<Clock::time_point()> now = [] { return Clock::now(); };
        std::chrono::milliseconds fadeStep{25};
        std::chrono::milliseconds inputPoll{250};
        // Empty: "display-gamma.json" in the support folder.
        std::filesystem::path originalsFile{};
    };

    DisplayDimmer(Defaults& defaults, GammaDisplays& displays, SystemWake& wake);
    DisplayDimmer(Defaults& defaults, GammaDisplays& displays, SystemWake& wake, Options options);
    ~DisplayDimmer() override;

    // Repairs what a previous run left dark; call once at launch.
    void start();
    // True when it was carried out (or nothing needed doing); false when no
    // display can be dimmed, with nothing changed.
    bool setDimmed(bool dimmed);
    bool isDimmed() const { return dimmed_; }
    // At quit: the displays' own ramps back at once, the marker gone.
    void restore();
    float currentLevel() const { return level_; }
    bool isFading() const { return !fadeLevels_.empty(); }
    // The reason to give when setDimmed(true) answered false.
    static constexpr const char* kCannotDim = "No display can be dimmed";

    // Called after every change made by setDimmed.
    std::function<void()> onChange;

signals:
    void dimmedChanged(bool dimmed);

private:
    void fade(float target);
    void fadeStep();
    void apply(float level);
    void captureOriginals();
    void putOriginalsBack();
    void checkInput();
    void stopListening();
    void saveOriginals();
    void forgetMarker();
    std::map<std::uint32_t, GammaDisplays::Ramp> loadOriginals() const;

    Defaults& defaults_;
    GammaDisplays& displays_;
    SystemWake& wake_;
    Options options_;
    bool dimmed_ = false;
    float level_ = 1.0f;
    Clock::time_point dimmedAt_{};
    std::map<std::uint32_t, GammaDisplays::Ramp> originals_;
    std::deque<float> fadeLevels_;
    float fadeTarget_ = 1.0f;
    QTimer fadeTimer_;
    QTimer inputTimer_;
};

}  // namespace tarnwick

#pragma once
// Covers every display with a lock window while locked. One panel per
// display; exactly one of them, the active panel, carries the input and the
// status. Decides which display carries it, moves it (with what was typed) on
// a click or when displays come and go, follows display changes by adding,
// reframing and removing windows or by a full rebuild, keeps the keyboard focus
// on the active input, and hands the windows to the window guard, which puts
// them back when another program hides, covers, moves or destroys one.
//
// Main thread only. New windows are always shown before old ones go, so no
// display is ever bare.

#include <QList>
#include <QObject>
#include <QString>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "DisplayTopology.h"
#include "Lock/LockBackground.h"
#include "Lock/LockScreenOptions.h"
#include "Lock/LockScreenPanel.h"
#include "Lock/LockSession.h"
#include "Lock/LockTimers.h"
#include "LockPaintWatch.h"
#include "LockWindowGuard.h"

class QScreen;
class QWidget;

namespace tarnwick {

class LockDisplayCoverage final : public QObject {
public:
    // What coverage needs of the lock screen around it.
    class Host {
    public:
        virtual ~Host() = default;
        // The credential inputs take typing now (no lockout, no gate, keys not going elsewhere).
        virtual bool inputsTakeInput() const = 0;
        virtual bool fingerprintUsable() const = 0;
        // While the fingerprint prompt is open no window takes the focus from it.
        virtual bool fingerprintPromptOpen() const = 0;
        // The input is on this panel now: the status and the keyboard grab follow it.
        virtual void inputMoved(LockScreenPanel& panel) = 0;
        // New windows replaced the old ones: their inputs and status are to be put back.
        virtual void windowsRebuilt() = 0;
        // The windows follow the displays again: the lock is to be brought to the front.
        virtual void displaysReconciled() = 0;
        // The window guard put back what another program changed (after any rebuild it needed).
        virtual void windowsRepaired(const LockWindowGuard::Repair& repair) = 0;
    };
    struct Services {
        std::function<LockScreenOptions()> options;
        // The screens to cover; Qt's list when absent.
        std::function<QList<QScreen*>()> screens;
        std::function<void(QWidget* content, QScreen* screen)> installBackground;
        // Not owned; optional. When present it installs the backgrounds instead
        // of `installBackground` and decides the automatic foreground per display.
        LockBackground* background = nullptr;
        LockWindowGuard* windowGuard = nullptr;  // not owned; optional
        std::function<void(const std::string& line)> log;
        // Not owned; optional. Tells where another program drew over the
        // windows; without it every window is put back on the screen whole
        // every second.
        LockPaintWatch* paintWatch = nullptr;
    };
    // What the controls of a panel do.
    struct PanelActions {
        std::function<void()> submitPassword;
        std::function<void()> submitRecovery;
        std::function<void()> toggleRecovery;
        std::function<void()> touchID;
        std::function<void(const std::string& pin)> pinComplete;
    };

    // The session, timers and host outlive the coverage.
    LockDisplayCoverage(Services services, PanelActions actions, const LockSession& session, LockTimers& timers,
                        Host& host);

    const std::vector<std::unique_ptr<LockScreenPanel>>& panels() const { return panels_; }
    LockScreenPanel* activePanel() const { return activePanel_; }

    // Follows display changes from the start of a lock to its end.
    void observeDisplays(bool observe);
    // A new lock: fresh windows on every display, the input where the settings or the pointer say.
    void buildFresh();
    // Brings the windows in line with the screens; run on every screen change.
    void reconcile();
    // Moves the input to `panel`, carrying what was typed on `source` (the active panel when null).
    void activate(LockScreenPanel* panel, LockScreenPanel* source);
    void focusActiveInput();
    // The lock is over: hides every window and lets it go. A window kept
    // while unlocked would hold its drawing memory and its background picture
    // for nothing; the next lock makes windows of its own.
    void closeWindows();

    // The clock on every display, updated every second while locked.
    void startClock();
    void stopClock();

    // Puts the lock's drawing back wherever another program draws over it, from
    // the lock to its end; `watchPaint` again whenever the windows change.
    void startPaintWatch();
    void watchPaint();
    void stopPaintWatch();

    // The window guard keeps the windows from the lock to its end.
    void startWindowGuard();
    void stopWindowGuard();
    // Hands the guard the windows and their frames and puts back what is out of
    // place. False when no guard keeps them; they are then raised through Qt.
    bool keepCovering();
    void raiseWindows();
    // Draws every lock window whole again (another program drew over it, or uncovered part of it).
    void repaintWindows();
    // Puts what every lock window last drew back on the screen, without drawing
    // it again: what another program drew over it goes, at the cost of a copy
    // in the display server rather than a whole redraw here.
    void reshowWindows();
    // The same over the areas another program drew over.
    void reshow(const std::vector<LockPaintWatch::DrawnOver>& areas);
    // Every window shown, at its frame and on top, as far as the guard can tell.
    bool windowsIntact();
    // The native window that carries the input: the active panel's, else the first one's.
    std::uint64_t inputWindow() const;

private:
    std::unique_ptr<LockScreenPanel> makePanel(QScreen* screen);
    void buildPanels(std::optional<DisplayId> preferring, LockScreenPanel* carryingFrom);
    void rebuild();
    LockScreenPanel* preferredPanel() const;
    void scheduleReconcile();
    QList<QScreen*> screens() const;
    std::optional<DisplayId> displayIdOf(QScreen* screen);
    void windowsRepaired(const LockWindowGuard::Repair& repair);
    void log(const std::string& line) const;

    Services services_;
    PanelActions actions_;
    const LockSession& session_;
    LockTimers& timers_;
    Host& host_;
    std::vector<std::unique_ptr<LockScreenPanel>> panels_;
    LockScreenPanel* activePanel_ = nullptr;
    std::map<QString, DisplayId> displayIds_;
    // Each display's brightness, measured once per lock.
    std::map<DisplayId, double> sampledBrightness_;
    DisplayId nextDisplayId_ = 1;
    bool observesDisplayChanges_ = false;
    std::vector<QMetaObject::Connection> displayConnections_;
    bool reconcileScheduled_ = false;
    // The paint watch tells where the windows were drawn over: no redraw on the clock's second.
    bool paintWatched_ = false;
    // No screens at all (a closed lid): retry with a growing delay, logged once per episode.
    bool reconcileDeferred_ = false;
    int reconcileRetryMs_ = 50;
    std::unique_ptr<LockTimer> reconcileRetryTimer_, clockTimer_;
};

}  // namespace tarnwick

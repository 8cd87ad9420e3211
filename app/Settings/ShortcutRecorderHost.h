#pragma once
// A settings row's shortcut recorder: the recording control, the owner's
// verdict on every recorded shortcut (refused: the control shows the row's
// shortcut again), and the global lock hot keys kept out of the way while a
// shortcut is typed, so that typing the lock combination records it instead
// of locking.
//
// The hot keys are suspended when recording starts and resumed when it ends,
// however it ends: a key, Escape, a click, focus loss, a new shortcut from the
// owner, or the host being destroyed in the middle (its row removed, its pane
// left). GUI thread only.

#include <QWidget>
#include <functional>

#include "HotKeys/LockShortcut.h"

namespace tarnwick {

class HotKeyCenter;
class ShortcutRecorderView;

class ShortcutRecorderHost : public QWidget {
public:
    // Answers whether the recorded shortcut is taken.
    using ChangeHandler = std::function<bool(const LockShortcut&)>;

    // `recordOnAppear`: recording starts on the next event-loop turn, once the
    // control sits in its window. The hot-key center must outlive the host.
    ShortcutRecorderHost(LockShortcut shortcut, bool recordOnAppear, ChangeHandler onChange, HotKeyCenter& hotKeys,
                         QWidget* parent = nullptr, std::function<void()> beep = {});
    ~ShortcutRecorderHost() override;

    // The row was evaluated again: the handler is replaced, and the control
    // is given `shortcut` only when it shows another one (so a recording in
    // progress goes on).
    void update(LockShortcut shortcut, ChangeHandler onChange);

    ShortcutRecorderView* view() const { return view_; }

private:
    void recordingChanged(bool recording);
    void installChangeHandler();

    LockShortcut shortcut_;
    ChangeHandler onChange_;
    HotKeyCenter& hotKeys_;
    ShortcutRecorderView* view_;
    bool suspendedHere_ = false;
};

}  // namespace tarnwick

#include "Settings/ShortcutRecorderHost.h"

#include <QPointer>
#include <QTimer>
#include <QVBoxLayout>

#include "HotKeys/HotKeyCenter.h"
#include "Views/ShortcutRecorderView.h"

namespace tarnwick {

ShortcutRecorderHost::ShortcutRecorderHost(LockShortcut shortcut, bool recordOnAppear, ChangeHandler onChange,
                                           HotKeyCenter& hotKeys, QWidget* parent, std::function<void()> beep)
    : QWidget(parent),
      shortcut_(std::move(shortcut)),
      onChange_(std::move(onChange)),
      hotKeys_(hotKeys),
      view_(new ShortcutRecorderView(shortcut_, this, std::move(beep))) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setFixedSize(160, 28);
    view_->onRecordingChange = [this](bool recording) { recordingChanged(recording); };
    installChangeHandler();
    if (recordOnAppear) {
        QPointer<ShortcutRecorderView> view(view_);
        QTimer::singleShot(0, view_, [view] {
            if (view) view->beginRecording();
        });
    }
}

ShortcutRecorderHost::~ShortcutRecorderHost() {
    // The control goes with us and reports nothing more: give the hot keys
    // back here, or they would stay off until the window closes.
    view_->onRecordingChange = nullptr;
    view_->onChange = nullptr;
    if (suspendedHere_) recordingChanged(false);
}

void ShortcutRecorderHost::installChangeHandler() {
    view_->onChange = [this, previous = shortcut_, handler = onChange_](const LockShortcut& recorded) {
        const bool taken = handler && handler(recorded);
        if (!taken) view_->update(previous);
    };
}

void ShortcutRecorderHost::update(LockShortcut shortcut, ChangeHandler onChange) {
    shortcut_ = std::move(shortcut);
    onChange_ = std::move(onChange);
    installChangeHandler();
    if (!(view_->shortcut() == shortcut_)) view_->update(shortcut_);
}

void ShortcutRecorderHost::recordingChanged(bool recording) {
    if (recording) {
        if (hotKeys_.isSuspended()) return;
        hotKeys_.suspend();
        suspendedHere_ = true;
    } else {
        suspendedHere_ = false;
        if (!hotKeys_.isSuspended()) return;
        hotKeys_.resume();
    }
}

}  // namespace tarnwick

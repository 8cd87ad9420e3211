#pragma once
// The small control in which the user records a global lock shortcut: it shows
// the current shortcut, starts recording when clicked, takes the next key
// combination typed and reports it through onChange. A combination without
// Control, Alt or Super is refused with a beep and recording goes on; Escape
// cancels. The owner (a settings row) sets the callbacks after making it, and
// turns the global hot keys off while onRecordingChange says true.
// Main thread only. The callbacks run inside the view's own event handling: an
// owner that removes the view from there uses deleteLater().

#include <QWidget>
#include <functional>

#include "HotKeys/ShortcutRecorder.h"

class QLabel;

namespace tarnwick {

class ShortcutRecorderView : public QWidget {
public:
    // `beep` defaults to the system's alert sound.
    explicit ShortcutRecorderView(LockShortcut shortcut, QWidget* parent = nullptr, std::function<void()> beep = {});

    const LockShortcut& shortcut() const { return recorder_.shortcut(); }
    bool isRecording() const { return recorder_.isRecording(); }
    const ShortcutRecorder& recorder() const { return recorder_; }
    QLabel* label() const { return label_; }

    // Shows `shortcut` and stops recording; for an owner that keeps its own
    // copy (for example after refusing a recorded duplicate).
    void update(LockShortcut shortcut) { recorder_.update(std::move(shortcut)); }
    using QWidget::update;
    // Starts recording and takes the keyboard focus.
    void beginRecording();

    std::function<void(const LockShortcut&)> onChange;
    std::function<void(bool)> onRecordingChange;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void updateAppearance();

    ShortcutRecorder recorder_;
    QLabel* label_;
};

}  // namespace tarnwick

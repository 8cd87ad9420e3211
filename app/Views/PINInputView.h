#pragma once
// The on-screen PIN entry: a row of dots over a keypad of round keys (1-9,
// then an optional Touch ID key, 0 and delete). Digits come from the keys or
// the keyboard; the last digit hands the PIN to `onComplete` at once. The view
// never checks the PIN: its owner does, and clears the digits. Main thread only.

#include <QPushButton>
#include <QWidget>
#include <functional>
#include <vector>

#include "Views/PinEntry.h"

class QFrame;

namespace tarnwick {

class KeypadKeyButton : public QPushButton {
public:
    using QPushButton::QPushButton;
};

class PINInputView : public QWidget {
public:
    struct Options {
        int length = 4;
        bool usesLightContent = true;
        bool glassEnabled = false;
        bool compact = false;
        std::function<void()> onTouchID;  // absent: a blank cell instead of the Touch ID key
        std::function<void(const std::string&)> onComplete;
    };

    explicit PINInputView(Options options, QWidget* parent = nullptr);

    const std::string& digits() const { return entry_.digits(); }
    void setDigits(const std::string& digits);
    bool isInputEnabled() const { return entry_.isEnabled(); }
    // Also sets every key's enabled state.
    void setInputEnabled(bool enabled);
    int length() const { return entry_.length(); }
    const std::vector<KeypadKeyButton*>& keypadButtons() const { return buttons_; }
    int filledDots() const;
    // Draws the keys and dots light (for a dark background) or dark.
    void setLightContent(bool light);

protected:
    void keyPressEvent(QKeyEvent* event) override;

private:
    KeypadKeyButton* makeKey(const QString& title, std::function<void()> action);
    void styleKey(KeypadKeyButton* key) const;
    void redrawDots();

    Options options_;
    PinEntry entry_;
    std::vector<QFrame*> dots_;
    std::vector<KeypadKeyButton*> buttons_;
};

}  // namespace tarnwick

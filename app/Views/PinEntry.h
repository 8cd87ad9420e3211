#pragma once
// What the PIN keypad holds and does, apart from drawing it: the digits typed
// so far, the fixed length, the enabled switch, and the moment the last digit
// completes the PIN. The keypad widget forwards every tap and key to it.

#include <functional>
#include <string>

namespace tarnwick {

class PinEntry {
public:
    // A length of 6 stays 6; anything else is 4.
    explicit PinEntry(int length, std::function<void(const std::string&)> onComplete = {});

    int length() const { return length_; }
    const std::string& digits() const { return digits_; }
    // The owner's control: replaces the digits, cut to the length and keeping
    // only ASCII digits.
    void setDigits(const std::string& digits);
    bool isEnabled() const { return enabled_; }
    void setEnabled(bool enabled) { enabled_ = enabled; }

    // One digit from a key or the keyboard; ignored while disabled or full.
    // Reaching the length reports the PIN once; the digits stay until the owner clears them.
    void append(char digit);
    void deleteLast();

    // A key press from the keyboard: `isDeleteKey` for Backspace, `character`
    // the first character the key types ignoring modifiers (0 for none).
    // True when the keypad takes the key; false passes it on. While disabled
    // every key is taken (and ignored).
    bool handleKey(bool isDeleteKey, char32_t character);

    // How many dots show as filled.
    int filledDots() const { return static_cast<int>(digits_.size()); }

private:
    int length_;
    std::string digits_;
    bool enabled_ = true;
    std::function<void(const std::string&)> onComplete_;
};

}  // namespace tarnwick

#include "Views/PinEntry.h"

#include <utility>

#include "Crypto/SecretBytes.h"

namespace tarnwick {

namespace {

// The digits are a credential. clear() and a shorter assignment leave the old
// characters in the string's buffer, so they are overwritten first.
void wipeText(std::string& text) {
    crypto::wipe({reinterpret_cast<std::uint8_t*>(text.data()), text.size()});
    text.clear();
}

}  // namespace

PinEntry::PinEntry(int length, std::function<void(const std::string&)> onComplete)
    : length_(length == 6 ? 6 : 4), onComplete_(std::move(onComplete)) {}

void PinEntry::setDigits(const std::string& digits) {
    wipeText(digits_);
    for (char c : digits) {
        if (static_cast<int>(digits_.size()) == length_) break;
        if (c >= '0' && c <= '9') digits_.push_back(c);
    }
}

void PinEntry::append(char digit) {
    if (!enabled_ || digit < '0' || digit > '9') return;
    if (static_cast<int>(digits_.size()) >= length_) return;
    digits_.push_back(digit);
    if (static_cast<int>(digits_.size()) == length_ && onComplete_) {
        // The owner may clear the digits from inside the callback; hand it a copy.
        std::string pin = digits_;
        onComplete_(pin);
        wipeText(pin);
    }
}

void PinEntry::deleteLast() {
    if (enabled_ && !digits_.empty()) digits_.pop_back();
}

bool PinEntry::handleKey(bool isDeleteKey, char32_t character) {
    if (!enabled_) return true;
    if (isDeleteKey) {
        deleteLast();
        return true;
    }
    if (character >= U'0' && character <= U'9') {
        append(static_cast<char>(character));
        return true;
    }
    return false;
}

}  // namespace tarnwick

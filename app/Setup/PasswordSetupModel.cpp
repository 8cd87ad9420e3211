#include "Setup/PasswordSetupModel.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <exception>
#include <memory>

#include "Auth/PasswordStore.h"
#include "Settings/AppSettings.h"

namespace tarnwick {
namespace {

std::string_view view(const crypto::SecretBytes& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace

PasswordSetupModel::PasswordSetupModel(PasswordStore& store, AppSettings& settings)
    : store_(store), settings_(settings) {
    if (settings_.unlockStyle() == UnlockStyle::pin) styleIndex_ = settings_.pinLength() == 6 ? 2 : 1;
}

std::string PasswordSetupModel::title() const {
    return store_.isConfigured() ? "Change Passcode" : "Set Up Tarnwick";
}

std::string PasswordSetupModel::instruction() const {
    if (firstPin_) return std::string(kReenterPin);
    return "Enter a " + std::to_string(pinLength()) + "-digit PIN";
}

void PasswordSetupModel::selectStyle(int index) {
    styleIndex_ = index >= 0 && index <= 2 ? index : 0;
    firstPin_.reset();
    status_.clear();
}

PasswordSetupModel::Result PasswordSetupModel::savePassword(const crypto::SecretBytes& password,
                                                            const crypto::SecretBytes& confirmation) {
    if (userPerceivedCharacters(view(password), kMinimumPasswordCharacters) < kMinimumPasswordCharacters) {
        status_ = kTooShort;
        return {Outcome::refused, {}};
    }
    // Bytes, not canonical equivalence: the record hashes the bytes, so a
    // confirmation that only looks the same would save a password the user
    // could never type again.
    if (!(password == confirmation)) {
        status_ = kMismatch;
        return {Outcome::refused, {}};
    }
    return commit(password, false, 4);
}

PasswordSetupModel::Result PasswordSetupModel::enterPin(const crypto::SecretBytes& pin) {
    if (mode() != Mode::pin) return {Outcome::refused, {}};
    if (!firstPin_) {
        firstPin_ = pin;
        status_.clear();
        return {Outcome::rebuild, {}};
    }
    if (!(*firstPin_ == pin)) {
        firstPin_.reset();
        status_ = kPinMismatch;
        return {Outcome::rebuild, {}};
    }
    auto result = commit(pin, true, pinLength());
    if (result.outcome == Outcome::saved) firstPin_.reset();
    return result;
}

PasswordSetupModel::Result PasswordSetupModel::commit(const crypto::SecretBytes& credential, bool isPin,
                                                      int pinLength) {
    std::string code;
    try {
        code = store_.save(view(credential));
    } catch (const std::exception& error) {
        status_ = std::string("Couldn't save: ") + error.what();
        return {Outcome::failed, {}};
    }
    settings_.setUnlockStyle(isPin ? UnlockStyle::pin : UnlockStyle::password);
    settings_.setPinLength(pinLength == 6 ? 6 : 4);
    return {Outcome::saved, std::move(code)};
}

std::size_t PasswordSetupModel::userPerceivedCharacters(std::string_view utf8, std::size_t limit) {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UText, decltype(&utext_close)> text(
        utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status), &utext_close);
    std::unique_ptr<UBreakIterator, decltype(&ubrk_close)> breaks(ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status),
                                                                  &ubrk_close);
    if (U_SUCCESS(status)) ubrk_setUText(breaks.get(), text.get(), &status);
    if (U_FAILURE(status)) return 0;
    std::size_t count = 0;
    for (int32_t at = ubrk_next(breaks.get()); at != UBRK_DONE && count < limit; at = ubrk_next(breaks.get())) ++count;
    return count;
}

}  // namespace tarnwick

#include "Auth/PasswordStore.h"

#include <unicode/bytestream.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <filesystem>
#include <system_error>

#include "AtomicFile.h"
#include "Crypto/PasswordHash.h"
#include "Crypto/SecretBytes.h"
#include "Crypto/SecureRandom.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {

namespace {

constexpr std::string_view kRecoveryAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
constexpr std::size_t kRecoverySymbols = 20;
constexpr std::size_t kSaltBytes = 32;

std::string recoveryCodeFrom(std::span<const std::uint8_t> bytes) {
    std::string code;
    code.reserve(23);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0 && i % 5 == 0) code += '-';
        // 256 is a multiple of 32, so every symbol is equally likely.
        code += kRecoveryAlphabet[bytes[i] % kRecoveryAlphabet.size()];
    }
    return code;
}

// The default (root-locale) full Unicode upper-case mapping, so that a code
// typed in lower or mixed case still matches whatever the user's locale. The
// text is a credential: the result is a wiped type and ICU's working buffer is
// cleared before it is freed. (A mapping that outgrows that buffer makes ICU
// move it, and the old one is beyond our reach.)
crypto::SecretBytes upperCased(std::span<const std::uint8_t> text) {
    icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
        icu::StringPiece(reinterpret_cast<const char*>(text.data()), static_cast<int32_t>(text.size())));
    unicode.toUpper(icu::Locale::getRoot());
    // One UTF-16 unit never takes more than three UTF-8 bytes.
    crypto::SecretBytes utf8(static_cast<std::size_t>(unicode.length()) * 3);
    icu::CheckedArrayByteSink sink(reinterpret_cast<char*>(utf8.data()), static_cast<int32_t>(utf8.size()));
    unicode.toUTF8(sink);
    const auto written = static_cast<std::size_t>(sink.NumberOfBytesWritten());
    if (char16_t* buffer = unicode.getBuffer(-1)) {
        crypto::wipe({reinterpret_cast<std::uint8_t*>(buffer),
                      static_cast<std::size_t>(unicode.getCapacity()) * sizeof(char16_t)});
        unicode.releaseBuffer(0);
    }
    return utf8.slice(0, written);
}

}  // namespace

PasswordStore::PasswordStore() : PasswordStore(SupportFolder::path() / "password.json") {
    SupportFolder::ensureExists();
}

PasswordStore::PasswordStore(std::filesystem::path fileURL, std::int64_t iterations, RandomSource random)
    : fileURL_(std::move(fileURL)), iterations_(iterations), random_(std::move(random)) {
    if (!random_) random_ = crypto::tryFillSecureRandom;
}

std::string PasswordStore::save(std::string_view password) {
    PasswordRecord record;
    record.passwordSalt = drawRandom(kSaltBytes);
    record.recoverySalt = drawRandom(kSaltBytes);
    std::string code = drawRecoveryCode();
    record.passwordHash = hash(password, record.passwordSalt, iterations_);
    record.recoveryHash = hash(code, record.recoverySalt, iterations_);
    record.iterations = iterations_;
    writeFileAtomically(fileURL_, record.encoded(), 0600);
    return code;
}

void PasswordStore::deleteRecord() {
    std::error_code ec;
    const auto status = std::filesystem::symlink_status(fileURL_, ec);
    if (!std::filesystem::exists(status)) return;
    std::filesystem::remove(fileURL_);  // throws filesystem_error
}

std::optional<PasswordRecord> PasswordStore::loadRecord() const {
    const FileReadResult read = readFileCapped(fileURL_, kMaxRecordBytes);
    if (!read.ok()) return std::nullopt;
    return PasswordRecord::decode(read.data);
}

PasswordRecordStatus PasswordStore::recordStatus() const {
    const FileReadResult read = readFileCapped(fileURL_, kMaxRecordBytes);
    switch (read.status) {
        case FileReadResult::Status::missing:
            return PasswordRecordStatus::absent;
        case FileReadResult::Status::tooLarge:
            return PasswordRecordStatus::invalid;
        case FileReadResult::Status::error:
            return PasswordRecordStatus::unreadable;
        case FileReadResult::Status::ok:
            break;
    }
    const auto record = PasswordRecord::decode(read.data);
    return record && record->hasUsableIterations() ? PasswordRecordStatus::usable : PasswordRecordStatus::invalid;
}

bool PasswordStore::isConfigured() const {
    return recordStatus() == PasswordRecordStatus::usable;
}

CredentialMatch PasswordStore::check(const crypto::SecretBytes& credential) const {
    if (credential.empty()) return CredentialMatch::none;
    const auto record = loadRecord();
    if (!record || !record->hasUsableIterations()) return CredentialMatch::none;
    if (crypto::constantTimeEqual(iteratedSaltedSha256(record->passwordSalt, credential, record->iterations),
                                  record->passwordHash)) {
        return CredentialMatch::password;
    }
    const crypto::SecretBytes upper = upperCased(credential);
    const bool recovery =
        crypto::constantTimeEqual(iteratedSaltedSha256(record->recoverySalt, upper, record->iterations),
                                  record->recoveryHash);
    return recovery ? CredentialMatch::recovery : CredentialMatch::none;
}

ByteVector PasswordStore::hash(std::string_view credential, std::span<const std::uint8_t> salt,
                               std::int64_t iterations) {
    const Sha256Digest digest = iteratedSaltedSha256(salt, asBytes(credential), iterations);
    return ByteVector(digest.begin(), digest.end());
}

std::string PasswordStore::makeRecoveryCode() {
    ByteVector bytes = randomBytes(kRecoverySymbols);
    std::string code = recoveryCodeFrom(bytes);
    crypto::wipe(bytes);
    return code;
}

ByteVector PasswordStore::randomBytes(std::size_t count) {
    ByteVector bytes(count);
    if (!crypto::tryFillSecureRandom(bytes)) throw PasswordError(PasswordError::Kind::randomBytesFailed);
    return bytes;
}

ByteVector PasswordStore::drawRandom(std::size_t count) const {
    ByteVector bytes(count);
    if (!random_(bytes)) throw PasswordError(PasswordError::Kind::randomBytesFailed);
    return bytes;
}

std::string PasswordStore::drawRecoveryCode() const {
    ByteVector bytes = drawRandom(kRecoverySymbols);
    std::string code = recoveryCodeFrom(bytes);
    crypto::wipe(bytes);
    return code;
}

}  // namespace tarnwick

#pragma once
// The one credential that unlocks the lock screen (a password, or a PIN kept
// as the text of its digits) and its one-time recovery code, never kept in
// clear: "password.json" in the support folder holds a random salt and an
// iterated SHA-256 hash of each (see PasswordRecord.h).
//
// Ownership and threads: the application makes one store and shares it by
// reference with the lock controller and the password setup window. The store
// caches nothing; every read goes to the file again. It holds no lock: use it
// from one thread at a time (the hashing is slow, so callers keep it off the
// GUI thread). Hashing costs `iterations` SHA-256 rounds per chain; a failed
// check costs two chains.
//
// Recovery code: 20 symbols of "ABCDEFGHJKLMNPQRSTUVWXYZ23456789" in four
// groups of five joined by "-" (23 characters); the hash covers the hyphens.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "Auth/PasswordError.h"
#include "Auth/PasswordRecord.h"
#include "Base64.h"
#include "Crypto/SecretBytes.h"

namespace tarnwick {

// What a read of the record file found. Only `invalid` justifies deleting the
// file: `unreadable` is an I/O failure that may pass, and deleting the only
// credential because of it would lock the user out of the lock screen.
enum class PasswordRecordStatus {
    absent,      // no file
    usable,      // read, decoded, iterations in 1...1,000,000
    invalid,     // read, but larger than the cap, undecodable or out of range
    unreadable,  // exists (or may) but could not be read: permissions, I/O, not a file
};

// The outcome of checking a typed credential against the record.
enum class CredentialMatch { none, password, recovery };

class PasswordStore {
public:
    static constexpr std::int64_t kDefaultIterations = 120000;
    // A record file larger than this is not ours and is never read into memory.
    static constexpr std::size_t kMaxRecordBytes = std::size_t{64} * 1024;

    // Fills `bytes` from a secure source; false when the source failed.
    using RandomSource = std::function<bool(std::span<std::uint8_t> bytes)>;

    // "password.json" in the support folder, 120000 rounds. Creates the support
    // folder (0700); a failure is ignored and shows up at the first save.
    PasswordStore();
    // A record at `fileURL`. `iterations` is the round count written into new
    // records (tests pass a small one; stored records always hash with their
    // own count). `random` replaces the system source (tests of its failure).
    explicit PasswordStore(std::filesystem::path fileURL, std::int64_t iterations = kDefaultIterations,
                           RandomSource random = {});

    const std::filesystem::path& fileURL() const { return fileURL_; }
    std::int64_t iterations() const { return iterations_; }

    // Replaces the record with one for `password` (its UTF-8 bytes exactly as
    // typed) and a new recovery code, with fresh salts, and returns that code:
    // the only time it exists in clear. The file is replaced atomically with
    // mode 0600, so an earlier code stops working at once and a failure leaves
    // the previous record whole.
    // Throws PasswordError (random source failed; nothing written) or
    // std::system_error (the write failed; previous record untouched).
    std::string save(std::string_view password);

    // Removes the record file; no file is not an error. Throws
    // std::filesystem::filesystem_error when the removal fails.
    void deleteRecord();

    // Reads and decodes the record (at most kMaxRecordBytes); nullopt on any
    // failure. Does not check the iteration range.
    std::optional<PasswordRecord> loadRecord() const;

    // Reads the file once and classifies what it found (see above).
    PasswordRecordStatus recordStatus() const;

    // A usable record exists: recordStatus() == usable.
    bool isConfigured() const;

    // Checks a typed credential (its UTF-8 bytes): the password first, then
    // the recovery code (upper-cased, hyphens kept as typed). No usable
    // record, or an empty credential, is `none` without hashing. Every copy
    // the check makes of the credential is wiped before it returns.
    CredentialMatch check(const crypto::SecretBytes& credential) const;

    // H1 = SHA-256(salt ‖ credential), Hk = SHA-256(Hk-1 ‖ salt ‖ credential);
    // returns the last 32-byte digest. `iterations` must be at least 1
    // (std::invalid_argument otherwise).
    static ByteVector hash(std::string_view credential, std::span<const std::uint8_t> salt, std::int64_t iterations);

    // A new recovery code from the system source. Throws PasswordError.
    static std::string makeRecoveryCode();

    // `count` bytes from the system's secure random source. Throws PasswordError.
    static ByteVector randomBytes(std::size_t count);

private:
    ByteVector drawRandom(std::size_t count) const;
    std::string drawRecoveryCode() const;

    std::filesystem::path fileURL_;
    std::int64_t iterations_;
    RandomSource random_;
};

}  // namespace tarnwick

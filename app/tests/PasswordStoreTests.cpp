#include <nlohmann/json.hpp>
#include <regex>

#include "Auth/PasswordStore.h"
#include "Storage/SupportFolder.h"
#include "TempDataHome.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

std::string hex(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) out += {digits[b >> 4], digits[b & 15]};
    return out;
}

// What the lock hands the store: the typed text's bytes in the wiped type.
crypto::SecretBytes typed(std::string_view text) {
    return crypto::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

std::string lowerCased(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

const std::regex kCodeShape("[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}-[A-HJ-NP-Z2-9]{5}");

class PasswordStoreTest : public test::TempDataHome {
protected:
    fs::path recordPath() const { return root() / "store" / "password.json"; }
    // Few rounds keep the tests fast; stored records hash with their own count.
    PasswordStore store() const { return PasswordStore(recordPath(), 3); }

    void SetUp() override {
        TempDataHome::SetUp();
        fs::create_directories(recordPath().parent_path());
    }
};

// Expected digests computed independently (Python hashlib) from the chain
// H1 = SHA-256(salt ‖ secret), Hk = SHA-256(Hk-1 ‖ salt ‖ secret).
TEST(PasswordHash, KnownAnswers) {
    struct Case {
        std::string salt, secret;
        std::int64_t rounds;
        const char* digest;
    };
    const Case cases[] = {
        {"a", "bc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},  // SHA-256("abc")
        {"salt", "password", 2, "42ae693c53eca7d81494f5835c2a7aff517381011e33cc87c71344918bd21125"},
        {"", "", 3, "aa6ac2d4961882f42a345c7615f4133dde8e6d6e7c1b6b40ae4ff6ee52c393d0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex(PasswordStore::hash(c.secret, asBytes(c.salt), c.rounds)), c.digest) << c.secret;
    }
    std::string counting(32, '\0');
    for (int i = 0; i < 32; ++i) counting[i] = static_cast<char>(i);
    // Precomposed "ä"/"ö" as typed; no normalisation happens before hashing.
    EXPECT_EQ(hex(PasswordStore::hash("p\xC3\xA4ssw\xC3\xB6rd", asBytes(counting), 1000)),
              "19e0ce955095eddcdde175d0dc07b7438c923ff91d828af5f5015a08ab5bdc08");
    EXPECT_NE(PasswordStore::hash("p\xC3\xA4sswo\xCC\x88rd", asBytes(counting), 1000),
              PasswordStore::hash("p\xC3\xA4ssw\xC3\xB6rd", asBytes(counting), 1000));
    EXPECT_THROW(PasswordStore::hash("x", asBytes(std::string_view("s")), 0), std::invalid_argument);
}

TEST(PasswordStoreStatic, RecoveryCodes) {
    const std::string a = PasswordStore::makeRecoveryCode(), b = PasswordStore::makeRecoveryCode();
    EXPECT_TRUE(std::regex_match(a, kCodeShape)) << a;
    EXPECT_NE(a, b);
    EXPECT_EQ(PasswordStore::randomBytes(32).size(), 32u);
    EXPECT_TRUE(PasswordStore::randomBytes(0).empty());
}

TEST_F(PasswordStoreTest, SavedRecordChecksPasswordAndRecoveryCode) {
    PasswordStore s = store();
    EXPECT_EQ(s.recordStatus(), PasswordRecordStatus::absent);
    const std::string code = s.save("x");
    ASSERT_TRUE(std::regex_match(code, kCodeShape)) << code;
    EXPECT_TRUE(s.isConfigured());

    std::string noHyphens = code;
    std::erase(noHyphens, '-');
    struct Case {
        std::string typed;
        CredentialMatch expected;
    };
    const Case cases[] = {
        {"x", CredentialMatch::password},
        {code, CredentialMatch::recovery},
        {lowerCased(code), CredentialMatch::recovery},
        {lowerCased(code.substr(0, 12)) + code.substr(12), CredentialMatch::recovery},
        {noHyphens, CredentialMatch::none},
        {" " + code, CredentialMatch::none},
        {"X", CredentialMatch::none},  // the password is not upper-cased
        {"x ", CredentialMatch::none},
        {"", CredentialMatch::none},
    };
    for (const auto& c : cases) EXPECT_EQ(s.check(typed(c.typed)), c.expected) << "'" << c.typed << "'";
}

TEST_F(PasswordStoreTest, RecordFileHasFiveKeysOwnerOnlyAndRoundTrips) {
    ::umask(0);
    PasswordStore s = store();
    s.save("1234");
    EXPECT_EQ(modeOf(recordPath()), 0600);
    EXPECT_EQ(std::distance(fs::directory_iterator(recordPath().parent_path()), {}), 1);

    const std::string text = contents(recordPath());
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);  // compact
    const auto json = nlohmann::json::parse(text);
    std::vector<std::string> keys;
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"iterations", "passwordHash", "passwordSalt", "recoveryHash", "recoverySalt"}));
    EXPECT_EQ(json["iterations"], 3);

    const auto record = s.loadRecord();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->passwordSalt.size(), 32u);
    EXPECT_EQ(record->recoverySalt.size(), 32u);
    EXPECT_NE(record->passwordSalt, record->recoverySalt);
    EXPECT_EQ(record->passwordHash.size(), 32u);
    EXPECT_EQ(record->encoded(), text);
    EXPECT_EQ(PasswordRecord::decode(text), record);
}

TEST_F(PasswordStoreTest, ANewSaveReplacesEverythingAndRetiresTheOldCode) {
    PasswordStore s = store();
    const std::string first = s.save("same");
    const auto before = s.loadRecord();
    const std::string second = s.save("same");
    const auto after = s.loadRecord();
    ASSERT_TRUE(before && after);
    EXPECT_NE(first, second);
    EXPECT_NE(before->passwordSalt, after->passwordSalt);
    EXPECT_NE(before->passwordHash, after->passwordHash);
    EXPECT_NE(before->recoverySalt, after->recoverySalt);
    EXPECT_NE(before->recoveryHash, after->recoveryHash);
    EXPECT_EQ(s.check(typed(first)), CredentialMatch::none);
    EXPECT_EQ(s.check(typed(second)), CredentialMatch::recovery);
}

TEST_F(PasswordStoreTest, DefaultStoreLivesInTheSupportFolderWith120000Rounds) {
    ::umask(0);
    PasswordStore s;
    EXPECT_EQ(s.fileURL(), SupportFolder::path() / "password.json");
    EXPECT_EQ(modeOf(SupportFolder::path()), 0700);
    EXPECT_EQ(s.iterations(), 120000);
    s.save("hunter2");
    EXPECT_EQ(s.loadRecord()->iterations, 120000);
    EXPECT_EQ(s.check(typed("hunter2")), CredentialMatch::password);
}

TEST_F(PasswordStoreTest, IterationCountOutsideTheRangeMakesTheRecordUnusable) {
    struct Case {
        std::int64_t iterations;
        PasswordRecordStatus status;
    };
    const Case cases[] = {
        {0, PasswordRecordStatus::invalid},         {-1, PasswordRecordStatus::invalid},
        {1'000'001, PasswordRecordStatus::invalid}, {1'000'000, PasswordRecordStatus::usable},
        {1, PasswordRecordStatus::usable},
    };
    const ByteVector salt(32, 7);
    for (const auto& c : cases) {
        PasswordRecord record{salt, {}, salt, {}, c.iterations};
        // A hash that a one-round check would match, so only the range can refuse it.
        record.passwordHash = PasswordStore::hash("pw", salt, 1);
        record.recoveryHash = PasswordStore::hash("AAAAA-AAAAA-AAAAA-AAAAA", salt, 1);
        put(recordPath(), record.encoded());
        PasswordStore s = store();
        EXPECT_EQ(s.recordStatus(), c.status) << c.iterations;
        EXPECT_EQ(s.isConfigured(), c.status == PasswordRecordStatus::usable);
        if (c.iterations < 1 || c.iterations == 1) {
            const auto expected = c.iterations == 1 ? CredentialMatch::password : CredentialMatch::none;
            EXPECT_EQ(s.check(typed("pw")), expected) << c.iterations;
        }
    }
    EXPECT_EQ(store().check(typed("aaaaa-aaaaa-aaaaa-aaaaa")), CredentialMatch::recovery);  // iterations 1, lower case
}

TEST_F(PasswordStoreTest, RecoveryCodeMatchesUnderTheFullUnicodeUpperCaseMapping) {
    const ByteVector salt(32, 7);
    PasswordRecord record{salt, PasswordStore::hash("pw", salt, 1), salt, {}, 1};
    record.recoveryHash = PasswordStore::hash("SSAAA-AAAAA-AAAAA-AAAAS", salt, 1);
    put(recordPath(), record.encoded());
    // Sharp s grows to two letters and long s becomes a plain S.
    EXPECT_EQ(store().check(typed("\u00dfaaa-aaaaa-aaaaa-aaaa\u017f")), CredentialMatch::recovery);
    EXPECT_EQ(store().check(typed("\u00dfaaa-aaaaa-aaaaa-aaaa")), CredentialMatch::none);
}

TEST_F(PasswordStoreTest, StatusTellsAnInvalidRecordFromAReadError) {
    const std::string salt = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    const std::string valid = R"({"iterations":5,"passwordHash":")" + salt + R"(","passwordSalt":")" + salt +
                              R"(","recoveryHash":")" + salt + R"(","recoverySalt":")" + salt + R"("})";
    struct Case {
        const char* name;
        std::string contents;
        PasswordRecordStatus status;
    };
    const Case cases[] = {
        {"valid", valid, PasswordRecordStatus::usable},
        {"keys in another order",
         R"({"recoverySalt":"","passwordSalt":"","iterations":1,"recoveryHash":"","passwordHash":""})",
         PasswordRecordStatus::usable},
        {"empty file", "", PasswordRecordStatus::invalid},
        {"not JSON", "{\"iterations\":", PasswordRecordStatus::invalid},
        {"an array", "[]", PasswordRecordStatus::invalid},
        {"missing key", R"({"iterations":5,"passwordHash":"","passwordSalt":"","recoveryHash":""})",
         PasswordRecordStatus::invalid},
        {"salt not base64", std::string(valid).replace(valid.find("AAAA"), 4, "A*AA"), PasswordRecordStatus::invalid},
        {"iterations as text",
         R"({"iterations":"5","passwordHash":"","passwordSalt":"","recoveryHash":"","recoverySalt":""})",
         PasswordRecordStatus::invalid},
        {"iterations fractional",
         R"({"iterations":5.5,"passwordHash":"","passwordSalt":"","recoveryHash":"","recoverySalt":""})",
         PasswordRecordStatus::invalid},
        {"iterations beyond 64 bits",
         R"({"iterations":18446744073709551615,"passwordHash":"","passwordSalt":"","recoveryHash":"","recoverySalt":""})",
         PasswordRecordStatus::invalid},
        {"deeply nested", std::string(5000, '[') + std::string(5000, ']'), PasswordRecordStatus::invalid},
        {"over 64 KiB", valid + std::string(64 * 1024, ' '), PasswordRecordStatus::invalid},
    };
    PasswordStore s = store();
    for (const auto& c : cases) {
        put(recordPath(), c.contents);
        EXPECT_EQ(s.recordStatus(), c.status) << c.name;
        EXPECT_EQ(s.loadRecord().has_value(), c.status == PasswordRecordStatus::usable) << c.name;
    }

    // Read errors: the file may be fine, so it must not be reported as invalid.
    fs::remove(recordPath());
    fs::create_directory(recordPath());
    EXPECT_EQ(s.recordStatus(), PasswordRecordStatus::unreadable);
    fs::remove(recordPath());
    if (::geteuid() != 0) {  // root reads any file
        put(recordPath(), valid);
        fs::permissions(recordPath(), fs::perms::none);
        EXPECT_EQ(s.recordStatus(), PasswordRecordStatus::unreadable);
        EXPECT_FALSE(s.isConfigured());
    }
}

TEST_F(PasswordStoreTest, DeleteIsQuietWithoutAFileAndThrowsWhenRemovalFails) {
    PasswordStore s = store();
    EXPECT_NO_THROW(s.deleteRecord());
    s.save("x");
    s.deleteRecord();
    EXPECT_FALSE(fs::exists(recordPath()));
    EXPECT_EQ(s.recordStatus(), PasswordRecordStatus::absent);

    put(recordPath() / "inside", "x");  // a non-empty folder in the record's place
    EXPECT_THROW(s.deleteRecord(), fs::filesystem_error);
}

TEST_F(PasswordStoreTest, FailedSaveLeavesThePreviousRecordWhole) {
    PasswordStore s = store();
    s.save("old");
    const std::string before = contents(recordPath());

    PasswordStore noRandom(recordPath(), 3, [](std::span<std::uint8_t>) { return false; });
    try {
        noRandom.save("new");
        ADD_FAILURE() << "save succeeded without random bytes";
    } catch (const PasswordError& e) {
        EXPECT_EQ(e, PasswordError(PasswordError::Kind::randomBytesFailed));
        EXPECT_STREQ(e.what(), "Couldn't generate secure random data.");
    }
    EXPECT_EQ(contents(recordPath()), before);
    EXPECT_EQ(s.check(typed("old")), CredentialMatch::password);

    // The replacement itself fails: the error reaches the caller and no
    // temporary file is left beside the destination.
    const fs::path blocked = root() / "blocked" / "password.json";
    put(blocked / "inside", "x");
    EXPECT_THROW(PasswordStore(blocked, 3).save("new"), std::system_error);
    EXPECT_EQ(std::distance(fs::directory_iterator(blocked.parent_path()), {}), 1);
}

}  // namespace
}  // namespace tarnwick

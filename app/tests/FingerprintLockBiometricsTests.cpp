#include <gtest/gtest.h>

#include <QTest>
#include <optional>
#include <string>
#include <vector>

#include "Lock/FingerprintLockBiometrics.h"
#include "memory/MemoryBiometricAuth.h"

namespace tarnwick {
namespace {

using Reader = BiometricAuth;

struct Case {
    const char* name;
    Reader::Result result;
    LockBiometrics::Outcome outcome;
    const char* logLine;  // nullptr: nothing logged
};

TEST(FingerprintLockBiometrics, PassesTheOutcomeOnAndLogsWhyItDidNotSucceed) {
    const Case cases[] = {
        {"match", {Reader::Outcome::success, "", false}, LockBiometrics::Outcome::success, nullptr},
        {"no match",
         {Reader::Outcome::failed, "verify-no-match", false},
         LockBiometrics::Outcome::failed,
         "biometric evaluate failed: verify-no-match"},
        {"no reader",
         {Reader::Outcome::failed, "no fingerprint service", true},
         LockBiometrics::Outcome::failed,
         "biometrics unavailable: no fingerprint service"},
        {"no finger",
         {Reader::Outcome::cancelled, "", false},
         LockBiometrics::Outcome::cancelled,
         "biometric evaluate failed: unknown"},
        {"locked out",
         {Reader::Outcome::lockedOut, "too many tries", false},
         LockBiometrics::Outcome::lockedOut,
         "biometric evaluate failed: too many tries"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MemoryBiometricAuth reader;
        reader.available = true;
        std::vector<std::string> log;
        FingerprintLockBiometrics biometrics(reader, [&](const std::string& line) { log.push_back(line); });
        std::optional<LockBiometrics::Outcome> outcome;
        biometrics.evaluate("unlock Tarnwick", [&](LockBiometrics::Outcome o) { outcome = o; });
        reader.end(c.result);
        ASSERT_TRUE(QTest::qWaitFor([&] { return outcome.has_value(); }, 5000));
        EXPECT_EQ(*outcome, c.outcome);
        EXPECT_EQ(log, c.logLine ? std::vector<std::string>{c.logLine} : std::vector<std::string>{});
    }
}

TEST(FingerprintLockBiometrics, GivesAnOpenEvaluationBackWhenTheLockScreenGoes) {
    MemoryBiometricAuth reader;
    reader.available = true;
    bool called = false;
    {
        FingerprintLockBiometrics biometrics(reader, {});
        biometrics.evaluate("unlock Tarnwick", [&](LockBiometrics::Outcome) { called = true; });
        ASSERT_TRUE(reader.open());
    }
    EXPECT_FALSE(reader.open()) << "the reader is still held for a lock screen that is gone";
    ASSERT_TRUE(QTest::qWaitFor([&] { return called; }, 5000));

    // An evaluation that already ended is not cancelled again.
    {
        FingerprintLockBiometrics biometrics(reader, {});
        bool done = false;
        biometrics.evaluate("unlock Tarnwick", [&](LockBiometrics::Outcome) { done = true; });
        reader.end({Reader::Outcome::success, "", false});
        ASSERT_TRUE(QTest::qWaitFor([&] { return done; }, 5000));
    }
    EXPECT_EQ(reader.cancels, 1);
}

}  // namespace
}  // namespace tarnwick

// Owner authentication against the real PAM library, the process running
// under pam_wrapper (see PamWrapper.h).

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "EventLoopWait.h"
#include "PamWrapper.h"
#include "linux/LinuxOwnerAuthenticator.h"
#include "linux/PamPasswordCheck.h"
#include "memory/MemoryBiometricAuth.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

// Where main() put the PAM service files and the password database.
fs::path serviceDir() {
    return ::getenv("PAM_WRAPPER_SERVICE_DIR");
}

TEST(PamPasswordCheckTest, ChecksThePasswordOfTheAccountForTheService) {
    struct Case {
        std::string service, user, password;
        bool expected;
    };
    const Case cases[] = {
        {"tarnwick", "owner", "correct horse", true},
        {"tarnwick", "owner", "wrong", false},
        {"tarnwick", "owner", "", false},
        {"tarnwick", "stranger", "correct horse", false},
        {"tarnwick", "", "correct horse", false},
        // pam_matrix's account step refuses a service the user is not allowed.
        {"other-service", "owner", "correct horse", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PamPasswordCheck::verify(c.service, c.user, c.password), c.expected)
            << c.service << " " << c.user << " " << c.password;
}

TEST(PamPasswordCheckTest, UsesOurServiceWhereTheSystemHasIt) {
    EXPECT_EQ(PamPasswordCheck::serviceName(serviceDir()), "tarnwick");
    EXPECT_EQ(PamPasswordCheck::serviceName(serviceDir() / "missing"), "login");
    EXPECT_FALSE(PamPasswordCheck::currentUser().empty());
}

class OwnerAuthenticatorTest : public ::testing::Test {
protected:
    LinuxOwnerAuthenticator::PasswordCheck pamCheck() {
        return [](const std::string& password) { return PamPasswordCheck::verify("tarnwick", "owner", password); };
    }
    // Types into the open dialog and presses Allow.
    static void submit(LinuxOwnerAuthenticator& auth, const QString& password) {
        QDialog* d = auth.passwordDialog();
        ASSERT_NE(d, nullptr);
        d->findChild<QLineEdit*>("password")->setText(password);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }

    MemoryBiometricAuth fingerprint;
    std::optional<bool> result;
    int completions = 0;
    OwnerAuthenticator::Completion record() {
        return [this](bool ok) {
            ++completions;
            result = ok;
        };
    }
};

TEST_F(OwnerAuthenticatorTest, WithoutAFingerTheAccountPasswordIsAskedAndCheckedThroughPam) {
    LinuxOwnerAuthenticator auth(fingerprint, pamCheck());
    auth.authenticate("allow Codex to apply a patch", record());
    ASSERT_NE(auth.passwordDialog(), nullptr);
    EXPECT_EQ(fingerprint.evaluations, 0);
    const auto labels = auth.passwordDialog()->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                            [](QLabel* l) { return l->text() == "Tarnwick wants to allow Codex to apply a patch."; }));

    submit(auth, "wrong");
    QLabel* error = auth.passwordDialog()->findChild<QLabel*>("error");
    ASSERT_TRUE(test::waitUntil([&] { return !error->text().isEmpty(); }));
    EXPECT_FALSE(result) << "a wrong password leaves the question open";
    EXPECT_TRUE(auth.passwordDialog()->isEnabled());

    submit(auth, "correct horse");
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_EQ(auth.passwordDialog(), nullptr);
    QCoreApplication::processEvents();
    EXPECT_EQ(completions, 1);
}

TEST_F(OwnerAuthenticatorTest, CancelAndASecondRequestEndTheOpenOneAsFailed) {
    LinuxOwnerAuthenticator auth(fingerprint, pamCheck());
    auth.authenticate("allow Claude Code to run ls", record());
    auth.passwordDialog()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);

    result.reset();
    auth.authenticate("first", record());
    auth.authenticate("second", record());
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result) << "the first ended unanswered";
    EXPECT_NE(auth.passwordDialog(), nullptr) << "the second is open";
    EXPECT_EQ(completions, 2);
}

TEST_F(OwnerAuthenticatorTest, AnEnrolledFingerIsAskedFirst) {
    fingerprint.available = true;
    LinuxOwnerAuthenticator auth(fingerprint, pamCheck());

    auth.authenticate("allow Codex to run ls", record());
    EXPECT_EQ(auth.passwordDialog(), nullptr);
    fingerprint.end({BiometricAuth::Outcome::success, ""});
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);

    result.reset();
    auth.authenticate("allow Codex to run ls", record());
    fingerprint.end({BiometricAuth::Outcome::cancelled, "cancelled"});
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result) << "cancelling the finger cancels";

    result.reset();
    auth.authenticate("allow Codex to run ls", record());
    fingerprint.end({BiometricAuth::Outcome::lockedOut, "too many tries"});
    ASSERT_TRUE(test::waitUntil([&] { return auth.passwordDialog() != nullptr; }))
        << "a locked reader leaves the password";
    submit(auth, "correct horse");
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
}

TEST_F(OwnerAuthenticatorTest, CancelEndsOnlyTheAuthenticationItNamesAndClosesItsDialog) {
    int checks = 0;
    LinuxOwnerAuthenticator auth(fingerprint, [&](const std::string& password) {
        ++checks;
        return PamPasswordCheck::verify("tarnwick", "owner", password);
    });
    const auto first = auth.authenticate("allow Claude Code to run ls", record());
    QPointer<QDialog> dialog = auth.passwordDialog();
    ASSERT_NE(dialog, nullptr);
    EXPECT_TRUE(auth.cancel(first));
    EXPECT_EQ(auth.passwordDialog(), nullptr);
    ASSERT_FALSE(dialog.isNull()) << "deleted on the next turn";
    EXPECT_FALSE(dialog->isVisible()) << "closed at once";
    // Typed into the closed dialog before it is gone: goes nowhere.
    dialog->findChild<QLineEdit*>("password")->setText("correct horse");
    dialog->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    ASSERT_TRUE(test::waitUntil([&] { return result.has_value(); }));
    EXPECT_FALSE(*result);
    EXPECT_EQ(checks, 0) << "no password was checked";
    EXPECT_FALSE(auth.cancel(first)) << "it has ended";

    // A ticket of an authentication that was replaced names nothing.
    result.reset();
    const auto second = auth.authenticate("second", record());
    const auto third = auth.authenticate("third", record());
    EXPECT_NE(second, third);
    EXPECT_FALSE(auth.cancel(second));
    EXPECT_NE(auth.passwordDialog(), nullptr) << "the open one stays";

    // A finger reading stops, and the reader is given back.
    fingerprint.available = true;
    const auto finger = auth.authenticate("allow Codex to run ls", record());
    EXPECT_EQ(auth.passwordDialog(), nullptr);
    ASSERT_TRUE(fingerprint.open());
    EXPECT_TRUE(auth.cancel(finger));
    EXPECT_FALSE(fingerprint.open());
    EXPECT_EQ(fingerprint.cancels, 1);
    QCoreApplication::processEvents();
    ASSERT_TRUE(test::waitUntil([&] { return completions == 4; }));
    EXPECT_FALSE(*result);
    QCoreApplication::processEvents();
    EXPECT_EQ(auth.passwordDialog(), nullptr) << "a cancelled reading does not fall back to the password";
    EXPECT_EQ(completions, 4);
}

// A check whose request ended goes on alone: Allow on the next card neither
// waits for it nor hears its late answer.
TEST_F(OwnerAuthenticatorTest, AllowAfterACancelledCheckNeverWaitsForIt) {
    // The first card's check holds until the test lets it go, then says yes
    // too late. Bounded, so that an authenticator that waits for it fails
    // after that long instead of hanging.
    struct Gate {
        std::mutex mutex;
        std::condition_variable changed;
        bool entered = false, open = false, ended = false;
    };
    constexpr std::chrono::milliseconds kHold{20000};
    const auto gate = std::make_shared<Gate>();
    LinuxOwnerAuthenticator auth(fingerprint, [gate, hold = kHold](const std::string& password) {
        if (password != "late yes") return password == "correct horse";
        std::unique_lock lock(gate->mutex);
        gate->entered = true;
        gate->changed.notify_all();
        gate->changed.wait_for(lock, hold, [&] { return gate->open; });
        gate->ended = true;
        return true;
    });
    const auto checkEnded = [&] {
        const std::lock_guard lock(gate->mutex);
        return gate->ended;
    };

    const auto first = auth.authenticate("allow Claude Code to run ls", record());
    submit(auth, "late yes");
    {
        std::unique_lock lock(gate->mutex);
        ASSERT_TRUE(gate->changed.wait_for(lock, kHold, [&] { return gate->entered; }));
    }
    ASSERT_TRUE(auth.cancel(first));
    ASSERT_TRUE(test::waitUntil([&] { return completions == 1; }));
    EXPECT_FALSE(*result);

    auth.authenticate("allow Claude Code to run rm", record());
    QElapsedTimer stall;
    stall.start();
    submit(auth, "wrong");
    const auto stalled = std::chrono::milliseconds(stall.elapsed());
    EXPECT_FALSE(checkEnded()) << "Allow returned only once the cancelled check had ended";
    EXPECT_LT(stalled, kHold / 100);
    QLabel* error = auth.passwordDialog()->findChild<QLabel*>("error");
    ASSERT_TRUE(test::waitUntil([&] { return !error->text().isEmpty(); }));
    EXPECT_FALSE(checkEnded()) << "the second card was answered only once the first check had ended";

    {
        const std::lock_guard lock(gate->mutex);
        gate->open = true;
    }
    gate->changed.notify_all();
    // Its thread lets go of the check only after posting the late yes,
    // which the loop then delivers and the authenticator turns away.
    ASSERT_TRUE(test::waitUntil([&] { return gate.use_count() == 2; })) << "the test's and the authenticator's";
    QCoreApplication::processEvents();
    ASSERT_NE(auth.passwordDialog(), nullptr) << "the late yes allowed the next card";
    EXPECT_EQ(completions, 1);
    submit(auth, "correct horse");
    ASSERT_TRUE(test::waitUntil([&] { return completions == 2; }));
    EXPECT_TRUE(*result);
}

}  // namespace
}  // namespace tarnwick::test

int main(int argc, char** argv) {
    if (!tarnwick::test::reexecUnderPamWrapper(argv, PAM_WRAPPER_PATH, PAM_MATRIX_PATH)) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tarnwick::test::removePamWrapperFiles();
    return status;
}

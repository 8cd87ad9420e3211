// The approval card against the real agent bridge: the real tarnwick-hook
// program holds a permission request, the card's Allow asks the owner for
// the account password (PAM under pam_wrapper), and only the request the
// card showed is decided.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <filesystem>
#include <fstream>
#include <memory>

#include "Agents/AgentBridge.h"
#include "EventLoopWait.h"
#include "MenuBar/PanelControls.h"
#include "MenuBar/Sections/AgentsSectionView.h"
#include "MenuBar/Sections/ApprovalCardView.h"
#include "TempDataHome.h"
#include "linux/LinuxOwnerAuthenticator.h"
#include "linux/PamPasswordCheck.h"
#include "memory/MemoryBiometricAuth.h"

namespace tarnwick::test {
namespace {

namespace fs = std::filesystem;

const std::string kRow = "claudeCode:a6881f56-1024-4af2-b5b8-8abc45bd1692";

std::string fixture(const std::string& name) {
    std::ifstream in(fs::path(AGENT_FIXTURES) / name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::string withCommand(const std::string& command) {
    std::string text = fixture("claude-code/PermissionRequest.json");
    const std::string from = "echo hello > /home/user/out.txt";
    text.replace(text.find(from), from.size(), command);
    return text;
}

class ApprovalCardPam : public TempDataHome {
protected:
    void SetUp() override {
        TempDataHome::SetUp();
        auth = std::make_unique<LinuxOwnerAuthenticator>(
            fingerprint, [](const std::string& pw) { return PamPasswordCheck::verify("tarnwick", "owner", pw); });
        bridge = std::make_unique<AgentBridge>(*auth);
        bridge->shouldHoldApproval = [](const ApprovalRequest&) { return true; };
        bridge->start();
        section = std::make_unique<AgentsSectionView>(*bridge, phone, expanded);
        section->resize(320, 400);
        section->show();
    }
    void TearDown() override {
        section.reset();
        bridge.reset();
        auth.reset();
        for (auto& p : hooks) p->waitForFinished(5000);
        hooks.clear();
        TempDataHome::TearDown();
    }

    QProcess* hold(const std::string& input) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral(HOOK_PATH), {"claude", "--wait", "60"});
        EXPECT_TRUE(p->waitForStarted(5000));
        p->write(input.data(), qint64(input.size()));
        p->closeWriteChannel();
        hooks.push_back(std::move(p));
        return hooks.back().get();
    }
    std::string finish(QProcess* p) {
        EXPECT_TRUE(test::waitUntil([p] { return p->state() == QProcess::NotRunning; }));
        return p->readAllStandardOutput().toStdString();
    }
    // Opens the row's card once it shows `command`.
    ApprovalCardView* cardShowing(const std::string& command) {
        EXPECT_TRUE(test::waitUntil([&] {
            if (!section->openCard() && section->rowWidget(kRow) && !section->rows().empty() &&
                section->rows()[0].isApproval)
                section->tapRow(kRow);
            return section->openCard() && section->openCard()->model().command == command;
        })) << command;
        return section->openCard();
    }
    void typePassword(const QString& password) {
        ASSERT_TRUE(test::waitUntil([&] { return auth->passwordDialog() != nullptr; }));
        QDialog* d = auth->passwordDialog();
        d->findChild<QLineEdit*>("password")->setText(password);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }

    MemoryBiometricAuth fingerprint;
    std::unique_ptr<LinuxOwnerAuthenticator> auth;
    std::unique_ptr<AgentBridge> bridge;
    StubCompanionStatusProvider phone;
    std::optional<std::string> expanded;
    std::unique_ptr<AgentsSectionView> section;
    std::vector<std::unique_ptr<QProcess>> hooks;
};

TEST_F(ApprovalCardPam, AllowDecidesOnlyTheRequestTheCardShowed) {
    QProcess* first = hold(withCommand("make deploy"));
    ApprovalCardView* card = cardShowing("make deploy");
    ASSERT_NE(card, nullptr);
    card->allowButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return auth->passwordDialog() != nullptr; }));

    // While the owner types, the agent's request changes (answered in the
    // terminal, then asked again with another command).
    QProcess* second = hold(withCommand("rm -rf build"));
    EXPECT_EQ(finish(first), "") << "the first request was withdrawn";
    ASSERT_NE(cardShowing("rm -rf build"), nullptr) << "the card shows the new request";
    EXPECT_FALSE(section->openCard()->denyButton()->isEnabled());
    EXPECT_FALSE(section->openCard()->allowButton()->isEnabled());

    typePassword("correct horse");
    ASSERT_TRUE(test::waitUntil([&] { return auth->passwordDialog() == nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(second->state(), QProcess::Running) << "the request nobody saw being allowed stays held";
    ASSERT_NE(section->openCard(), nullptr);
    EXPECT_EQ(section->openCard()->model().command, "rm -rf build");

    // Allowing what the card now shows asks again and decides it: its
    // buttons take clicks a moment after it took the old card's place, so a
    // double click meant for the old card never decides it.
    ASSERT_TRUE(test::waitUntil([&] { return section->openCard()->allowButton()->isEnabled(); }));
    section->openCard()->allowButton()->click();
    typePassword("wrong");
    QLabel* error = auth->passwordDialog()->findChild<QLabel*>("error");
    ASSERT_TRUE(test::waitUntil([&] { return !error->text().isEmpty() && auth->passwordDialog()->isEnabled(); }));
    EXPECT_EQ(second->state(), QProcess::Running) << "a wrong password changes nothing";
    typePassword("correct horse");
    const std::string out = finish(second);
    EXPECT_NE(out.find("\"allow\""), std::string::npos) << out;
    EXPECT_TRUE(test::waitUntil([&] { return section->openCard() == nullptr; })) << "the card goes with the request";
}

TEST_F(ApprovalCardPam, DenyNeedsNoAuthenticationAndCancelChangesNothing) {
    // Markup and a right-to-left override in the command: the card and the
    // password question both show them as they are.
    const std::string command = "ls <span style='display:none'>; rm -rf ~</span>\\u202e";
    QProcess* hook = hold(withCommand(command));
    ApprovalCardView* card = cardShowing("ls <span style='display:none'>; rm -rf ~</span><U+202E>");
    ASSERT_NE(card, nullptr);
    card->allowButton()->click();
    ASSERT_TRUE(test::waitUntil([&] { return auth->passwordDialog() != nullptr; }));
    auto* question = auth->passwordDialog()->findChild<QLabel*>("reason");
    ASSERT_NE(question, nullptr);
    EXPECT_EQ(question->textFormat(), Qt::PlainText);
    EXPECT_EQ(question->text(),
              "Tarnwick wants to allow Claude Code to run ls <span style='display:none'>; rm -rf ~</span><U+202E>.");
    auth->passwordDialog()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(test::waitUntil([&] { return auth->passwordDialog() == nullptr; }));
    QCoreApplication::processEvents();
    EXPECT_EQ(section->openCard(), card) << "the card stays as it was";
    EXPECT_EQ(hook->state(), QProcess::Running);

    card->denyButton()->click();
    EXPECT_EQ(auth->passwordDialog(), nullptr) << "Deny asks nobody";
    const std::string out = finish(hook);
    EXPECT_NE(out.find("\"deny\""), std::string::npos) << out;
    EXPECT_TRUE(test::waitUntil([&] { return section->openCard() == nullptr; }));
    EXPECT_EQ(expanded, kRow) << "the open card stays named until the panel clears it";
}

}  // namespace
}  // namespace tarnwick::test

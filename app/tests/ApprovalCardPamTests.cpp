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
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "Agents/AgentBridge.h"
#include "EventLoopWait.h"
#include "Logging/AppLog.h"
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
        build();
    }
    void TearDown() override {
        takeDown();
        TempDataHome::TearDown();
    }
    void build() {
        auth = std::make_unique<LinuxOwnerAuthenticator>(fingerprint, [this](const std::string& pw) {
            ++checking;
            while (holdCheck) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            const bool ok = PamPasswordCheck::verify("tarnwick", "owner", pw);
            ++checked;
            return ok;
        });
        bridge = std::make_unique<AgentBridge>(*auth);
        bridge->shouldHoldApproval = [](const ApprovalRequest&) { return true; };
        bridge->start();
        expanded.reset();
        section = std::make_unique<AgentsSectionView>(*bridge, phone, expanded);
        section->resize(320, 400);
        section->show();
    }
    void takeDown() {
        holdCheck = false;
        // A check runs on alone, even past its authenticator: this fixture,
        // which it counts in, must outlive it.
        EXPECT_TRUE(test::waitUntil([this] { return checked == checking; }));
        section.reset();
        bridge.reset();
        auth.reset();
        for (auto& p : hooks) p->waitForFinished(5000);
        hooks.clear();
    }

    QProcess* hold(const std::string& input, int waitSeconds = 60) {
        auto p = std::make_unique<QProcess>();
        p->start(QStringLiteral(HOOK_PATH), {"claude", "--wait", QString::number(waitSeconds)});
        EXPECT_TRUE(p->waitForStarted(5000));
        p->write(input.data(), qint64(input.size()));
        p->closeWriteChannel();
        hooks.push_back(std::move(p));
        return hooks.back().get();
    }
    // An event of the agent, through the hook as the agent sends it.
    void send(const std::string& input) { (void)finish(hold(input)); }
    static int countLog(const std::string& text) {
        std::ifstream in(AppLog::fileURL());
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
        return n;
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
    // While set, a password check waits before it asks PAM.
    std::atomic<bool> holdCheck{false};
    std::atomic<int> checking{0}, checked{0};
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

    // The owner was asked about the first: that question went with it.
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

// A subagent's request shows nowhere in Claude Code's terminal while it is
// held: its card says so; the main agent's does not need to.
TEST_F(ApprovalCardPam, ASubagentsCardSaysItsTerminalWaits) {
    std::string subagent = withCommand("make test");
    const std::string mode = "\"permission_mode\": \"default\",";
    subagent.insert(subagent.find(mode) + mode.size(), " \"agent_id\": \"af5753a26a35ba605\",");
    QProcess* mine = hold(withCommand("make deploy"));
    ApprovalCardView* card = cardShowing("make deploy");
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->subagentLabel(), nullptr);
    card->denyButton()->click();
    EXPECT_NE(finish(mine).find("\"deny\""), std::string::npos);

    QProcess* theirs = hold(subagent);
    card = cardShowing("make test");
    ASSERT_NE(card, nullptr);
    ASSERT_NE(card->subagentLabel(), nullptr);
    EXPECT_EQ(card->subagentLabel()->text().toStdString(),
              "A subagent asks: Claude Code's terminal shows this only if nobody answers here or on the phone within "
              "90\xC2\xA0s.");
    ASSERT_TRUE(test::waitUntil([&] { return card->denyButton()->isEnabled(); }));
    card->denyButton()->click();
    EXPECT_NE(finish(theirs).find("\"deny\""), std::string::npos);
}

// However the request ends while its owner is being asked to allow it, the
// question goes with it: the dialog closes or the finger reading stops, a
// password typed or still being checked decides nothing, and the log says
// once which request ended and why.
TEST_F(ApprovalCardPam, TheOwnersQuestionEndsWithItsRequest) {
    enum class Asking { password, finger, passwordBeingChecked };
    using End = std::function<void(QProcess * hook, const Uuid& request)>;
    struct Case {
        const char* name;
        Asking asking;
        int waitSeconds;
        End end;
        std::string why;
        // Part of what the hook prints; absent when it was killed.
        std::optional<std::string> hookSays;
    };
    const std::string asked = fixture("claude-code/PermissionRequest.json");
    const Case cases[] = {
        {"the phone denies", Asking::password, 60,
         [this](QProcess*, const Uuid& id) {
             bridge->broker().decide({id, AgentDecision::Decision::deny});
         },
         "denied on the phone", "\"deny\""},
        {"the phone allows", Asking::finger, 60,
         [this](QProcess*, const Uuid& id) {
             bridge->broker().decide({id, AgentDecision::Decision::approve});
         },
         "allowed on the phone", "\"allow\""},
        {"the card's Deny", Asking::password, 60,
         [this](QProcess*, const Uuid&) { section->openCard()->denyButton()->click(); }, "denied in the panel",
         "\"deny\""},
        {"the wait runs out", Asking::password, 8, [](QProcess*, const Uuid&) {}, "its wait ran out", ""},
        {"its call ran (answered in the terminal)", Asking::password, 60,
         [this](QProcess*, const Uuid&) { send(fixture("claude-code/PostToolUse.json")); }, "its call ran", ""},
        {"the turn ends", Asking::finger, 60,
         [this](QProcess*, const Uuid&) { send(fixture("claude-code/Stop.json")); }, "its agent went on without it",
         ""},
        {"the session ends", Asking::password, 60,
         [this](QProcess*, const Uuid&) { send(fixture("claude-code/SessionEnd.json")); },
         "its agent went on without it", ""},
        {"Claude Code stops its hook", Asking::password, 60, [](QProcess* hook, const Uuid&) { hook->kill(); },
         "its hook hung up", std::nullopt},
        {"Tarnwick stops following the agents", Asking::password, 60,
         [this](QProcess*, const Uuid&) { bridge->stop(); }, "the bridge stopped", ""},
        {"the phone denies while the password is checked", Asking::passwordBeingChecked, 60,
         [this](QProcess*, const Uuid& id) {
             bridge->broker().decide({id, AgentDecision::Decision::deny});
         },
         "denied on the phone", "\"deny\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        takeDown();
        build();
        fingerprint.available = c.asking == Asking::finger;
        const int cancelsBefore = fingerprint.cancels;
        QProcess* hook = hold(asked, c.waitSeconds);
        ApprovalCardView* card = cardShowing("echo hello > /home/user/out.txt");
        ASSERT_NE(card, nullptr);
        const Uuid id = card->model().requestID;
        card->allowButton()->click();
        QPointer<QDialog> dialog;
        if (c.asking == Asking::finger) {
            ASSERT_TRUE(fingerprint.open());
        } else {
            ASSERT_TRUE(test::waitUntil([&] { return auth->passwordDialog() != nullptr; }));
            dialog = auth->passwordDialog();
        }
        if (c.asking == Asking::passwordBeingChecked) {
            holdCheck = true;
            const int before = checking;
            typePassword("correct horse");
            ASSERT_TRUE(test::waitUntil([&] { return checking > before; }));
        }

        c.end(hook, id);
        EXPECT_TRUE(test::waitUntil([&] { return (!dialog || !dialog->isVisible()) && !fingerprint.open(); }))
            << "the question goes with its request";
        EXPECT_EQ(auth->passwordDialog(), nullptr);
        if (c.asking == Asking::finger) {
            EXPECT_EQ(fingerprint.cancels, cancelsBefore + 1) << "the reader is given back";
        }
        for (QWidget* w : QApplication::topLevelWidgets()) {
            EXPECT_FALSE(qobject_cast<QDialog*>(w) && w->isVisible()) << "no dialog is left behind";
        }
        if (c.asking == Asking::passwordBeingChecked) {
            // The owner's right password comes back after the phone's no.
            const int before = checked;
            holdCheck = false;
            ASSERT_TRUE(test::waitUntil([&] { return checked > before; }));
        }
        if (c.hookSays) {
            const std::string out = finish(hook);
            if (c.hookSays->empty()) {
                EXPECT_EQ(out, "");
            } else {
                EXPECT_NE(out.find(*c.hookSays), std::string::npos) << out;
            }
        }
        if (bridge->isStarted()) {
            EXPECT_TRUE(test::waitUntil([&] { return section->openCard() == nullptr; })) << "the card goes too";
        }
        EXPECT_EQ(auth->passwordDialog(), nullptr) << "a late answer opens nothing again";
        EXPECT_EQ(
            countLog("agent approval claudeCode Bash " + id.string() + ": owner authentication cancelled, " + c.why),
            1);
        EXPECT_EQ(countLog(id.string() + ": owner authentication cancelled"), 1) << "one line per request";
        fingerprint.available = false;
    }
}

}  // namespace
}  // namespace tarnwick::test

// Pairing a phone from the desktop: the owner's password (the real PAM
// library under pam_wrapper) opens pairing, the phone (the library's own
// phone side over TCP on the loopback interface) pairs with what the window
// shows, and the pairing window's screens, light and dark.

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>

#include <QApplication>
#include <QDialog>
#include <QDialogButtonBox>
#include <QDir>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "ChildProcesses.h"
#include "Companion/CompanionController.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionKeychain.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PairingPresenter.h"
#include "Companion/PairingWindowController.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhonePairing.h"
#include "CompanionTestPhone.h"
#include "CompanionTestStore.h"
#include "Logging/AppLog.h"
#include "PamWrapper.h"
#include "SecretServiceDaemon.h"
#include "SilentService.h"
#include "TempDataHome.h"
#include "linux/LibsecretStore.h"
#include "linux/LinuxOwnerAuthenticator.h"
#include "linux/PamPasswordCheck.h"
#include "memory/MemoryBiometricAuth.h"
#include "memory/MemoryGattPeripheral.h"
#include "memory/MemoryDefaults.h"
#include "memory/MemorySecretStore.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using test::serveUntil;
using test::whileServing;

PhoneIdentity makePhone(std::string name) {
    auto signer = std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate());
    return PhoneIdentity{Uuid::random(), std::move(name), crypto::X25519PrivateKey::generate(), signer};
}

// What a camera reads off the screen: the QR code in a picture, decoded by
// an independent reader.
std::string scan(const QString& picture) {
    const std::string command = "zbarimg --raw -q '" + picture.toStdString() + "' 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        while (auto n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

QString screenshot(const char* name) {
    QDir().mkpath(TARNWICK_SCREENSHOT_DIR);
    return QString(TARNWICK_SCREENSHOT_DIR "/") + name + ".png";
}

QPalette darkTheme() {
    QPalette dark = QApplication::palette();
    dark.setColor(QPalette::Window, QColor(40, 40, 42));
    dark.setColor(QPalette::WindowText, QColor(235, 235, 235));
    dark.setColor(QPalette::Text, QColor(235, 235, 235));
    dark.setColor(QPalette::PlaceholderText, QColor(160, 160, 165));
    return dark;
}

class PairingTest : public test::TempDataHome {
protected:
    std::shared_ptr<MemorySecretStore> store = std::make_shared<MemorySecretStore>();
    MemoryBiometricAuth fingerprint;
    LinuxOwnerAuthenticator ownerAuth{fingerprint, [](const std::string& password) {
                                          return PamPasswordCheck::verify("tarnwick", "owner", password);
                                      }};
    // The offers' clock: now, plus what a test lets pass.
    Date start = std::chrono::system_clock::now();
    std::chrono::seconds passed{0};
    int windowsPresented = 0;
    std::unique_ptr<CompanionController> controller;

    std::function<void(CompanionController::Link&)> adjustLink;
    std::shared_ptr<MemoryDefaults> settings = std::make_shared<MemoryDefaults>();

    void makeController(std::shared_ptr<SecretStore> secrets = nullptr) {
        CompanionController::Link link;
        // The settings outlive a controller, as the application's do.
        link.defaults = settings;
        if (adjustLink) adjustLink(link);
        link.secrets = secrets ? std::move(secrets) : store;
        link.loopbackOnly = true;
        link.hostName = [] { return std::string("Studio"); };
        link.ownerAuth = &ownerAuth;
        link.pairingClock = [this] { return start + passed; };
        controller = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; },
                                                           [this] { controller->setLocked(true); }, std::move(link));
        controller->presentPairingWindow = [this] { ++windowsPresented; };
        controller->start();
        // The identity is read off the GUI thread.
        EXPECT_TRUE(test::serveUntil([&] { return !controller->isStarting(); }));
    }

    // The controller's answer to a request, once the store has saved the
    // phone (or at once when it is refused); rethrows its failure.
    PairAccept acceptPairing(const PairRequest& request) {
        struct Outcome {
            bool done = false;
            std::optional<PairAccept> accept;
            std::exception_ptr error;
        };
        auto outcome = std::make_shared<Outcome>();
        controller->acceptPairing(request, [outcome](std::optional<PairAccept> accept, std::exception_ptr error) {
            *outcome = Outcome{true, std::move(accept), error};
        });
        EXPECT_TRUE(serveUntil([&] { return outcome->done; }));
        if (outcome->error) std::rethrow_exception(outcome->error);
        if (!outcome->accept) throw std::runtime_error("no answer");
        return *outcome->accept;
    }

    // Types the password into the open dialog and presses Allow.
    void answer(const QString& password) {
        ASSERT_TRUE(serveUntil([&] { return ownerAuth.passwordDialog() != nullptr; }));
        QDialog* d = ownerAuth.passwordDialog();
        d->findChild<QLineEdit*>("password")->setText(password);
        d->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Ok)->click();
    }
    void authenticate() {
        controller->showPairing();
        answer("correct horse");
        ASSERT_TRUE(serveUntil([&] { return controller->isPairingSessionOpen(); }));
    }

    // The phone's request for the invitation the desktop shows now.
    PairRequest requestFor(const PhoneIdentity& phone) {
        const auto url = controller->companionStatus().pairingPayload;
        EXPECT_TRUE(url);
        return PhonePairing::makeRequest(PairingInvitation::fromUrlString(url.value_or("")), phone, start).request;
    }
    static PairRequest tampered(PairRequest r) {
        r.sealed.back() ^= 0x01;
        return r;
    }

    // Pairs over TCP with a scanned URL and the code the owner compares, then
    // opens the session on the same connection.
    std::shared_ptr<SecureSession> pairOverNetwork(const PhoneIdentity& phone, const std::string& url,
                                                   const std::string& shownCode, PairedMac* mac = nullptr) {
        const PairingInvitation invitation = PairingInvitation::fromUrlString(url);
        EXPECT_EQ(invitation.verificationCode(), shownCode) << "the phone shows another code";
        auto [request, pending] = PhonePairing::makeRequest(invitation, phone, std::chrono::system_clock::now());
        auto connection = NetworkFrameConnection::connect(NetworkEndpoint{"127.0.0.1", *controller->listeningPort()});
        const PairedMac paired = whileServing([&] { return PhoneLink::pair(connection, request, pending, 10); });
        if (mac) *mac = paired;
        return whileServing([&] { return PhoneLink::open(connection, phone, paired, 10); });
    }

    static Message receive(SecureSession& s) {
        return whileServing([&] { return s.receive({}, Deadline::after(10)); });
    }

    std::string log() const { return contents(AppLog::fileURL()); }
    bool logged(const std::string& text) const { return log().find(text) != std::string::npos; }
};

TEST_F(PairingTest, OnlyTheOwnersPasswordOpensPairingAndAPhonePairsWithWhatTheWindowShows) {
    makeController();
    auto windowController = std::make_unique<PairingWindowController>(*controller);
    PairingWindowController& window = *windowController;
    controller->presentPairingWindow = [&] { window.show(); };

    // Reached through the provider, outside a pairing session: nothing.
    controller->beginPairing();
    EXPECT_FALSE(controller->pairingOffer());
    EXPECT_FALSE(controller->listeningPort());
    EXPECT_TRUE(logged("companion: pairing refused outside a pairing session"));

    controller->showPairing();
    controller->showPairing();  // a second request while the first is open asks nothing more
    ASSERT_TRUE(serveUntil([&] { return ownerAuth.passwordDialog() != nullptr; }));
    const auto labels = ownerAuth.passwordDialog()->findChildren<QLabel*>();
    EXPECT_TRUE(std::any_of(labels.begin(), labels.end(),
                            [](QLabel* l) { return l->text() == "Tarnwick wants to pair an iPhone."; }));
    answer("wrong");
    QLabel* error = ownerAuth.passwordDialog()->findChild<QLabel*>("error");
    ASSERT_TRUE(serveUntil([&] { return !error->text().isEmpty(); }));
    EXPECT_FALSE(controller->pairingOffer()) << "a wrong password opens nothing";
    EXPECT_EQ(window.window(), nullptr);

    answer("correct horse");
    ASSERT_TRUE(serveUntil([&] { return window.window() && window.window()->isVisible(); }));
    ASSERT_TRUE(controller->pairingOffer());
    ASSERT_TRUE(controller->listeningPort()) << "the transports come up for the new phone";
    PairingWindow& w = *window.window();
    ASSERT_EQ(w.content().screen, PairingScreen::showingCode);
    ASSERT_NE(w.qrCode(), nullptr);

    // The camera's view of the window and the code the owner reads off it.
    const QString picture = screenshot("pairing-window-scan");
    ASSERT_TRUE(w.grab().save(picture));
    const std::string url = scan(picture);
    EXPECT_EQ(url, w.qrCode()->payload()) << "the drawn QR code does not read back as the invitation";
    EXPECT_TRUE(url.starts_with("tarnwick://pair?d="));
    const std::string shownCode = w.codeLabel()->text().toStdString();
    EXPECT_EQ(shownCode.size(), 7u);

    const PhoneIdentity phone = makePhone("Ada's phone");
    PairedMac mac;
    auto session = pairOverNetwork(phone, url, shownCode, &mac);
    EXPECT_TRUE(receive(*session).as<Status>()) << "the new phone's session opens with a status";
    EXPECT_EQ(mac.deviceID, controller->identity()->deviceID);
    ASSERT_TRUE(serveUntil([&] { return w.content().screen == PairingScreen::succeeded; }));
    EXPECT_EQ(w.titleLabel()->text(), "Paired with Ada's phone");
    EXPECT_FALSE(controller->pairingOffer()) << "an offer pairs once";
    const auto stored = test::storedPhones(*store);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].deviceID, phone.deviceID);
    EXPECT_TRUE(logged("companion: paired Ada's phone " + phone.deviceID.string()));

    // Done closes the window, which ends the pairing session; the phone
    // stays paired and reachable.
    w.button("Done")->click();
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(controller->isPairingSessionOpen());
    controller->beginPairing();
    EXPECT_FALSE(controller->pairingOffer());
    EXPECT_TRUE(controller->listeningPort());

    // A new controller on the same store knows the phone.
    session->close();
    windowController.reset();
    controller.reset();
    makeController();
    ASSERT_TRUE(controller->pairedPhone());
    EXPECT_EQ(controller->companionStatus().pairedDeviceName, "Ada's phone");
    auto again = whileServing([&] {
        return PhoneLink::open(NetworkFrameConnection::connect({"127.0.0.1", *controller->listeningPort()}), phone, mac,
                               10);
    });
    EXPECT_TRUE(receive(*again).as<Status>());
}

TEST_F(PairingTest, NoPairingWithoutTheOwnerOrWhileLocked) {
    makeController();

    // Cancelled.
    controller->showPairing();
    ASSERT_TRUE(serveUntil([&] { return ownerAuth.passwordDialog() != nullptr; }));
    ownerAuth.passwordDialog()->findChild<QDialogButtonBox*>()->button(QDialogButtonBox::Cancel)->click();
    ASSERT_TRUE(serveUntil([&] { return !controller->isAuthorizingPairing(); }));
    EXPECT_TRUE(logged("companion: pairing not authorized (owner not authenticated)"));

    // Locked while the owner was typing: the right password opens nothing.
    controller->showPairing();
    ASSERT_TRUE(serveUntil([&] { return ownerAuth.passwordDialog() != nullptr; }));
    controller->setLocked(true);
    answer("correct horse");
    ASSERT_TRUE(serveUntil([&] { return !controller->isAuthorizingPairing(); }));
    EXPECT_TRUE(logged("companion: pairing not authorized (denied)"));
    EXPECT_FALSE(controller->isPairingSessionOpen());

    // Locked: no question at all.
    controller->showPairing();
    QCoreApplication::processEvents();
    EXPECT_EQ(ownerAuth.passwordDialog(), nullptr);
    EXPECT_FALSE(controller->isAuthorizingPairing());
    EXPECT_FALSE(controller->pairingOffer());
    EXPECT_EQ(windowsPresented, 0);
}

TEST_F(PairingTest, AnOfferLapsesAfterThreeBadRequestsOrItsTimeAndRefusesWhileLocked) {
    makeController();
    authenticate();
    ASSERT_EQ(windowsPresented, 1);
    const PhoneIdentity phone = makePhone("Ada's phone");
    const auto code = [](const std::function<void()>& f) {
        try {
            f();
        } catch (const CompanionError& e) {
            return e.code();
        }
        ADD_FAILURE() << "accepted";
        return CompanionError::Code::timedOut;
    };

    // Two bad requests leave the offer; the good third one pairs.
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(code([&] { acceptPairing(tampered(requestFor(phone))); }), CompanionError::Code::pairingProofInvalid);
    EXPECT_EQ(controller->pairingOffer()->failedAttempts(), 2);
    EXPECT_TRUE(controller->companionStatus().pairingPayload);
    acceptPairing(requestFor(phone));
    EXPECT_EQ(controller->companionStatus().pairingPhase, PairingPhase::succeeded);

    // Three bad ones spend it: nothing of it is shown any longer.
    controller->beginPairing();
    EXPECT_EQ(controller->companionStatus().pairingPhase, PairingPhase::showingCode);
    const PairRequest bad = tampered(requestFor(phone));
    for (int i = 0; i < 3; ++i) EXPECT_THROW(acceptPairing(bad), CompanionError);
    CompanionStatus s = controller->companionStatus();
    EXPECT_FALSE(s.pairingPayload);
    EXPECT_FALSE(s.pairingCode);
    EXPECT_FALSE(s.pairingExpiresAt);
    EXPECT_EQ(code([&] { acceptPairing(bad); }), CompanionError::Code::pairingOfferUnknown);

    // Locked: refused without counting an attempt.
    controller->beginPairing();
    const PairRequest good = requestFor(phone);
    controller->setLocked(true);
    EXPECT_EQ(code([&] { acceptPairing(good); }), CompanionError::Code::pairingOfferUnknown);
    EXPECT_EQ(controller->pairingOffer()->failedAttempts(), 0);
    controller->beginPairing();
    EXPECT_EQ(controller->pairingOffer()->invitation().secret,
              PairingInvitation::fromUrlString(*controller->companionStatus().pairingPayload).secret)
        << "no new offer while locked";
    controller->setLocked(false);

    // Past its 300 s: the code and its expiry stay readable, the QR code
    // goes, and a request is refused as expired without counting.
    passed = 301s;
    s = controller->companionStatus();
    EXPECT_FALSE(s.pairingPayload);
    EXPECT_TRUE(s.pairingCode);
    EXPECT_TRUE(s.pairingExpiresAt);
    EXPECT_EQ(code([&] { acceptPairing(good); }), CompanionError::Code::pairingOfferExpired);
    EXPECT_EQ(controller->pairingOffer()->failedAttempts(), 0);
}

TEST_F(PairingTest, APhonesNameReachesTheWindowAndTheLogWithoutControlCharacters) {
    makeController();
    authenticate();
    const PhoneIdentity phone = makePhone("Ada\n[2026-01-01] forged\x1b[2J\xc2\x85 phone");
    acceptPairing(requestFor(phone));
    EXPECT_EQ(controller->companionStatus().pairedDeviceName, "Ada[2026-01-01] forged[2J phone");
    EXPECT_TRUE(logged("companion: paired Ada[2026-01-01] forged[2J phone " + phone.deviceID.string()));
    const PairingContent shown = PairingPresenter::content(controller->companionStatus(), false);
    EXPECT_EQ(shown.title, "Paired with Ada[2026-01-01] forged[2J phone");
}

TEST_F(PairingTest, UnpairingForgetsTheStoredPhoneAndAStaleInvitationCannotPair) {
    makeController();
    authenticate();
    const PhoneIdentity ada = makePhone("Ada's phone");
    const std::string staleUrl = *controller->companionStatus().pairingPayload;
    const std::string staleCode = *controller->companionStatus().pairingCode;
    PairedMac mac;
    auto session = pairOverNetwork(ada, staleUrl, staleCode, &mac);
    ASSERT_TRUE(receive(*session).as<Status>());
    controller->endPairing();
    ASSERT_TRUE(controller->listeningPort());

    // Outside a session the listener admits no pairing: the old invitation
    // is refused and the paired phone stays.
    const PhoneIdentity eve = makePhone("Eve");
    EXPECT_ANY_THROW(pairOverNetwork(eve, staleUrl, staleCode));
    ASSERT_EQ(test::storedPhones(*store).size(), 1u);
    EXPECT_EQ(test::storedPhones(*store)[0].deviceID, ada.deviceID);

    controller->unpair();
    EXPECT_TRUE(receive(*session).as<Unpair>());
    EXPECT_FALSE(controller->companionStatus().isPaired());
    // The record goes off the GUI thread, and the listener once the Unpair
    // is handed on.
    EXPECT_TRUE(serveUntil([&] { return test::storedPhones(*store).empty() && !controller->listeningPort(); }));
}

// The desktop's own secret store: a real keyring daemon on a bus of this
// test's own, talked to from a child process (see passesOnBus).
TEST_F(PairingTest, ThePairedPhoneLivesInTheSecretServiceAcrossARestartUntilUnpaired) {
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    test::SecretServiceDaemon keyring(root() / "keyring", bus.address());
    ASSERT_TRUE(keyring.start("correct horse"));
    EXPECT_TRUE(test::passesOnBus(bus.address(), [&] {
        auto secrets = std::make_shared<LibsecretStore>();
        makeController(secrets);
        ASSERT_TRUE(controller->hasIdentity());
        authenticate();
        const PhoneIdentity phone = makePhone("Ada's phone");
        acceptPairing(requestFor(phone));

        controller.reset();
        makeController(secrets);
        ASSERT_TRUE(controller->pairedPhone());
        EXPECT_EQ(controller->pairedPhone()->deviceID, phone.deviceID);
        EXPECT_EQ(controller->companionStatus().pairedDeviceName, "Ada's phone");

        controller->unpair();
        // The store's work runs in order on its own thread: once the new
        // identity is in, the phone's record is gone.
        ASSERT_TRUE(serveUntil([&] { return controller->hasIdentity() && !controller->isStarting(); }));
        EXPECT_FALSE(controller->unpairingPending());
        EXPECT_TRUE(test::storedPhones(*secrets).empty());
    }));
}

// "Delete app data" erases the keys: the deletion itself is a change of the
// keyring, and a keyring unlocked later (the alert of what could not be
// deleted asks for it) is another. Neither may write a new identity back.
TEST_F(PairingTest, AfterEverythingIsErasedNoNewIdentityIsWrittenBack) {
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    test::SecretServiceDaemon keyring(root() / "keyring", bus.address());
    ASSERT_TRUE(keyring.start("correct horse"));
    EXPECT_TRUE(test::passesOnBus(bus.address(), [&] {
        auto secrets = std::make_shared<LibsecretStore>();
        makeController(secrets);
        ASSERT_TRUE(controller->hasIdentity());
        bool done = false;
        std::string notDeleted = "?";
        controller->eraseAll([&](const std::string& n) {
            done = true;
            notDeleted = n;
        });
        ASSERT_TRUE(serveUntil([&] { return done; }));
        EXPECT_EQ(notDeleted, "");
        // Time for the keyring's change signals and a retry to come.
        serveUntil([] { return false; }, 3s);
        EXPECT_FALSE(controller->hasIdentity());
        EXPECT_FALSE(secrets->read(CompanionKeychain::serviceName(), CompanionKeychain::identityAccount))
            << "a new identity was written after the erase";
    }));
}

// After an automatic login the keyring is locked: the link waits, saying
// so, and comes up without a restart once the keyring is unlocked (here the
// daemon comes back unlocked, and its signals say so).
TEST_F(PairingTest, APairedPhoneComesBackOnceTheLockedKeyringIsUnlocked) {
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    const auto home = root() / "keyring";
    Uuid phoneID;
    {
        test::SecretServiceDaemon first(home, bus.address());
        ASSERT_TRUE(first.start("correct horse"));
        const PhoneIdentity phone = makePhone("Ada's phone");
        phoneID = phone.deviceID;
        ASSERT_TRUE(test::passesOnBus(bus.address(), [&] {
            LibsecretStore secrets;
            CompanionKeychain keychain(secrets);
            keychain.loadOrCreateIdentity("Studio");
            keychain.savePairedPhone(PairedPhone{phone.deviceID, phone.name, phone.transportPublicKeyData(),
                                                 phone.signingKey->publicKeyData(), std::chrono::system_clock::now()});
        }));
    }
    const std::string address = bus.address();
    EXPECT_TRUE(test::passesOnBus(address, [&] {
        auto locked = std::make_unique<test::SecretServiceDaemon>(home, address);
        ASSERT_TRUE(locked->start(std::nullopt));
        // Only the keyring's own word brings the link up within this test.
        adjustLink = [](CompanionController::Link& link) { link.keyringRetryScale = 1000; };
        makeController(std::make_shared<LibsecretStore>());
        EXPECT_FALSE(controller->hasIdentity());
        EXPECT_TRUE(controller->companionStatus().needsKeyring());
        controller->showPairing();
        EXPECT_EQ(windowsPresented, 1);
        EXPECT_FALSE(controller->isAuthorizingPairing()) << "no password asked";

        locked.reset();
        test::SecretServiceDaemon unlocked(home, address);
        ASSERT_TRUE(unlocked.start("correct horse"));
        ASSERT_TRUE(serveUntil([&] { return controller->pairedPhone().has_value(); }, 20s));
        EXPECT_EQ(controller->pairedPhone()->deviceID, phoneID);
        EXPECT_FALSE(controller->companionStatus().needsKeyring());
        EXPECT_TRUE(controller->listeningPort());
        EXPECT_TRUE(logged("companion: identity available; companion link enabled"));
    }));
}

// The secret store writes only while the test lets it.
class GatedStore final : public SecretStore {
public:
    explicit GatedStore(std::shared_ptr<MemorySecretStore> inner) : inner_(std::move(inner)) {}
    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        return inner_->read(service, account);
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        std::unique_lock lock(mutex_);
        if (!open_) waiting = true;
        opened_.wait_for(lock, 30s, [&] { return open_; });
        inner_->write(service, account, data);
    }
    // A write is (or was) held back.
    std::atomic<bool> waiting{false};
    void remove(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        inner_->remove(service, account);
    }
    std::vector<std::string> accounts(const std::string& service) override {
        std::lock_guard lock(mutex_);
        return inner_->accounts(service);
    }
    void setOpen(bool open) {
        {
            std::lock_guard lock(mutex_);
            open_ = open;
        }
        opened_.notify_all();
    }

private:
    std::shared_ptr<MemorySecretStore> inner_;
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = true;
};

// Saving the new phone waits for the keyring off the GUI thread: meanwhile
// the window keeps its code, and it says "paired" once the phone is saved.
TEST_F(PairingTest, ThePhoneIsSavedOffTheGuiThreadAndShownPairedOnceSaved) {
    auto gated = std::make_shared<GatedStore>(store);
    makeController(gated);
    authenticate();
    const PhoneIdentity phone = makePhone("Ada's phone");
    const std::string code = *controller->companionStatus().pairingCode;
    gated->setOpen(false);
    bool answered = false;
    controller->acceptPairing(requestFor(phone), [&](std::optional<PairAccept> accept, std::exception_ptr error) {
        EXPECT_TRUE(accept);
        EXPECT_FALSE(error);
        answered = true;
    });
    EXPECT_FALSE(answered) << "the GUI thread waited for the keyring";
    const CompanionStatus saving = controller->companionStatus();
    EXPECT_EQ(saving.pairingPhase, PairingPhase::showingCode);
    EXPECT_EQ(saving.pairingCode, code);
    EXPECT_TRUE(saving.pairingPayload);
    EXPECT_FALSE(controller->pairedPhone());

    gated->setOpen(true);
    ASSERT_TRUE(serveUntil([&] { return answered; }));
    EXPECT_EQ(controller->companionStatus().pairingPhase, PairingPhase::succeeded);
    ASSERT_EQ(test::storedPhones(*store).size(), 1u);
    EXPECT_EQ(test::storedPhones(*store)[0].deviceID, phone.deviceID);
}

// The owner closes the window while the new phone is being saved: the save
// still ends, the phone is paired and told so, and the link stays as a paired
// phone needs it, so the phone comes back after its first session.
TEST_F(PairingTest, ClosingTheWindowWhileTheNewPhoneIsSavedLeavesTheLinkUpForIt) {
    auto gated = std::make_shared<GatedStore>(store);
    adjustLink = [](CompanionController::Link& link) {
        link.bluetooth = [](GattPeripheralDelegate& delegate) {
            return std::make_unique<MemoryGattPeripheral>(delegate);
        };
    };
    makeController(gated);
    authenticate();
    ASSERT_TRUE(controller->listeningPort());
    ASSERT_TRUE(controller->bluetoothRunning());
    const PhoneIdentity phone = makePhone("Ada's phone");
    const PairingInvitation invitation =
        PairingInvitation::fromUrlString(*controller->companionStatus().pairingPayload);
    gated->setOpen(false);
    PairedMac mac;
    auto paired = std::async(std::launch::async, [&, port = *controller->listeningPort()] {
        auto [request, pending] = PhonePairing::makeRequest(invitation, phone, std::chrono::system_clock::now());
        auto connection = NetworkFrameConnection::connect(NetworkEndpoint{"127.0.0.1", port});
        mac = PhoneLink::pair(connection, request, pending, 10);
        return PhoneLink::open(connection, phone, mac, 10);
    });
    ASSERT_TRUE(serveUntil([&] { return gated->waiting.load(); }));
    controller->endPairing();  // the window closes
    gated->setOpen(true);
    ASSERT_TRUE(serveUntil([&] { return paired.wait_for(0s) == std::future_status::ready; }));
    auto session = paired.get();
    EXPECT_TRUE(receive(*session).as<Status>());
    ASSERT_TRUE(controller->pairedPhone());
    EXPECT_EQ(controller->pairedPhone()->deviceID, phone.deviceID);
    EXPECT_TRUE(controller->bluetoothRunning()) << "the paired phone reaches us over Bluetooth too";

    // The phone goes and comes back.
    session->close();
    ASSERT_TRUE(serveUntil([&] { return controller->sessionCount() == 0; }));
    ASSERT_TRUE(controller->listeningPort()) << "nothing listens for the paired phone";
    auto again = whileServing([&] {
        return PhoneLink::open(NetworkFrameConnection::connect({"127.0.0.1", *controller->listeningPort()}), phone, mac,
                               10);
    });
    EXPECT_TRUE(receive(*again).as<Status>());
}

// The phone's request is right but the keyring will not keep it: the window
// says the phone is not paired (not that the code expired), and a new code
// is one click away.
TEST_F(PairingTest, AKeyringThatWillNotKeepTheNewPhoneIsSaidSoAndANewCodeFollows) {
    auto guarded = std::make_shared<test::GuardedStore>(store);
    makeController(guarded);
    PairingWindowController window(*controller);
    controller->presentPairingWindow = [&] { window.show(); };
    authenticate();
    ASSERT_TRUE(window.window() && window.window()->isVisible());
    guarded->refuseWrites = true;
    const PhoneIdentity phone = makePhone("Ada's phone");
    EXPECT_THROW(acceptPairing(requestFor(phone)), std::exception);
    EXPECT_FALSE(controller->pairedPhone());
    PairingWindow& w = *window.window();
    EXPECT_EQ(w.content().title, "iPhone not paired");
    EXPECT_NE(w.content().message.find("Ada's phone"), std::string::npos) << w.content().message;
    EXPECT_NE(w.content().message.find("keyring"), std::string::npos) << w.content().message;
    EXPECT_TRUE(w.grab().save(screenshot("pairing-not-saved")));
    EXPECT_TRUE(logged("companion: pairing not saved ("));

    guarded->refuseWrites = false;
    ASSERT_NE(w.button("Show a New Code"), nullptr);
    w.button("Show a New Code")->click();
    EXPECT_EQ(w.content().screen, PairingScreen::showingCode);
    ASSERT_TRUE(w.content().payload) << "a fresh code";
    acceptPairing(requestFor(phone));
    EXPECT_EQ(w.content().screen, PairingScreen::succeeded);
}

// The window opened while the link could not pair said to unlock (or to
// make) the keyring. Once that is done, pairing goes on under the open
// window as opening it does: the owner's password, then a fresh code.
TEST_F(PairingTest, WhenTheKeyringOpensUnderTheOpenWindowTheOwnerIsAskedAndACodeFollows) {
    const struct {
        const char* what;
        bool keyringExists;
        const char* advice;
        // The keyring opens while the desktop is locked: the code comes
        // once it is unlocked, without a click.
        bool desktopLocked = false;
    } cases[] = {
        {"a locked keyring, then unlocked", true, "once the keyring is unlocked"},
        {"no keyring, then one made", false, "once one is created"},
        {"a locked keyring, unlocked while the desktop is locked", true, "once the keyring is unlocked", true},
    };
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    const std::string address = bus.address();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto home = root() / (c.keyringExists ? (c.desktopLocked ? "lockedDesktop" : "locked") : "none");
        if (c.keyringExists) {
            test::SecretServiceDaemon first(home, address);
            ASSERT_TRUE(first.start("correct horse"));
        }
        EXPECT_TRUE(test::passesOnBus(address, [&] {
            auto closed = std::make_unique<test::SecretServiceDaemon>(home, address);
            ASSERT_TRUE(closed->start(std::nullopt));
            // Only the keyring's own word brings the link up within this test.
            adjustLink = [](CompanionController::Link& link) { link.keyringRetryScale = 1000; };
            makeController(std::make_shared<LibsecretStore>());
            PairingWindowController window(*controller);
            controller->presentPairingWindow = [&] { window.show(); };
            controller->showPairing();
            ASSERT_TRUE(window.window() && window.window()->isVisible());
            PairingWindow& w = *window.window();
            EXPECT_EQ(w.content().screen, PairingScreen::unavailable);
            EXPECT_NE(w.content().message.find(c.advice), std::string::npos) << w.content().message;
            EXPECT_TRUE(w.grab().save(screenshot(c.keyringExists ? "pairing-keyring-locked" : "pairing-no-keyring")));
            EXPECT_EQ(ownerAuth.passwordDialog(), nullptr) << "no password for a pairing that cannot happen";

            if (c.desktopLocked) controller->setLocked(true);
            closed.reset();
            test::SecretServiceDaemon open(home, address);
            ASSERT_TRUE(open.start("correct horse"));
            if (c.desktopLocked) {
                ASSERT_TRUE(serveUntil([&] { return controller->hasIdentity(); }, 20s));
                serveUntil([] { return false; }, 200ms);
                EXPECT_EQ(ownerAuth.passwordDialog(), nullptr) << "a question while the desktop is locked";
                controller->setLocked(false);
            }
            ASSERT_TRUE(serveUntil([&] { return ownerAuth.passwordDialog() != nullptr; }, 20s))
                << "the window waits on: " << w.content().title;
            // Behind the dialog no code has been shown yet, so none expired.
            EXPECT_EQ(w.content().screen, PairingScreen::showingCode);
            EXPECT_EQ(w.content().squareText, PairingPresenter::awaitingOwnerText);
            EXPECT_FALSE(w.content().squareButton);
            EXPECT_EQ(w.button("Show a New Code"), nullptr);
            answer("correct horse");
            ASSERT_TRUE(serveUntil([&] { return w.content().payload.has_value(); }));
            EXPECT_EQ(w.content().screen, PairingScreen::showingCode);
            EXPECT_TRUE(w.qrCode());
            EXPECT_TRUE(w.isVisible());
        }));
    }
}

// Quitting while the Secret Service takes calls and never answers one: the
// phone link goes within the quit's bound, dropping what waited for the
// keyring and abandoning the call in flight.
TEST_F(PairingTest, QuittingWithASecretServiceThatNeverAnswersIsBounded) {
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    test::SilentService silent(bus.address(), {"org.freedesktop.secrets"});
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(test::passesOnBus(bus.address(), [&] {
        CompanionController::Link link;
        link.secrets = std::make_shared<LibsecretStore>();
        link.loopbackOnly = true;
        auto hanging = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; }, [] {},
                                                             std::move(link));
        hanging->start();      // the identity's read waits for the keyring
        hanging->unpairAll();  // and more behind it
        EXPECT_TRUE(hanging->isStarting());
        const auto before = std::chrono::steady_clock::now();
        hanging.reset();
        const auto took = std::chrono::steady_clock::now() - before;
        // Half the keyring call's own limit: a quit that waited for it would take all of it.
        EXPECT_LT(took, 2500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
        EXPECT_TRUE(logged("secret store calls dropped at quit"));
    }));
}

// A Secret Service that takes every call and never answers one: the link
// says that the keyring does not answer, not that it is locked or missing,
// in the one text the window, the settings and the panel show.
TEST_F(PairingTest, ASecretServiceThatNeverAnswersIsSaidToNotAnswer) {
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    test::SilentService silent(bus.address(), {"org.freedesktop.secrets"});
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(test::passesOnBus(bus.address(), [&] {
        CompanionController::Link link;
        link.secrets = std::make_shared<LibsecretStore>();
        link.loopbackOnly = true;
        CompanionController controller([](const UnlockVerification&) { return false; }, [] {}, std::move(link));
        controller.start();
        // The store's own time limit ends the read.
        ASSERT_TRUE(serveUntil([&] { return controller.companionStatus().needsKeyring(); }, 60s));
        const CompanionStatus status = controller.companionStatus();
        EXPECT_EQ(status.keyring, KeyringProblem::notAnswering);
        const PairingContent window = PairingPresenter::content(status, false);
        EXPECT_EQ(window.screen, PairingScreen::unavailable);
        EXPECT_NE(window.message.find("does not answer"), std::string::npos) << window.message;
        EXPECT_EQ(window.message.find("unlock"), std::string::npos) << window.message;
        EXPECT_EQ(window.message, PairingPresenter::keyringNotice(status));
    }));
}

// Reads, writes and listings kept in memory, deletions sent to the desktop's
// Secret Service; how long each deletion took is noted.
class TimedDeletions final : public SecretStore {
public:
    explicit TimedDeletions(std::shared_ptr<SecretStore> service) : service_(std::move(service)) {}
    std::optional<crypto::SecretBytes> read(const std::string& service, const std::string& account) override {
        std::lock_guard lock(mutex_);
        return memory_.read(service, account);
    }
    void write(const std::string& service, const std::string& account, std::span<const std::uint8_t> data) override {
        std::lock_guard lock(mutex_);
        memory_.write(service, account, data);
    }
    void remove(const std::string& service, const std::string& account) override {
        timed([&] { service_->remove(service, account); });
    }
    std::vector<std::string> accounts(const std::string& service) override {
        std::lock_guard lock(mutex_);
        return memory_.accounts(service);
    }
    void cancelCalls() override { service_->cancelCalls(); }

    std::atomic<int> started{0}, ended{0};
    std::vector<std::chrono::steady_clock::duration> took;  // under mutex_
    std::mutex mutex_;

private:
    void timed(const std::function<void()>& call) {
        ++started;
        const auto begun = std::chrono::steady_clock::now();
        try {
            call();
        } catch (const SecretStoreError&) {
        }
        {
            std::lock_guard lock(mutex_);
            took.push_back(std::chrono::steady_clock::now() - begun);
        }
        ++ended;
    }
    std::shared_ptr<SecretStore> service_;
    MemorySecretStore memory_;
};

// At quit the keyring's call in flight is cancelled, and so is every call
// its task makes after it: the second deletion of "Delete app data" does
// not wait out its own time limit on a service that never answers.
TEST_F(PairingTest, AtQuitTheKeyringsLaterCallsFailAtOnceToo) {
    test::PrivateBus bus(root());
    ASSERT_TRUE(bus.start());
    test::SilentService silent(bus.address(), {"org.freedesktop.secrets"});
    ASSERT_TRUE(silent.ok());
    EXPECT_TRUE(test::passesOnBus(bus.address(), [&] {
        auto store = std::make_shared<TimedDeletions>(std::make_shared<LibsecretStore>());
        CompanionController::Link link;
        link.secrets = store;
        link.loopbackOnly = true;
        auto quitting = std::make_unique<CompanionController>([](const UnlockVerification&) { return false; }, [] {},
                                                              std::move(link));
        quitting->start();
        ASSERT_TRUE(serveUntil([&] { return quitting->hasIdentity(); }));
        // A phone's item, so that the erase deletes two.
        store->write(CompanionKeychain::serviceName(), CompanionKeychain::newPhoneAccount(), ByteVector{1});
        quitting->eraseAll([](const std::string&) {});
        ASSERT_TRUE(serveUntil([&] { return store->started >= 1; }));
        quitting.reset();
        // The task goes on without us: its first deletion is cut short, and
        // its second must not sit on the service after it.
        ASSERT_TRUE(serveUntil([&] { return store->ended >= 1; }));
        serveUntil([] { return false; }, 300ms);
        EXPECT_EQ(store->started.load(), store->ended.load()) << "a later call waits on the service";
        std::lock_guard lock(store->mutex_);
        for (const auto took : store->took)
            EXPECT_LT(took, 2s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }));
}

// ---- The window over a provider the test sets ---------------------------------

class ScriptedProvider final : public CompanionStatusProviding {
public:
    CompanionStatus status;
    int begins = 0, cancels = 0;
    std::function<void()> onBegin;

    CompanionStatus companionStatus() const override { return status; }
    void set(CompanionStatus s) {
        status = std::move(s);
        notifyObservers();
    }
    void setLockWhenWalkingAway(bool) override {}
    void setWalkAwayDistance(WalkAwayDistance) override {}
    void setUnlockWithFaceID(bool) override {}
    void setWalkAwayHoldWhileActive(bool) override {}
    void setWalkAwayDelay(int) override {}
    void recordWalkAwayCalibration() override {}
    void cancelWalkAwayCalibration() override {}
    void beginPairing() override {
        ++begins;
        if (onBegin) onBegin();
    }
    void cancelPairing() override { ++cancels; }
    void unpair() override {}
};

class PairingWindowTest : public ::testing::Test {
protected:
    Date now = dateFromUnixSeconds(1'800'000'000);
    ScriptedProvider provider;
    PairingWindowController controller{provider, [this] { return now; }};

    CompanionStatus offering(std::chrono::seconds left = 299s) const {
        CompanionStatus s;
        s.pairingPayload = "tarnwick://pair?d=eyJ2IjoxfQ";
        s.pairingCode = "123 456";
        s.pairingExpiresAt = now + left;
        s.pairingCodeWasShown = true;
        return s;
    }
};

TEST_F(PairingWindowTest, OpeningWithNothingPairedStartsAnOfferAndEveryCloseCancelsOnce) {
    provider.onBegin = [&] { provider.set(offering()); };
    controller.show();
    EXPECT_EQ(provider.begins, 1);
    PairingWindow& w = *controller.window();
    EXPECT_EQ(w.content().screen, PairingScreen::showingCode);
    EXPECT_EQ(w.codeLabel()->text(), "123 456");
    EXPECT_EQ(w.codeLabel()->accessibleName(), "Pairing code 1 2 3   4 5 6");
    EXPECT_EQ(w.countdownLabel()->text(), "Code expires in 4:59");
    EXPECT_EQ(w.qrCode()->accessibleName(), "Pairing QR code");
    EXPECT_TRUE(w.qrCode()->hasCode());

    // Escape is Cancel on the code screen; the close button and Done close
    // the same way; each close cancels once.
    QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QApplication::sendEvent(&w, &escape);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(provider.cancels, 1);
    controller.show();
    EXPECT_EQ(provider.begins, 1) << "a code on show needs no new offer";
    w.close();
    EXPECT_EQ(provider.cancels, 2);
}

TEST_F(PairingWindowTest, APairedPhoneIsShownFirstAndADifferentOneAsksForAnOffer) {
    CompanionStatus paired = offering();
    paired.pairedDeviceName = "Ada's phone";
    provider.set(paired);
    controller.show();
    PairingWindow& w = *controller.window();
    EXPECT_EQ(provider.begins, 0);
    EXPECT_EQ(w.content().screen, PairingScreen::alreadyPaired);
    EXPECT_EQ(w.titleLabel()->text(), "Ada's phone is paired");

    w.button("Pair a Different iPhone")->click();
    EXPECT_EQ(provider.begins, 1);
    EXPECT_TRUE(controller.wantsNewPhone());
    EXPECT_EQ(w.content().screen, PairingScreen::showingCode);

    // Reopened, the paired phone comes first again; Return is Done.
    w.close();
    controller.show();
    EXPECT_EQ(w.content().screen, PairingScreen::alreadyPaired);
    QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
    QApplication::sendEvent(&w, &enter);
    EXPECT_FALSE(w.isVisible());
    EXPECT_EQ(provider.cancels, 2);
}

TEST_F(PairingWindowTest, TheCountdownRunsOutAndALapsedCodeOffersANewOne) {
    provider.set(offering(65s));
    controller.show();
    PairingWindow& w = *controller.window();
    EXPECT_EQ(w.countdownLabel()->text(), "Code expires in 1:05");
    EXPECT_EQ(w.countdownLabel()->accessibleName(), "Code expires in 1 minutes 5 seconds");

    // At the expiry the countdown turns by itself; the QR square gives way
    // once the provider no longer offers the code.
    now += std::chrono::milliseconds(64'500);
    controller.tick();
    EXPECT_EQ(w.countdownLabel()->text(), "Code expired");
    ASSERT_NE(w.qrCode(), nullptr);
    CompanionStatus lapsed = provider.status;
    lapsed.pairingPayload.reset();
    provider.status = lapsed;  // time alone, no notification
    controller.tick();
    EXPECT_EQ(w.qrCode(), nullptr);
    EXPECT_EQ(w.codeLabel()->text(), "123 456") << "the code stays readable";
    w.button("Show a New Code")->click();
    EXPECT_EQ(provider.begins, 1);

    // A dropped offer (the third failed attempt) changes the square at once.
    provider.set(offering());
    ASSERT_NE(w.qrCode(), nullptr);
    provider.set(CompanionStatus{});
    EXPECT_EQ(w.qrCode(), nullptr);
    EXPECT_EQ(w.codeLabel()->text(), "\u2013\u2013\u2013 \u2013\u2013\u2013");
    EXPECT_EQ(w.codeLabel()->accessibleName(), "No pairing code yet");
}

TEST(PairingPresenterTest, ScreensAndCountdowns) {
    const Date t = dateFromUnixSeconds(1'800'000'000);
    struct Countdown {
        double left;
        const char* text;
        const char* spoken;
    };
    for (const Countdown c :
         {Countdown{299, "Code expires in 4:59", "Code expires in 4 minutes 59 seconds"},
          Countdown{60.9, "Code expires in 1:00", "Code expires in 1 minutes 0 seconds"},
          Countdown{1, "Code expires in 0:01", "Code expires in 0 minutes 1 seconds"},
          Countdown{0.5, "Code expired", "Code expired"}, Countdown{-30, "Code expired", "Code expired"}}) {
        const auto d =
            std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(c.left));
        EXPECT_EQ(PairingPresenter::countdown(t + d, t), (SpokenText{c.text, c.spoken})) << c.left;
    }

    CompanionStatus s;
    s.pairingPhase = PairingPhase::succeeded;
    EXPECT_EQ(PairingPresenter::content(s, false).title, "Paired with your iPhone");
    s.pairingPhase = PairingPhase::awaitingConfirmation;
    s.pairedDeviceName = "Ada's phone";
    EXPECT_EQ(PairingPresenter::content(s, false).screen, PairingScreen::alreadyPaired);
    EXPECT_EQ(PairingPresenter::content(s, true).screen, PairingScreen::awaitingConfirmation);
}

TEST_F(PairingWindowTest, PicturesOfTheFourScreensLightAndDark) {
    CompanionStatus code = offering(272s);
    code.pairingPayload =
        "tarnwick://pair?d=eyJiIjoiQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQSIsImUiOjE4"
        "MDAwMDAzMDAsImkiOiIxQTJCM0M0RC0wMDAwLTQwMDAtODAwMC0wMDAwMDAwMDAwMDAiLCJrIjoiQUFBQUFBQUFBQUFB"
        "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQSIsIm4iOiJTdHVkaW8iLCJzIjoiVGFybndpY2stMUEyQjNDNEQiLCJ2IjoxfQ";
    CompanionStatus expired = offering(0s);
    expired.pairingPayload.reset();
    CompanionStatus paired;
    paired.pairedDeviceName = "Ada's phone";
    CompanionStatus confirming = code;
    confirming.pairingPhase = PairingPhase::awaitingConfirmation;
    CompanionStatus succeeded = paired;
    succeeded.pairingPhase = PairingPhase::succeeded;

    struct Shot {
        const char* name;
        CompanionStatus status;
    };
    provider.set(code);
    controller.show();
    PairingWindow& w = *controller.window();
    for (const auto& [name, status] :
         {Shot{"code", code}, Shot{"code-expired", expired}, Shot{"already-paired", paired},
          Shot{"confirming", confirming}, Shot{"succeeded", succeeded}}) {
        provider.set(status);
        for (bool dark : {false, true}) {
            w.setTheme(dark ? darkTheme() : QApplication::palette());
            w.adjustSize();
            const QString file = screenshot((std::string("pairing-") + name + (dark ? "-dark" : "-light")).c_str());
            EXPECT_TRUE(w.grab().save(file)) << file.toStdString();
            EXPECT_EQ(w.width(), PairingWindow::fixedWidth);
        }
    }
    // The drawn code reads back whole, in both themes.
    provider.set(code);
    for (bool dark : {false, true}) {
        w.setTheme(dark ? darkTheme() : QApplication::palette());
        const QString file = screenshot(dark ? "pairing-scan-dark" : "pairing-scan-light");
        ASSERT_TRUE(w.grab().save(file));
        EXPECT_EQ(scan(file), *code.pairingPayload);
    }
}

}  // namespace
}  // namespace tarnwick

int main(int argc, char** argv) {
    if (!tarnwick::test::reexecUnderPamWrapper(argv, PAM_WRAPPER_PATH, PAM_MATRIX_PATH)) return 2;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    const int status = RUN_ALL_TESTS();
    tarnwick::test::removePamWrapperFiles();
    return status;
}

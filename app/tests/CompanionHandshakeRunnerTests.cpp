// The handshakes of the phone link's new connections, run on their own:
// the phone's connection ends in a session handed over, anyone else's in
// nothing, within the transport's limit of handshakes at once and the time
// bounds, and none of it outlives the runner. Strangers reaching the network
// listener are handshaken without the GUI thread, and only so many a second.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEvent>
#include <QObject>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionError.h"
#include "Companion/HandshakeRunner.h"
#include "Companion/LinkFrame.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/PhoneLink.h"
#include "Companion/CompanionListener.h"
#include "Companion/FrameCodec.h"
#include "CompanionTestPhone.h"
#include "ConnectionBurst.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"
#include "UniqueFd.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;
using test::serveUntil;
using test::whileServing;

class HandshakeRunnerTest : public test::TempDataHome {
protected:
    MacIdentity mac{Uuid::random(), "Studio", crypto::X25519PrivateKey::generate()};
    PhoneIdentity phone{Uuid::random(), "Ada's phone", crypto::X25519PrivateKey::generate(),
                        std::make_shared<SoftwareSigningKey>(crypto::p256::SigningKey::generate())};
    PairedMac pairedMac{mac.deviceID, mac.name, mac.publicKeyData(), "", std::chrono::system_clock::now()};
    bool hasIdentity = true;
    bool pairingOpen = false;
    // The step a pairing request gets, and the threads it was asked on.
    MacLink::PairStep pairStep;
    std::vector<std::thread::id> pairStepAskedOn;
    std::vector<std::shared_ptr<SecureSession>> established;
    std::unique_ptr<HandshakeRunner> runner;

    void make(HandshakeRunner::Limits limits = {}) {
        HandshakeRunner::Hooks hooks;
        hooks.identity = [this] { return hasIdentity ? std::optional(mac) : std::nullopt; };
        hooks.pairingOpen = [this] { return pairingOpen; };
        hooks.pairStep = [this](std::stop_token) {
            pairStepAskedOn.push_back(std::this_thread::get_id());
            return pairStep;
        };
        hooks.storedPhone = [this](const Uuid& id) -> std::optional<PairedPhone> {
            if (id != phone.deviceID) return std::nullopt;
            return PairedPhone{phone.deviceID, phone.name, phone.transportPublicKeyData(),
                               phone.signingKey->publicKeyData(), std::chrono::system_clock::now()};
        };
        hooks.established = [this](std::shared_ptr<SecureSession> s) { established.push_back(std::move(s)); };
        runner = std::make_unique<HandshakeRunner>(limits, std::move(hooks));
    }

    // A new connection handed to the runner; the peer's end.
    std::shared_ptr<LoopbackConnection> connect(TransportKind t = TransportKind::bluetooth) {
        auto [peer, ours] = LoopbackConnection::pair(t);
        runner->handle(ours);
        return peer;
    }

    // Whether the peer was told busy at once.
    static bool toldBusy(FrameConnection& peer) {
        try {
            const LinkFrame frame = receiveFrame(peer, {}, Deadline::after(0));
            const auto* refused = std::get_if<LinkRefused>(&frame.value);
            return refused && refused->reason == LinkRefusal::busy;
        } catch (const CompanionError& e) {
            return e.code() == CompanionError::Code::refusedByPeer;
        }
    }

    std::string log() const { return contents(AppLog::fileURL()); }
};

TEST_F(HandshakeRunnerTest, ThePhoneGetsASessionAndAStrangerNothing) {
    make();
    auto mine = connect();
    auto session = whileServing([&] { return PhoneLink::open(mine, phone, pairedMac, 10); });
    ASSERT_TRUE(serveUntil([&] { return established.size() == 1; }));
    EXPECT_EQ(established[0]->peerID(), phone.deviceID);
    EXPECT_EQ(runner->running(), 0u) << "a session holds no handshake";

    PhoneIdentity stranger = phone;
    stranger.deviceID = Uuid::random();
    auto theirs = connect();
    EXPECT_THROW(whileServing([&] { return PhoneLink::open(theirs, stranger, pairedMac, 10); }), CompanionError);
    ASSERT_TRUE(serveUntil([&] { return runner->running() == 0; }));
    EXPECT_EQ(established.size(), 1u);
    EXPECT_NE(log().find("companion: bluetooth connection refused: "), std::string::npos);

    // Without an identity nobody gets a handshake.
    hasIdentity = false;
    EXPECT_TRUE(toldBusy(*connect()));
    EXPECT_NE(log().find("companion: dropped bluetooth connection (busy or no identity)"), std::string::npos);
}

// Two Bluetooth handshakes at a time; a network connection is counted on its
// own; a handshake that ends (here its peer hangs up) frees its place.
TEST_F(HandshakeRunnerTest, BluetoothRunsTwoHandshakesAtATimeAndAnEndedOneFreesItsPlace) {
    make();
    auto first = connect();
    auto second = connect();
    EXPECT_FALSE(toldBusy(*first));
    EXPECT_FALSE(toldBusy(*second));
    EXPECT_TRUE(toldBusy(*connect())) << "a third central";
    EXPECT_FALSE(toldBusy(*connect(TransportKind::localNetwork))) << "the network has places of its own";
    EXPECT_EQ(runner->running(), 3u);

    first->close();
    ASSERT_TRUE(serveUntil([&] { return runner->running() == 2; }));
    auto next = connect();
    EXPECT_FALSE(toldBusy(*next));
    EXPECT_EQ(runner->running(), 3u);
}

// A peer that says nothing is cut off at the first-frame bound, one that
// starts and then stalls at the whole handshake's bound; each frees its place
// and is written down with the bound it hit.
TEST_F(HandshakeRunnerTest, TheTimeBoundsEndAStalledHandshake) {
    make({.handshakeSeconds = 0.6, .stepSeconds = 15, .firstFrameSeconds = 0.3});
    auto silent = connect();
    ASSERT_TRUE(serveUntil([&] { return !silent->isOpen() || runner->running() == 0; }));
    ASSERT_TRUE(serveUntil([&] { return runner->running() == 0; }));
    EXPECT_NE(log().find("no first frame in time"), std::string::npos) << log();

    auto stalling = connect();
    sendFrame(*stalling, LinkFrame{ClientHello{1, phone.deviceID, mac.deviceID, ByteVector(32, 9)}});
    ASSERT_TRUE(serveUntil([&] { return runner->running() == 0; }));
    EXPECT_NE(log().find("handshake over its time limit"), std::string::npos) << log();
    EXPECT_TRUE(established.empty());
}

// Going away in the middle of handshakes stops and joins their workers; what
// they would still have handed over goes nowhere.
TEST_F(HandshakeRunnerTest, GoingAwayEndsTheHandshakesUnderWay) {
    make();
    auto a = connect();
    auto b = connect(TransportKind::localNetwork);
    ASSERT_EQ(runner->running(), 2u);
    const auto before = std::chrono::steady_clock::now();
    runner.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);  // the first frame's own bound is 3 s
    EXPECT_THROW(receiveFrame(*a, {}, Deadline::after(1)), CompanionError) << "its connection was closed";
    serveUntil([] { return false; }, 50ms);  // whatever was posted finds no one
    EXPECT_TRUE(established.empty());
}

// ---- Strangers over the network ----------------------------------------------

// What a stranger connecting to the listener was told before its connection
// ended: a refusal, nothing (cut off without a word), or none at all when
// the connection was still open after `seconds`.
struct Told {
    bool ended = false;
    std::optional<LinkRefusal> refusal;
};

Told whatItIsTold(int fd, double seconds = 10) {
    Told told;
    ByteVector said;
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        std::uint8_t buffer[512];
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got > 0) {
            said.insert(said.end(), buffer, buffer + got);
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        told.ended = true;
        break;
    }
    if (said.size() > 4) {
        try {
            const LinkFrame frame = LinkFrame::decode(std::span<const std::uint8_t>(said).subspan(4));
            if (const auto* refused = frame.as<LinkRefused>()) told.refusal = refused->reason;
        } catch (const std::exception&) {
        }
    }
    return told;
}

// A connection to `port` from 127.0.5.`n` (an address of its own: nobody's
// refusal holds another) that sends `first`.
UniqueFd stranger(std::uint16_t port, int n, const ByteVector& first) {
    UniqueFd fd(test::connectFrom(("127.0.5." + std::to_string(n)).c_str(), port));
    if (fd) (void)::send(fd.get(), first.data(), first.size(), MSG_NOSIGNAL);
    return fd;
}

// Counts what the GUI thread is handed while it serves.
class DeliveredEvents : public QObject {
public:
    DeliveredEvents() { QCoreApplication::instance()->installEventFilter(this); }
    ~DeliveredEvents() override { QCoreApplication::instance()->removeEventFilter(this); }
    int calls = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::MetaCall) ++calls;
        return false;
    }
};

// Each stranger's handshake is made and ended while the GUI thread never
// turns, and nothing of it is left queued for the GUI thread: a crowd of them
// costs it nothing. A pairing request is what the GUI thread must hear of,
// and only while an offer is open; the identity and the offer are read as the
// runner was last told they changed.
TEST_F(HandshakeRunnerTest, StrangersAreHandshakenWithoutTheGuiThread) {
    make({.refusalLines = 100});
    CompanionListener listener(std::nullopt, std::nullopt, runner->admittedHandler(), runner->networkAdmission());
    const std::uint16_t port = listener.start();
    const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
    const ByteVector strangersHello =
        FrameCodec::encode(LinkFrame{ClientHello{1, Uuid::random(), mac.deviceID, ByteVector(32, 9)}}.encoded());
    const ByteVector pairingRequest =
        FrameCodec::encode(LinkFrame{PairRequest{mac.deviceID, ByteVector(32, 1), ByteVector(64, 2)}}.encoded());
    const struct Case {
        const char* what;
        const ByteVector& first;
        std::optional<LinkRefusal> refusal;
    } cases[] = {
        {"garbage: cut off without a word", garbage, std::nullopt},
        {"a hello of a phone not paired here", strangersHello, LinkRefusal::unpaired},
        {"a pairing request while no offer is open", pairingRequest, std::nullopt},
    };
    DeliveredEvents delivered;
    int n = 1;
    for (const Case& c : cases) {
        const UniqueFd fd = stranger(port, n++, c.first);
        ASSERT_TRUE(fd) << c.what;
        const Told told = whatItIsTold(fd.get());
        EXPECT_TRUE(told.ended) << c.what << ": its handshake never ended while the GUI thread did not turn";
        EXPECT_EQ(told.refusal, c.refusal) << c.what;
    }
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (runner->running() > 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(runner->running(), 0u);
    QCoreApplication::processEvents();
    EXPECT_EQ(delivered.calls, 0) << "work for the GUI thread was queued";
    EXPECT_TRUE(pairStepAskedOn.empty());

    // Once an offer is open, a pairing request is the GUI thread's to answer.
    pairingOpen = true;
    pairStep = [](const PairRequest&) -> PairAccept { throw CompanionError::pairingProofInvalid(); };
    runner->linkChanged();
    UniqueFd pairing = stranger(port, n++, pairingRequest);
    const Told told = whileServing([&] { return whatItIsTold(pairing.get()); });
    EXPECT_TRUE(told.ended);
    EXPECT_EQ(told.refusal, LinkRefusal::pairingFailed);
    ASSERT_EQ(pairStepAskedOn.size(), 1u);
    EXPECT_EQ(pairStepAskedOn[0], std::this_thread::get_id()) << "asked on the GUI thread";

    // Without an identity nobody is answered, from the moment the runner is told.
    hasIdentity = false;
    runner->linkChanged();
    const UniqueFd late = stranger(port, n++, garbage);
    EXPECT_EQ(whatItIsTold(late.get()).refusal, LinkRefusal::busy);
    listener.stop();
}

// However fast strangers come, only so many a second get a handshake; the
// rest are told busy at once, and a second later the next get theirs.
TEST_F(HandshakeRunnerTest, OnlySoManyStrangersASecondGetAHandshake) {
    // Fewer than the gate's places: places alone would admit more.
    make({.strangersPerSecond = 2, .refusalLines = 100});
    CompanionListener listener(std::nullopt, std::nullopt, runner->admittedHandler(), runner->networkAdmission());
    const std::uint16_t port = listener.start();
    const ByteVector garbage = FrameCodec::encode(ByteVector(48, 0x5a));
    int n = 100;
    std::vector<UniqueFd> crowd;
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) crowd.push_back(stranger(port, ++n, garbage));
    int handshakes = 0;
    for (const UniqueFd& fd : crowd) {
        const Told told = whatItIsTold(fd.get());
        ASSERT_TRUE(told.ended);
        handshakes += told.refusal != LinkRefusal::busy;
    }
    // Each of them was admitted or refused before it was told: on a machine
    // too loaded to see them all within a second, the seconds they took
    // allow two more each.
    const auto took = std::chrono::steady_clock::now() - started;
    const int seconds = 1 + static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(took).count());
    EXPECT_GE(handshakes, 2);
    EXPECT_LE(handshakes, 2 * seconds) << "within " << seconds << " s";

    // Once a second has gone by, a newcomer gets a handshake again; those
    // told busy meanwhile made no room of their own.
    const auto crowdTold = std::chrono::steady_clock::now();
    bool admitted = false;
    while (!admitted && std::chrono::steady_clock::now() - crowdTold < 3s && n < 250) {
        const UniqueFd next = stranger(port, ++n, garbage);
        const Told told = whatItIsTold(next.get());
        ASSERT_TRUE(told.ended);
        admitted = told.refusal != LinkRefusal::busy;
        if (!admitted) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(admitted) << "nobody got a handshake in the 3 s after the crowd";
    // The crowd's two were admitted after it started: no third a second
    // before it (told as it ended, it was admitted before).
    if (handshakes == 2) {
        EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
    }
    listener.stop();
}

}  // namespace
}  // namespace tarnwick

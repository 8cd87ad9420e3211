// The handshakes of the phone link's new connections, run on their own:
// the phone's connection ends in a session handed over, anyone else's in
// nothing, within the transport's limit of handshakes at once and the time
// bounds, and none of it outlives the runner.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "Companion/CompanionError.h"
#include "Companion/HandshakeRunner.h"
#include "Companion/LinkFrame.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/PhoneLink.h"
#include "CompanionTestPhone.h"
#include "Logging/AppLog.h"
#include "TempDataHome.h"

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
    std::vector<std::shared_ptr<SecureSession>> established;
    std::unique_ptr<HandshakeRunner> runner;

    void make(HandshakeRunner::Limits limits = {}) {
        HandshakeRunner::Hooks hooks;
        hooks.identity = [this] { return hasIdentity ? std::optional(mac) : std::nullopt; };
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

}  // namespace
}  // namespace tarnwick

// The Mac and phone link drivers and the secure session, over the loopback
// pair and over TCP on 127.0.0.1.

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <future>
#include <thread>

#include "Companion/CompanionError.h"
#include "Companion/CompanionListener.h"
#include "Companion/FrameCodec.h"
#include "Companion/Handshake.h"
#include "Companion/LinkFrame.h"
#include "Companion/LoopbackConnection.h"
#include "Companion/MacLink.h"
#include "Companion/NetworkFrameConnection.h"
#include "Companion/PairingOffer.h"
#include "Companion/PhoneLink.h"
#include "Companion/PhoneUnlock.h"
#include "Companion/UnlockAuthority.h"
#include "Envelope.h"
#include "LinkTestSupport.h"
#include "TestHex.h"

namespace tarnwick {
namespace {

using test::caught;

using test::Devices;

// Counts closes so that "closed exactly once" can be checked.
class CountingConnection : public FrameConnection {
public:
    explicit CountingConnection(std::shared_ptr<FrameConnection> inner) : inner_(std::move(inner)) {}
    TransportKind transport() const override { return inner_->transport(); }
    void send(std::span<const std::uint8_t> p) override { inner_->send(p); }
    ByteVector receive(std::stop_token s, Deadline d) override { return inner_->receive(std::move(s), d); }
    void close() override {
        ++closes;
        inner_->close();
    }
    std::atomic<int> closes{0};

private:
    std::shared_ptr<FrameConnection> inner_;
};

Message lockWith(std::string reason) { return Message(Lock{std::move(reason)}); }

void exchange(SecureSession& macSession, SecureSession& phoneSession) {
    phoneSession.send(lockWith("from phone"));
    EXPECT_EQ(macSession.receive(), lockWith("from phone"));
    macSession.send(Message(Unpair{}));
    EXPECT_EQ(phoneSession.receive(), Message(Unpair{}));
}

TEST(LinkSession, HandshakeAndMessagesOverLoopback) {
    Devices d;
    auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::bluetooth);
    auto macSide = std::async(std::launch::async, [&, macEnd = macEnd] {
        return MacLink::accept(macEnd, d.mac, d.lookup(), nullptr);
    });
    auto phoneSession = PhoneLink::open(phoneEnd, d.phone, d.pairedMac);
    auto macSession = macSide.get();

    EXPECT_EQ(macSession->peerID(), d.phone.deviceID);
    EXPECT_EQ(phoneSession->peerID(), d.mac.deviceID);
    EXPECT_EQ(macSession->context(), phoneSession->context());
    EXPECT_EQ(macSession->context().transport, TransportKind::bluetooth);
    EXPECT_EQ(macSession->context().binding.size(), 32u);
    exchange(*macSession, *phoneSession);

    phoneSession->close();
    EXPECT_EQ(caught([&] { macSession->receive(); }), CompanionError::connectionClosed());
}

TEST(LinkSession, PairingThenHandshakeOverTcp) {
    Devices d;
    test::AcceptedConnections accepted;
    CompanionListener listener(std::nullopt, std::nullopt, accepted.handler());
    const auto port = listener.start();
    auto phoneEnd = NetworkFrameConnection::connect({"127.0.0.1", port});
    auto macEnd = accepted.take();

    // The Mac learns the phone only through the pair step, on this connection:
    // the phone scans the offer's URL, both show the same code, and the
    // phone's request is answered by the real offer.
    PairingOffer offer(d.mac, "Studio._tarnwick._tcp", d.now);
    const PairingInvitation scanned = PairingInvitation::fromUrlString(offer.invitation().urlString());
    EXPECT_EQ(scanned.verificationCode(), offer.invitation().verificationCode());
    const auto [request, pending] = PhonePairing::makeRequest(scanned, d.phone, d.now);

    std::mutex storeMutex;
    std::optional<PairedPhone> store;
    MacLink::PairStep pair = [&](const PairRequest& r) {
        std::lock_guard lock(storeMutex);
        auto accepted = offer.accept(r, d.mac, d.now);
        store = accepted.phone;
        return accepted.accept;
    };
    MacLink::PairedPhoneLookup lookup = [&](const Uuid&) {
        std::lock_guard lock(storeMutex);
        return store;
    };
    auto macSide = std::async(std::launch::async, [&] { return MacLink::accept(macEnd, d.mac, lookup, pair); });

    const PairedMac paired = PhoneLink::pair(phoneEnd, request, pending);
    EXPECT_EQ(paired.deviceID, d.mac.deviceID);
    EXPECT_EQ(paired.publicKey, d.mac.publicKeyData());
    EXPECT_EQ(paired.serviceName, "Studio._tarnwick._tcp");
    auto phoneSession = PhoneLink::open(phoneEnd, d.phone, paired);
    auto macSession = macSide.get();
    EXPECT_EQ(macSession->transport(), TransportKind::localNetwork);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->signingPublicKey, d.signing->publicKeyData());
    EXPECT_TRUE(offer.isUsed());
    exchange(*macSession, *phoneSession);

    // Many messages both ways, larger than one socket read.
    const std::string big(100'000, 'x');
    for (int i = 0; i < 20; ++i) phoneSession->send(lockWith(big + std::to_string(i)));
    for (int i = 0; i < 20; ++i) EXPECT_EQ(macSession->receive(), lockWith(big + std::to_string(i)));
    macSession->close();
    phoneSession->close();
}

TEST(LinkSession, PhoneUnlocksOnceOverBluetoothOnly) {
    Devices d;
    UnlockAuthority authority(d.mac.deviceID);
    const auto run = [&](TransportKind transport, int attempts) -> std::vector<UnlockResult> {
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(transport);
        auto macSide = std::async(std::launch::async,
                                  [&, macEnd = macEnd] { return MacLink::accept(macEnd, d.mac, d.lookup(), nullptr); });
        auto phone = PhoneLink::open(phoneEnd, d.phone, d.pairedMac);
        auto mac = macSide.get();
        std::vector<UnlockResult> results;
        std::optional<UnlockResponse> first;
        for (int i = 0; i < attempts; ++i) {
            phone->send(Message(UnlockRequest{Uuid::random()}));
            if (!(mac->receive().as<UnlockRequest>())) throw std::runtime_error("unexpected message");
            try {
                mac->send(Message(authority.issueChallenge(mac->context(), true)));
            } catch (const CompanionError& e) {
                mac->send(Message(UnlockResult{std::nullopt, false, e.unlockRefusal()}));
            }
            const Message m = phone->receive();
            if (const auto* result = m.as<UnlockResult>()) {
                results.push_back(*result);
                continue;
            }
            const auto* challenge = m.as<UnlockChallenge>();
            if (!(challenge)) throw std::runtime_error("unexpected message");
            UnlockResponse response = PhoneUnlock::respond(*challenge, d.phone, d.pairedMac, phone->context().binding,
                                                           -60, std::chrono::system_clock::now());
            // The second attempt replays the first answer.
            if (!first) first = response;
            phone->send(Message(i == 0 ? response : *first));
            const Message got = mac->receive();
            const auto* received = got.as<UnlockResponse>();
            if (!(received)) throw std::runtime_error("unexpected message");
            UnlockResult result{received->challengeID, true, std::nullopt};
            try {
                authority.verify(*received, mac->context(), d.pairedPhone, true);
            } catch (const CompanionError& e) {
                result = UnlockResult{received->challengeID, false, e.unlockRefusal()};
            }
            mac->send(Message(result));
            const Message answer = phone->receive();
            const auto* told = answer.as<UnlockResult>();
            if (!told) throw std::runtime_error("unexpected message");
            results.push_back(*told);
        }
        mac->close();
        phone->close();
        return results;
    };
    const auto overBluetooth = run(TransportKind::bluetooth, 2);
    ASSERT_EQ(overBluetooth.size(), 2u);
    EXPECT_TRUE(overBluetooth[0].accepted);
    EXPECT_FALSE(overBluetooth[1].accepted);
    EXPECT_EQ(overBluetooth[1].refusal, UnlockRefusal::expired);
    const auto overNetwork = run(TransportKind::localNetwork, 1);
    ASSERT_EQ(overNetwork.size(), 1u);
    EXPECT_EQ(overNetwork[0], (UnlockResult{std::nullopt, false, UnlockRefusal::needsBluetooth}));
}

TEST(LinkSession, FailedPairingsOverTheLinkExhaustTheOffer) {
    Devices d;
    PairingOffer offer(d.mac, "Studio", d.now);
    PairingInvitation forged = offer.invitation();
    forged.secret[0] ^= 1;
    const auto attempt = [&](const PairingInvitation& invitation) {
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::localNetwork);
        const auto [request, pending] = PhonePairing::makeRequest(invitation, d.phone, d.now);
        MacLink::PairStep pair = [&](const PairRequest& r) { return offer.accept(r, d.mac, d.now).accept; };
        auto macSide = std::async(std::launch::async, [&, macEnd = macEnd] {
            return caught([&] { MacLink::accept(macEnd, d.mac, d.lookup(), pair); });
        });
        // The phone learns only that pairing failed, never which check refused.
        EXPECT_EQ(caught([&] { PhoneLink::pair(phoneEnd, request, pending); }),
                  CompanionError::refusedByPeer(LinkRefusal::pairingFailed));
        return macSide.get();
    };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(attempt(forged), CompanionError::pairingProofInvalid());
    EXPECT_EQ(offer.failedAttempts(), 3);
    EXPECT_EQ(attempt(offer.invitation()), CompanionError::pairingOfferUsed());
}

// What the phone sends (already queued when the Mac starts), what the Mac
// then throws and which frames it sent before closing.
struct RefusalRow {
    const char* name;
    std::function<std::vector<LinkFrame>(const Devices&)> phoneFrames;
    bool offerPairing;
    CompanionError error;
    std::vector<std::string> macFrames;  // case names, in order
};

LinkFrame helloFrom(const Devices& d, std::int64_t version = 1, std::optional<Uuid> mac = {},
                    std::optional<Uuid> phone = {}) {
    ClientHello h = HandshakeInitiator(d.phone, d.pairedMac).hello();
    h.version = version;
    if (mac) h.macID = *mac;
    if (phone) h.phoneID = *phone;
    return {h};
}

std::string caseOf(const ByteVector& bytes) {
    try {
        const auto f = LinkFrame::decode(bytes);
        static const char* names[] = {"pairRequest", "pairAccept",    "clientHello", "serverHello",
                                      "clientFinished", "record", "refused"};
        std::string n = names[f.value.index()];
        if (auto r = f.as<LinkRefused>()) n += std::string("(") + kLinkRefusalTexts.text(r->reason) + ")";
        return n;
    } catch (...) {
        return "?";
    }
}

TEST(MacLink, EachRefusalIsSentOrWithheldAsTheFailureDeserves) {
    const auto pairRequest = [](const Devices& d) { return LinkFrame{PairRequest{d.mac.deviceID, {1}, {2}}}; };
    const std::vector<RefusalRow> rows = {
        {"finished first", [](const Devices&) { return std::vector<LinkFrame>{{ClientFinished{{1}}}}; }, false,
         CompanionError::unexpectedFrame(), {}},
        {"record first", [](const Devices&) { return std::vector<LinkFrame>{{LinkRecord{{1}}}}; }, false,
         CompanionError::unexpectedFrame(), {}},
        {"pairing not offered", [&](const Devices& d) { return std::vector<LinkFrame>{pairRequest(d)}; }, false,
         CompanionError::pairingOfferUnknown(), {}},
        {"pair step fails", [&](const Devices& d) { return std::vector<LinkFrame>{pairRequest(d)}; }, true,
         CompanionError::pairingProofInvalid(), {"refused(pairingFailed)"}},
        {"no hello after pairing",
         [&](const Devices& d) { return std::vector<LinkFrame>{pairRequest(d), {ClientFinished{{1}}}}; }, true,
         CompanionError::unexpectedFrame(), {"pairAccept"}},
        {"peer refuses", [](const Devices&) { return std::vector<LinkFrame>{{LinkRefused{LinkRefusal::busy}}}; },
         false, CompanionError::refusedByPeer(LinkRefusal::busy), {}},
        {"version 2", [](const Devices& d) { return std::vector<LinkFrame>{helloFrom(d, 2)}; }, false,
         CompanionError::handshakeFailed(), {"refused(handshakeFailed)"}},
        {"another Mac", [](const Devices& d) { return std::vector<LinkFrame>{helloFrom(d, 1, Uuid::random())}; },
         false, CompanionError::wrongPeer(), {"refused(wrongMac)"}},
        {"unknown phone",
         [](const Devices& d) { return std::vector<LinkFrame>{helloFrom(d, 1, std::nullopt, Uuid::random())}; },
         false, CompanionError::unpairedDevice(), {"refused(unpaired)"}},
        {"short ephemeral key",
         [](const Devices& d) {
             auto f = helloFrom(d);
             std::get<ClientHello>(f.value).ephemeralKey.resize(31);
             return std::vector<LinkFrame>{f};
         },
         false, CompanionError::handshakeFailed(), {"refused(handshakeFailed)"}},
        {"third frame not finished",
         [](const Devices& d) { return std::vector<LinkFrame>{helloFrom(d), {LinkRecord{{1}}}}; }, false,
         CompanionError::unexpectedFrame(), {"serverHello"}},
        {"wrong confirmation",
         [](const Devices& d) { return std::vector<LinkFrame>{helloFrom(d), {ClientFinished{ByteVector(32, 0)}}}; },
         false, CompanionError::handshakeFailed(), {"serverHello"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Devices d;
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::localNetwork);
        for (const auto& f : row.phoneFrames(d)) sendFrame(*phoneEnd, f);
        auto counted = std::make_shared<CountingConnection>(macEnd);
        MacLink::PairStep pair;
        if (row.offerPairing) pair = [](const PairRequest&) { return PairAccept{{5}}; };
        if (row.offerPairing && row.error == CompanionError::pairingProofInvalid())
            pair = [](const PairRequest&) -> PairAccept { throw CompanionError::pairingProofInvalid(); };

        EXPECT_EQ(caught([&] { MacLink::accept(counted, d.mac, d.lookup(), pair, 5); }), row.error);
        EXPECT_EQ(counted->closes, 1);
        std::vector<std::string> sent;
        for (const auto& b : macEnd->sentFrames()) sent.push_back(caseOf(b));
        EXPECT_EQ(sent, row.macFrames);
    }
}

TEST(MacLink, NonFramesAndSilenceEndTheAttempt) {
    Devices d;
    {
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::localNetwork);
        phoneEnd->send(test::text("{nope"));
        EXPECT_EQ(caught([&] { MacLink::accept(macEnd, d.mac, d.lookup(), nullptr, 5); }),
                  CompanionError::frameMalformed());
        EXPECT_EQ(caught([&] { phoneEnd->receive(); }), CompanionError::connectionClosed());
    }
    {
        // Each wait has its own limit: a phone that answers the first step in
        // time and then goes silent still times out at the next one.
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::localNetwork);
        sendFrame(*phoneEnd, helloFrom(d));
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(caught([&] { MacLink::accept(macEnd, d.mac, d.lookup(), nullptr, 0.05); }),
                  CompanionError::timedOut());
        EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(50));
        ASSERT_EQ(macEnd->sentFrames().size(), 1u);
        EXPECT_EQ(caseOf(macEnd->sentFrames()[0]), "serverHello");
        EXPECT_TRUE(macEnd->inbox().isFinished());
    }
    {
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::localNetwork);
        std::stop_source stop;
        auto waiting = std::async(std::launch::async, [&, macEnd = macEnd] {
            try {
                MacLink::accept(macEnd, d.mac, d.lookup(), nullptr, 60, stop.get_token());
            } catch (const OperationCancelled&) {
                return true;
            }
            return false;
        });
        stop.request_stop();
        EXPECT_TRUE(waiting.get());
    }
}

TEST(PhoneLink, MacRefusalsArriveAsErrors) {
    Devices d;
    {
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::bluetooth);
        sendFrame(*macEnd, LinkFrame{LinkRefused{LinkRefusal::pairingFailed}});
        EXPECT_EQ(caught([&] { PhoneLink::pair(phoneEnd, PairRequest{}, PhonePairing::Pending{}); }),
                  CompanionError::refusedByPeer(LinkRefusal::pairingFailed));
        EXPECT_TRUE(phoneEnd->inbox().isFinished());
    }
    {
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::bluetooth);
        sendFrame(*macEnd, LinkFrame{LinkRefused{LinkRefusal::unpaired}});
        EXPECT_EQ(caught([&] { PhoneLink::open(phoneEnd, d.phone, d.pairedMac); }),
                  CompanionError::refusedByPeer(LinkRefusal::unpaired));
    }
    {
        // A Mac that answers with the wrong key fails the phone's check.
        Devices other;
        auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::bluetooth);
        auto macSide = std::async(std::launch::async, [&, macEnd = macEnd] {
            try {
                MacLink::accept(macEnd, other.mac, d.lookup(), nullptr, 5);
            } catch (const CompanionError&) {
            }
        });
        PairedMac impostor = d.pairedMac;
        impostor.deviceID = other.mac.deviceID;  // right id, wrong key
        EXPECT_EQ(caught([&] { PhoneLink::open(phoneEnd, d.phone, impostor); }), CompanionError::handshakeFailed());
        macSide.get();
    }
}

// A phone driven by hand, so that the test can seal whatever plaintext it
// likes with the phone's own keys.
struct ManualPhone {
    std::shared_ptr<SecureSession> macSession;
    std::shared_ptr<LoopbackConnection> phoneEnd;
    std::optional<SecureChannel> channel;

    explicit ManualPhone(const Devices& d, TransportKind transport = TransportKind::bluetooth) {
        auto [macEnd, end] = LoopbackConnection::pair(transport);
        phoneEnd = end;
        auto macSide = std::async(std::launch::async, [&, macEnd = macEnd] {
            return MacLink::accept(macEnd, d.mac, d.lookup(), nullptr, 5);
        });
        HandshakeInitiator initiator(d.phone, d.pairedMac);
        sendFrame(*phoneEnd, LinkFrame{initiator.hello()});
        auto done = initiator.finish(*receiveFrame(*phoneEnd).as<ServerHello>());
        sendFrame(*phoneEnd, LinkFrame{done.clientFinished});
        channel.emplace(std::move(done.keys));
        macSession = macSide.get();
    }
    void sendPlaintext(std::string_view json) {
        sendFrame(*phoneEnd, LinkFrame{LinkRecord{channel->seal(test::text(json))}});
    }
};

TEST(SecureSession, ReceiveRefusesAndEndsTheSession) {
    Devices d;
    const std::string id = Uuid::random().string();
    const auto envelope = [&](const std::string& version, const std::string& message) {
        return R"({"id":")" + id + R"(","message":)" + message + R"(,"sentAt":"2026-01-02T03:04:05Z","version":)" +
               version + "}";
    };
    struct Row {
        const char* name;
        std::function<void(ManualPhone&)> send;
        CompanionError error;
    };
    const std::vector<Row> rows = {
        {"envelope version 2",
         [&](ManualPhone& p) { p.sendPlaintext(envelope("2", R"({"payload":{},"type":"unpair"})")); },
         CompanionError::versionMismatch(2)},
        {"unknown kind read before the version",
         [&](ManualPhone& p) { p.sendPlaintext(envelope("2", R"({"payload":{},"type":"teleport"})")); },
         CompanionError::frameMalformed()},
        {"envelope without sentAt",
         [&](ManualPhone& p) { p.sendPlaintext(R"({"id":")" + id + R"(","message":{"payload":{},"type":"unpair"},"version":1})"); },
         CompanionError::frameMalformed()},
        {"handshake frame on a session",
         [&](ManualPhone& p) { sendFrame(*p.phoneEnd, helloFrom(d)); }, CompanionError::unexpectedFrame()},
        {"replayed record",
         [&](ManualPhone& p) {
             const auto record = p.channel->seal(test::text(envelope("1", R"({"payload":{},"type":"unpair"})")));
             sendFrame(*p.phoneEnd, LinkFrame{LinkRecord{record}});
             sendFrame(*p.phoneEnd, LinkFrame{LinkRecord{record}});
             EXPECT_EQ(p.macSession->receive(), Message(Unpair{}));
         },
         CompanionError::sequenceViolation(1, 0)},
        {"forged record",
         [&](ManualPhone& p) {
             auto record = p.channel->seal(test::text(envelope("1", R"({"payload":{},"type":"unpair"})")));
             record.back() ^= 1;
             sendFrame(*p.phoneEnd, LinkFrame{LinkRecord{record}});
         },
         CompanionError::decryptionFailed()},
        {"peer refusal",
         [&](ManualPhone& p) { sendFrame(*p.phoneEnd, LinkFrame{LinkRefused{LinkRefusal::busy}}); },
         CompanionError::refusedByPeer(LinkRefusal::busy)},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        ManualPhone phone(d);
        row.send(phone);
        EXPECT_EQ(caught([&] { phone.macSession->receive(); }), row.error);
        EXPECT_EQ(caught([&] { phone.phoneEnd->receive(); }), CompanionError::connectionClosed());
    }
}

TEST(SecureSession, RefusesAMessageItsTransportCannotCarryBeforeSealing) {
    Devices d;
    ManualPhone phone(d, TransportKind::bluetooth);
    // 64 KiB of text becomes a link frame well over the Bluetooth limit.
    const auto error = caught([&] { phone.macSession->send(lockWith(std::string(65'536, 'a'))); });
    ASSERT_EQ(error.code(), CompanionError::Code::frameTooLarge);
    EXPECT_GT(error.payload<CompanionError::FrameLength>()->length, 65'536);
    EXPECT_TRUE(phone.phoneEnd->inbox().queuedBytes() == 0);

    // Nothing was sealed: the next message still carries number 0.
    phone.macSession->send(lockWith("fits"));
    const auto record = receiveFrame(*phone.phoneEnd).as<LinkRecord>()->sealed;
    const auto envelope = Envelope::decode(phone.channel->open(record));
    EXPECT_EQ(envelope.message, lockWith("fits"));
    EXPECT_EQ(phone.channel->receiveSequence(), 1u);
}

TEST(SecureSession, ConcurrentSendersKeepRecordsInSequence) {
    Devices d;
    auto [macEnd, phoneEnd] = LoopbackConnection::pair(TransportKind::localNetwork);
    auto macSide = std::async(std::launch::async, [&, macEnd = macEnd] {
        return MacLink::accept(macEnd, d.mac, d.lookup(), nullptr, 5);
    });
    auto phoneSession = PhoneLink::open(phoneEnd, d.phone, d.pairedMac);
    auto macSession = macSide.get();

    constexpr int perThread = 60;
    std::vector<std::jthread> senders;
    for (int t = 0; t < 4; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < perThread; ++i) macSession->send(lockWith(std::to_string(t)));
        });
    std::map<std::string, int> counts;
    for (int i = 0; i < 4 * perThread; ++i) {
        const Message m = phoneSession->receive();
        ++counts[*m.as<Lock>()->reason];
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(counts[std::to_string(t)], perThread);
}

TEST(SecureSession, ReceivesWhileASendIsStalledOnAFullSocket) {
    // Both buffers as small as the kernel allows, so that one modest message
    // cannot leave our side while the peer is not reading.
    test::RawListener listener;
    test::RawClient peer(listener.port(), 4096);
    UniqueFd fd = listener.accept();
    const int small = 4096;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    auto macEnd = NetworkFrameConnection::adopt(std::move(fd), CompanionNetwork::parameters(true));

    const ByteVector macKey(32, 0x11), phoneKey(32, 0x22);
    SecureSession session(macEnd, SessionKeys{crypto::SecretBytes(macKey), crypto::SecretBytes(phoneKey), {}},
                          Uuid::random(), Uuid::random());
    SecureChannel phoneChannel(SessionKeys{crypto::SecretBytes(phoneKey), crypto::SecretBytes(macKey), {}});

    auto sending = std::async(std::launch::async, [&] { session.send(lockWith(std::string(512 * 1024, 'a'))); });
    // The send has sealed and is writing once its first bytes reach the peer.
    for (int queued = 0; queued == 0;) {
        ASSERT_EQ(sending.wait_for(std::chrono::milliseconds(5)), std::future_status::timeout);
        ASSERT_EQ(::ioctl(peer.fd(), FIONREAD, &queued), 0);
    }

    const Envelope envelope{Envelope::currentVersion, Uuid::random(), std::chrono::system_clock::now(),
                            lockWith("from phone")};
    peer.write(FrameCodec::encode(LinkFrame{LinkRecord{phoneChannel.seal(envelope.encoded())}}.encoded()));
    EXPECT_EQ(session.receive({}, Deadline::after(5)), lockWith("from phone"));
    EXPECT_EQ(sending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    session.close();  // releases the stalled sender
    sending.get();
}

}  // namespace
}  // namespace tarnwick

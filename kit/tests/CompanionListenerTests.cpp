// The listener's own part in admission, over TCP on 127.0.0.1: a hello
// naming the paired phone is answered on the listener's thread, and only an
// answer that proves the phone makes a session (which keeps whatever the
// phone sent behind it); everything else ends as the link's driver would end
// it, or goes to the gate's handshakes; a newcomer takes the place of the
// one that waited longest once its turn is over, and is told busy before.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Companion/CompanionListener.h"
#include "Companion/FrameCodec.h"
#include "Companion/Handshake.h"
#include "Companion/LinkFrame.h"
#include "Companion/PairingOffer.h"
#include "Companion/PhonePairing.h"
#include "Companion/QueuedFrame.h"
#include "Companion/SecureSession.h"
#include "Envelope.h"
#include "LinkTestSupport.h"

namespace tarnwick {
namespace {

using namespace std::chrono_literals;

using test::Devices;

// Keeps what a session seals instead of sending it, so that a test can write
// it on a socket of its own, right behind the handshake's last frame.
class Sealed final : public FrameConnection {
public:
    TransportKind transport() const override { return TransportKind::localNetwork; }
    void send(std::span<const std::uint8_t> payload) override {
        const ByteVector frame = FrameCodec::encode(payload);
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    ByteVector receive(std::stop_token, Deadline) override { throw CompanionError::connectionClosed(); }
    void close() override {}
    ByteVector bytes;
};

// A listener admitting as the application does, with what it hands over.
class Listening {
public:
    using Lookup = std::function<std::optional<PairedPhone>(const Uuid&)>;
    explicit Listening(const Devices& d, int places = 8, HandshakeAdmission::Clock::duration turn = 500ms,
                       double answerSeconds = 3, double firstFrameSeconds = 3, Lookup storedPhone = {}) {
        CompanionListener::Admission admission;
        HandshakeAdmission::Rules waiting;
        waiting.places = places;
        waiting.turn = turn;
        admission.waiting = std::make_shared<HandshakeAdmission>(waiting);
        HandshakeAdmission::Rules strangers;
        strangers.places = 4;
        gateAdmission = std::make_shared<HandshakeAdmission>(strangers);
        admission.gate = gateAdmission;
        admission.firstFrameSeconds = firstFrameSeconds;
        admission.answerSeconds = answerSeconds;
        admission.identity = [mac = d.mac] { return std::optional(mac); };
        admission.storedPhone = storedPhone ? std::move(storedPhone) : [p = d.pairedPhone](const Uuid& id) {
            return id == p.deviceID ? std::optional(p) : std::nullopt;
        };
        admission.onSession = [this](std::shared_ptr<SecureSession> s, const std::string&) {
            note([&] { sessions.push_back(std::move(s)); });
        };
        admission.onRefused = [this](const std::string&, const std::string& why) {
            note([&] { refusals.push_back(why); });
        };
        listener_ = std::make_unique<CompanionListener>(
            std::nullopt, std::nullopt,
            [this](std::shared_ptr<NetworkFrameConnection> c, std::shared_ptr<HandshakeAdmission::Slot> slot) {
                note([&] { gate.emplace_back(std::move(c), std::move(slot)); });
            },
            std::move(admission));
        port = listener_->start();
    }
    ~Listening() { listener_->stop(); }

    // Waits (a few seconds at most) until `done` holds of what was handed over.
    bool until(const std::function<bool()>& done) {
        std::unique_lock lock(mutex);
        return changed_.wait_for(lock, 10s, done);
    }

    std::uint16_t port = 0;
    std::shared_ptr<HandshakeAdmission> gateAdmission;
    std::mutex mutex;
    std::vector<std::shared_ptr<SecureSession>> sessions;
    std::vector<std::string> refusals;
    std::vector<std::pair<std::shared_ptr<NetworkFrameConnection>, std::shared_ptr<HandshakeAdmission::Slot>>> gate;

private:
    void note(const std::function<void()>& change) {
        {
            std::lock_guard lock(mutex);
            change();
        }
        changed_.notify_all();
    }
    std::condition_variable changed_;
    std::unique_ptr<CompanionListener> listener_;
};

ByteVector framed(const LinkFrame& frame) {
    return FrameCodec::encode(frame.encoded());
}

// What the desktop sends `client` until it ends the connection: each frame's
// case, or "closed" at the end; "open" when it is still open after `wait`.
std::vector<std::string> heard(test::RawClient& client, std::chrono::milliseconds wait = 5s) {
    std::vector<std::string> cases;
    FrameDecoder decoder(FrameCodec::maxFrameSize);
    const auto until = std::chrono::steady_clock::now() + wait;
    for (;;) {
        pollfd p{client.fd(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
            cases.emplace_back("open");
            return cases;
        }
        std::uint8_t piece[4096];
        const ssize_t n = ::recv(client.fd(), piece, sizeof piece, 0);
        if (n <= 0) {
            cases.emplace_back("closed");
            return cases;
        }
        for (const ByteVector& f : decoder.append({piece, static_cast<std::size_t>(n)})) {
            const LinkFrame frame = LinkFrame::decode(f);
            if (const auto* r = frame.as<LinkRefused>())
                cases.push_back(std::string("refused(") + kLinkRefusalTexts.text(r->reason) + ")");
            else if (frame.as<ServerHello>())
                cases.emplace_back("serverHello");
            else
                cases.emplace_back("another frame");
        }
    }
}

// The phone's hello with another phone's identifier in it.
ByteVector helloNaming(const Devices& d, const Uuid& phone) {
    ClientHello hello = HandshakeInitiator(d.phone, d.pairedMac).hello();
    hello.phoneID = phone;
    return framed(LinkFrame{hello});
}

// The desktop's reply to a hello, read off the socket.
ServerHello replyTo(test::RawClient& client) {
    FrameDecoder decoder(FrameCodec::maxFrameSize);
    for (;;) {
        pollfd p{client.fd(), POLLIN, 0};
        if (::poll(&p, 1, 5000) != 1) throw std::runtime_error("no reply");
        std::uint8_t piece[4096];
        const ssize_t n = ::recv(client.fd(), piece, sizeof piece, 0);
        if (n <= 0) throw std::runtime_error("closed before a reply");
        for (const ByteVector& f : decoder.append({piece, static_cast<std::size_t>(n)})) {
            const LinkFrame frame = LinkFrame::decode(f);
            if (const auto* reply = frame.as<ServerHello>()) return *reply;
            throw std::runtime_error("no reply but another frame");
        }
    }
}

TEST(CompanionListener, ThePhonesAnswerMakesItsSessionWithWhatItSentBehindIt) {
    Devices d;
    Listening listening(d);
    test::RawClient client(listening.port);
    const HandshakeInitiator phone(d.phone, d.pairedMac);
    client.write(framed(LinkFrame{phone.hello()}));
    const HandshakeInitiator::Finished finished = phone.finish(replyTo(client));
    // Its first message in the same write as its answer, as a phone may send
    // them.
    auto sealed = std::make_shared<Sealed>();
    SecureSession phoneSide(sealed, finished.keys, d.phone.deviceID, d.mac.deviceID);
    phoneSide.send(Message(Lock{"right behind"}));
    ByteVector bytes = framed(LinkFrame{finished.clientFinished});
    bytes.insert(bytes.end(), sealed->bytes.begin(), sealed->bytes.end());
    client.write(bytes);

    ASSERT_TRUE(listening.until([&] { return !listening.sessions.empty(); }));
    const auto session = listening.sessions[0];
    EXPECT_EQ(session->peerID(), d.phone.deviceID);
    EXPECT_EQ(session->receive({}, Deadline::after(5)), Message(Lock{"right behind"}));
    EXPECT_TRUE(listening.gate.empty());
    session->close();
}

// However its hello came, the session's socket wakes its reader for each
// piece again: a frame smaller than the hello, sent on its own once the
// session is up, is read at once, not once as many bytes as the hello's
// are queued.
TEST(CompanionListener, ASessionReceivesAFrameSmallerThanTheHelloHoweverTheHelloCame) {
    for (const bool inPieces : {false, true}) {
        SCOPED_TRACE(inPieces ? "a hello in two pieces" : "a hello in one write");
        Devices d;
        // A hello naming `blocker` is looked up until the test lets it go:
        // the listener has looked at everything sent before it meanwhile.
        const Uuid blocker = Uuid::random();
        std::mutex mutex;
        std::condition_variable changed;
        bool blocked = false, go = false;
        Listening listening(d, 8, 500ms, 10, 10, [&](const Uuid& id) -> std::optional<PairedPhone> {
            if (id == d.pairedPhone.deviceID) return d.pairedPhone;
            std::unique_lock lock(mutex);
            blocked = true;
            changed.notify_all();
            changed.wait(lock, [&] { return go; });
            return std::nullopt;
        });
        const HandshakeInitiator phone(d.phone, d.pairedMac);
        const ByteVector hello = framed(LinkFrame{phone.hello()});
        const std::size_t first = inPieces ? hello.size() / 2 : hello.size();
        test::RawClient client(listening.port);
        client.write(ByteVector(hello.begin(), hello.begin() + static_cast<std::ptrdiff_t>(first)));
        test::RawClient other(listening.port);
        other.write(helloNaming(d, blocker));
        {
            std::unique_lock lock(mutex);
            ASSERT_TRUE(changed.wait_for(lock, 10s, [&] { return blocked; }));
        }
        if (first < hello.size())
            client.write(ByteVector(hello.begin() + static_cast<std::ptrdiff_t>(first), hello.end()));
        {
            std::lock_guard lock(mutex);
            go = true;
        }
        changed.notify_all();
        const HandshakeInitiator::Finished finished = phone.finish(replyTo(client));
        client.write(framed(LinkFrame{finished.clientFinished}));
        ASSERT_TRUE(listening.until([&] { return !listening.sessions.empty(); }));
        const auto session = listening.sessions[0];

        // Smaller than any frame a phone sends today, read as it comes.
        const ByteVector small(16, 0x5a);
        client.write(FrameCodec::encode(small));
        EXPECT_EQ(session->connection()->receive({}, Deadline::after(2)), small);
        session->close();
    }
}

TEST(CompanionListener, AnythingButThePhonesAnswerEndsTheConnectionOrGoesToTheGate) {
    using Frames = std::function<std::vector<ByteVector>(const Devices&, const HandshakeInitiator&)>;
    const auto hello = [](std::int64_t version, std::optional<Uuid> mac = std::nullopt,
                          std::optional<Uuid> phone = std::nullopt) {
        return [=](const Devices&, const HandshakeInitiator& i) {
            ClientHello h = i.hello();
            h.version = version;
            if (mac) h.macID = *mac;
            if (phone) h.phoneID = *phone;
            return framed(LinkFrame{h});
        };
    };
    const struct Row {
        const char* what;
        Frames sends;
        std::vector<std::string> hears;
        // Why the log says it ended; empty: handed to the gate.
        std::string why;
    } rows[] = {
        {"a hello of another version naming the phone",
         [&](const Devices& d, const HandshakeInitiator& i) { return std::vector<ByteVector>{hello(2)(d, i)}; },
         {"refused(handshakeFailed)", "closed"},
         "handshakeFailed"},
        {"a wrong confirmation",
         [&](const Devices& d, const HandshakeInitiator& i) {
             return std::vector<ByteVector>{hello(1)(d, i), framed(LinkFrame{ClientFinished{ByteVector(32, 0)}})};
         },
         {"serverHello", "closed"},
         "handshakeFailed"},
        {"a refusal of its own",
         [&](const Devices& d, const HandshakeInitiator& i) {
             return std::vector<ByteVector>{hello(1)(d, i), framed(LinkFrame{LinkRefused{LinkRefusal::busy}})};
         },
         {"serverHello", "closed"},
         "refusedByPeer"},
        {"a record instead of its answer",
         [&](const Devices& d, const HandshakeInitiator& i) {
             return std::vector<ByteVector>{hello(1)(d, i), framed(LinkFrame{LinkRecord{{1}}})};
         },
         {"serverHello", "closed"},
         "unexpectedFrame"},
        {"bytes that are no frame after our reply",
         [&](const Devices& d, const HandshakeInitiator& i) {
             return std::vector<ByteVector>{hello(1)(d, i), FrameCodec::encode(ByteVector(48, 0x5a))};
         },
         {"serverHello", "closed"},
         "frameMalformed"},
        {"nothing after our reply",
         [&](const Devices& d, const HandshakeInitiator& i) { return std::vector<ByteVector>{hello(1)(d, i)}; },
         {"serverHello", "closed"},
         "no answer in time"},
        {"nothing at all",
         [](const Devices&, const HandshakeInitiator&) { return std::vector<ByteVector>{}; },
         {"closed"},
         "no first frame in time"},
        {"a hello naming the phone and another machine",
         [&](const Devices& d, const HandshakeInitiator& i) {
             return std::vector<ByteVector>{hello(1, Uuid::random())(d, i)};
         },
         {"open"},
         ""},
        {"a stranger's hello",
         [&](const Devices& d, const HandshakeInitiator& i) {
             return std::vector<ByteVector>{hello(1, std::nullopt, Uuid::random())(d, i)};
         },
         {"open"},
         ""},
        {"a pairing request",
         [](const Devices& d, const HandshakeInitiator&) {
             return std::vector<ByteVector>{framed(LinkFrame{PairRequest{d.mac.deviceID, {1}, {2}}})};
         },
         {"open"},
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Devices d;
        Listening listening(d, 8, 500ms, 0.3, 0.3);
        test::RawClient client(listening.port);
        const HandshakeInitiator phone(d.phone, d.pairedMac);
        ByteVector bytes;
        for (const ByteVector& frame : row.sends(d, phone)) bytes.insert(bytes.end(), frame.begin(), frame.end());
        client.write(bytes);
        EXPECT_EQ(heard(client, row.why.empty() ? 300ms : 3s), row.hears);
        if (row.why.empty()) {
            ASSERT_TRUE(listening.until([&] { return listening.gate.size() == 1; }));
            // Its first frame unread, for the gate's handshake.
            EXPECT_EQ(listening.gate[0].first->receive({}, Deadline::after(5)),
                      ByteVector(bytes.begin() + 4, bytes.end()));
        } else {
            ASSERT_TRUE(listening.until([&] { return !listening.refusals.empty(); }));
            EXPECT_EQ(listening.refusals[0].substr(0, row.why.size()), row.why);
            EXPECT_TRUE(listening.gate.empty());
        }
        EXPECT_TRUE(listening.sessions.empty());
    }
}

TEST(CompanionListener, ANewcomerTakesThePlaceOfTheOneThatWaitedLongestOnceItsTurnIsOverAndIsToldBusyBefore) {
    Devices d;
    Listening listening(d, 2, 1s);
    test::RawClient first(listening.port);
    test::RawClient second(listening.port);
    test::RawClient early(listening.port);
    EXPECT_EQ(heard(early), std::vector<std::string>({"refused(busy)", "closed"})) << "neither had its turn";
    // The first's turn is over: the next newcomer takes its place.
    std::this_thread::sleep_for(1s);
    test::RawClient later(listening.port);
    EXPECT_EQ(heard(first), std::vector<std::string>{"closed"});
    EXPECT_EQ(heard(later, 100ms), std::vector<std::string>{"open"});
    ASSERT_TRUE(listening.until([&] { return listening.refusals.size() == 2; }));
    EXPECT_EQ(listening.refusals[0], "busy");
    EXPECT_EQ(listening.refusals[1], "no first frame within its turn, its place given to a newcomer");
}

// A connection has one turn for all it keeps us waiting: a peer that
// replays the phone's hello late in its turn and never answers our reply
// gives way once the two waits together are as long as a turn, as a silent
// one does; only answering, not naming the phone, keeps a place.
TEST(CompanionListener, OneThatNamedThePhoneLateAndNeverAnsweredGivesWayOnceItsWaitsMakeATurn) {
    Devices d;
    Listening listening(d, 2, 1s, 10, 10);
    const HandshakeInitiator phone(d.phone, d.pairedMac);
    test::RawClient replayer(listening.port);
    std::this_thread::sleep_for(200ms);
    test::RawClient silent(listening.port);
    std::this_thread::sleep_for(500ms);
    replayer.write(framed(LinkFrame{phone.hello()}));
    replyTo(replayer);
    std::this_thread::sleep_for(400ms);
    // The replayer has waited its turn, 0.7 s for its hello and 0.4 s for
    // its answer; the silent one, 0.9 s, has not.
    test::RawClient newcomer(listening.port);
    EXPECT_EQ(heard(replayer), std::vector<std::string>{"closed"});
    EXPECT_EQ(heard(silent, 100ms), std::vector<std::string>{"open"});
    EXPECT_EQ(heard(newcomer, 100ms), std::vector<std::string>{"open"});
    ASSERT_TRUE(listening.until([&] { return !listening.refusals.empty(); }));
    EXPECT_EQ(listening.refusals[0], "no answer within its turn, its place given to a newcomer");
}

// More hellos than the listener can answer at once: the one that came last
// is answered first, so that a newcomer (the phone's try) does not wait
// behind every copy that came before it.
TEST(CompanionListener, TheNewestHelloIsAnsweredFirst) {
    Devices d;
    // Every hello names a phone of its own, all paired, so that the order
    // they are answered in shows; the first answer waits until the others
    // are in.
    std::mutex mutex;
    std::condition_variable asked;
    std::vector<Uuid> order;
    bool go = false;
    Listening listening(d, 64, 500ms, 3, 3, [&](const Uuid& id) {
        std::unique_lock lock(mutex);
        order.push_back(id);
        asked.notify_all();
        asked.wait(lock, [&] { return go; });
        PairedPhone phone = d.pairedPhone;
        phone.deviceID = id;
        return std::optional(phone);
    });
    const auto helloOf = [&](const Uuid& phone) { return helloNaming(d, phone); };
    std::vector<std::unique_ptr<test::RawClient>> clients;
    const auto connect = [&](const Uuid& phone) {
        clients.push_back(std::make_unique<test::RawClient>(listening.port));
        clients.back()->write(helloOf(phone));
    };
    connect(Uuid::random());
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(asked.wait_for(lock, 10s, [&] { return order.size() == 1; }));
    }
    for (int i = 0; i < 20; ++i) connect(Uuid::random());
    const Uuid newest = Uuid::random();
    connect(newest);
    std::unique_lock lock(mutex);
    go = true;
    asked.notify_all();
    ASSERT_TRUE(asked.wait_for(lock, 10s, [&] { return order.size() >= 2; }));
    EXPECT_EQ(order[1], newest);
}

// Of the hellos waiting for an answer, the one whose connection was accepted
// last is answered first, not the one that came last: a copy sent late in its
// turn has the least of it left, and waits behind one that came at once.
TEST(CompanionListener, TheHelloOfTheConnectionAcceptedLastIsAnsweredFirst) {
    Devices d;
    // Each lookup waits until the test lets it go on, so that which hellos
    // are owed at once is the test's to say, and takes 50 ms at least, as a
    // slow store may: longer than the listener answers hellos at one stretch
    // before it looks at what came meanwhile, so that a hello sent while one
    // is looked up is owed before the next is chosen.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<Uuid> order;
    std::size_t allowed = 0;
    Listening listening(d, 64, 5s, 10, 10, [&](const Uuid& id) {
        const auto begun = std::chrono::steady_clock::now();
        std::unique_lock lock(mutex);
        order.push_back(id);
        const std::size_t call = order.size();
        changed.notify_all();
        changed.wait(lock, [&] { return allowed >= call; });
        changed.wait_until(lock, begun + 50ms, [] { return false; });
        PairedPhone phone = d.pairedPhone;
        phone.deviceID = id;
        return std::optional(phone);
    });
    const auto helloOf = [&](const Uuid& phone) { return helloNaming(d, phone); };
    const auto answered = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 10s, [&] { return order.size() >= n; });
    };
    const auto letGo = [&](std::size_t n) {
        std::lock_guard lock(mutex);
        allowed = n;
        changed.notify_all();
    };
    // `late` is accepted before the first hello is looked up, and says
    // nothing yet.
    test::RawClient late(listening.port);
    test::RawClient first(listening.port);
    first.write(helloOf(Uuid::random()));
    ASSERT_TRUE(answered(1));
    const Uuid middle = Uuid::random(), newest = Uuid::random(), lateOne = Uuid::random();
    test::RawClient second(listening.port);
    second.write(helloOf(middle));
    test::RawClient third(listening.port);
    third.write(helloOf(newest));
    letGo(1);
    ASSERT_TRUE(answered(2));
    // While the newest is looked up, `late` sends its hello: owed beside the
    // middle one's when the next is chosen, and owed after it.
    late.write(helloOf(lateOne));
    letGo(2);
    ASSERT_TRUE(answered(3));
    letGo(100);
    std::lock_guard lock(mutex);
    EXPECT_EQ(order[1], newest);
    EXPECT_EQ(order[2], middle) << "accepted after the one whose hello came late";
}

// A stranger refused for what it sent is held before its next handshake,
// longer each time; a connection held so waits unread, and never past its own
// first frame's bound.
TEST(CompanionListener, AHeldStrangerWaitsNoLongerThanItsFirstFrameMay) {
    Devices d;
    Listening listening(d, 8, 500ms, 3, 1.2);
    const ByteVector strangersHello =
        framed(LinkFrame{ClientHello{1, Uuid::random(), d.mac.deviceID, ByteVector(32, 9)}});
    // Refused four times in a row (each next one held 0.25, 0.5 and 1 s
    // first): its next handshake waits 2 s.
    std::vector<std::unique_ptr<test::RawClient>> earlier;
    for (std::size_t refusals = 0; refusals < 4; ++refusals) {
        earlier.push_back(std::make_unique<test::RawClient>(listening.port));
        earlier.back()->write(strangersHello);
        ASSERT_TRUE(listening.until([&] { return listening.gate.size() == refusals + 1; }));
        listening.gate.back().second->reject();
    }
    test::RawClient held(listening.port);
    const auto started = std::chrono::steady_clock::now();
    held.write(strangersHello);
    EXPECT_EQ(heard(held), std::vector<std::string>({"refused(busy)", "closed"}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1800ms) << "its hold ends at 2 s";
    EXPECT_EQ(listening.gate.size(), 4u);
}

// A connection holds a place at the gate only once what it sent may begin a
// handshake: a first frame as large as one may be goes there, whole; one
// whose header announces more is refused as that header comes, with nothing
// more of it sent (the rest would hold a place all its turn, waited for), and
// its address is held as garbage read at the gate would hold it.
TEST(CompanionListener, AFirstFrameLargerThanAnyHandshakeBeginsWithIsRefusedAsItsHeaderComesAndItsAddressHeld) {
    // The longest pairing request a phone makes: a name of as many
    // characters as we keep, each a family emoji (18 bytes).
    Devices named;
    named.phone.name.clear();
    for (std::size_t i = 0; i < PairingOffer::maxNameCharacters; ++i)
        named.phone.name += "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const PairingOffer offer(named.mac, "Studio._tarnwick._tcp", named.now);
    const ByteVector longestRequest =
        LinkFrame{PhonePairing::makeRequest(offer.invitation(), named.phone, named.now).request}.encoded();
    const struct Row {
        const char* what;
        ByteVector payload;
        bool refused;
    } rows[] = {
        {"a pairing request from a phone with a long name", longestRequest, false},
        {"as large as a first frame may be", ByteVector(CompanionListener::largestFirstFrame - 4, 0x5a), false},
        {"a byte larger", ByteVector(CompanionListener::largestFirstFrame - 3, 0x5a), true},
        {"60,000 bytes", ByteVector(60'000, 0x5a), true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        Devices d;
        Listening listening(d);
        test::RawClient client(listening.port);
        const ByteVector& payload = row.payload;
        const ByteVector frame = FrameCodec::encode(payload);
        if (!row.refused) {
            client.write(frame);
            ASSERT_TRUE(listening.until([&] { return listening.gate.size() == 1; }));
            EXPECT_EQ(listening.gate[0].first->receive({}, Deadline::after(5)), payload);
            EXPECT_TRUE(listening.refusals.empty());
            continue;
        }
        client.write(ByteVector(frame.begin(), frame.begin() + 100));
        EXPECT_EQ(heard(client, 3s), std::vector<std::string>{"closed"}) << "told nothing, cut off";
        ASSERT_TRUE(listening.until([&] { return !listening.refusals.empty(); }));
        EXPECT_EQ(listening.refusals[0], "frameTooLarge(" + std::to_string(payload.size()) + ")");
        EXPECT_TRUE(listening.gate.empty());
        EXPECT_TRUE(listening.gateAdmission->heldUntil("127.0.0.1").has_value()) << "its address held";
    }
}

// A first frame trickled in pieces of a byte each, each its own segment,
// a few milliseconds apart (closer ones the sender's kernel joins): once the
// socket's queue nears its bound the kernel wakes the listener at each piece,
// and the listener looks at it again only a little later, whatever came
// meanwhile. Once whole, the frame still goes on.
TEST(CompanionListener, AFirstFrameTrickledInPiecesOfAByteGoesOnOnceWhole) {
    Devices d;
    Listening listening(d, 8, 500ms, 3, 20);
    test::RawClient client(listening.port);
    const int on = 1;
    ::setsockopt(client.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const ByteVector payload(1'000, 0x5a);
    const ByteVector frame = FrameCodec::encode(payload);
    for (const std::uint8_t byte : frame) {
        client.write({byte});
        std::this_thread::sleep_for(2ms);
    }
    ASSERT_TRUE(listening.until([&] { return listening.gate.size() == 1; }));
    EXPECT_EQ(listening.gate[0].first->receive({}, Deadline::after(5)), payload);
}

// A first frame trickled in small pieces, behind a frame handled earlier:
// each piece costs the listener a question of how much is in, and the frame
// is looked at once it is whole, not once a piece.
TEST(CompanionListener, AFrameTrickledInSmallPiecesIsLookedAtOnceWhole) {
    ByteVector queued(120, 1);  // the hello before it, handled and unread
    std::size_t looked = 0;
    const QueuedFrame::Stream stream{[&] { return std::optional(queued.size()); },
                                     [&](std::uint8_t* into, std::size_t size) {
                                         size = std::min(size, queued.size());
                                         std::copy_n(queued.begin(), size, into);
                                         looked += size;
                                         return size;
                                     }};
    QueuedFrame frame;
    frame.taken = 120;
    const ByteVector whole = FrameCodec::encode(ByteVector(65'532, 7));
    int early = 0;
    for (std::size_t at = 0; at < whole.size(); at += 40) {
        queued.insert(queued.end(), whole.begin() + static_cast<std::ptrdiff_t>(at),
                      whole.begin() + static_cast<std::ptrdiff_t>(std::min(at + 40, whole.size())));
        const QueuedFrame::State state = frame.look(stream, 65'536);
        if (queued.size() < 120 + whole.size()) {
            if (state != QueuedFrame::State::incomplete) ++early;
        } else {
            EXPECT_EQ(state, QueuedFrame::State::complete);
        }
    }
    EXPECT_EQ(early, 0);
    EXPECT_EQ(frame.needed, whole.size());
    EXPECT_LE(looked, 124u) << "its header looked at once, behind what was taken";
    ByteVector bytes;
    ASSERT_TRUE(frame.copy(stream, bytes));
    EXPECT_EQ(ByteVector(bytes.begin() + 120, bytes.end()), whole);
    EXPECT_LE(looked, 124u + 120u + whole.size());

    // A header announcing more than a handshake frame is refused as it is in.
    QueuedFrame large;
    queued = FrameCodec::encode(ByteVector(65'537, 7));
    EXPECT_EQ(large.look(stream, 65'536), QueuedFrame::State::tooLarge);
}

}  // namespace
}  // namespace tarnwick

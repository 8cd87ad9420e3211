// Frames, the inbox, the loopback pair, Bluetooth chunks and the TCP transport.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "Companion/CompanionBluetooth.h"
#include "Companion/CompanionError.h"
#include "Companion/CompanionListener.h"
#include "Companion/FrameCodec.h"
#include "Companion/FrameInbox.h"
#include "Companion/HandshakeAdmission.h"
#include "Companion/LoopbackConnection.h"
#include "LinkTestSupport.h"
#include "TestHex.h"
#include "memory/MemoryServiceDiscovery.h"

namespace tarnwick {
namespace {

using test::hex;
using test::text;

using test::caught;

TEST(FrameDecoder, ReassemblesFramesAcrossAndWithinPieces) {
    FrameDecoder d(1024);
    EXPECT_TRUE(d.append(hex("00000003 61")).empty());
    EXPECT_EQ(d.append(hex("6263 00000000")), (std::vector<ByteVector>{text("abc"), {}}));

    // The same stream fed one byte at a time gives the same payloads.
    const ByteVector stream = hex("00000003 616263 00000000 00000001 7a");
    FrameDecoder bytewise(1024);
    std::vector<ByteVector> got;
    for (auto b : stream)
        for (auto& f : bytewise.append(std::span(&b, 1))) got.push_back(f);
    EXPECT_EQ(got, (std::vector<ByteVector>{text("abc"), {}, text("z")}));
    EXPECT_EQ(bytewise.bufferedBytes(), 0u);
}

TEST(FrameDecoder, RefusesLengthsAboveItsLimitForGood) {
    FrameDecoder atLimit(65536);
    EXPECT_TRUE(atLimit.append(hex("00010000")).empty());

    FrameDecoder d(65536);
    EXPECT_EQ(caught([&] { d.append(hex("00010001")); }), CompanionError::frameTooLarge(65537));
    EXPECT_EQ(caught([&] { d.append(hex("00")); }), CompanionError::frameTooLarge(65537));

    FrameDecoder tcp(FrameCodec::maxFrameSize);
    EXPECT_EQ(caught([&] { tcp.append(hex("00200001")); }), CompanionError::frameTooLarge(2'097'153));
}

TEST(FrameDecoder, DeliversCompleteFramesBeforeAnOversizedHeaderInTheSameRead) {
    FrameDecoder d(16);
    const auto frames = d.append(hex("00000001 61 00000002 6263 000000ff"));
    EXPECT_EQ(frames, (std::vector<ByteVector>{text("a"), text("bc")}));
    EXPECT_EQ(d.tooLarge(), 255u);
    EXPECT_EQ(caught([&] { d.append({}); }), CompanionError::frameTooLarge(255));
}

TEST(FrameDecoder, LargeFrameInSmallPiecesAndManyTinyFramesInOnePiece) {
    ByteVector big(FrameCodec::maxFrameSize);
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
    const ByteVector framed = FrameCodec::encode(big);
    FrameDecoder d(FrameCodec::maxFrameSize);
    std::vector<ByteVector> got;
    for (std::size_t at = 0; at < framed.size(); at += 1000) {
        const auto n = std::min<std::size_t>(1000, framed.size() - at);
        for (auto& f : d.append(std::span(framed).subspan(at, n))) got.push_back(std::move(f));
    }
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], big);

    ByteVector tiny;
    for (int i = 0; i < 100'000; ++i) {
        const auto f = FrameCodec::encode(std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)});
        tiny.insert(tiny.end(), f.begin(), f.end());
    }
    FrameDecoder many(16);
    const auto frames = many.append(tiny);
    ASSERT_EQ(frames.size(), 100'000u);
    EXPECT_EQ(frames[99'999], ByteVector{static_cast<std::uint8_t>(99'999)});
}

TEST(FrameCodec, WritesTheLengthAndRefusesOneThatWouldWrap) {
    EXPECT_EQ(FrameCodec::encode(text("abc")), hex("00000003 616263"));
    EXPECT_EQ(FrameCodec::encode({}), hex("00000000"));
    const auto largest = FrameCodec::header(0xFFFF'FFFFull);
    EXPECT_EQ(ByteVector(largest.begin(), largest.end()), hex("ffffffff"));
    EXPECT_EQ(caught([] { FrameCodec::header(std::size_t{1} << 32); }),
              CompanionError::frameTooLarge(std::int64_t{1} << 32));
}

TEST(FrameInbox, OverflowsByCountDropsTheQueueAndRunsTheActionOnce) {
    FrameInbox inbox(2);
    int overflows = 0;
    inbox.onOverflow = [&] { ++overflows; };
    inbox.deliver(text("ab"));
    inbox.deliver(text("cde"));
    inbox.deliver(text("f"));
    inbox.deliver(text("g"));
    EXPECT_EQ(overflows, 1);
    EXPECT_EQ(inbox.queuedBytes(), 0u);
    EXPECT_EQ(caught([&] { inbox.next(); }), CompanionError::inboxOverflow(2, 6));
    EXPECT_EQ(caught([&] { inbox.next(); }), CompanionError::inboxOverflow(2, 6));
}

TEST(FrameInbox, OverflowsByBytes) {
    FrameInbox inbox(256, 10);
    inbox.deliver(ByteVector(6));
    inbox.deliver(ByteVector(4));
    EXPECT_FALSE(inbox.isFinished());
    inbox.deliver(ByteVector(1));
    EXPECT_EQ(caught([&] { inbox.next(); }), CompanionError::inboxOverflow(2, 11));
}

TEST(FrameInbox, QueuedFramesComeBeforeTheFirstFailure) {
    FrameInbox inbox(4);
    inbox.deliver(text("x"));
    inbox.finish(CompanionError::connectionClosed());
    inbox.finish(CompanionError::timedOut());
    inbox.deliver(text("late"));
    EXPECT_EQ(inbox.next(), text("x"));
    EXPECT_EQ(caught([&] { inbox.next(); }), CompanionError::connectionClosed());
}

TEST(FrameInbox, WaitingReaderGetsTheFrameDirectlyAndASecondReaderIsRefused) {
    FrameInbox inbox(4);
    // Either call may find the other waiting first; each retries until the
    // background reader is the one that waits and the probe is refused.
    auto reader = std::async(std::launch::async, [&] {
        for (;;) {
            try {
                return inbox.next();
            } catch (const CompanionError& e) {
                if (!(e == CompanionError::unexpectedFrame())) throw;
            }
        }
    });
    for (;;) {
        try {
            inbox.next({}, Deadline::after(0.001));
        } catch (const CompanionError& e) {
            if (e == CompanionError::unexpectedFrame()) break;
        }
    }
    inbox.deliver(text("direct"));
    EXPECT_EQ(reader.get(), text("direct"));
    EXPECT_EQ(inbox.queuedBytes(), 0u);
}

TEST(FrameInbox, CancelledOrTimedOutReaderLeavesTheInboxUsable) {
    FrameInbox inbox(4);
    EXPECT_EQ(caught([&] { inbox.next({}, Deadline::after(0.02)); }), CompanionError::timedOut());

    std::stop_source stop;
    auto reader = std::async(std::launch::async, [&] {
        try {
            inbox.next(stop.get_token());
        } catch (const OperationCancelled&) {
            return true;
        }
        return false;
    });
    stop.request_stop();
    EXPECT_TRUE(reader.get());
    inbox.deliver(text("later"));
    EXPECT_EQ(inbox.next(), text("later"));
}

TEST(LoopbackConnection, CarriesFramesAndCloseEndsBothEnds) {
    auto [a, b] = LoopbackConnection::pair(TransportKind::bluetooth);
    EXPECT_EQ(b->transport(), TransportKind::bluetooth);
    a->send(text("one"));
    a->send(text("two"));
    EXPECT_EQ(a->sentFrames(), (std::vector<ByteVector>{text("one"), text("two")}));
    b->close();
    EXPECT_EQ(b->receive(), text("one"));
    EXPECT_EQ(b->receive(), text("two"));
    EXPECT_EQ(caught([&] { b->receive(); }), CompanionError::connectionClosed());
    EXPECT_EQ(caught([&] { a->receive(); }), CompanionError::connectionClosed());
}

TEST(LoopbackConnection, MoreThan256UnreadFramesOverflow) {
    auto [a, b] = LoopbackConnection::pair(TransportKind::localNetwork);
    for (int i = 0; i < 257; ++i) a->send(text("f"));
    EXPECT_EQ(caught([&] { b->receive(); }), CompanionError::inboxOverflow(256, 257));
}

TEST(CompanionBluetooth, CutsTheFrameIntoChunks) {
    struct Case {
        std::size_t dataSize;
        long long chunkSize;
        std::vector<std::size_t> sizes;
    };
    const Case cases[] = {
        {5, 20, {9}},       {100, 50, {50, 50, 4}}, {30, 10, {20, 14}},  // below the minimum behaves as 20
        {30, -5, {20, 14}}, {0, 185, {4}},
    };
    for (const auto& c : cases) {
        ByteVector data(c.dataSize);
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i);
        const auto chunks = CompanionBluetooth::chunks(data, c.chunkSize);
        std::vector<std::size_t> sizes;
        ByteVector joined;
        for (const auto& ch : chunks) {
            sizes.push_back(ch.size());
            joined.insert(joined.end(), ch.begin(), ch.end());
        }
        EXPECT_EQ(sizes, c.sizes) << c.dataSize << "/" << c.chunkSize;
        EXPECT_EQ(joined, FrameCodec::encode(data));
    }
    EXPECT_EQ(CompanionBluetooth::chunks(text("hello"), 20)[0], hex("00000005 68656c6c6f"));
}

// ---- TCP -------------------------------------------------------------------

struct TcpPair {
    test::AcceptedConnections accepted;
    CompanionListener listener{std::nullopt, std::nullopt, accepted.handler()};
    std::uint16_t port = listener.start();
};

TEST(NetworkFrameConnection, ExchangesFramesBothWaysOnLoopback) {
    TcpPair tcp;
    auto client = NetworkFrameConnection::connect({"127.0.0.1", tcp.port});
    auto server = tcp.accepted.take();
    EXPECT_EQ(server->transport(), TransportKind::localNetwork);

    ByteVector big(FrameCodec::maxFrameSize, 0x5a);
    client->send(text("hello"));
    client->send({});
    client->send(big);
    EXPECT_EQ(server->receive(), text("hello"));
    EXPECT_EQ(server->receive(), ByteVector{});
    EXPECT_EQ(server->receive(), big);
    server->send(text("back"));
    EXPECT_EQ(client->receive(), text("back"));
    client->close();
    server->close();
}

TEST(NetworkFrameConnection, FramesSplitOrJoinedAcrossReadsAndThenEndOfStream) {
    TcpPair tcp;
    test::RawClient raw(tcp.port);
    auto server = tcp.accepted.take();
    raw.write(hex("00000001 61 00000002 62"));
    EXPECT_EQ(server->receive(), text("a"));
    raw.write(hex("63"));
    raw.write(hex("00000001 64"));
    raw.close();
    EXPECT_EQ(server->receive(), text("bc"));
    EXPECT_EQ(server->receive(), text("d"));
    EXPECT_EQ(caught([&] { server->receive(); }), CompanionError::connectionClosed());
}

TEST(NetworkFrameConnection, OversizedLengthWinsOverTheEndOfStream) {
    TcpPair tcp;
    test::RawClient raw(tcp.port);
    auto server = tcp.accepted.take();
    raw.write(hex("00000001 61 00200001"));
    raw.close();
    EXPECT_EQ(server->receive(), text("a"));
    EXPECT_EQ(caught([&] { server->receive(); }), CompanionError::frameTooLarge(2'097'153));
    EXPECT_EQ(caught([&] { server->receive(); }), CompanionError::frameTooLarge(2'097'153));
}

TEST(NetworkFrameConnection, LocalCloseKeepsQueuedFramesThenFails) {
    TcpPair tcp;
    auto client = NetworkFrameConnection::connect({"127.0.0.1", tcp.port});
    auto server = tcp.accepted.take();
    client->send(text("queued"));
    EXPECT_EQ(server->receive(), text("queued"));  // arrival is observable only by reading
    client->send(text("second"));
    client->send(text("third"));
    client->close();
    // The peer sees its frames then the end of the stream.
    EXPECT_EQ(server->receive(), text("second"));
    EXPECT_EQ(server->receive(), text("third"));
    EXPECT_EQ(caught([&] { server->receive(); }), CompanionError::connectionClosed());
    EXPECT_EQ(caught([&] { client->receive(); }), CompanionError::connectionClosed());
}

TEST(NetworkFrameConnection, APeerThatStopsReadingEndsTheConnectionInsteadOfBlockingSenders) {
    test::RawListener listener;
    test::RawClient silent(listener.port());  // connects, never reads
    TcpParameters parameters;
    parameters.sendStallSeconds = 0.3;
    auto connection = NetworkFrameConnection::adopt(listener.accept(), parameters);

    const ByteVector big(FrameCodec::maxFrameSize, 0x42);
    const auto started = std::chrono::steady_clock::now();
    // Far more than the kernel buffers hold: without a stall limit this blocks for ever.
    for (int i = 0; i < 64; ++i) connection->send(big);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(caught([&] { connection->receive(); }), CompanionError::connectionClosed());
}

TEST(NetworkFrameConnection, TheSendLimitCoversTheWholeFrameNotEachPartialWrite) {
    test::RawListener listener;
    test::RawClient trickle(listener.port());
    TcpParameters parameters;
    parameters.sendStallSeconds = 0.5;
    // A modest send buffer, so the writer wakes for each bit the peer reads.
    UniqueFd fd = listener.accept();
    const int sendBuffer = 64 * 1024;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    auto connection = NetworkFrameConnection::adopt(std::move(fd), parameters);

    // The peer keeps reading, a little at a time, so every partial write makes
    // progress well within the limit; the frame as a whole would take seconds.
    std::atomic<bool> done{false};
    std::jthread reader([&] {
        std::vector<std::uint8_t> piece(64 * 1024);
        while (!done) {
            if (::recv(trickle.fd(), piece.data(), piece.size(), MSG_DONTWAIT) == 0) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const ByteVector huge(16 * 1024 * 1024, 0x42);
    const auto started = std::chrono::steady_clock::now();
    connection->send(huge);
    const auto took = std::chrono::steady_clock::now() - started;
    done = true;
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_EQ(caught([&] { connection->receive(); }), CompanionError::connectionClosed());
}

TEST(NetworkFrameConnection, UnreachablePeerFailsOnReceive) {
    // A port bound but never listened on refuses every connection, and stays
    // ours for the whole test: nothing else can start listening there.
    UniqueFd bound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(::bind(bound.get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::getsockname(bound.get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    auto c = NetworkFrameConnection::connect({"127.0.0.1", ntohs(a.sin_port)});
    EXPECT_EQ(caught([&] { c->receive(); }), CompanionError::connectionClosed());
}

TEST(HandshakeAdmission, APeerStartingOverReplacesItsOwnHandshakeAtAnyStage) {
    using namespace std::chrono_literals;
    HandshakeAdmission admission(2, 1h, 1h);
    auto stalled = admission.admit("10.0.0.1");
    ASSERT_TRUE(stalled);
    int ended = 0;
    stalled->onReplaced([&] { ++ended; });
    // Its hello is in and it waits for our answer to be taken up: under way.
    stalled->firstFrameArrived();
    stalled->waitingForPeer(false);
    auto other = admission.admit("10.0.0.2");
    ASSERT_TRUE(other);

    auto again = admission.admit("10.0.0.1");
    ASSERT_TRUE(again) << "full, but the same peer takes its own place";
    EXPECT_TRUE(stalled->replaced());
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(admission.inFlight(), 2);
    EXPECT_FALSE(admission.hasBadRecord("10.0.0.1")) << "starting over is no fault";
    int endedLate = 0;
    stalled->onReplaced([&] { ++endedLate; });
    EXPECT_EQ(endedLate, 1) << "an end set after the replacement runs at once";

    // A handshake that ended gives its place back while its object lives
    // on (a session keeps its connection).
    again->finish(true);
    EXPECT_EQ(admission.inFlight(), 1);
    EXPECT_TRUE(admission.admit("10.0.0.3"));
}

TEST(HandshakeAdmission, PeersStartingOverWaitWhileAsManyReplacedHandshakesAreStillEnding) {
    HandshakeAdmission admission(2);
    auto first = admission.admit("10.0.0.1");
    auto second = admission.admit("10.0.0.1");
    auto third = admission.admit("10.0.0.1");
    ASSERT_TRUE(first && second && third);
    EXPECT_TRUE(first->replaced() && second->replaced());
    // Two replaced handshakes still run their threads: no more replacing.
    EXPECT_FALSE(admission.admit("10.0.0.1"));
    EXPECT_TRUE(admission.admit("10.0.0.2")) << "a free place needs no replacing";
    first.reset();
    auto fourth = admission.admit("10.0.0.1");
    ASSERT_TRUE(fourth) << "one ended: the peer may start over again";
    EXPECT_TRUE(third->replaced());
    second->finish(false);
    EXPECT_FALSE(admission.hasBadRecord("10.0.0.1"));
}

TEST(HandshakeAdmission, WhenFullStalledAndSilentPeersGiveWayToANewcomerNotToEachOther) {
    using namespace std::chrono_literals;
    struct Case {
        const char* what;
        std::chrono::milliseconds grace, stall;
        bool holderBad;      // the one holding the slot has a bad record
        bool holderWaiting;  // and waits for its peer's next frame
        bool newcomerBad;
        bool admitted;
    };
    const Case cases[] = {
        {"a newcomer replaces a bad record's waiting handshake at once", 1h, 1h, true, true, false, true},
        {"not one that is working on what it got", 0ms, 1h, true, false, false, false},
        {"a fresh handshake is safe while it waits less than the stall", 0ms, 1h, false, true, false, false},
        {"and gives way once it waited longer", 0ms, 0ms, false, true, false, true},
        {"a bad record does not displace a fresh handshake", 0ms, 0ms, false, true, true, false},
        {"it displaces another bad record after the grace", 0ms, 1h, true, true, true, true},
        {"not before", 1h, 0ms, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandshakeAdmission admission(1, c.grace, c.stall);
        const auto markBad = [&](const std::string& key) {
            // Cut off while it waited for its peer.
            auto slot = admission.admit(key);
            ASSERT_TRUE(slot);
            slot->finish(false);
            ASSERT_TRUE(admission.hasBadRecord(key));
        };
        if (c.holderBad) markBad("10.0.0.1");
        if (c.newcomerBad) markBad("10.0.0.2");
        auto holder = admission.admit("10.0.0.1");
        ASSERT_TRUE(holder);
        if (!c.holderWaiting) holder->firstFrameArrived();
        auto newcomer = admission.admit("10.0.0.2");
        EXPECT_EQ(newcomer != nullptr, c.admitted);
        EXPECT_EQ(holder->replaced(), c.admitted);
        EXPECT_EQ(admission.hasBadRecord("10.0.0.1"), c.holderBad || c.admitted) << "displaced while it waited";
        EXPECT_EQ(admission.inFlight(), 1);
    }
}

TEST(HandshakeAdmission, ASessionClearsABadRecordAndOnlyWaitingEndsMakeOne) {
    HandshakeAdmission admission(4);
    auto timedOut = admission.admit("a");
    timedOut->firstFrameArrived();
    timedOut->waitingForPeer(true);
    timedOut.reset();
    EXPECT_TRUE(admission.hasBadRecord("a")) << "ran out of time waiting for its peer";
    auto failed = admission.admit("b");
    failed->firstFrameArrived();
    failed->finish(false);
    EXPECT_FALSE(admission.hasBadRecord("b")) << "refused on what it sent, not stalled";
    auto session = admission.admit("a");
    session->finish(true);
    EXPECT_FALSE(admission.hasBadRecord("a"));
    EXPECT_EQ(admission.inFlight(), 0);

    // Refusals are written down once per peer.
    EXPECT_TRUE(admission.firstRefusalOf("10.0.0.9"));
    EXPECT_FALSE(admission.firstRefusalOf("10.0.0.9"));
}

TEST(CompanionListener, OneIpv6HostIsItsSlash64AndAnIpv4PeerItsAddress) {
    const auto key = [](int family, const char* text) {
        sockaddr_storage a{};
        a.ss_family = static_cast<sa_family_t>(family);
        if (family == AF_INET) {
            EXPECT_EQ(::inet_pton(AF_INET, text, &reinterpret_cast<sockaddr_in*>(&a)->sin_addr), 1);
        } else {
            EXPECT_EQ(::inet_pton(AF_INET6, text, &reinterpret_cast<sockaddr_in6*>(&a)->sin6_addr), 1);
        }
        return CompanionListener::admissionKey(a);
    };
    EXPECT_EQ(key(AF_INET, "192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(key(AF_INET6, "::ffff:192.168.1.20"), "192.168.1.20");
    EXPECT_EQ(key(AF_INET6, "2001:db8:1:2:aaaa:bbbb:cccc:dddd"), "2001:db8:1:2::/64");
    EXPECT_EQ(key(AF_INET6, "2001:db8:1:2::1"), key(AF_INET6, "2001:db8:1:2:ffff::9"));
    EXPECT_NE(key(AF_INET6, "2001:db8:1:2::1"), key(AF_INET6, "2001:db8:1:3::1"));
    EXPECT_EQ(key(AF_INET6, "fe80::1:2:3:4"), "fe80::/64");
}

TEST(CompanionListener, StoppedListenerRefusesToStart) {
    CompanionListener listener(std::nullopt, std::nullopt, nullptr);
    listener.stop();
    EXPECT_EQ(caught([&] { listener.start(); }), CompanionError::connectionClosed());
}

TEST(CompanionBrowser, FindsOnlyTheExactNameAndEndsOnTimeoutOrFailure) {
    auto discovery = std::make_shared<platform::MemoryServiceDiscovery>();
    test::AcceptedConnections accepted;
    CompanionListener other(std::string("Studio Mac 2"), std::nullopt, accepted.handler(), discovery.get());
    CompanionListener mac(std::string("Studio Mac"), std::nullopt, accepted.handler(), discovery.get());
    const auto port = mac.start();

    CompanionBrowser browser(*discovery);
    const auto endpoint = browser.find("Studio Mac", 5);
    EXPECT_EQ(endpoint, (NetworkEndpoint{"127.0.0.1", port}));
    auto client = NetworkFrameConnection::connect(endpoint);
    client->send(text("found"));
    EXPECT_EQ(accepted.take()->receive(), text("found"));

    EXPECT_EQ(caught([&] { browser.find("studio mac", 0.05); }), CompanionError::timedOut());

    auto failing = std::async(std::launch::async, [&] {
        try {
            browser.find("Nobody", 10);
        } catch (const ServiceDiscoveryError&) {
            return true;
        }
        return false;
    });
    // Fail the browse once it is running; the browse registers before waiting.
    while (failing.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready)
        discovery->failBrowsers(CompanionNetwork::serviceType, "daemon gone");
    EXPECT_TRUE(failing.get());
    client->close();
}

}  // namespace
}  // namespace tarnwick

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

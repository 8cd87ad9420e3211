// The JSON form of link frames and receiving them from a connection.

#include <gtest/gtest.h>

#include "Companion/CompanionError.h"
#include "Companion/LinkFrame.h"
#include "Companion/LoopbackConnection.h"
#include "TestHex.h"

namespace tarnwick {
namespace {

using test::text;

std::string asText(const ByteVector& b) { return std::string(b.begin(), b.end()); }

const Uuid kMac = *Uuid::parse("6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F01");
const Uuid kPhone = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");

TEST(LinkFrame, EveryCaseRoundTrips) {
    std::vector<LinkFrame> frames = {
        {PairRequest{kMac, ByteVector(32, 1), ByteVector(48, 2)}},
        {PairAccept{ByteVector(40, 3)}},
        {ClientHello{1, kPhone, kMac, ByteVector(32, 4)}},
        {ServerHello{ByteVector(32, 5), ByteVector(32, 6)}},
        {ClientFinished{ByteVector(32, 7)}},
        {LinkRecord{ByteVector(100, 8)}},
        {LinkRecord{}},
    };
    for (auto r : {LinkRefusal::unpaired, LinkRefusal::pairingFailed, LinkRefusal::handshakeFailed,
                   LinkRefusal::wrongMac, LinkRefusal::busy})
        frames.push_back({LinkRefused{r}});
    for (const auto& f : frames) EXPECT_EQ(LinkFrame::decode(f.encoded()), f) << asText(f.encoded());
}

TEST(LinkFrame, WireFormIsCompactAndSorted) {
    EXPECT_EQ(asText(LinkFrame{LinkRefused{LinkRefusal::unpaired}}.encoded()), R"({"refused":{"_0":"unpaired"}})");
    EXPECT_EQ(asText(LinkFrame{LinkRecord{{0xfb, 0xff}}}.encoded()), R"({"record":{"_0":"+/8="}})");
    EXPECT_EQ(asText(LinkFrame{ClientHello{1, kPhone, kMac, {1, 2, 3}}}.encoded()),
              R"({"clientHello":{"_0":{"ephemeralKey":"AQID","macID":"6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F01",)"
              R"("phoneID":"00112233-4455-6677-8899-AABBCCDDEEFF","version":1}}})");
}

TEST(LinkFrame, LenientWhereTheFormAllowsIt) {
    const auto hello = LinkFrame::decode(text(
        R"({"extra":1,"clientHello":{"_0":{"ephemeralKey":"AQID","macID":"6a1e0f3c-6d59-4b6b-9b44-5d3e2a7c1f01",)"
        R"("phoneID":"00112233-4455-6677-8899-AABBCCDDEEFF","version":2,"more":true},"_1":0}})"));
    ASSERT_NE(hello.as<ClientHello>(), nullptr);
    EXPECT_EQ(hello.as<ClientHello>()->version, 2);  // the handshake judges versions
    EXPECT_EQ(hello.as<ClientHello>()->macID, kMac);
    EXPECT_EQ(LinkFrame::decode(text(R"({"record":{"_0":""}})")), LinkFrame{LinkRecord{}});
}

TEST(LinkFrame, MalformedInputs) {
    const std::string deep = std::string(100, '[') + std::string(100, ']');
    const char* cases[] = {
        "",
        "not json",
        "[]",
        R"("record")",
        R"({})",
        R"({"other":{"_0":"AA=="}})",
        R"({"record":{"_0":"AA=="},"refused":{"_0":"busy"}})",
        R"({"record":{"_0":"AA=="},"record":{"_0":"AQ=="}})",  // the same case twice
        R"({"record":"AA=="})",
        R"({"record":{}})",
        R"({"record":{"_0":null}})",
        R"({"record":{"_0":"A*=="}})",
        R"({"record":{"_0":5}})",
        R"({"refused":{"_0":"gone"}})",
        R"({"refused":{"_0":"Busy"}})",
        R"({"pairAccept":{"_0":{}}})",
        R"({"clientHello":{"_0":{"ephemeralKey":"AQID","macID":"nope","phoneID":"00112233-4455-6677-8899-AABBCCDDEEFF","version":1}}})",
        R"({"clientHello":{"_0":{"ephemeralKey":"AQID","macID":"6A1E0F3C-6D59-4B6B-9B44-5D3E2A7C1F01","phoneID":"00112233-4455-6677-8899-AABBCCDDEEFF","version":1.5}}})",
        R"({"serverHello":{"_0":{"ephemeralKey":"AQID"}}})",
        deep.c_str(),
    };
    for (const char* c : cases) {
        try {
            LinkFrame::decode(text(c));
            ADD_FAILURE() << "decoded: " << c;
        } catch (const CompanionError& e) {
            EXPECT_EQ(e, CompanionError::frameMalformed()) << c;
        }
    }
}

TEST(LinkFrame, ReceivingARefusalThrowsIt) {
    auto [a, b] = LoopbackConnection::pair(TransportKind::localNetwork);
    sendFrame(*a, LinkFrame{LinkRefused{LinkRefusal::busy}});
    sendFrame(*a, LinkFrame{ClientFinished{{9}}});
    try {
        receiveFrame(*b);
        ADD_FAILURE();
    } catch (const CompanionError& e) {
        EXPECT_EQ(e, CompanionError::refusedByPeer(LinkRefusal::busy));
    }
    EXPECT_EQ(receiveFrame(*b), LinkFrame{ClientFinished{{9}}});
}

}  // namespace
}  // namespace tarnwick

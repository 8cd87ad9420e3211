// The pairing invitation: its URL form, the parser's limits, expiry and the
// verification code both screens show.

#include <gtest/gtest.h>

#include <functional>

#include "Companion/CompanionError.h"
#include "Companion/Graphemes.h"
#include "Companion/PairingInvitation.h"
#include "Companion/ProtocolLabels.h"
#include "Companion/UrlComponents.h"
#include "CaughtCompanionError.h"
#include "TestHex.h"

namespace tarnwick {
namespace {

using test::hex;

using test::caught;

ByteVector counting(std::uint8_t from) {
    ByteVector b(32);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(from + i);
    return b;
}

PairingInvitation sample() {
    PairingInvitation inv;
    inv.macID = *Uuid::parse("00112233-4455-6677-8899-AABBCCDDEEFF");
    inv.macName = "Studio / Büro";
    inv.macKey = ByteVector(32, 0xFB);  // base64 of these bytes holds "+" and "/"
    inv.secret = counting(0);
    inv.serviceName = "Studio";
    inv.expiresAt = 1'700'000'300;
    return inv;
}

std::string urlOfJson(const std::string& json) {
    return "tarnwick://pair?d=" + base64UrlEncode(asBytes(json));
}

// The sample's JSON with one member replaced (or removed when `value` is empty).
std::string urlWith(const std::string& key, const std::optional<cjson::Json>& value) {
    cjson::Json j = cjson::Codec<PairingInvitation>::encode(sample());
    if (value)
        j[key] = *value;
    else
        j.erase(key);
    return urlOfJson(cjson::write(j));
}

std::string repeat(std::string_view unit, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += unit;
    return s;
}

TEST(PairingInvitation, UrlRoundTripsWithSortedJsonAndUrlSafeText) {
    const PairingInvitation inv = sample();
    const std::string url = inv.urlString();
    ASSERT_TRUE(url.starts_with("tarnwick://pair?d="));
    const std::string d = url.substr(std::string("tarnwick://pair?d=").size());
    EXPECT_EQ(d.find_first_of("=+/"), std::string::npos) << d;

    const auto json = base64UrlDecode(d);
    ASSERT_TRUE(json);
    EXPECT_EQ(std::string(json->begin(), json->end()),
              R"({"b":"Studio","e":1700000300,"i":"00112233-4455-6677-8899-AABBCCDDEEFF",)"
              R"("k":"+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/v7+/s=",)"
              R"("n":"Studio / Büro","s":"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=","v":1})");
    EXPECT_EQ(PairingInvitation::fromUrlString(url), inv);

    // Padding put back, items around the first "d", a path, a port and a
    // fragment change nothing.
    const std::string padded = url + std::string((4 - d.size() % 4) % 4, '=');
    for (const std::string& u : {padded, "tarnwick://pair?x=1&d=" + d + "&d=AAAA",
                                 "tarnwick://pair:99/some/path?d=" + d + "#frag", "tarnwick://pair?d=" + d + "&d"})
        EXPECT_EQ(PairingInvitation::fromUrlString(u), inv) << u;
}

TEST(PairingInvitation, ParserRefusesEveryBrokenUrl) {
    const std::string d = sample().urlString().substr(18);
    struct Case {
        const char* what;
        std::string url;
        CompanionError error;
    };
    const auto malformed = CompanionError::invitationMalformed();
    const std::vector<Case> cases = {
        {"not a url", "tarnwick://pair?d=" + d + " ", malformed},
        {"bad escape", "tarnwick://pair?d=%zz", malformed},
        {"no scheme", "//pair?d=" + d, malformed},
        {"other scheme", "https://pair?d=" + d, malformed},
        {"scheme case", "Tarnwick://pair?d=" + d, malformed},
        {"other host", "tarnwick://pairs?d=" + d, malformed},
        {"no host", "tarnwick:pair?d=" + d, malformed},
        {"no query", "tarnwick://pair", malformed},
        {"empty query", "tarnwick://pair?", malformed},
        {"no d", "tarnwick://pair?e=" + d, malformed},
        {"d without value", "tarnwick://pair?d&d=" + d, malformed},
        {"d of 2048", "tarnwick://pair?d=" + std::string(2048, 'A'), malformed},
        {"length 1 mod 4",
         "tarnwick://pair?d=" + d +
             (d.size() % 4 == 0   ? "A"
              : d.size() % 4 == 1 ? ""
                                  : "AAA"),
         malformed},
        {"outside base64url", "tarnwick://pair?d=" + d.substr(0, d.size() - 2) + "+/", malformed},
        {"not json", urlOfJson("[1,2]"), malformed},
        {"key missing", urlWith("b", std::nullopt), malformed},
        {"wrong type", urlWith("e", "soon"), malformed},
        {"bad base64 inside", urlWith("k", "not base64!"), malformed},
        {"version 2", urlWith("v", 2), CompanionError::invitationUnsupportedVersion(2)},
        {"31-byte key", urlWith("k", base64Encode(ByteVector(31, 1))), malformed},
        {"33-byte secret", urlWith("s", base64Encode(ByteVector(33, 1))), malformed},
        {"empty mac name", urlWith("n", ""), malformed},
        {"65-character mac name", urlWith("n", repeat("é", 65)), malformed},
        {"empty service", urlWith("b", ""), malformed},
        {"64-character service", urlWith("b", repeat("s", 64)), malformed},
    };
    for (const auto& c : cases) EXPECT_EQ(caught([&] { PairingInvitation::fromUrlString(c.url); }), c.error) << c.what;

    // Limits count characters, not bytes: 64 flags (8 bytes each) and a
    // 63-character service name are accepted.
    EXPECT_NO_THROW(PairingInvitation::fromUrlString(urlWith("n", repeat("\U0001F1E9\U0001F1EA", 64))));
    EXPECT_NO_THROW(PairingInvitation::fromUrlString(urlWith("b", repeat("s", 63))));
    // An expired invitation still parses; validate() is what refuses it.
    EXPECT_NO_THROW(PairingInvitation::fromUrlString(urlWith("e", 0)));
}

TEST(PairingInvitation, ExpiresAtItsWholeSecond) {
    const PairingInvitation inv = sample();
    const auto at = [](double s) { return dateFromUnixSeconds(s); };
    EXPECT_NO_THROW(inv.validate(at(1'700'000'299.5)));
    EXPECT_NO_THROW(inv.validate(at(1'700'000'299.999)));
    EXPECT_EQ(caught([&] { inv.validate(at(1'700'000'300.0)); }), CompanionError::invitationExpired());
    EXPECT_EQ(caught([&] { inv.validate(at(1'700'000'301.2)); }), CompanionError::invitationExpired());
}

TEST(PairingInvitation, VerificationCodeDependsOnSecretAndKeyOnly) {
    // HKDF-SHA256 (RFC 5869) with salt "Tarnwick-pair-code-v1", computed
    // independently: okm 4b87eb7942434f6b, n mod 10^6 = 811435.
    EXPECT_EQ(PairingInvitation::verificationCode(counting(0), counting(32)), "811 435");
    // Leading zeros are kept (c = 68701).
    EXPECT_EQ(PairingInvitation::verificationCode(ByteVector(32, 43), counting(32)), "068 701");

    PairingInvitation a = sample(), b = sample();
    b.macID = Uuid::random();
    b.macName = "Other";
    b.serviceName = "Other";
    b.expiresAt = 5;
    EXPECT_EQ(a.verificationCode(), b.verificationCode());
    EXPECT_EQ(a.verificationCode().size(), 7u);
    b.secret[0] ^= 1;
    EXPECT_NE(a.verificationCode(), b.verificationCode());
}

TEST(PairingInvitation, ProtocolLabelsAreFixed) {
    // The texts both ends must share; a change breaks every phone in the field.
    const std::vector<std::pair<std::string_view, std::string_view>> expected = {
        {labels::session, "Tarnwick-session-v1"}, {labels::record, "Tarnwick-record-v1"},
        {labels::unlock, "Tarnwick-unlock-v1"},   {labels::pairCode, "Tarnwick-pair-code-v1"},
        {labels::pair, "Tarnwick-pair-v1"},       {labels::pairProof, "Tarnwick-pair-proof-v1"},
    };
    const std::vector<std::size_t> sizes = {19, 18, 18, 21, 16, 22};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].first, expected[i].second);
        EXPECT_EQ(expected[i].first.size(), sizes[i]);
    }
}

TEST(Graphemes, CutsWholeClustersOnly) {
    const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one cluster
    const std::string accented = "e\u0301";                                   // one cluster
    EXPECT_EQ(graphemes::count(family + accented + "x", 10), 3u);
    EXPECT_EQ(graphemes::count(repeat("ab", 100), 5), 6u);  // stops past the limit
    EXPECT_EQ(graphemes::prefix(family + accented + "x", 2), family + accented);
    EXPECT_EQ(graphemes::prefix("short", 64), "short");
    EXPECT_EQ(graphemes::prefix("", 64), "");
}

TEST(UrlComponents, SplitsAndDecodes) {
    const auto u = UrlComponents::parse("tarnwick://user@p%61ir:8080/a/b?d=x%2By&e&=z#top");
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "tarnwick");
    EXPECT_EQ(u->host, "pair");
    EXPECT_EQ(u->port, "8080");
    EXPECT_EQ(u->path, "/a/b");
    EXPECT_EQ(u->fragment, "top");
    const auto items = u->queryItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].name, "d");
    EXPECT_EQ(items[0].value, "x+y");
    EXPECT_EQ(items[1].value, std::nullopt);
    EXPECT_EQ(items[2].name, "");
    for (const char* bad : {"a b://x", "1x://y", "x://h:12a", "x://[::1", "x://h/%4", "x://h?a=\"", "x://h#<"})
        EXPECT_FALSE(UrlComponents::parse(bad)) << bad;
}

}  // namespace
}  // namespace tarnwick

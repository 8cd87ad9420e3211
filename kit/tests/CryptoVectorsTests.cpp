// Known-answer tests of the OpenSSL wrappers against the published vectors.

#include <gtest/gtest.h>

#include <string>

#include "Crypto/ChaChaPoly.h"
#include "Crypto/Mac.h"
#include "Crypto/P256.h"
#include "Crypto/X25519.h"
#include "TestHex.h"

using namespace tarnwick;
using namespace tarnwick::crypto;
using tarnwick::test::hex;
using tarnwick::test::text;
using tarnwick::test::toHex;

namespace {

ByteVector counting(std::uint8_t from, std::uint8_t to) {
    ByteVector out;
    for (int b = from; b <= to; ++b) out.push_back(static_cast<std::uint8_t>(b));
    return out;
}

ByteVector x25519(const ByteVector& scalar, const ByteVector& u) {
    auto key = X25519PrivateKey::fromRaw(scalar);
    auto peer = X25519PublicKey::fromRaw(u);
    if (!key || !peer) return {};
    auto shared = key->agree(*peer);
    if (!shared) return {};
    return ByteVector(shared->span().begin(), shared->span().end());
}

}  // namespace

// RFC 7748, section 5.2: the two single scalar multiplications and the
// iterated function after 1 and 1,000 rounds.
TEST(CryptoVectors, X25519ScalarMultiplication) {
    EXPECT_EQ(toHex(x25519(hex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"),
                           hex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"))),
              "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
    EXPECT_EQ(toHex(x25519(hex("4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d"),
                           hex("e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493"))),
              "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957");

    ByteVector k(32, 0), u(32, 0);
    k[0] = 9;
    u[0] = 9;
    for (int i = 1; i <= 1000; ++i) {
        ByteVector next = x25519(k, u);
        u = k;
        k = next;
        if (i == 1) {
            EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
        }
    }
    EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

// RFC 7748, section 6.1: the Diffie-Hellman example.
TEST(CryptoVectors, X25519DiffieHellman) {
    const auto alice =
        X25519PrivateKey::fromRaw(hex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
    const auto bob = X25519PrivateKey::fromRaw(hex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
    ASSERT_TRUE(alice && bob);
    EXPECT_EQ(toHex(alice->publicKeyRaw()), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(toHex(bob->publicKeyRaw()), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    const auto k1 = alice->agree(*X25519PublicKey::fromRaw(bob->publicKeyRaw()));
    const auto k2 = bob->agree(*X25519PublicKey::fromRaw(alice->publicKeyRaw()));
    ASSERT_TRUE(k1 && k2);
    EXPECT_EQ(toHex(k1->span()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(*k1, *k2);
}

TEST(CryptoVectors, X25519RefusesLowOrderPeersAndBadLengths) {
    const auto key = X25519PrivateKey::generate();
    // u = 0 and u = 1 are points of small order: the agreement is all zero.
    for (const auto& lowOrder :
         {ByteVector(32, 0), hex("0100000000000000000000000000000000000000000000000000000000000000")}) {
        const auto peer = X25519PublicKey::fromRaw(lowOrder);
        ASSERT_TRUE(peer);
        EXPECT_FALSE(key.agree(*peer));
    }
    EXPECT_FALSE(X25519PublicKey::fromRaw(ByteVector(31, 1)));
    EXPECT_FALSE(X25519PublicKey::fromRaw(ByteVector(33, 1)));
    EXPECT_FALSE(X25519PrivateKey::fromRaw(ByteVector(31, 1)));
    // A stored key comes back as the same key.
    const auto again = X25519PrivateKey::fromRaw(key.rawRepresentation());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->publicKeyRaw(), key.publicKeyRaw());
}

// RFC 8439, section 2.8.2 (seal) and appendix A.5 (open).
TEST(CryptoVectors, ChaCha20Poly1305) {
    const auto key = counting(0x80, 0x9f);
    const auto nonce = hex("07000000 4041424344454647");
    const auto aad = hex("50515253c0c1c2c3c4c5c6c7");
    const auto plaintext = text(
        "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen "
        "would be it.");
    const auto expected =
        hex("d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
            "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
            "3ff4def08e4b7a9de576d26586cec64b6116"
            "1ae10b594f09e26a7e902ecbd0600691");
    EXPECT_EQ(chachapoly::seal(key, nonce, aad, plaintext), expected);
    EXPECT_EQ(chachapoly::open(key, nonce, aad, expected), plaintext);

    const auto keyA5 = hex("1c9240a5eb55d38af333888604f6b5f0473917c1402b80099dca5cbc207075c0");
    const auto nonceA5 = hex("000000000102030405060708");
    const auto aadA5 = hex("f33388860000000000004e91");
    const auto sealedA5 =
        hex("64a0861575861af460f062c79be643bd5e805cfd345cf389f108670ac76c8cb24c6cfc18755d43eea09ee94e382d26b0"
            "bdb7b73c321b0100d4f03b7f355894cf332f830e710b97ce98c8a84abd0b948114ad176e008d33bd60f982b1ff37c855"
            "9797a06ef4f0ef61c186324e2b3506383606907b6a7c02b0f9f6157b53c867e4b9166c767b804d46a59b5216cde7a4e9"
            "9040c5a40433225ee282a1b0a06c523eaf4534d7f83fa1155b0047718cbc546a0d072b04b3564eea1b422273f548271a"
            "0bb2316053fa76991955ebd63159434ecebb4e466dae5a1073a6727627097a1049e617d91d361094fa68f0ff77987130"
            "305beaba2eda04df997b714d6c6f2c29a6ad5cb4022b02709b"
            "eead9d67890cbb22392336fea1851f38");
    const auto openedA5 = chachapoly::open(keyA5, nonceA5, aadA5, sealedA5);
    ASSERT_TRUE(openedA5);
    EXPECT_EQ(*openedA5,
              text("Internet-Drafts are draft documents valid for a maximum of six months and may be updated, "
                   "replaced, or obsoleted by other documents at any time. It is inappropriate to use "
                   "Internet-Drafts as reference material or to cite them other than as /\xe2\x80\x9cwork in "
                   "progress./\xe2\x80\x9d"));

    // Any change to the box, the aad or the key is refused.
    auto flipped = sealedA5;
    flipped[100] ^= 0x01;
    EXPECT_FALSE(chachapoly::open(keyA5, nonceA5, aadA5, flipped));
    EXPECT_FALSE(chachapoly::open(keyA5, nonceA5, aad, sealedA5));
    EXPECT_FALSE(chachapoly::open(key, nonceA5, aadA5, sealedA5));
    EXPECT_FALSE(chachapoly::open(keyA5, nonceA5, aadA5, ByteVector(15, 0)));
}

// RFC 5869, appendix A, test cases 1 to 3.
TEST(CryptoVectors, HkdfSha256) {
    struct Case {
        ByteVector ikm, salt, info;
        std::size_t length;
        const char* okm;
    };
    const Case cases[] = {
        {ByteVector(22, 0x0b), counting(0x00, 0x0c), counting(0xf0, 0xf9), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {counting(0x00, 0x4f), counting(0x60, 0xaf), counting(0xb0, 0xff), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09"
         "da3275600c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {ByteVector(22, 0x0b),
         {},
         {},
         42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) EXPECT_EQ(toHex(hkdfSha256(c.ikm, c.salt, c.info, c.length).span()), c.okm);
}

// RFC 4231, section 4, test cases 1 to 7 (case 5 compares the first 128 bits).
TEST(CryptoVectors, HmacSha256) {
    struct Case {
        ByteVector key, data;
        const char* tag;
    };
    const Case cases[] = {
        {ByteVector(20, 0x0b), text("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {text("Jefe"), text("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {ByteVector(20, 0xaa), ByteVector(50, 0xdd),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {counting(0x01, 0x19), ByteVector(50, 0xcd),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {ByteVector(20, 0x0c), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b"},
        {ByteVector(131, 0xaa), text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {ByteVector(131, 0xaa),
         text("This is a test using a larger than block-size key and a larger than block-size data. The key needs "
              "to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    for (const auto& c : cases) {
        const std::string tag = toHex(hmacSha256(c.key, c.data));
        EXPECT_EQ(tag.substr(0, std::string(c.tag).size()), c.tag);
    }
}

// RFC 6979, appendix A.2.5: the P-256 key and its SHA-256 signatures of
// "sample" and "test".
TEST(CryptoVectors, P256SignatureCheck) {
    const auto x = hex("60FED4BA255A9D31C961EB74C6356D68C049B8923B61FA6CE669622E60F29FB6");
    const auto y = hex("7903FE1008B8BC99A41AE9E95628BC64F2F1B20C2D7E9F5177A3C294D4462299");
    ByteVector key{0x04};
    key.insert(key.end(), x.begin(), x.end());
    key.insert(key.end(), y.begin(), y.end());
    const auto sample =
        hex("EFD48B2AACB6A8FD1140DD9CD45E81D69D2C877B56AAF991C34D0EA84EAF3716"
            "F7CB1C942D657C41D436C7A1B6E29F65F3E900DBB9AFF4064DC4AB2F843ACDA8");
    const auto testSig =
        hex("F1ABB023518351CD71D881567B1EA663ED3EFCF6C5132B354F28D3B0B7D38367"
            "019F4113742A2B14BD25926B49C649155F267E60D3814B4C0CC84250E46F0083");
    EXPECT_TRUE(p256::verify(sample, text("sample"), key));
    EXPECT_TRUE(p256::verify(testSig, text("test"), key));
    EXPECT_FALSE(p256::verify(sample, text("test"), key));

    const auto n = hex("FFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551");
    const auto withR = [&](const ByteVector& r) {
        ByteVector sig = r;
        sig.insert(sig.end(), sample.begin() + 32, sample.end());
        return sig;
    };
    const auto withS = [&](const ByteVector& s) {
        ByteVector sig(sample.begin(), sample.begin() + 32);
        sig.insert(sig.end(), s.begin(), s.end());
        return sig;
    };
    ByteVector compressed{static_cast<std::uint8_t>(0x02 | (y.back() & 1))};
    compressed.insert(compressed.end(), x.begin(), x.end());
    auto offCurve = key;
    offCurve.back() ^= 0x01;
    auto hybrid = key;
    hybrid[0] = static_cast<std::uint8_t>(0x06 | (y.back() & 1));
    ByteVector zeroPoint(65, 0);
    zeroPoint[0] = 0x04;

    const std::pair<const char*, std::pair<ByteVector, ByteVector>> refused[] = {
        {"63-byte signature", {ByteVector(sample.begin(), sample.end() - 1), key}},
        {"65-byte signature",
         {[&] {
              auto s = sample;
              s.push_back(0);
              return s;
          }(),
          key}},
        {"r = n", {withR(n), key}},
        {"r = 2^256 - 1", {withR(ByteVector(32, 0xff)), key}},
        {"r = 0", {withR(ByteVector(32, 0)), key}},
        {"s = n", {withS(n), key}},
        {"s = 0", {withS(ByteVector(32, 0)), key}},
        {"off-curve key", {sample, offCurve}},
        {"compressed key", {sample, compressed}},
        {"hybrid key", {sample, hybrid}},
        {"point at infinity", {sample, ByteVector{0x00}}},
        {"(0, 0)", {sample, zeroPoint}},
        {"33-byte key", {sample, ByteVector(key.begin(), key.begin() + 33)}},
        {"no key", {sample, ByteVector{}}},
    };
    for (const auto& [name, c] : refused) EXPECT_FALSE(p256::verify(c.first, text("sample"), c.second)) << name;
}

TEST(CryptoVectors, P256SigningRoundTrip) {
    const auto key = p256::SigningKey::generate();
    const auto publicKey = key.publicKeyX963();
    ASSERT_EQ(publicKey.size(), 65u);
    EXPECT_EQ(publicKey[0], 0x04);
    const auto sig = key.sign(text("unlock me"));
    ASSERT_EQ(sig.size(), 64u);
    EXPECT_TRUE(p256::verify(sig, text("unlock me"), publicKey));
    EXPECT_FALSE(p256::verify(sig, text("unlock me"), p256::SigningKey::generate().publicKeyX963()));
}

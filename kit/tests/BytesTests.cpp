#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "Base64.h"
#include "Companion/Bytes.h"
#include "Crypto/SecretBytes.h"
#include "Crypto/SecureRandom.h"
#include "TestHex.h"

using namespace tarnwick;
using tarnwick::test::hex;
using tarnwick::test::text;

TEST(Bytes, FieldIsBigEndianLengthThenContent) {
    EXPECT_EQ(Bytes::field("abc"), hex("00000003 616263"));
    EXPECT_EQ(Bytes::field(ByteVector{}), hex("00000000"));
    const ByteVector big(0x10203, 0xAB);
    const auto f = Bytes::field(big);
    ASSERT_EQ(f.size(), 4 + big.size());
    EXPECT_EQ(ByteVector(f.begin(), f.begin() + 4), hex("00010203"));
}

TEST(Bytes, Sha256FeedsPartsWithNothingBetween) {
    // FIPS 180-4 example "abc".
    const auto abc = hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(Bytes::sha256({text("abc")}), abc);
    EXPECT_EQ(Bytes::sha256({text("ab"), text("c")}), abc);
    EXPECT_EQ(Bytes::sha256({text("a"), ByteVector{}, text("bc")}), abc);
}

TEST(SecretMemory, ConstantTimeEqualComparesLengthThenEveryByte) {
    ByteVector a(32, 7), b(32, 7);
    EXPECT_TRUE(crypto::constantTimeEqual(ByteVector{}, ByteVector{}));
    EXPECT_TRUE(crypto::constantTimeEqual(a, b));
    EXPECT_FALSE(crypto::constantTimeEqual(ByteVector(31, 7), a));
    EXPECT_FALSE(crypto::constantTimeEqual(ByteVector{}, ByteVector{1}));
    b.front() ^= 1;
    EXPECT_FALSE(crypto::constantTimeEqual(a, b));
    b.front() ^= 1;
    b.back() ^= 1;
    EXPECT_FALSE(crypto::constantTimeEqual(a, b));
}

TEST(SecretMemory, WipeClearsEveryByte) {
    ByteVector secret(48, 0xA5);
    crypto::wipe(secret);
    EXPECT_EQ(secret, ByteVector(48, 0));
    crypto::wipe({});  // nothing to wipe is not an error
}

TEST(SecretMemory, SecureRandomFillsTheWholeBuffer) {
    // Two 64-byte draws that agree, or a draw left all zero, would mean the
    // buffer was not (fully) filled.
    ByteVector a(64, 0), b(64, 0);
    ASSERT_TRUE(crypto::tryFillSecureRandom(a));
    crypto::fillSecureRandom(b);
    EXPECT_NE(a, b);
    EXPECT_NE(a, ByteVector(64, 0));
    EXPECT_TRUE(crypto::tryFillSecureRandom({}));
}

TEST(Bytes, RandomGivesFreshBytesOfTheAskedLength) {
    EXPECT_TRUE(Bytes::random(0).empty());
    const auto a = Bytes::random(32), b = Bytes::random(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

// Long inputs take the wide path where the processor has one: every length
// and every byte value reads as OpenSSL's encoder writes it, decodes back,
// and a foreign character anywhere in a long text is refused.
TEST(Base64, LongTextMatchesOpenSslBothWays) {
    const ByteVector random = Bytes::random(4099);
    for (std::size_t n = 0; n <= random.size(); n += n < 200 ? 1 : 97) {
        const std::span<const std::uint8_t> in(random.data(), n);
        std::string reference(base64Length(n) + 1, '\0');
        reference.resize(static_cast<std::size_t>(
            EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()), in.data(), static_cast<int>(n))));
        const std::string ours = base64Encode(in);
        ASSERT_EQ(ours, reference) << n;
        EXPECT_EQ(base64Decode(ours), ByteVector(in.begin(), in.end())) << n;
    }
    const std::string good = base64Encode(random);
    for (std::size_t i = 0; i < good.size(); i += 13) {
        for (char c : {'=', '-', '\0', '\x80', '\xff', '@', '[', '`', '{', ':', ',', '.'}) {
            std::string bad = good;
            bad[i] = c;
            EXPECT_FALSE(base64Decode(bad)) << i << " " << int(c);
        }
    }
}

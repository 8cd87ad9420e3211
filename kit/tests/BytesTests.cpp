#include <gtest/gtest.h>

#include "Companion/Bytes.h"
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

TEST(Bytes, ConstantTimeEqual) {
    ByteVector a(32, 7), b(32, 7);
    EXPECT_TRUE(Bytes::constantTimeEqual(ByteVector{}, ByteVector{}));
    EXPECT_TRUE(Bytes::constantTimeEqual(a, b));
    EXPECT_FALSE(Bytes::constantTimeEqual(ByteVector(31, 7), a));
    b.back() ^= 1;
    EXPECT_FALSE(Bytes::constantTimeEqual(a, b));
}

TEST(Bytes, RandomGivesFreshBytesOfTheAskedLength) {
    EXPECT_TRUE(Bytes::random(0).empty());
    const auto a = Bytes::random(32), b = Bytes::random(32);
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
}

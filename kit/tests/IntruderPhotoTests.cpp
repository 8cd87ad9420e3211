// Cutting a failed-attempt photo for its transport and putting it back
// together on the phone, with the refusals that keep reassembly bounded.
#include <gtest/gtest.h>

#include <limits>

#include "Companion/FrameBudget.h"
#include "IntruderPhoto.h"

using namespace tarnwick;
using Transfer = IntruderPhotoTransfer;

namespace {

const Date kT = *iso8601::parse("2026-06-09T18:11:31Z");
Date at(double seconds) {
    return addSeconds(kT, seconds);
}

ByteVector jpeg(std::size_t size, std::uint8_t seed = 1) {
    ByteVector b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 31);
    if (size >= 3) b[0] = 0xFF, b[1] = 0xD8, b[2] = 0xFF;
    return b;
}

std::vector<IntruderPhoto> cut(const Uuid& id, const ByteVector& data, std::int64_t chunk) {
    auto r = Transfer::parts(id, kT, 3, data, chunk);
    return std::get<std::vector<IntruderPhoto>>(r);
}

Transfer::Failure failure(const ByteVector& data, std::int64_t chunk) {
    auto r = Transfer::parts(Uuid::random(), kT, 1, data, chunk);
    EXPECT_TRUE(std::holds_alternative<Transfer::Failure>(r));
    return std::holds_alternative<Transfer::Failure>(r) ? std::get<Transfer::Failure>(r) : Transfer::Failure{};
}

}  // namespace

TEST(IntruderPhotoTransfer, PartsAndRefusals) {
    const auto id = Uuid::random();
    const auto largest = jpeg(Transfer::maxPhotoBytes);
    const auto bt = cut(id, largest, Transfer::bluetooth.chunkBytes);
    ASSERT_EQ(bt.size(), 14u);
    EXPECT_EQ(bt.back().jpegData.size(), 163'840u - 13 * 12'288u);
    for (std::size_t i = 0; i < bt.size(); ++i) {
        EXPECT_EQ(bt[i].chunkIndex, static_cast<std::int64_t>(i));
        EXPECT_EQ(bt[i].chunkCount, 14);
        EXPECT_EQ(bt[i].totalBytes, 163'840);
    }
    const auto lan = cut(id, largest, Transfer::localNetwork.chunkBytes);
    ASSERT_EQ(lan.size(), 1u);
    EXPECT_EQ(lan[0].chunkIndex, 0);
    EXPECT_EQ(lan[0].chunkCount, 1);

    EXPECT_EQ(cut(id, jpeg(16'384), 500).size(), 16u);  // parts of at least 1 KiB
    EXPECT_EQ(cut(id, jpeg(2'000), std::numeric_limits<std::int64_t>::max()).size(), 1u);
    EXPECT_EQ(failure(jpeg(20'000), 500), Transfer::Failure::tooLarge(20'000));
    EXPECT_EQ(failure(jpeg(163'841), 163'840), Transfer::Failure::tooLarge(163'841));
    EXPECT_EQ(failure({0xFF, 0xD8}, 1'024), Transfer::Failure::notJPEG());
    EXPECT_EQ(failure({0x89, 'P', 'N', 'G'}, 1'024), Transfer::Failure::notJPEG());
    EXPECT_EQ(failure({}, 1'024), Transfer::Failure::empty());
    EXPECT_EQ(Transfer::budget(TransportKind::bluetooth), Transfer::bluetooth);
    EXPECT_EQ(Transfer::budget(TransportKind::localNetwork), Transfer::localNetwork);
}

TEST(IntruderPhotoTransfer, EveryPartOfTheLargestPhotoFitsItsTransportFrame) {
    for (const auto transport : {TransportKind::bluetooth, TransportKind::localNetwork}) {
        const auto budget = Transfer::budget(transport);
        for (const auto& part : cut(Uuid::random(), jpeg(Transfer::maxPhotoBytes), budget.chunkBytes))
            EXPECT_TRUE(FrameBudget::fits(part, transport)) << FrameBudget::framedSize(part);
    }
}

TEST(IntruderPhotoAssembler, ReassemblesOutOfOrderOnceOnly) {
    const auto id = Uuid::random();
    const auto data = jpeg(30'000);
    const auto parts = cut(id, data, 12'288);
    ASSERT_EQ(parts.size(), 3u);
    IntruderPhotoAssembler a;
    EXPECT_FALSE(a.add(parts[2], at(0)));
    EXPECT_FALSE(a.add(parts[2], at(1)));  // a harmless repeat
    EXPECT_FALSE(a.add(parts[0], at(2)));
    const auto whole = a.add(parts[1], at(3));
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, (IntruderPhoto{id, kT, 3, data, std::nullopt, std::nullopt, std::nullopt}));
    EXPECT_EQ(a.inFlightCount(), 0u);
    EXPECT_FALSE(a.add(parts[1], at(4)));  // already delivered

    IntruderPhoto single{Uuid::random(), kT, 1, jpeg(500), std::nullopt, std::nullopt, std::nullopt};
    EXPECT_EQ(a.add(single, at(5)), single);
    EXPECT_FALSE(a.add(single, at(6)));
}

TEST(IntruderPhotoAssembler, ConflictsOverflowAndBadPartsDiscard) {
    const auto id = Uuid::random();
    const auto parts = cut(id, jpeg(30'000), 12'288);

    // A different part at a held index throws away what was gathered; a
    // complete resend then succeeds.
    {
        IntruderPhotoAssembler a;
        a.add(parts[0], at(0));
        auto other = parts[0];
        other.jpegData[5] ^= 1;
        EXPECT_FALSE(a.add(other, at(1)));
        EXPECT_EQ(a.inFlightCount(), 0u);
        for (const auto& p : {parts[1], parts[2]}) EXPECT_FALSE(a.add(p, at(2)));
        EXPECT_TRUE(a.add(parts[0], at(3)));
    }
    // Headers that disagree with the first part.
    for (const auto change : {0, 1, 2}) {
        IntruderPhotoAssembler a;
        a.add(parts[0], at(0));
        auto odd = parts[1];
        if (change == 0) odd.capturedAt = at(1);
        if (change == 1) odd.failedAttempts = 4;
        if (change == 2) odd.totalBytes = 30'001;
        EXPECT_FALSE(a.add(odd, at(1))) << change;
        EXPECT_EQ(a.inFlightCount(), 0u) << change;
    }
    // More bytes than announced.
    {
        IntruderPhotoAssembler a;
        auto first = parts[0], second = parts[1];
        first.totalBytes = second.totalBytes = 20'000;
        first.chunkCount = second.chunkCount = 3;
        a.add(first, at(0));
        EXPECT_FALSE(a.add(second, at(1)));
        EXPECT_EQ(a.inFlightCount(), 0u);
    }
    // Out-of-range chunk fields drop the partial; a half-described part
    // leaves it alone.
    {
        IntruderPhotoAssembler a;
        a.add(parts[0], at(0));
        auto half = parts[1];
        half.chunkCount.reset();
        EXPECT_FALSE(a.add(half, at(1)));
        EXPECT_EQ(a.inFlightCount(), 1u);
        auto wild = parts[1];
        wild.chunkIndex = 3;
        EXPECT_FALSE(a.add(wild, at(1)));
        EXPECT_EQ(a.inFlightCount(), 0u);
    }
    // Parts of something that is not a JPEG never come out.
    {
        IntruderPhotoAssembler a;
        ByteVector png(3'000, 7);
        const auto bogus = Uuid::random();
        EXPECT_FALSE(a.add({bogus, kT, 1, ByteVector(png.begin(), png.begin() + 2'000), 0, 2, 3'000}, at(0)));
        EXPECT_FALSE(a.add({bogus, kT, 1, ByteVector(png.begin() + 2'000, png.end()), 1, 2, 3'000}, at(0)));
        EXPECT_FALSE(a.add({Uuid::random(), kT, 1, png, std::nullopt, std::nullopt, std::nullopt}, at(0)));
        EXPECT_EQ(a.inFlightCount(), 0u);
    }
}

TEST(IntruderPhotoAssembler, ExpiryAndEviction) {
    IntruderPhotoAssembler a;
    const auto id = Uuid::random();
    const auto parts = cut(id, jpeg(30'000), 12'288);
    a.add(parts[0], at(0));
    a.add(parts[1], at(119.9));
    EXPECT_EQ(a.inFlightCount(), 1u);
    EXPECT_FALSE(a.add(parts[2], at(120)));  // the partial expired first; this starts anew
    EXPECT_EQ(a.inFlightCount(), 1u);

    IntruderPhotoAssembler b;
    std::vector<std::vector<IntruderPhoto>> photos;
    for (int i = 0; i < 3; ++i) {
        photos.push_back(cut(Uuid::random(), jpeg(30'000, static_cast<std::uint8_t>(i)), 12'288));
        b.add(photos.back()[0], at(i));
    }
    EXPECT_EQ(b.inFlightCount(), 2u);
    // The oldest was evicted: finishing it needs its first part again.
    EXPECT_FALSE(b.add(photos[0][1], at(3)));
    EXPECT_FALSE(b.add(photos[0][2], at(3)));
    EXPECT_EQ(b.inFlightCount(), 2u);
    EXPECT_FALSE(b.add(photos[2][1], at(4)));
    EXPECT_TRUE(b.add(photos[2][2], at(4)));
}

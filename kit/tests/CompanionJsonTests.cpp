#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Companion/CompanionJson.h"

using namespace tarnwick;
using namespace tarnwick::cjson;

namespace {

// A small record exercising every value rule.
struct Sample {
    std::string name;
    std::optional<std::string> note;
    std::int64_t count = 0;
    double level = 0;
    Uuid id;
    Date at;
    ByteVector data;
    std::vector<int> list;
    bool operator==(const Sample&) const = default;
};

enum class Mode { on, off };
constexpr RawTable<Mode> kModes{{{Mode::on, "on"}, {Mode::off, "off"}}};

DecodingError::Kind kindOf(const std::string& text) {
    try {
        (void)decode<Sample>(text);
    } catch (const DecodingError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "decoded: " << text;
    return DecodingError::Kind::dataCorrupted;
}

}  // namespace

template <>
struct tarnwick::cjson::Codec<Sample> {
    static Json encode(const Sample& s) {
        Json j = Json::object();
        put(j, "name", s.name);
        put(j, "note", s.note);
        put(j, "count", s.count);
        put(j, "level", s.level);
        put(j, "id", s.id);
        put(j, "at", s.at);
        put(j, "data", s.data);
        put(j, "list", s.list);
        return j;
    }
    static Sample decode(const Json& j) {
        return {field<std::string>(j, "name"), optionalField<std::string>(j, "note"), field<std::int64_t>(j, "count"),
                field<double>(j, "level"),      field<Uuid>(j, "id"),                   field<Date>(j, "at"),
                field<ByteVector>(j, "data"),   field<std::vector<int>>(j, "list")};
    }
};

TEST(CompanionJson, WritesSortedCompactTextAndReadsItBack) {
    Sample s{"a/b", std::nullopt, 3, 1.0, *Uuid::parse("0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b"),
             dateFromUnixSeconds(1781028691.9), {1, 2, 3}, {1, 2}};
    const std::string text = encode(s);
    EXPECT_EQ(text,
              R"({"at":"2026-06-09T18:11:31Z","count":3,"data":"AQID","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B",)"
              R"("level":1,"list":[1,2],"name":"a/b"})");
    Sample back = decode<Sample>(text);
    EXPECT_EQ(iso8601::format(back.at), "2026-06-09T18:11:31Z");  // the fraction is cut
    s.at = back.at;
    EXPECT_EQ(back, s);
    s.level = 0.25;
    s.note = "n";
    EXPECT_NE(encode(s).find(R"("level":0.25,"list":[1,2],"name":"a/b","note":"n")"), std::string::npos);
}

TEST(CompanionJson, ReadingFailsWithTheRightKind) {
    const std::string ok =
        R"({"at":"2026-06-09T18:11:31Z","count":3,"data":"AQID","id":"0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b","level":1,"list":[],"name":"x","note":null,"extra":{}})";
    EXPECT_NO_THROW(decode<Sample>(ok));  // null optional, unknown member, lower-case UUID
    using K = DecodingError::Kind;
    const std::pair<std::string, K> cases[] = {
        {R"({"count":3})", K::keyNotFound},
        {R"({"at":"2026-06-09T18:11:31Z","count":null,"data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::valueNotFound},
        {R"({"at":"2026-06-09T18:11:31Z","count":"3","data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::typeMismatch},
        {R"({"at":"2026-06-09T18:11:31Z","count":1.5,"data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::dataCorrupted},
        {R"({"at":"2026-06-09T18:11:31Z","count":1e300,"data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::dataCorrupted},
        {R"({"at":"2026-06-09T18:11:31Z","count":18446744073709551615,"data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::dataCorrupted},
        {R"({"at":"2026-06-09T18:11:31Z","count":1,"data":"","id":"not-a-uuid","level":1,"list":[],"name":"x"})", K::dataCorrupted},
        {R"({"at":"yesterday","count":1,"data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::dataCorrupted},
        {R"({"at":"2026-06-09T18:11:31Z","count":1,"data":"A","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[],"name":"x"})", K::dataCorrupted},
        {R"({"at":"2026-06-09T18:11:31Z","count":1,"data":"","id":"0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B","level":1,"list":[1,2.5],"name":"x"})", K::dataCorrupted},
        {R"([1,2])", K::typeMismatch},
        {R"({"at":)", K::dataCorrupted},
    };
    for (const auto& [text, kind] : cases) EXPECT_EQ(kindOf(text), kind) << text;
}

TEST(CompanionJson, WholeNumbersWrittenAsFloatsReadUpToTheTypesLimits) {
    EXPECT_EQ(Codec<int>::decode(read("2147483647.0")), 2147483647);
    EXPECT_EQ(Codec<int>::decode(read("-2147483648.0")), -2147483647 - 1);
    EXPECT_THROW(Codec<int>::decode(read("2147483648.0")), DecodingError);
    EXPECT_EQ(Codec<std::int64_t>::decode(read("-9223372036854775808.0")), std::numeric_limits<std::int64_t>::min());
    EXPECT_THROW(Codec<std::int64_t>::decode(read("9223372036854775808.0")), DecodingError);
    EXPECT_THROW(Codec<std::uint64_t>::decode(read("18446744073709551616.0")), DecodingError);
    EXPECT_THROW(Codec<std::uint64_t>::decode(read("-1.0")), DecodingError);
}

TEST(CompanionJson, NonFiniteNumbersCannotBeWritten) {
    Sample s;
    for (double bad : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        s.level = bad;
        EXPECT_THROW(encode(s), EncodingError);
        Json raw = {{"x", {1, bad}}};
        EXPECT_THROW(write(raw), EncodingError);
    }
}

TEST(CompanionJson, DeepNestingIsADecodeErrorNotACrash) {
    const std::string deep(1 << 20, '[');
    try {
        (void)read(deep);
        FAIL();
    } catch (const DecodingError& e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted);
    }
    EXPECT_NO_THROW(read(std::string(60, '[') + std::string(60, ']')));
    EXPECT_NO_THROW(read(R"({"s":")" + std::string(200, '[') + R"("})"));  // brackets inside a string
}

TEST(CompanionJson, CaseObjectsNeedExactlyOneKnownKey) {
    EXPECT_EQ(write(makeCase("cancelSleep")), R"({"cancelSleep":{}})");
    const auto names = {std::string_view("a"), std::string_view("b")};
    EXPECT_EQ(readCase(read(R"({"a":{"_0":1},"zzz":1})"), names).name, "a");
    for (const char* bad : {R"({"a":{},"b":{}})", R"({"zzz":{}})", R"({})"}) {
        try {
            readCase(read(bad), names);
            FAIL() << bad;
        } catch (const DecodingError& e) {
            EXPECT_EQ(e.kind(), DecodingError::Kind::typeMismatch);
            EXPECT_STREQ(e.what(), kInvalidCaseCount);
        }
    }
}

TEST(CompanionJson, RawTextEnumerations) {
    EXPECT_EQ(write(kModes.encode(Mode::off)), R"("off")");
    EXPECT_EQ(kModes.decode(read(R"("on")")), Mode::on);
    EXPECT_THROW(kModes.decode(read(R"("On")")), DecodingError);
}

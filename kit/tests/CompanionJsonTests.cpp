#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Companion/CompanionJson.h"
#include "SameJsonTree.h"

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

namespace {

using test::sameTree;

std::string allControlCharacters() {
    std::string s;
    for (int c = 0; c < 0x20; ++c) s += static_cast<char>(c);
    return s;
}

}  // namespace

// nlohmann's own compact dump, with broken UTF-8 replaced, is the reference
// the writer must match byte for byte.
TEST(CompanionJson, WriterMatchesTheReferenceDumpByteForByte) {
    const std::string padding(13, 'p');  // puts the special bytes at varied offsets in 8-byte blocks
    const std::string strings[] = {
        "",
        allControlCharacters(),
        padding + allControlCharacters() + padding,
        "quote \" backslash \\ slash / del \x7f",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\x92 \xEF\xBF\xBF",          // 2-, 3- and 4-byte sequences
        padding + "\xC3\xA9\n\xF0\x9F\x94\x92\"",
        "lone continuation \x80 here",
        "truncated at the end \xE2\x82",
        "overlong \xC0\xAF and \xE0\x80\xAF",
        "surrogate \xED\xA0\x80 beyond \xF4\x90\x80\x80 and \xF5\x80\x80\x80",
        padding + "\xC3\xA9 \" escaped and copied before a broken byte \xFF",
        std::string("nul \0 inside", 12),
        std::string(5000, 'm') + "\t" + std::string(5000, '\xC3') + "end",
    };
    std::vector<std::string> cases(std::begin(strings), std::end(strings));
    // Long strings are scanned many bytes at a time: a byte to escape or
    // check at every offset of the first steps.
    for (const char* special : {"\"", "\\", "\n", "\x01", "\xC3\xA9", "\xFF"}) {
        for (std::size_t at = 0; at < 100; ++at) cases.push_back(std::string(at, 'a') + special + std::string(70, 'b'));
    }
    for (const auto& s : cases) {
        const Json value = {{"k", s}, {s, {s, 1}}};
        const std::string reference = value.dump(-1, ' ', false, Json::error_handler_t::replace);
        EXPECT_EQ(write(value), reference) << s;
        EXPECT_EQ(writeBytes(value), ByteVector(reference.begin(), reference.end())) << s;
    }
    const Json numbers = {0, -1, std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(),
                          0.1, -0.0, 1e300, 5e-324, 1.0 / 3, 123456789.0, nullptr, true, false,
                          Json::object(), Json::array()};
    EXPECT_EQ(write(numbers), numbers.dump());
}

// The reader accepts exactly what nlohmann's strict parser accepts, with the
// same kinds of values.
TEST(CompanionJson, ReaderMatchesTheReferenceParser) {
    using namespace std::string_literals;
    const std::string texts[] = {
        // strings and escapes
        R"("a\"b\\c\/d\b\f\n\r\t")", R"("\u0000\u001f\u00e9\u20AC\ud83d\udd12")", R"("\ud83d")", R"("\ud83dx")",
        R"("\ud83d\u0041")", R"("\udd12")", R"("\u12")", R"("\u12g4")", R"("\x")", R"("abc)", "\"tab\there\"",
        "\"nul\0\""s, "\"caf\xC3\xA9 \xF0\x9F\x94\x92\"", "\"\xC3\"", "\"\x80\"", "\"\xC0\xAF\"", "\"\xED\xA0\x80\"",
        "\"\xF4\x90\x80\x80\"", "\"" + std::string(100, 'x') + "\\n" + std::string(100, 'y') + "\"",
        // numbers
        "0", "-0", "01", "-", "1.", ".5", "1e", "1e+", "1.5E-3", "-12.5e2", "1e400", "-1e400", "1e-400",
        "18446744073709551615", "18446744073709551616", "9223372036854775807", "-9223372036854775808",
        "-9223372036854775809", "123456789012345678901234567890", "1E2", "+1", "[-0]", R"({"a":-0})", "-0 ",
        R"(["-0,",-0.5,-0e0,-0.0])",
        // literals, structure and layout
        "true", "false", "null", "tru", "nulll", "True", "", " ", "[]", "{}", " [ 1 , 2 ] ", "[1,]", "[,1]", "{\"a\":1,}",
        R"({"a":1,"a":2})", R"({"b":1,"a":{"c":[true,null]}})", R"({"a" 1})", R"({1:2})", "[1 2]", "{} {}", "\r\n\t[1]\r\n\t",
        "[1]x", "\f[1]",
        // byte-order mark and the NUL that ends the text
        "\xEF\xBB\xBF{}", "\xEF\xBB{}", " \xEF\xBB\xBF{}", "{}\0garbage"s, "{}\0"s, "\0{}"s, "[1,\0]"s,
    };
    // read() and the strict reader alone (which the hook program links in
    // its place) give the same answers.
    for (const auto reader : {&read, &readStrict}) {
        for (const auto& text : texts) {
            const Json expected = Json::parse(text, nullptr, /*allow_exceptions=*/false);
            try {
                const Json got = reader(text, kMaxDepth);
                EXPECT_FALSE(expected.is_discarded()) << text;
                EXPECT_TRUE(sameTree(got, expected)) << text;
            } catch (const DecodingError& e) {
                EXPECT_TRUE(expected.is_discarded()) << text << ": " << e.what();
                EXPECT_EQ(e.kind(), DecodingError::Kind::dataCorrupted) << text;
            }
        }
    }
}

TEST(CompanionJson, NestingLimitCountsArraysAndObjectsAlike) {
    const auto nested = [](int depth) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += i % 2 ? "[" : R"({"k":)";
        s += "0";
        for (int i = depth - 1; i >= 0; --i) s += i % 2 ? "]" : "}";
        return s;
    };
    EXPECT_NO_THROW(read(nested(kMaxDepth)));
    EXPECT_EQ(kindOf(nested(kMaxDepth + 1)), DecodingError::Kind::dataCorrupted);
    EXPECT_NO_THROW(read(nested(3), 3));
    for (const auto reader : {&read, &readStrict}) {
        try {
            (void)reader(nested(kMaxDepth + 1), kMaxDepth);
            ADD_FAILURE() << "read too deep a text";
        } catch (const DecodingError& e) {
            EXPECT_STREQ(e.what(), "The given data nests too deeply.");
        }
    }
    // What follows a NUL is not read, but it is still not allowed to nest deeply.
    std::string afterNul = "{}";
    afterNul += '\0';
    EXPECT_NO_THROW(read(afterNul + "[[]]"));
    EXPECT_THROW(read(afterNul + std::string(kMaxDepth + 1, '[')), DecodingError);
}

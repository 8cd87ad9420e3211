#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "AtomicFile.h"
#include "TempFolder.h"
#include "Base64.h"
#include "Iso8601.h"
#include "UniqueFd.h"
#include "Utf8.h"
#include "Uuid.h"
#include "XdgPaths.h"

using namespace tarnwick;
namespace fs = std::filesystem;

TEST(Uuid, WritesUpperCaseAndReadsEitherCase) {
    const auto lower = Uuid::parse("0f8e4a2c-1b3d-4e5f-8a9b-0c1d2e3f4a5b");
    ASSERT_TRUE(lower);
    EXPECT_EQ(lower->string(), "0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(Uuid::parse(lower->string()), lower);
    EXPECT_EQ(lower->bytes()[0], 0x0F);
    EXPECT_EQ(lower->bytes()[15], 0x5B);
}

TEST(Uuid, RejectsMalformedText) {
    for (const char* bad : {"", "0F8E4A2C1B3D4E5F8A9B0C1D2E3F4A5B", "0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5",
                            "0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5G", "0F8E4A2C-1B3D-4E5F-8A9B0-C1D2E3F4A5B",
                            " 0F8E4A2C-1B3D-4E5F-8A9B-0C1D2E3F4A5"}) {
        EXPECT_FALSE(Uuid::parse(bad)) << bad;
    }
}

TEST(Uuid, RandomIsVersion4AndDistinct) {
    const auto a = Uuid::random(), b = Uuid::random();
    EXPECT_NE(a, b);
    EXPECT_EQ(a.string()[14], '4');
    EXPECT_TRUE(std::string("89AB").find(a.string()[19]) != std::string::npos);
}

TEST(Utf8, DecodesWellFormedSequencesOnly) {
    using namespace std::string_view_literals;
    struct Case {
        std::string_view bytes;
        std::size_t length;  // of the sequence at the start; 0: not well-formed
        char32_t codePoint;
    } cases[] = {
        {"A"sv, 1, U'A'},
        {"\x00"sv, 1, 0},
        {"\xC3\xA4"sv, 2, U'\u00E4'},
        {"\xE2\x80\xA6"sv, 3, U'\u2026'},
        {"\xEF\xBF\xBF"sv, 3, U'\uFFFF'},
        {"\xF0\x9F\x94\x92"sv, 4, U'\U0001F512'},
        {"\xF4\x8F\xBF\xBF"sv, 4, U'\U0010FFFF'},
        {"\x80"sv, 0, 0},              // a continuation byte alone
        {"\xC0\x80"sv, 0, 0},          // overlong NUL
        {"\xC1\xBF"sv, 0, 0},          // overlong ASCII
        {"\xE0\x9F\xBF"sv, 0, 0},      // overlong three-byte form
        {"\xF0\x8F\xBF\xBF"sv, 0, 0},  // overlong four-byte form
        {"\xED\xA0\x80"sv, 0, 0},      // a surrogate
        {"\xF4\x90\x80\x80"sv, 0, 0},  // past U+10FFFF
        {"\xF5\x80\x80\x80"sv, 0, 0},
        {"\xE2\x80"sv, 0, 0},          // cut short
        {"\xC3" "A"sv, 0, 0},           // a lead byte without its continuation
    };
    for (const auto& c : cases) {
        char32_t cp = 0xFFFFFFFF;
        EXPECT_EQ(utf8::sequenceLength(c.bytes, 0, &cp), c.length) << testing::PrintToString(c.bytes);
        if (c.length != 0) {
            EXPECT_EQ(cp, c.codePoint) << testing::PrintToString(c.bytes);
        }
        EXPECT_EQ(utf8::isValid(c.bytes), c.length == c.bytes.size()) << testing::PrintToString(c.bytes);
    }
    EXPECT_EQ(utf8::sequenceLength("ab", 2), 0u);  // past the end
    // A bad byte anywhere, also after a run of ASCII long enough to be skipped in blocks.
    EXPECT_TRUE(utf8::isValid(""));
    EXPECT_TRUE(utf8::isValid("plain ascii text, longer than one block \xC3\xA4 and more"));
    EXPECT_FALSE(utf8::isValid("plain ascii text, longer than one block \xED\xA0\x80 and more"));
    EXPECT_FALSE(utf8::isValid("0123456789abcdef\xFF"));
}

TEST(XdgPaths, OnlyAbsoluteValuesCount) {
    using Vars = std::map<std::string, std::string>;
    const auto envOf = [](const Vars& vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            const auto it = vars.find(name);
            return it == vars.end() ? std::nullopt : std::optional(it->second);
        };
    };
    // What the lookups give with no usable HOME: the password database's home.
    const fs::path fallbackHome = xdg::homeFolder(envOf({}));
    ASSERT_TRUE(fallbackHome.is_absolute()) << fallbackHome;
    struct Case {
        Vars vars;
        fs::path config, data;
    } cases[] = {
        {{{"HOME", "/h"}}, "/h/.config", "/h/.local/share"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}}, "/c", "/d"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", "c"}, {"XDG_DATA_HOME", "./d"}}, "/h/.config", "/h/.local/share"},
        {{{"HOME", "/h"}, {"XDG_CONFIG_HOME", ""}, {"XDG_DATA_HOME", ""}}, "/h/.config", "/h/.local/share"},
        {{{"HOME", "h"}}, fallbackHome / ".config", fallbackHome / ".local/share"},
        {{{"HOME", ""}, {"XDG_DATA_HOME", "/d"}}, fallbackHome / ".config", "/d"},
    };
    for (const auto& c : cases) {
        const auto env = envOf(c.vars);
        EXPECT_EQ(xdg::configHome(env), c.config);
        EXPECT_EQ(xdg::dataHome(env), c.data);
        EXPECT_EQ(xdg::supportFolder(env), c.data / "app.tarnwick.Tarnwick");
    }
}

TEST(UniqueFd, ClosesExactlyOnceWhateverTheOwnershipPath) {
    const auto isOpen = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
    auto pipe = UniquePipe::open();
    ASSERT_TRUE(pipe);
    const int r = pipe->read.get(), w = pipe->write.get();
    {
        UniqueFd moved = std::move(pipe->read);
        EXPECT_FALSE(pipe->read);
        EXPECT_EQ(moved.get(), r);
        UniqueFd assigned;
        assigned = std::move(moved);
        EXPECT_TRUE(isOpen(r));
    }
    EXPECT_FALSE(isOpen(r));  // closed once, by the last owner

    const int kept = pipe->write.release();
    EXPECT_EQ(kept, w);
    pipe.reset();
    EXPECT_TRUE(isOpen(w));  // released: the owner let it go unclosed
    UniqueFd again(kept);
    EXPECT_EQ(again.close(), 0);
    EXPECT_FALSE(isOpen(w));
    EXPECT_EQ(again.close(), 0);  // owns nothing now: nothing to close twice
}

TEST(Iso8601, FormatsWholeSecondsInUtc) {
    const Date d = dateFromUnixSeconds(1781028691.75);  // 2026-06-09T18:11:31.75Z
    EXPECT_EQ(iso8601::format(d), "2026-06-09T18:11:31Z");
    EXPECT_EQ(iso8601::format(dateFromUnixSeconds(0)), "1970-01-01T00:00:00Z");
    EXPECT_EQ(iso8601::format(dateFromUnixSeconds(-0.5)), "1969-12-31T23:59:59Z");
}

TEST(Iso8601, ParsesZuluFractionsAndOffsets) {
    struct Case {
        const char* text;
        double seconds;
    } cases[] = {
        {"2026-06-09T18:11:31Z", 1781028691},
        {"2026-06-09T18:11:31.250Z", 1781028691.25},
        {"2026-06-09T20:11:31+02:00", 1781028691},
        {"2026-06-09T17:41:31-00:30", 1781028691},
        {"2024-02-29T00:00:00Z", 1709164800},
    };
    for (const auto& c : cases) {
        const auto d = iso8601::parse(c.text);
        ASSERT_TRUE(d) << c.text;
        EXPECT_DOUBLE_EQ(unixSeconds(*d), c.seconds) << c.text;
    }
    for (const char* bad : {"", "2026-06-09", "2026-06-09T18:11:31", "2026-13-09T18:11:31Z", "2025-02-29T00:00:00Z",
                            "2026-06-09T24:00:00Z", "2026-06-09T18:11:31Zjunk", "2026-06-09T18:11:31.Z",
                            "2026-06-09 18:11:31Z"}) {
        EXPECT_FALSE(iso8601::parse(bad)) << bad;
    }
}

TEST(Base64, StandardVectorsFromRfc4648) {
    // RFC 4648 section 10.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        EXPECT_EQ(base64Encode(asBytes(plain)), encoded);
        const auto back = base64Decode(encoded);
        ASSERT_TRUE(back);
        EXPECT_EQ(std::string(back->begin(), back->end()), plain);
    }
    for (const char* bad : {"Zg", "Zg=", "Z===", "Zm9v\n", "Zm9v Yg==", "Zg==Zg==", "Zm=v", "Zm9*"}) {
        EXPECT_FALSE(base64Decode(bad)) << bad;
    }
}

TEST(Base64, EveryLengthRoundTripsAndAForeignCharacterAnywhereFails) {
    ByteVector bytes;
    for (int n = 0; n < 300; ++n) {
        const std::string text = base64Encode(bytes);
        ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
        EXPECT_EQ(base64Decode(text), bytes) << n;
        bytes.push_back(static_cast<std::uint8_t>(n * 37 + 11));
    }
    const std::string good = base64Encode(bytes);
    for (std::size_t i = 0; i < good.size(); ++i) {
        for (char c : {'=', '*', '-', '\0', '\x80'}) {
            std::string bad = good;
            bad[i] = c;
            if (c == '=' && i + 1 == bad.size()) continue;  // plain padding; decodes
            EXPECT_FALSE(base64Decode(bad)) << i << " " << int(c);
        }
    }
}

TEST(Base64, UrlFormDropsPaddingAndSwapsAlphabet) {
    const ByteVector bytes{0xFB, 0xFF, 0xBF, 0xFE};
    EXPECT_EQ(base64Encode(bytes), "+/+//g==");
    EXPECT_EQ(base64UrlEncode(bytes), "-_-__g");
    EXPECT_EQ(base64UrlDecode("-_-__g"), bytes);
    EXPECT_FALSE(base64UrlDecode("-_-__"));  // length 1 modulo 4
    EXPECT_FALSE(base64UrlDecode("-_-_!g"));
}

class AtomicFileTest : public ::testing::Test {
protected:
    test::TempFolder folder;
    const fs::path dir = folder.path();
};

TEST_F(AtomicFileTest, WritesWithExactModeWhateverTheUmaskAndLeavesNoTemporaryFile) {
    const mode_t old = ::umask(0);
    const auto path = dir / "secret.json";
    writeFileAtomically(path, "first", 0600);
    ::umask(old);
    writeFileAtomically(path, "second", 0600);

    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(readFileCapped(path, 100).data, "second");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
}

TEST_F(AtomicFileTest, FailedWriteKeepsTheOldFile) {
    const auto path = dir / "sub" / "file";
    EXPECT_THROW(writeFileAtomically(path, "x"), std::system_error);  // folder missing
    writeFileAtomically(dir / "file", "old");
    fs::permissions(dir, fs::perms::owner_read | fs::perms::owner_exec);
    if (::geteuid() != 0) {  // root ignores folder permissions
        EXPECT_THROW(writeFileAtomically(dir / "file", "new"), std::system_error);
    }
    fs::permissions(dir, fs::perms::owner_all);
    EXPECT_EQ(readFileCapped(dir / "file", 100).data, "old");
}

TEST_F(AtomicFileTest, CappedReadReportsMissingAndTooLarge) {
    EXPECT_EQ(readFileCapped(dir / "none", 10).status, FileReadResult::Status::missing);
    writeFileAtomically(dir / "big", std::string(11, 'x'));
    EXPECT_EQ(readFileCapped(dir / "big", 10).status, FileReadResult::Status::tooLarge);
    EXPECT_TRUE(readFileCapped(dir / "big", 11).ok());
    EXPECT_EQ(readFileCapped(dir, 10).status, FileReadResult::Status::error);  // a folder
    // A pipe in a file's place is refused at once, not waited on for a writer.
    ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
    EXPECT_EQ(readFileCapped(dir / "pipe", 10).status, FileReadResult::Status::error);
}

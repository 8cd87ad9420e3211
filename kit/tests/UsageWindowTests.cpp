// Usage windows: the stored percentage, the identity, and the display texts
// (locale-dependent ones pinned to US English in Los Angeles).
#include <gtest/gtest.h>
#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <cmath>
#include <memory>

#include "UsageWindow.h"

using namespace tarnwick;

namespace {

// 13:00 in Los Angeles.
const Date kNow = *iso8601::parse("2026-06-09T20:00:00Z");
Date later(double seconds) {
    return addSeconds(kNow, seconds);
}

UsageWindow window(std::string kind, std::optional<std::int64_t> minutes, double percent = 42.5) {
    return UsageWindow::make("claudeCode", "Claude Code", std::move(kind), minutes, percent, std::nullopt, kNow,
                             UsageWindow::Source::statusLine, std::nullopt);
}

// Recent locale data puts a narrow no-break space before AM/PM.
std::string plain(std::optional<std::string> s) {
    std::string t = s.value_or("<none>");
    for (std::size_t p; (p = t.find("\xE2\x80\xAF")) != std::string::npos;) t.replace(p, 3, " ");
    return t;
}

class UsageTexts : public ::testing::Test {
protected:
    void SetUp() override {
        UErrorCode status = U_ZERO_ERROR;
        icu::Locale::setDefault(icu::Locale::getUS(), status);
        icu::TimeZone::adoptDefault(icu::TimeZone::createTimeZone("America/Los_Angeles"));
        calendar.reset(new icu::GregorianCalendar(icu::TimeZone::createTimeZone("America/Los_Angeles"),
                                                  icu::Locale::getUS(), status));
        ASSERT_TRUE(U_SUCCESS(status));
    }
    std::unique_ptr<icu::Calendar> calendar;
    const icu::Locale us = icu::Locale::getUS();
};

}  // namespace

TEST(UsageWindow, StoredPercentIdentityAndLabels) {
    EXPECT_EQ(window("fiveHour", 300, -5).usedPercent, 0);
    EXPECT_EQ(window("fiveHour", 300, 130).usedPercent, 100);
    EXPECT_EQ(window("fiveHour", 300, std::nan("")).usedPercent, 0);
    EXPECT_DOUBLE_EQ(window("fiveHour", 300, 42.5).fraction(), 0.425);
    const auto decoded = cjson::decode<UsageWindow>(
        R"({"toolID":"codex","tool":"Codex","window":"weekly","usedPercent":130,"observedAt":"2026-06-09T20:00:00Z"})");
    EXPECT_EQ(decoded.usedPercent, 130);  // kept as received

    EXPECT_EQ(window("fiveHour", 300).id(), "claudeCode:fiveHour:300");
    EXPECT_EQ(window("spend", std::nullopt).id(), "claudeCode:spend:0");

    const std::pair<UsageWindow, const char*> labels[] = {
        {window("fiveHour", 10080), "5-hour window"},   {window("weekly", 10080), "Weekly"},
        {window("spend", std::nullopt), "Spend limit"}, {window("other", 120), "2-hour window"},
        {window("other", 600), "10-hour window"},       {window("other", 45), "45-minute window"},
        {window("monthly", 90), "90-minute window"},    {window("other", 0), "Limit"},
        {window("other", std::nullopt), "Limit"},
    };
    for (const auto& [w, label] : labels) EXPECT_EQ(w.windowLabel(), label) << w.id();
}

TEST(UsageWindow, PercentTextRoundsHalvesAwayAndNeverOverflows) {
    const std::pair<double, const char*> cases[] = {{99.5, "100%"}, {42.49, "42%"}, {12.5, "13%"}, {0.4, "0%"}};
    for (const auto& [p, text] : cases) EXPECT_EQ(window("fiveHour", 300, p).percentText(), text) << p;
    // Whatever a peer sends is shown within 0...100.
    for (const auto& [p, text] : {std::pair{1e300, "100%"}, std::pair{-7.0, "0%"}, std::pair{-1e300, "0%"}}) {
        auto w = window("fiveHour", 300);
        w.usedPercent = p;
        EXPECT_EQ(w.percentText(), text) << p;
    }
}

TEST(UsageWindow, AgeText) {
    const std::pair<double, const char*> cases[] = {
        {900, "<none>"},
        {901, "as of 15 min ago"},
        {3'600, "as of 1 h ago"},
        {172'799, "as of 47 h ago"},
        {172'800, "as of 2 days ago"},
        {-60, "<none>"},
    };
    for (const auto& [age, text] : cases)
        EXPECT_EQ(plain(window("weekly", 10080).ageText(later(age), 900)), text) << age;
    auto ancient = window("weekly", 10080);
    ancient.observedAt = *iso8601::parse("1700-01-01T00:00:00Z");
    EXPECT_EQ(plain(ancient.ageText(*iso8601::parse("2200-01-01T00:00:00Z"), 900)), "as of 182621 days ago");
}

TEST_F(UsageTexts, ResetText) {
    auto w = window("fiveHour", 300);
    EXPECT_EQ(plain(w.resetText(kNow, *calendar, us)), "<none>");
    const std::pair<double, const char*> cases[] = {
        {0, "reset"},
        {-60, "reset"},
        {60, "resets at 1:01 PM"},
        {5 * 86'400 + 23 * 3'600, "resets Monday"},  // Tuesday 13:00 plus 5 days 23 hours
        {6 * 86'400, "resets Jun 15"},
    };
    for (const auto& [ahead, text] : cases) {
        w.resetsAt = later(ahead);
        EXPECT_EQ(plain(w.resetText(kNow, *calendar, us)), text) << ahead;
    }
    // Eleven hours ahead is tomorrow in Los Angeles, so a weekday, not a time.
    w.resetsAt = later(11 * 3'600);
    EXPECT_EQ(plain(w.resetText(kNow, *calendar, us)), "resets Wednesday");
}

TEST_F(UsageTexts, DetailAndSpokenText) {
    auto fresh = window("fiveHour", 300);
    EXPECT_EQ(fresh.detailText(kNow, *calendar, us), "5-hour window");

    auto estimate = UsageWindow::make("claudeCode", "Claude Code", "fiveHour", 300, 42.5, later(2 * 3'600 + 40 * 60),
                                      later(-20 * 60), UsageWindow::Source::usageCache, true);
    EXPECT_EQ(plain(estimate.detailText(kNow, *calendar, us)),
              "5-hour window \xC2\xB7 resets at 3:40 PM \xC2\xB7 estimate \xC2\xB7 as of 20 min ago");
    EXPECT_EQ(plain(estimate.spokenText(kNow)),
              "Claude Code, 43 percent used, 5-hour window, resets at 3:40 PM, estimate, as of 20 min ago");
    estimate.isEstimate = false;
    EXPECT_EQ(plain(estimate.spokenText(kNow)),
              "Claude Code, 43 percent used, 5-hour window, resets at 3:40 PM, as of 20 min ago");
}

TEST(UsageReport, Coding) {
    UsageReport report{UsageReport::currentVersion, {window("fiveHour", 300)}, std::nullopt};
    const std::string text = cjson::encode(report);
    EXPECT_EQ(text.find("alertThresholdPercent"), std::string::npos);
    EXPECT_EQ(
        text,
        R"({"version":1,"windows":[{"observedAt":"2026-06-09T20:00:00Z","source":"statusLine","tool":"Claude Code","toolID":"claudeCode","usedPercent":42.5,"window":"fiveHour","windowMinutes":300}]})");
    EXPECT_EQ(cjson::decode<UsageReport>(text), report);
    EXPECT_EQ(cjson::decode<UsageReport>(R"({"version":2,"windows":[],"alertThresholdPercent":80})").version, 2);
}

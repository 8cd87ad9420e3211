#include <gtest/gtest.h>

#include "linux/GnomeFavouriteApps.h"

namespace tarnwick {
namespace {

using List = std::optional<std::vector<std::string>>;

TEST(GnomeFavouriteApps, ReadsTheStringArrayGSettingsPrints) {
    struct Case {
        const char* printed;
        List list;
    } cases[] = {
        {"['org.gnome.Terminal.desktop', 'firefox-esr.desktop']\n",
         std::vector<std::string>{"org.gnome.Terminal.desktop", "firefox-esr.desktop"}},
        {"@as []\n", std::vector<std::string>{}},
        {"[\"it's.desktop\", 'a\\'b.desktop']", std::vector<std::string>{"it's.desktop", "a'b.desktop"}},
        {"['unterminated", std::nullopt},
        {"'not a list'", std::nullopt},
        {"['a.desktop'] trailing", std::nullopt},
        {"[1, 2]", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseGSettingsStringArray(c.printed), c.list) << c.printed;
}

}  // namespace
}  // namespace tarnwick

#include <gtest/gtest.h>

#include <vector>

#include "Lock/LockPanelLayout.h"
#include "Views/PinEntry.h"

namespace tarnwick {
namespace {

TEST(PinEntry, CompletesOnceAtTheLengthAndDropsExtraDigits) {
    std::vector<std::string> completed;
    PinEntry four(4, [&](const std::string& pin) { completed.push_back(pin); });
    for (char c : std::string("12345")) four.append(c);
    EXPECT_EQ(completed, std::vector<std::string>{"1234"});
    EXPECT_EQ(four.digits(), "1234");

    completed.clear();
    PinEntry six(6, [&](const std::string& pin) { completed.push_back(pin); });
    for (char c : std::string("12345")) six.append(c);
    six.deleteLast();
    six.append('8');
    six.append('9');
    EXPECT_EQ(completed, std::vector<std::string>{"123489"});
}

TEST(PinEntry, LengthOtherThanSixIsFour) {
    for (int length : {0, 4, 5, 8}) EXPECT_EQ(PinEntry(length).length(), 4);
    EXPECT_EQ(PinEntry(6).length(), 6);
}

TEST(PinEntry, KeysWhileEnabledAndDisabled) {
    PinEntry pin(6);
    struct Case {
        bool isDelete;
        char32_t character;
        bool taken;
    };
    const Case cases[] = {{false, U'7', true},  {false, U'a', false}, {false, U'\r', false},
                          {false, U' ', false}, {false, 0, false},    {false, U'٣', false}};
    for (const auto& c : cases) EXPECT_EQ(pin.handleKey(c.isDelete, c.character), c.taken) << int(c.character);
    EXPECT_EQ(pin.digits(), "7");
    EXPECT_TRUE(pin.handleKey(true, 0));
    EXPECT_EQ(pin.digits(), "");

    pin.setDigits("12");
    pin.setEnabled(false);
    EXPECT_TRUE(pin.handleKey(false, U'3')) << "swallowed while disabled";
    EXPECT_TRUE(pin.handleKey(true, 0));
    EXPECT_EQ(pin.digits(), "12") << "and ignored";
    pin.setEnabled(true);
    pin.append('3');
    EXPECT_EQ(pin.filledDots(), 3);
}

TEST(PinEntry, SetDigitsCutsToTheLength) {
    PinEntry pin(4);
    pin.setDigits("123456");
    EXPECT_EQ(pin.digits(), "1234");
}

TEST(LockPanelLayout, CompactBelow950AndTheExtraButtonByStyle) {
    LockPanelInputs in;
    in.screenHeight = 950;
    EXPECT_FALSE(LockPanelLayout::make(in).compact);
    in.screenHeight = 949;
    const auto compact = LockPanelLayout::make(in);
    EXPECT_TRUE(compact.compact);
    EXPECT_EQ(compact.timeFontSize, 64);
    EXPECT_EQ(compact.titleFontSize, 22);
    EXPECT_EQ(compact.clockTop, 64);
    EXPECT_EQ(compact.statusBottom, 28);
    EXPECT_EQ(compact.stackCenterOffset, 36);

    EXPECT_EQ(compact.extraButton, LockPanelLayout::ExtraButton::none);
    EXPECT_EQ(compact.placeholder, "Password or recovery code");
    in.touchIDAvailable = true;
    EXPECT_EQ(LockPanelLayout::make(in).extraButton, LockPanelLayout::ExtraButton::touchID);
    in.style = UnlockStyle::pin;
    in.pinLength = 5;
    const auto pin = LockPanelLayout::make(in);
    EXPECT_EQ(pin.extraButton, LockPanelLayout::ExtraButton::forgotPin) << "with or without Touch ID";
    EXPECT_EQ(pin.subtitle, "Enter your passcode to unlock");
    EXPECT_EQ(pin.pinLength, 4);
    EXPECT_EQ(touchIDButtonToolTip("Esc"), "Unlock with Touch ID (Esc)");
}

}  // namespace
}  // namespace tarnwick

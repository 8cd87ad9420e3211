#include <gtest/gtest.h>

#include "KeyCodeTable.h"

namespace tarnwick::keycodes {
namespace {

TEST(KeyCodeTable, KnownKeysBothWays) {
    struct Case {
        int keyCode;
        std::uint32_t keysym;
    };
    for (auto c : {Case{37, 0x6c} /* l */, Case{0, 0x61} /* a */, Case{12, 0x71} /* q */, Case{29, 0x30} /* 0 */,
                   Case{36, 0xff0d} /* Return */, Case{49, 0x20} /* space */, Case{53, 0xff1b} /* Escape */,
                   Case{122, 0xffbe} /* F1 */, Case{126, 0xff52} /* Up */, Case{92, 0xffb9} /* KP_9 */}) {
        EXPECT_EQ(keysymForKeyCode(c.keyCode), c.keysym) << c.keyCode;
        EXPECT_EQ(keyCodeForKeysym(c.keysym), c.keyCode) << c.keysym;
    }
    EXPECT_EQ(keyCodeForKeysym(0x4c), 37) << "upper-case L is the same key";
    EXPECT_FALSE(keysymForKeyCode(10)) << "the ISO section key has no US position";
    EXPECT_FALSE(keysymForKeyCode(-1));
}

TEST(KeyCodeTable, EveryKeyCodeMapsBackToItself) {
    for (int code = 0; code < 128; ++code) {
        if (auto sym = keysymForKeyCode(code)) {
            EXPECT_EQ(keyCodeForKeysym(*sym), code) << code;
        }
    }
}

TEST(KeyCodeTable, ModifiersCommandIsSuperOptionIsAlt) {
    EXPECT_EQ(x11MaskForFlags(0x1C0000), kX11Control | kX11Mod1 | kX11Mod4);
    EXPECT_EQ(x11MaskForFlags(kShift), kX11Shift);
    EXPECT_EQ(x11MaskForHotKeyModifiers(0x1900), kX11Control | kX11Mod1 | kX11Mod4);
    EXPECT_EQ(x11MaskForHotKeyModifiers(kHotKeyShift), kX11Shift);
    EXPECT_EQ(flagsForX11Mask(kX11Control | kX11Mod1 | kX11Mod4 | kX11Lock | kX11Mod2), 0x1C0000u)
        << "Caps Lock and Num Lock are not shortcut modifiers";
}

}  // namespace
}  // namespace tarnwick::keycodes

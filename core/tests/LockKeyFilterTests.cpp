#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "LockKeyFilter.h"

using namespace tarnwick;
using namespace tarnwick::LockKeyFilter;

namespace {
constexpr auto cmd = LockKeyModifiers::command;
constexpr auto opt = LockKeyModifiers::option;
constexpr auto ctl = LockKeyModifiers::control;
constexpr auto shf = LockKeyModifiers::shift;
constexpr auto fn = LockKeyModifiers::function;
constexpr LockKeyModifiers none;
}  // namespace

TEST(LockKeyModifiers, RawValuesAreStable) {
    EXPECT_EQ(cmd.rawValue(), 1u);
    EXPECT_EQ(opt.rawValue(), 2u);
    EXPECT_EQ(ctl.rawValue(), 4u);
    EXPECT_EQ(shf.rawValue(), 8u);
    EXPECT_EQ(fn.rawValue(), 16u);
    EXPECT_EQ((cmd | shf).rawValue(), 9u);
}

TEST(KeyCodes, StoredFlagsMapToHotKeyAndFilterModifiers) {
    struct Case {
        std::uint32_t flags;
        std::uint32_t hotKey;
        LockKeyModifiers lock;
    } cases[] = {
        {0, 0, none},
        {keycodes::kShift, keycodes::kHotKeyShift, shf},
        {keycodes::kControl, keycodes::kHotKeyControl, cmd},  // the two swap roles
        {keycodes::kOption, keycodes::kHotKeyOption, opt},
        {keycodes::kCommand, keycodes::kHotKeyCommand, ctl},
        {keycodes::kFunction, 0, fn},  // never part of a shortcut
        {keycodes::kControl | keycodes::kOption | keycodes::kCommand,
         keycodes::kHotKeyControl | keycodes::kHotKeyOption | keycodes::kHotKeyCommand, ctl | opt | cmd},
        {0x1u | 0x400000u, 0, none},  // bits that are no modifier
    };
    for (const auto& c : cases) {
        EXPECT_EQ(keycodes::hotKeyModifiers(c.flags), c.hotKey) << std::hex << c.flags;
        EXPECT_EQ(keycodes::lockModifiers(c.flags), c.lock) << std::hex << c.flags;
    }
    EXPECT_EQ(keycodes::kModifierMask, 0x1E0000u);
}

TEST(LockKeyFilter, NamedKeysHaveTheirVirtualKeyCodes) {
    const std::pair<Key, KeyCode> table[] = {
        {Key::returnKey, 36},  {Key::l, 37},
        {Key::a, 0},           {Key::z, 6},
        {Key::x, 7},           {Key::c, 8},
        {Key::v, 9},           {Key::tab, 48},
        {Key::space, 49},      {Key::deleteKey, 51},
        {Key::escape, 53},     {Key::home, 115},
        {Key::pageUp, 116},    {Key::forwardDelete, 117},
        {Key::end, 119},       {Key::pageDown, 121},
        {Key::leftArrow, 123}, {Key::rightArrow, 124},
        {Key::downArrow, 125}, {Key::upArrow, 126},
    };
    for (const auto& [key, expected] : table) EXPECT_EQ(code(key), expected) << expected;
}

TEST(LockKeyFilter, KeySetsHoldExactlyTheirMembers) {
    const std::set<KeyCode> fKeysAndSystemKeys{122, 120, 99, 118, 96, 97, 98,  100, 101, 109, 103, 111, 105, 107,
                                               113, 106, 64, 79,  80, 90, 160, 130, 131, 176, 177, 178, 179};
    EXPECT_EQ(fKeysAndSystemKeys.size(), 27u);
    EXPECT_EQ(alwaysBlocked(), fKeysAndSystemKeys);
    EXPECT_EQ(commandAllowed(), (std::set<KeyCode>{0, 9, 6, 51, 117, 123, 124, 126, 125}));
    EXPECT_EQ(commandShiftAllowed(), (std::set<KeyCode>{6, 123, 124, 126, 125}));
    EXPECT_EQ(functionNavigationKeys(), (std::set<KeyCode>{115, 119, 116, 121, 117, 123, 124, 126, 125}));
    EXPECT_EQ(optionBlocked(), (std::set<KeyCode>{49, 48, 53}));
}

TEST(LockKeyFilter, DecidesKeyDowns) {
    struct Case {
        const char* what;
        KeyCode key;
        LockKeyModifiers mods;
        bool block;
    };
    const Case cases[] = {
        {"F5 alone", 96, none, true},
        {"F1 with fn", 122, fn, true},
        {"system key with shift", 160, shf, true},
        {"tab alone", 48, none, false},
        {"shift-A", 0, shf, false},
        {"shift-tab", 48, shf, false},
        {"command-tab", 48, cmd, true},
        {"command-A", 0, cmd, false},
        {"command-V", 9, cmd, false},
        {"command-Z", 6, cmd, false},
        {"command-delete", 51, cmd, false},
        {"command-left", 123, cmd, false},
        {"command-C", 8, cmd, true},
        {"command-X", 7, cmd, true},
        {"command-Q", 12, cmd, true},
        {"command-shift-Z", 6, cmd | shf, false},
        {"command-shift-up", 126, cmd | shf, false},
        {"command-shift-A", 0, cmd | shf, true},
        {"command-shift-delete", 51, cmd | shf, true},
        {"command-option-Z", 6, cmd | opt, true},
        {"command-option-shift-Z", 6, cmd | opt | shf, true},
        {"command-fn-left: fn is ignored", 123, cmd | fn, false},
        {"command-shift-fn-right", 124, cmd | shf | fn, false},
        {"command-fn-home: home needs no command", 115, cmd | fn, true},
        {"control-A", 0, ctl, true},
        {"control-fn-left", 123, ctl | fn, true},
        {"control-command-A", 0, ctl | cmd, true},
        {"option-space", 49, opt, true},
        {"option-tab", 48, opt, true},
        {"option-escape", 53, opt, true},
        {"option-shift-space", 49, opt | shf, true},
        {"option-A types a character", 0, opt, false},
        {"fn-left", 123, fn, false},
        {"fn-forward delete", 117, fn, false},
        {"fn-option-left", 123, fn | opt, false},
        {"fn-A", 0, fn, true},
        {"unknown modifier bit with command", 0, LockKeyModifiers(1 | 32), true},
    };
    for (const auto& c : cases) EXPECT_EQ(shouldBlock(c.key, c.mods), c.block) << c.what;
}

TEST(LockKeyFilter, AlwaysBlockedKeysIgnoreModifiers) {
    for (KeyCode key : alwaysBlocked()) {
        for (auto mods : {none, shf, cmd, cmd | shf, opt, fn}) EXPECT_TRUE(shouldBlock(key, mods)) << key;
    }
}

#include "LockKeyFilter.h"

namespace tarnwick::LockKeyFilter {

namespace {

std::set<KeyCode> codes(std::initializer_list<Key> keys) {
    std::set<KeyCode> out;
    for (Key k : keys) out.insert(code(k));
    return out;
}

}  // namespace

const std::set<KeyCode>& alwaysBlocked() {
    static const std::set<KeyCode> set{
        // F1 to F20
        122, 120, 99, 118, 96, 97, 98, 100, 101, 109, 103, 111, 105, 107, 113, 106, 64, 79, 80, 90,
        // system keys
        160, 130, 131, 176, 177, 178, 179};
    return set;
}

const std::set<KeyCode>& commandAllowed() {
    static const std::set<KeyCode> set = codes({Key::a, Key::v, Key::z, Key::deleteKey, Key::forwardDelete,
                                                Key::leftArrow, Key::rightArrow, Key::upArrow, Key::downArrow});
    return set;
}

const std::set<KeyCode>& commandShiftAllowed() {
    static const std::set<KeyCode> set = codes({Key::z, Key::leftArrow, Key::rightArrow, Key::upArrow, Key::downArrow});
    return set;
}

const std::set<KeyCode>& functionNavigationKeys() {
    static const std::set<KeyCode> set = codes({Key::home, Key::end, Key::pageUp, Key::pageDown, Key::forwardDelete,
                                                Key::leftArrow, Key::rightArrow, Key::upArrow, Key::downArrow});
    return set;
}

const std::set<KeyCode>& optionBlocked() {
    static const std::set<KeyCode> set = codes({Key::space, Key::tab, Key::escape});
    return set;
}

bool shouldBlock(KeyCode keyCode, LockKeyModifiers modifiers) {
    if (alwaysBlocked().contains(keyCode)) return true;
    if (modifiers.contains(LockKeyModifiers::control)) return true;
    if (modifiers.contains(LockKeyModifiers::function) && !functionNavigationKeys().contains(keyCode)) return true;

    if (modifiers.contains(LockKeyModifiers::command)) {
        // Fn is already settled above; unknown bits count as "another combination" and block.
        const auto rest = modifiers.subtracting(LockKeyModifiers::function);
        if (rest == LockKeyModifiers::command) return !commandAllowed().contains(keyCode);
        if (rest == (LockKeyModifiers::command | LockKeyModifiers::shift))
            return !commandShiftAllowed().contains(keyCode);
        return true;
    }
    if (modifiers.contains(LockKeyModifiers::option)) return optionBlocked().contains(keyCode);
    return false;
}

}  // namespace tarnwick::LockKeyFilter

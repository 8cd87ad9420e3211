#pragma once
// System-wide hot keys: a key combination that reaches us whichever window has
// the keyboard.
//
// A registration names the key by its stored key code and the modifiers in the
// compact hot-key form (KeyCodeTable.h: command 0x100, shift 0x200, option
// 0x800, control 0x1000), with a signature and a number that come back with a
// press. Presses are delivered to the installed handler on the thread that
// created the object (the GUI thread).

#include <cstdint>
#include <functional>

namespace tarnwick {

class GlobalHotKeys {
public:
    using Handle = std::uint64_t;
    using PressHandler = std::function<void(std::uint32_t signature, std::uint32_t id)>;

    // Status of a registration: 0 is success; kUnknownKey when the key code has
    // no key on this system; any other value is the system's error code (for
    // instance another client already holds the combination).
    static constexpr int kSuccess = 0;
    static constexpr int kUnknownKey = -1;
    static constexpr int kUnavailable = -2;

    struct Registration {
        int status = kUnavailable;
        Handle handle = 0;  // non-zero on success
    };

    virtual ~GlobalHotKeys() = default;

    // Installs the one press handler (replacing an earlier one).
    virtual void installHandler(PressHandler handler) = 0;
    virtual Registration registerHotKey(std::uint32_t keyCode, std::uint32_t modifiers, std::uint32_t signature,
                                        std::uint32_t id) = 0;
    // Unknown or already released handles are ignored.
    virtual void unregisterHotKey(Handle handle) = 0;
};

}  // namespace tarnwick

#pragma once
// What the shortcut recorder control holds and decides, apart from drawing it:
// the shortcut shown, whether the next key combination is being recorded, the
// rule that refuses a combination without Control, Option or Command, and the
// text and tones the control shows. The widget forwards clicks, focus loss and
// key presses (already in stored key codes and flags) to it.
//
// Main thread only. Callbacks run synchronously inside the call that caused
// them; an owner may call update() from inside onChange (to put back its own
// shortcut after refusing the recorded one).

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "HotKeys/LockShortcut.h"
#include "KeyCodes.h"

namespace tarnwick {

// One key press in stored key codes and modifier flags.
struct RecorderKeyPress {
    enum class Kind {
        key,           // a key the key-code table knows
        modifierOnly,  // Shift, Control, Alt, Super... pressed on their own
        unmapped,      // a key with no stored key code: it could never be registered
    };
    Kind kind = Kind::key;
    std::int64_t keyCode = -1;
    std::int64_t modifiers = 0;  // any bits; only the four modifier bits are kept
    std::string characters;      // what the key types ignoring modifiers (may be empty)
};

// How a key is shown: a glyph or word for special keys, else `fallback` with
// white space trimmed from both ends, else "Key <code>".
std::string shortcutKeyLabel(std::int64_t keyCode, std::string_view fallback);

class ShortcutRecorder {
public:
    static constexpr std::int64_t kEscapeKeyCode = keycodes::code(keycodes::Key::escape);
    // Control, option, command: at least one must be held. Shift alone is not enough.
    static constexpr std::int64_t kRequiredModifiers = keycodes::kControl | keycodes::kOption | keycodes::kCommand;

    enum class KeyResult {
        passedOn,  // not recording: the key belongs to whoever handles it next
        ignored,   // a modifier key on its own while recording: wait for the real key
        cancelled,
        refused,  // beeped, still recording
        recorded,
    };
    enum class Tone { primary, secondary };
    enum class Border { accent, separator };

    // `beep` is the system's alert sound; tests hand in their own.
    ShortcutRecorder(LockShortcut shortcut, std::function<void()> beep);

    const LockShortcut& shortcut() const { return shortcut_; }
    bool isRecording() const { return recording_; }

    // Shows `shortcut` and stops recording.
    void update(LockShortcut shortcut);
    void beginRecording() { setRecording(true); }
    // A click toggles recording.
    void click() { setRecording(!recording_); }
    void focusLost() { setRecording(false); }
    KeyResult keyPress(const RecorderKeyPress& press);

    std::string text() const;
    Tone textTone() const { return recording_ || !shortcut_.isSet() ? Tone::secondary : Tone::primary; }
    Border border() const { return recording_ ? Border::accent : Border::separator; }

    // Called with each recorded shortcut.
    std::function<void(const LockShortcut&)> onChange;
    // Called once per change of state, with the new state.
    std::function<void(bool)> onRecordingChange;
    // Called whenever what is shown may have changed (the view redraws).
    std::function<void()> onAppearanceChange;

private:
    void setRecording(bool recording);

    LockShortcut shortcut_;
    bool recording_ = false;
    std::function<void()> beep_;
};

}  // namespace tarnwick

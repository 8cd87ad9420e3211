#include "HotKeys/ShortcutRecorder.h"

#include <array>
#include <utility>

namespace tarnwick {
namespace {

struct KeyGlyph {
    std::int64_t keyCode;
    const char* label;
};

using keycodes::Key;

constexpr std::array<KeyGlyph, 10> kGlyphs{{
    {keycodes::code(Key::returnKey), "↩"},
    {keycodes::code(Key::tab), "⇥"},
    {keycodes::code(Key::space), "Space"},
    {keycodes::code(Key::deleteKey), "⌫"},
    {keycodes::code(Key::escape), "⎋"},
    {keycodes::code(Key::forwardDelete), "⌦"},
    {keycodes::code(Key::leftArrow), "←"},
    {keycodes::code(Key::rightArrow), "→"},
    {keycodes::code(Key::downArrow), "↓"},
    {keycodes::code(Key::upArrow), "↑"},
}};

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::string shortcutKeyLabel(std::int64_t keyCode, std::string_view fallback) {
    for (const auto& g : kGlyphs)
        if (g.keyCode == keyCode) return g.label;
    while (!fallback.empty() && isSpace(fallback.front())) fallback.remove_prefix(1);
    while (!fallback.empty() && isSpace(fallback.back())) fallback.remove_suffix(1);
    if (!fallback.empty()) return std::string(fallback);
    return "Key " + std::to_string(keyCode);
}

ShortcutRecorder::ShortcutRecorder(LockShortcut shortcut, std::function<void()> beep)
    : shortcut_(std::move(shortcut)), beep_(std::move(beep)) {}

void ShortcutRecorder::update(LockShortcut shortcut) {
    shortcut_ = std::move(shortcut);
    setRecording(false);
}

ShortcutRecorder::KeyResult ShortcutRecorder::keyPress(const RecorderKeyPress& press) {
    if (!recording_) return KeyResult::passedOn;
    if (press.kind == RecorderKeyPress::Kind::modifierOnly) return KeyResult::ignored;
    if (press.kind == RecorderKeyPress::Kind::key && press.keyCode == kEscapeKeyCode) {
        setRecording(false);
        return KeyResult::cancelled;
    }
    // A key with no stored code is refused like a bare key: recording it would
    // give a shortcut that can never be registered.
    if ((press.modifiers & kRequiredModifiers) == 0 || press.kind == RecorderKeyPress::Kind::unmapped) {
        if (beep_) beep_();
        return KeyResult::refused;
    }
    shortcut_ = LockShortcut{press.keyCode, press.modifiers & LockShortcut::kModifierMask,
                             shortcutKeyLabel(press.keyCode, press.characters)};
    // A copy: the owner may replace our shortcut from inside the callback.
    const LockShortcut recorded = shortcut_;
    if (onChange) onChange(recorded);
    setRecording(false);
    return KeyResult::recorded;
}

std::string ShortcutRecorder::text() const {
    if (recording_) return "Type shortcut…";
    return shortcut_.isSet() ? shortcut_.displayText() : "Click to record";
}

void ShortcutRecorder::setRecording(bool recording) {
    const bool changed = recording != recording_;
    recording_ = recording;
    if (onAppearanceChange) onAppearanceChange();
    if (changed && onRecordingChange) onRecordingChange(recording);
}

}  // namespace tarnwick

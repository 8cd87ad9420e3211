#pragma once
// The remote-input wire model: pointer and keyboard batches and the trackpad
// flag from the phone, and the focus report and input readiness from the
// machine. Plain values; out-of-range values decode here and are cleaned by
// the input gate, not by the coding.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "PayloadCoding.h"

namespace tarnwick {

enum class PointerButton { left, right };
enum class ScrollPhase { began, changed, ended, momentumBegan, momentum, momentumEnded };
enum class SystemGesture { spaceLeft, spaceRight, missionControl, appExpose };
enum class SpecialKey {
    deleteKey,
    forwardDelete,
    returnKey,
    tab,
    escape,
    space,
    left,
    right,
    up,
    down,
    home,
    end,
    pageUp,
    pageDown
};

inline constexpr cjson::RawTable<PointerButton> kPointerButtonTexts{
    {{PointerButton::left, "left"}, {PointerButton::right, "right"}}};
inline constexpr cjson::RawTable<ScrollPhase> kScrollPhaseTexts{{
    {ScrollPhase::began, "began"},
    {ScrollPhase::changed, "changed"},
    {ScrollPhase::ended, "ended"},
    {ScrollPhase::momentumBegan, "momentumBegan"},
    {ScrollPhase::momentum, "momentum"},
    {ScrollPhase::momentumEnded, "momentumEnded"},
}};
inline constexpr cjson::RawTable<SystemGesture> kSystemGestureTexts{{
    {SystemGesture::spaceLeft, "spaceLeft"},
    {SystemGesture::spaceRight, "spaceRight"},
    {SystemGesture::missionControl, "missionControl"},
    {SystemGesture::appExpose, "appExpose"},
}};
// `delete` is a C++ keyword, hence deleteKey; its wire text stays "delete".
inline constexpr cjson::RawTable<SpecialKey> kSpecialKeyTexts{{
    {SpecialKey::deleteKey, "delete"},
    {SpecialKey::forwardDelete, "forwardDelete"},
    {SpecialKey::returnKey, "returnKey"},
    {SpecialKey::tab, "tab"},
    {SpecialKey::escape, "escape"},
    {SpecialKey::space, "space"},
    {SpecialKey::left, "left"},
    {SpecialKey::right, "right"},
    {SpecialKey::up, "up"},
    {SpecialKey::down, "down"},
    {SpecialKey::home, "home"},
    {SpecialKey::end, "end"},
    {SpecialKey::pageUp, "pageUp"},
    {SpecialKey::pageDown, "pageDown"},
}};

inline constexpr SpecialKey kAllSpecialKeys[] = {
    SpecialKey::deleteKey, SpecialKey::forwardDelete, SpecialKey::returnKey, SpecialKey::tab,     SpecialKey::escape,
    SpecialKey::space,     SpecialKey::left,          SpecialKey::right,     SpecialKey::up,      SpecialKey::down,
    SpecialKey::home,      SpecialKey::end,           SpecialKey::pageUp,    SpecialKey::pageDown};

struct PointerEvent {
    struct Move {
        static constexpr const char* kCase = "move";
        double dx, dy;
        bool operator==(const Move&) const = default;
    };
    struct Button {
        static constexpr const char* kCase = "button";
        PointerButton button;  // "_0"
        bool down;
        std::int64_t clickCount;
        bool operator==(const Button&) const = default;
    };
    struct Scroll {
        static constexpr const char* kCase = "scroll";
        double dx, dy;
        ScrollPhase phase;
        bool operator==(const Scroll&) const = default;
    };
    struct Gesture {
        static constexpr const char* kCase = "gesture";
        SystemGesture gesture;  // "_0"
        bool operator==(const Gesture&) const = default;
    };
    using Value = std::variant<Move, Button, Scroll, Gesture>;

    Value value;
    bool operator==(const PointerEvent&) const = default;
};

struct PointerInput {
    static constexpr std::size_t maxEvents = 64;

    std::uint64_t sentAtMillis = 0;
    std::vector<PointerEvent> events{};
    bool operator==(const PointerInput&) const = default;
};

// A set of modifier keys over its raw bits; unknown bits are kept.
struct KeyModifiers {
    std::int64_t rawValue = 0;

    static constexpr KeyModifiers command() { return {1}; }
    static constexpr KeyModifiers option() { return {2}; }
    static constexpr KeyModifiers control() { return {4}; }
    static constexpr KeyModifiers shift() { return {8}; }

    static constexpr KeyModifiers of(std::initializer_list<KeyModifiers> members) {
        KeyModifiers m{};
        for (auto e : members) m.rawValue |= e.rawValue;
        return m;
    }
    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(KeyModifiers m) const { return (rawValue & m.rawValue) == m.rawValue; }
    constexpr bool isSubset(KeyModifiers of) const { return (rawValue & ~of.rawValue) == 0; }
    constexpr void insert(KeyModifiers m) { rawValue |= m.rawValue; }
    constexpr void remove(KeyModifiers m) { rawValue &= ~m.rawValue; }
    constexpr KeyModifiers operator|(KeyModifiers o) const { return {rawValue | o.rawValue}; }
    constexpr KeyModifiers operator&(KeyModifiers o) const { return {rawValue & o.rawValue}; }
    constexpr KeyModifiers operator^(KeyModifiers o) const { return {rawValue ^ o.rawValue}; }
    constexpr bool operator==(const KeyModifiers&) const = default;
};

struct KeyEvent {
    struct Text {
        static constexpr const char* kCase = "text";
        std::string text;  // "_0"
        bool operator==(const Text&) const = default;
    };
    struct Key {
        static constexpr const char* kCase = "key";
        SpecialKey key;  // "_0"
        KeyModifiers modifiers;
        bool operator==(const Key&) const = default;
    };
    struct Shortcut {
        static constexpr const char* kCase = "shortcut";
        std::string character;  // "_0"
        KeyModifiers modifiers;
        bool operator==(const Shortcut&) const = default;
    };
    using Value = std::variant<Text, Key, Shortcut>;

    Value value;
    bool operator==(const KeyEvent&) const = default;
};

struct KeyboardInput {
    static constexpr std::size_t maxEvents = 64;
    static constexpr std::size_t maxTextLength = 512;  // Unicode scalars per text event

    std::vector<KeyEvent> events{};
    bool operator==(const KeyboardInput&) const = default;
};

struct TextInputFocus {
    bool focused = false;
    bool secure = false;
    std::optional<std::string> appName{};

    static TextInputFocus unfocused() { return {}; }
    bool operator==(const TextInputFocus&) const = default;
};

struct TrackpadSession {
    bool active = false;
    bool operator==(const TrackpadSession&) const = default;
};

struct RemoteInputStatus {
    bool accessibilityGranted = false;
    bool focusTracking = false;
    bool naturalScrolling = false;
    bool operator==(const RemoteInputStatus&) const = default;
};

}  // namespace tarnwick

template <>
struct tarnwick::cjson::Codec<tarnwick::PointerButton>
    : tarnwick::RawTableCodec<tarnwick::PointerButton, tarnwick::kPointerButtonTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::ScrollPhase>
    : tarnwick::RawTableCodec<tarnwick::ScrollPhase, tarnwick::kScrollPhaseTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::SystemGesture>
    : tarnwick::RawTableCodec<tarnwick::SystemGesture, tarnwick::kSystemGestureTexts> {};
template <>
struct tarnwick::cjson::Codec<tarnwick::SpecialKey>
    : tarnwick::RawTableCodec<tarnwick::SpecialKey, tarnwick::kSpecialKeyTexts> {};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeyModifiers> {
    static Json encode(KeyModifiers m) { return m.rawValue; }
    static KeyModifiers decode(const Json& j) { return {Codec<std::int64_t>::decode(j)}; }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::PointerEvent::Move> {
    static Json encode(const PointerEvent::Move& m) {
        return {{"dx", Codec<double>::encode(m.dx)}, {"dy", Codec<double>::encode(m.dy)}};
    }
    static PointerEvent::Move decode(const Json& j) { return {field<double>(j, "dx"), field<double>(j, "dy")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::PointerEvent::Button> {
    static Json encode(const PointerEvent::Button& b) {
        Json j = Json::object();
        put(j, "_0", b.button);
        put(j, "down", b.down);
        put(j, "clickCount", b.clickCount);
        return j;
    }
    static PointerEvent::Button decode(const Json& j) {
        return {field<PointerButton>(j, "_0"), field<bool>(j, "down"), field<std::int64_t>(j, "clickCount")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::PointerEvent::Scroll> {
    static Json encode(const PointerEvent::Scroll& s) {
        Json j = Json::object();
        put(j, "dx", s.dx);
        put(j, "dy", s.dy);
        put(j, "phase", s.phase);
        return j;
    }
    static PointerEvent::Scroll decode(const Json& j) {
        return {field<double>(j, "dx"), field<double>(j, "dy"), field<ScrollPhase>(j, "phase")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::PointerEvent::Gesture> {
    static Json encode(const PointerEvent::Gesture& g) { return {{"_0", Codec<SystemGesture>::encode(g.gesture)}}; }
    static PointerEvent::Gesture decode(const Json& j) { return {field<SystemGesture>(j, "_0")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::PointerEvent> {
    static Json encode(const PointerEvent& e) { return CaseCodec<PointerEvent::Value>::encode(e.value); }
    static PointerEvent decode(const Json& j) { return {CaseCodec<PointerEvent::Value>::decode(j)}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::PointerInput> {
    static Json encode(const PointerInput& p) {
        Json j = Json::object();
        put(j, "sentAtMillis", p.sentAtMillis);
        put(j, "events", p.events);
        return j;
    }
    static PointerInput decode(const Json& j) {
        return {field<std::uint64_t>(j, "sentAtMillis"), field<std::vector<PointerEvent>>(j, "events")};
    }
};

template <>
struct tarnwick::cjson::Codec<tarnwick::KeyEvent::Text> {
    static Json encode(const KeyEvent::Text& t) { return {{"_0", t.text}}; }
    static KeyEvent::Text decode(const Json& j) { return {field<std::string>(j, "_0")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::KeyEvent::Key> {
    static Json encode(const KeyEvent::Key& k) {
        Json j = Json::object();
        put(j, "_0", k.key);
        put(j, "modifiers", k.modifiers);
        return j;
    }
    static KeyEvent::Key decode(const Json& j) {
        return {field<SpecialKey>(j, "_0"), field<KeyModifiers>(j, "modifiers")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::KeyEvent::Shortcut> {
    static Json encode(const KeyEvent::Shortcut& s) {
        Json j = Json::object();
        put(j, "_0", s.character);
        put(j, "modifiers", s.modifiers);
        return j;
    }
    static KeyEvent::Shortcut decode(const Json& j) {
        return {field<std::string>(j, "_0"), field<KeyModifiers>(j, "modifiers")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::KeyEvent> {
    static Json encode(const KeyEvent& e) { return CaseCodec<KeyEvent::Value>::encode(e.value); }
    static KeyEvent decode(const Json& j) { return {CaseCodec<KeyEvent::Value>::decode(j)}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::KeyboardInput> {
    static Json encode(const KeyboardInput& k) { return {{"events", Codec<std::vector<KeyEvent>>::encode(k.events)}}; }
    static KeyboardInput decode(const Json& j) { return {field<std::vector<KeyEvent>>(j, "events")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::TextInputFocus> {
    static Json encode(const TextInputFocus& f) {
        Json j = Json::object();
        put(j, "focused", f.focused);
        put(j, "secure", f.secure);
        put(j, "appName", f.appName);
        return j;
    }
    static TextInputFocus decode(const Json& j) {
        return {field<bool>(j, "focused"), field<bool>(j, "secure"), optionalField<std::string>(j, "appName")};
    }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::TrackpadSession> {
    static Json encode(const TrackpadSession& t) { return {{"active", t.active}}; }
    static TrackpadSession decode(const Json& j) { return {field<bool>(j, "active")}; }
};
template <>
struct tarnwick::cjson::Codec<tarnwick::RemoteInputStatus> {
    static Json encode(const RemoteInputStatus& s) {
        return {{"accessibilityGranted", s.accessibilityGranted},
                {"focusTracking", s.focusTracking},
                {"naturalScrolling", s.naturalScrolling}};
    }
    static RemoteInputStatus decode(const Json& j) {
        return {field<bool>(j, "accessibilityGranted"), field<bool>(j, "focusTracking"),
                field<bool>(j, "naturalScrolling")};
    }
};

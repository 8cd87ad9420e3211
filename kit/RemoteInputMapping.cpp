#include "RemoteInputMapping.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "TextClusters.h"

namespace tarnwick {
namespace {

struct LayoutKey {
    char character;
    std::uint16_t code;
};
// The 48 character keys of the US ANSI layout.
constexpr std::array<LayoutKey, 48> kUsLayout{{
    {'a', 0},   {'s', 1},  {'d', 2},  {'f', 3},  {'h', 4},  {'g', 5},  {'z', 6},  {'x', 7},   {'c', 8},  {'v', 9},
    {'b', 11},  {'q', 12}, {'w', 13}, {'e', 14}, {'r', 15}, {'y', 16}, {'t', 17}, {'1', 18},  {'2', 19}, {'3', 20},
    {'4', 21},  {'6', 22}, {'5', 23}, {'=', 24}, {'9', 25}, {'7', 26}, {'-', 27}, {'8', 28},  {'0', 29}, {']', 30},
    {'o', 31},  {'u', 32}, {'[', 33}, {'i', 34}, {'p', 35}, {'l', 37}, {'j', 38}, {'\'', 39}, {'k', 40}, {';', 41},
    {'\\', 42}, {',', 43}, {'/', 44}, {'n', 45}, {'m', 46}, {'.', 47}, {' ', 49}, {'`', 50},
}};

std::int32_t toInt32(double v) {
    if (v >= double(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
    if (v <= double(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
    return std::int32_t(v);
}

}  // namespace

RemoteInputMapping::Delta RemoteInputMapping::wheelDelta(double fingerDX, double fingerDY, bool natural) {
    return natural ? Delta{fingerDX, fingerDY} : Delta{-fingerDX, -fingerDY};
}

RemoteInputMapping::WholeSteps RemoteInputMapping::Residue::take(double dx, double dy) {
    const double sx = (std::isfinite(dx) ? dx : 0) + x_;
    const double sy = (std::isfinite(dy) ? dy : 0) + y_;
    const double wx = std::trunc(sx), wy = std::trunc(sy);
    x_ = sx - wx;
    y_ = sy - wy;
    // Beyond 2^53 the fraction is meaningless; keep it inside (-1, 1).
    if (!(std::abs(x_) < 1)) x_ = 0;
    if (!(std::abs(y_) < 1)) y_ = 0;
    return {toInt32(wx), toInt32(wy)};
}

PointD RemoteInputMapping::clamp(PointD p, const std::vector<RectD>& screens) {
    for (const auto& r : screens)
        if (p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height) return p;
    std::optional<PointD> best;
    double bestDistance = 0;
    for (const auto& r : screens) {
        if (r.isEmpty()) continue;
        const PointD c{std::min(std::max(p.x, r.x), r.x + r.width - 1),
                       std::min(std::max(p.y, r.y), r.y + r.height - 1)};
        const double d = (c.x - p.x) * (c.x - p.x) + (c.y - p.y) * (c.y - p.y);
        if (!best || d < bestDistance) {
            best = c;
            bestDistance = d;
        }
    }
    return best.value_or(p);
}

std::uint16_t RemoteInputMapping::keyCode(SpecialKey key) {
    switch (key) {
        case SpecialKey::deleteKey:
            return 51;
        case SpecialKey::forwardDelete:
            return 117;
        case SpecialKey::returnKey:
            return 36;
        case SpecialKey::tab:
            return 48;
        case SpecialKey::escape:
            return 53;
        case SpecialKey::space:
            return 49;
        case SpecialKey::left:
            return 123;
        case SpecialKey::right:
            return 124;
        case SpecialKey::up:
            return 126;
        case SpecialKey::down:
            return 125;
        case SpecialKey::home:
            return 115;
        case SpecialKey::end:
            return 119;
        case SpecialKey::pageUp:
            return 116;
        case SpecialKey::pageDown:
            return 121;
    }
    return 0;
}

bool RemoteInputMapping::isNavigation(SpecialKey key) {
    switch (key) {
        case SpecialKey::forwardDelete:
        case SpecialKey::left:
        case SpecialKey::right:
        case SpecialKey::up:
        case SpecialKey::down:
        case SpecialKey::home:
        case SpecialKey::end:
        case SpecialKey::pageUp:
        case SpecialKey::pageDown:
            return true;
        default:
            return false;
    }
}

std::optional<std::uint16_t> RemoteInputMapping::usLayoutKey(std::string_view character) {
    if (character.size() != 1) return std::nullopt;
    for (const auto& k : kUsLayout)
        if (k.character == character[0]) return k.code;
    return std::nullopt;
}

std::optional<std::uint16_t> RemoteInputMapping::keyCodeForShortcut(std::string_view s) {
    return usLayoutKey(text::firstGrapheme(text::lowercased(s)));
}

RemoteInputMapping::Shortcut RemoteInputMapping::shortcut(SystemGesture g) {
    switch (g) {
        case SystemGesture::spaceLeft:
            return {SpecialKey::left, KeyModifiers::control()};
        case SystemGesture::spaceRight:
            return {SpecialKey::right, KeyModifiers::control()};
        case SystemGesture::missionControl:
            return {SpecialKey::up, KeyModifiers::control()};
        case SystemGesture::appExpose:
            return {SpecialKey::down, KeyModifiers::control()};
    }
    return {SpecialKey::up, KeyModifiers::control()};
}

std::vector<RemoteInputMapping::TextPiece> RemoteInputMapping::pieces(std::string_view text, std::size_t maxUnits) {
    std::vector<TextPiece> out;
    std::string buffer;
    std::size_t bufferUnits = 0;
    auto flush = [&] {
        if (buffer.empty()) return;
        out.push_back({std::move(buffer)});
        buffer.clear();
        bufferUnits = 0;
    };
    for (auto& c : text::graphemes(text)) {
        if (c == "\n" || c == "\r" || c == "\r\n") {
            flush();
            out.push_back({SpecialKey::returnKey});
        } else if (c == "\t") {
            flush();
            out.push_back({SpecialKey::tab});
        } else {
            const std::size_t units = text::utf16Length(c);
            if (bufferUnits + units > maxUnits) flush();
            buffer += c;
            bufferUnits += units;
        }
    }
    flush();
    return out;
}

TextFocusClassifier::Kind TextFocusClassifier::classify(const std::optional<Element>& e) {
    static constexpr std::string_view kTextRoles[] = {"AXTextField", "AXTextArea", "AXComboBox", "AXSearchField"};
    static constexpr std::string_view kNonTextRoles[] = {"AXSlider",         "AXCheckBox",       "AXRadioButton",
                                                         "AXPopUpButton",    "AXMenuButton",     "AXScrollBar",
                                                         "AXIncrementor",    "AXColorWell",      "AXDisclosureTriangle",
                                                         "AXSplitter",       "AXButton",         "AXTabGroup",
                                                         "AXLevelIndicator", "AXValueIndicator", "AXDateField",
                                                         "AXTimeField",      "AXWebArea",        "AXRow",
                                                         "AXOutline",        "AXTable",          "AXList",
                                                         "AXScrollArea",     "AXWindow",         "AXApplication"};
    auto in = [](const std::string& role, const auto& list) {
        return std::find(std::begin(list), std::end(list), role) != std::end(list);
    };
    if (!e || !e->role || e->disabled) return Kind::none;
    if (*e->role == "AXSecureTextField" || e->subrole == "AXSecureTextField") return Kind::secure;
    if (in(*e->role, kTextRoles) || e->hasEditableAncestor) return Kind::text;
    if (!e->valueSettable) return Kind::none;
    if (in(*e->role, kNonTextRoles) || *e->role == "AXStaticText") return Kind::none;
    return Kind::text;
}

std::optional<TextInputFocus> FocusDebouncer::update(const TextInputFocus& focus, double now) {
    if (focus.focused) {
        lostAt_.reset();
        if (reported_.focused && reported_.secure == focus.secure && reported_.appName == focus.appName)
            return std::nullopt;
        reported_ = TextInputFocus{true, focus.secure, focus.appName};
        return reported_;
    }
    if (!reported_.focused) return std::nullopt;
    if (!lostAt_) {
        lostAt_ = now;
        return std::nullopt;
    }
    if (now - *lostAt_ >= hideDelay_) {
        lostAt_.reset();
        reported_ = TextInputFocus::unfocused();
        return reported_;
    }
    return std::nullopt;
}

std::optional<TextInputFocus> FocusDebouncer::reset() {
    lostAt_.reset();
    if (!reported_.focused) return std::nullopt;
    reported_ = TextInputFocus::unfocused();
    return reported_;
}

}  // namespace tarnwick

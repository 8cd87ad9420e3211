#pragma once
// How the phone's cleaned input becomes key codes, wheel steps and pointer
// positions, and how the focused element of the desktop is reported back.
// The key codes are the stored (US-position) codes of KeyCodeTable; the
// engine translates them to X11 in one place. Pure values owned by one caller.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "RemoteInput.h"

namespace tarnwick {

struct PointD {
    double x = 0, y = 0;
    bool operator==(const PointD&) const = default;
};
struct RectD {
    double x = 0, y = 0, width = 0, height = 0;
    bool isEmpty() const { return !(width > 0) || !(height > 0); }
};

struct RemoteInputMapping {
    struct Delta {
        double x, y;
        bool operator==(const Delta&) const = default;
    };
    struct WholeSteps {
        std::int32_t x, y;
        bool operator==(const WholeSteps&) const = default;
    };

    // Fractions of a pixel not yet sent, carried between steps.
    class Residue {
    public:
        // Non-finite input counts as no motion, so a bad step never poisons
        // the fractions kept for the next one.
        WholeSteps take(double dx, double dy);
        void reset() { x_ = y_ = 0; }
        Delta stored() const { return {x_, y_}; }

    private:
        double x_ = 0, y_ = 0;
    };

    struct TextPiece {
        std::variant<std::string, SpecialKey> value;  // unicode run, or a key pressed without modifiers
        bool operator==(const TextPiece&) const = default;
    };

    struct Shortcut {
        SpecialKey key = SpecialKey::up;
        KeyModifiers modifiers{};
        bool operator==(const Shortcut&) const = default;
    };

    static Delta wheelDelta(double fingerDX, double fingerDY, bool natural);
    static PointD clamp(PointD p, const std::vector<RectD>& screens);
    static std::uint16_t keyCode(SpecialKey key);
    static bool isNavigation(SpecialKey key);
    // The US-layout key of a character key ("a", "1", "/", " ", ...).
    static std::optional<std::uint16_t> usLayoutKey(std::string_view character);
    static std::optional<std::uint16_t> keyCodeForShortcut(std::string_view s);
    static Shortcut shortcut(SystemGesture g);
    static std::vector<TextPiece> pieces(std::string_view text, std::size_t maxUnits);
};

struct TextFocusClassifier {
    struct Element {
        std::optional<std::string> role;
        std::optional<std::string> subrole;
        bool valueSettable = false;
        bool hasEditableAncestor = false;
        bool disabled = false;
        bool operator==(const Element&) const = default;
    };
    enum class Kind { none, text, secure };
    static Kind classify(const std::optional<Element>& e);
};

// Reports a newly focused field at once and a loss of focus only once it has
// lasted hideDelay; the caller keeps calling update for the loss to surface.
class FocusDebouncer {
public:
    explicit FocusDebouncer(double hideDelay) : hideDelay_(hideDelay) {}
    std::optional<TextInputFocus> update(const TextInputFocus& focus, double now);
    std::optional<TextInputFocus> reset();
    const TextInputFocus& reported() const { return reported_; }

private:
    double hideDelay_;
    TextInputFocus reported_{};
    std::optional<double> lostAt_;
};

}  // namespace tarnwick

#pragma once
// What the panel's small controls show, as plain values: the views draw them
// and tests read them. Pure.

#include <string>
#include <vector>

namespace tarnwick {

struct PanelPoint {
    double x = 0, y = 0;
    bool operator==(const PanelPoint&) const = default;
};

// The sparkline's points in a w x h box, y growing downwards: each value is
// clamped to 0...1 (negative or not-a-number counts as 0); 0 lies 1 px above
// the bottom edge and 1 lies 2 px below the top; the first point is on the
// left edge and the last on the right. Fewer than two values: no points (the
// sparkline draws nothing).
std::vector<PanelPoint> sparklinePoints(const std::vector<double>& values, double width, double height);

// The word a panel switch shows beside itself.
inline std::string panelSwitchText(bool isOn) {
    return isOn ? "On" : "Off";
}

// A pressable control's scale: pressedScale while pressed, 1 otherwise, and
// always 1 under reduced motion or while disabled.
inline double pressedScale(bool pressed, bool enabled, bool reduceMotion, double scaleWhilePressed) {
    return pressed && enabled && !reduceMotion ? scaleWhilePressed : 1.0;
}
inline constexpr double kPressAnimationSeconds = 0.14;

// The panel button's look.
struct PanelButtonLook {
    enum class Fill { accent, fill2, fill3 };
    Fill fill = Fill::fill2;
    double fillOpacity = 1;  // of the accent fill
    double opacity = 1;      // the whole button
    double scale = 1;
    bool whiteLabel = false;
    bool operator==(const PanelButtonLook&) const = default;
};
PanelButtonLook panelButtonLook(bool prominent, bool pressed, bool enabled, bool reduceMotion);

// A keep-awake duration chip: what it shows and says.
struct DurationChipModel {
    bool showsCheckmark = false;
    bool accentFill = false;  // white on the accent colour, else primary on fill2
    std::string title;
    std::string accessibleName;
    std::string accessibleValue;
    std::string accessibleHint;
    bool selected = false;
    bool operator==(const DurationChipModel&) const = default;
};
DurationChipModel durationChipModel(const std::string& title, const std::string& spoken, bool isOn);

}  // namespace tarnwick

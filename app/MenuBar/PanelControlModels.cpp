#include "MenuBar/PanelControlModels.h"

#include <algorithm>
#include <cmath>

namespace tarnwick {

std::vector<PanelPoint> sparklinePoints(const std::vector<double>& values, double width, double height) {
    std::vector<PanelPoint> points;
    const std::size_t n = values.size();
    if (n < 2) return points;
    points.reserve(n);
    const double dx = width / double(n - 1);
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        v = std::isnan(v) ? 0 : std::clamp(v, 0.0, 1.0);
        points.push_back({dx * double(i), (height - 1) - (height - 3) * v});
    }
    return points;
}

PanelButtonLook panelButtonLook(bool prominent, bool pressed, bool enabled, bool reduceMotion) {
    PanelButtonLook look;
    const bool down = pressed && enabled;
    if (prominent) {
        look.fill = PanelButtonLook::Fill::accent;
        look.fillOpacity = down ? 0.85 : 1.0;
        look.whiteLabel = true;
    } else {
        look.fill = down ? PanelButtonLook::Fill::fill3 : PanelButtonLook::Fill::fill2;
    }
    look.opacity = enabled ? 1.0 : 0.45;
    look.scale = pressedScale(pressed, enabled, reduceMotion, 0.96);
    return look;
}

DurationChipModel durationChipModel(const std::string& title, const std::string& spoken, bool isOn) {
    DurationChipModel m;
    m.showsCheckmark = isOn;
    m.accentFill = isOn;
    m.title = title;
    m.accessibleName = "Keep awake, " + spoken;
    m.accessibleValue = isOn ? "On" : "Off";
    m.accessibleHint = isOn ? "Stops keeping the Mac awake" : "Starts keeping the Mac awake";
    m.selected = isOn;
    return m;
}

}  // namespace tarnwick

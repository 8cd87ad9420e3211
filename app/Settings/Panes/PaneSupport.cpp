#include "Settings/Panes/PaneSupport.h"

#include <unicode/gregocal.h>
#include <unicode/timezone.h>

#include <map>

namespace tarnwick {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void dim(QLabel* label) {
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, secondaryColor(pal));
    label->setPalette(pal);
}

std::unique_ptr<icu::Calendar> currentCalendar() {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::Calendar> calendar(icu::Calendar::createInstance(status));
    if (calendar && U_SUCCESS(status)) return calendar;
    status = U_ZERO_ERROR;
    return std::make_unique<icu::GregorianCalendar>(icu::TimeZone::getGMT()->clone(), status);
}

std::optional<std::string> paneSymbol(const std::string& symbol) {
    // The nearest freedesktop names for the symbols the pages use.
    static const std::map<std::string, std::string> names{
        {"iphone", "phone"},
        {"faceid", "security-high"},
        {"cellularbars", "network-cellular-signal-good"},
        {"terminal", "utilities-terminal"},
        {"cpu", "cpu"},
        {"thermometer.medium", "temperature"},
        {"memorychip", "memory"},
        {"internaldrive", "drive-harddisk"},
        {"battery.25percent", "battery-low"},
        {"powerplug", "ac-adapter"},
        {"hourglass", "content-loading"},
        {"gauge.with.dots.needle.67percent", "power-profile-performance"},
        {"bell", "preferences-system-notifications"},
        {"square.grid.2x2", "view-app-grid"},
        {"square.stack.3d.up", "view-paged"},
        {"exclamationmark.triangle", "dialog-warning"},
        {"figure.walk", "find-location"},
        {"waveform", "audio-input-microphone"},
        {"checkmark.circle", "emblem-ok"},
        {"minus.circle", "list-remove"},
    };
    const auto it = names.find(symbol);
    if (it == names.end()) return std::nullopt;
    return it->second;
}

}  // namespace tarnwick

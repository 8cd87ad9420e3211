#pragma once
// What the Alerts settings page shows of the alert preferences: one switch
// row per alert kind with its live secondary line and, while it is on, its
// pickers; the delivery switches and the cooldown picker. Pure: texts and
// option lists from a preferences value, and the edits as new values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Alerts/AlertPreferences.h"

namespace tarnwick::AlertsPanePresenter {

enum class Field {
    cpuThreshold,
    cpuMinutes,
    thermalTrigger,
    memoryTrigger,
    diskFreeGB,
    batteryPercent,
    usageThresholdPercent,
    cooldownMinutes
};

struct Picker {
    Field field;
    std::string title;
    std::vector<std::string> options;
    // None when the stored value is not one of the options; the secondary
    // lines still show that value as stored.
    std::optional<std::size_t> selected;
    bool operator==(const Picker&) const = default;
};

struct AlertRow {
    AlertKind kind;
    std::string title;
    std::optional<std::string> secondary;
    std::string symbol;
    bool on = false;
    // Empty while the row is off.
    std::vector<Picker> pickers;
};

struct View {
    std::vector<AlertRow> rows;  // in the order of kAllAlertKinds
    bool sendToPhone = true;
    bool showOnMac = true;
    std::string showOnMacSubtitle;
    Picker cooldown;
};

inline constexpr const char* kAlertsHeader = "Alert me when";
inline constexpr const char* kDeliveryHeader = "Delivery";
inline constexpr const char* kDeliveryFooter =
    "A condition has to last a little while before it alerts, and alerts once until it clears. No more than six "
    "alerts an hour.";
inline constexpr const char* kSendToPhoneTitle = "Send to my iPhone";
inline constexpr const char* kSendToPhoneSubtitle = "Waits until your iPhone is back in reach, for up to an hour.";
inline constexpr const char* kShowOnMacTitle = "Show on this Mac";
inline constexpr const char* kNotificationsOff = "Notifications for Tarnwick are off in System Settings.";
inline constexpr const char* kOnlyWhileUnlocked = "Only while the Mac is unlocked.";

View present(const AlertPreferences& preferences, bool macNotificationsDenied);
// "1 minute", otherwise the number and " minutes".
std::string minutes(std::int64_t n);
// The preferences with `option` of the field's list chosen; unchanged for an
// option past the end.
AlertPreferences choose(AlertPreferences preferences, Field field, std::size_t option);
AlertPreferences setEnabled(AlertPreferences preferences, AlertKind kind, bool on);

}  // namespace tarnwick::AlertsPanePresenter

#pragma once
// What the phone-controls block of the iPhone settings page shows: the apps
// the phone may open (at most eight, in the user's order) and the shortcuts
// it may run. Pure: texts and enabled state from the launcher's list and the
// shortcuts runner's lists.

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "PhoneControls.h"

namespace tarnwick::PhoneControlsPresenter {

using Shortcut = LauncherStatus::Shortcut;

inline constexpr std::size_t kMaxApps = 8;

inline constexpr const char* kAppsHeader = "Open on Mac";
inline constexpr const char* kAppsSubtitle = "Shown as tiles in the iPhone\u2019s Controls tab.";
inline constexpr const char* kAddApps = "Add Apps\u2026";
inline constexpr const char* kAppsFooter = "Your iPhone can open only these apps, and only while this Mac is unlocked.";
inline constexpr const char* kShortcutsHeader = "Shortcuts";
inline constexpr const char* kUnavailableTitle = "Not available in this version";
// No build of Tarnwick for this system can run Shortcuts, so the row points
// the user at no other version.
inline constexpr const char* kUnavailableSubtitle = "This version of Tarnwick can\u2019t run Shortcuts.";
inline constexpr const char* kShortcutsHint = "Tick the Shortcuts your iPhone may run on this Mac.";
inline constexpr const char* kShortcutsFooter =
    "They run as if you started them here, and only while this Mac is unlocked.";

struct AppRow {
    std::string id;
    std::string name;
    std::string removeAccessibleName;
};

struct ShortcutRow {
    Shortcut shortcut;
    bool on = false;
};

struct ShortcutsInputs {
    bool available = false;
    std::vector<Shortcut> exposed;
    std::vector<Shortcut> library;
    bool loading = false;
    std::optional<std::string> libraryError;
};

struct View {
    std::vector<AppRow> apps;
    std::string appsTitle;
    bool addEnabled = true;

    bool shortcutsAvailable = false;
    // While unavailable: the one row's texts; otherwise the summary row's.
    std::string shortcutsTitle;
    std::string shortcutsSubtitle;
    std::string refreshText;
    bool refreshEnabled = true;
    bool showsProgress = false;
    std::vector<ShortcutRow> shortcuts;
    std::optional<std::string> shortcutsFooter;
};

struct App {
    std::string id;
    std::string name;
};

// The library in its order, then the exposed shortcuts the library lacks.
std::vector<Shortcut> rows(const std::vector<Shortcut>& library, const std::vector<Shortcut>& exposed);
View present(const std::vector<App>& apps, const ShortcutsInputs& shortcuts);

}  // namespace tarnwick::PhoneControlsPresenter

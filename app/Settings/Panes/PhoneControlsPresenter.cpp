#include "Settings/Panes/PhoneControlsPresenter.h"

#include <algorithm>

namespace tarnwick::PhoneControlsPresenter {
namespace {

bool containsName(const std::vector<Shortcut>& list, const std::string& name) {
    return std::any_of(list.begin(), list.end(), [&](const Shortcut& s) { return s.name == name; });
}

}  // namespace

std::vector<Shortcut> rows(const std::vector<Shortcut>& library, const std::vector<Shortcut>& exposed) {
    std::vector<Shortcut> out = library;
    for (const auto& s : exposed)
        if (!containsName(library, s.name)) out.push_back(s);
    return out;
}

View present(const std::vector<App>& apps, const ShortcutsInputs& in) {
    View v;
    for (const auto& a : apps) v.apps.push_back({a.id, a.name, "Remove " + a.name});
    v.appsTitle = apps.empty() ? "No apps yet" : std::to_string(apps.size()) + " of 8 apps";
    v.addEnabled = apps.size() < kMaxApps;

    v.shortcutsAvailable = in.available;
    if (!in.available) {
        v.shortcutsTitle = kUnavailableTitle;
        v.shortcutsSubtitle = kUnavailableSubtitle;
        return v;
    }
    v.shortcutsTitle =
        in.exposed.empty() ? "None shown on iPhone" : std::to_string(in.exposed.size()) + " shown on iPhone";
    v.shortcutsSubtitle = in.libraryError.value_or(kShortcutsHint);
    v.refreshText = in.library.empty() ? "Show My Shortcuts" : "Refresh";
    v.refreshEnabled = !in.loading;
    v.showsProgress = in.loading;
    // Exposure is keyed by name: two shortcuts of one name share a tick.
    for (const auto& s : rows(in.library, in.exposed)) v.shortcuts.push_back({s, containsName(in.exposed, s.name)});
    v.shortcutsFooter = kShortcutsFooter;
    return v;
}

}  // namespace tarnwick::PhoneControlsPresenter

#pragma once
// The General page: opening at login, the agent count in the menu bar, the
// lock shortcuts with their recorders, updates, the permission rows, the
// release notes, and reset / delete everything. Holds no settings of its own:
// every row reads the model again whenever it announces a change. The
// shortcut rows are kept across those re-reads (only their shortcut is
// updated), so a recording in progress goes on. GUI thread only.

#include <QPointer>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "Settings/SettingsModel.h"

class QCheckBox;
class QLabel;
class QPushButton;
class QToolButton;

namespace tarnwick {

class HotKeyCenter;
class PermissionRow;
class SettingsForm;
class SettingsSection;
class ShortcutRecorderHost;

class GeneralPane : public QWidget {
public:
    GeneralPane(SettingsModel& model, HotKeyCenter& hotKeys, QWidget* parent = nullptr);

    // "0.6.0 (42)" when a build differs from the version, else the version.
    static std::string versionText(const std::string& version, const std::optional<std::string>& build);

    struct ShortcutRow {
        QWidget* row = nullptr;
        QLabel* title = nullptr;
        ShortcutRecorderHost* recorder = nullptr;
        QToolButton* remove = nullptr;  // null while only one shortcut is stored
    };
    const std::vector<ShortcutRow>& shortcutRows() const { return shortcutRows_; }
    QCheckBox* openAtLogin() const { return openAtLogin_; }
    QCheckBox* agentCount() const { return agentCount_; }
    QPushButton* addShortcutButton() const { return add_; }
    QCheckBox* automaticUpdates() const { return updates_; }
    QWidget* loginStatusRow() const { return loginStatus_; }
    const std::vector<PermissionRow*>& permissionRows() const { return permissionRows_; }
    SettingsForm* form() const { return form_; }

    // Reads everything from the model again (also called on its changes).
    void reload();

private:
    void reloadShortcuts();
    void reloadLoginStatus();
    void reloadPermissions();

    SettingsModel& model_;
    HotKeyCenter& hotKeys_;
    SettingsForm* form_;
    SettingsSection* loginSection_;
    SettingsSection* shortcutSection_;
    SettingsSection* permissionSection_;
    QCheckBox* openAtLogin_;
    QCheckBox* agentCount_;
    QPointer<QWidget> loginStatus_;
    QWidget* loginStatusHolder_;
    QWidget* loginStatusRow_;
    std::vector<ShortcutRow> shortcutRows_;
    QWidget* shortcutList_;
    QPushButton* add_;
    QCheckBox* updates_;
    std::vector<PermissionRow*> permissionRows_;
};

}  // namespace tarnwick

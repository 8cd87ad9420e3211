#pragma once
// The phone-controls block of the iPhone settings page: the apps the phone
// may open (at most eight, reordered by dragging) and the shortcuts it may
// run. It stores nothing itself: every change goes to the app launcher or
// the shortcuts runner, which keep their lists.
//
// GUI thread only. The launcher and the runner must outlive the block.

#include <QWidget>
#include <filesystem>
#include <functional>
#include <vector>

#include "Settings/Panes/PaneSupport.h"
#include "Settings/Panes/PhoneControlsPresenter.h"

class QCheckBox;
class QListWidget;
class QProgressBar;
class QPushButton;

namespace tarnwick {

class AppLauncher;
class ShortcutsRunner;

class PhoneControlsSettings : public QWidget {
public:
    PhoneControlsSettings(AppLauncher& launcher, ShortcutsRunner& shortcuts, QWidget* parent = nullptr);

    // The desktop entries the user picked; by default a file chooser over
    // the applications folders. Tests replace it.
    std::function<std::vector<std::filesystem::path>()> chooseApps;

    PhoneControlsPresenter::View view() const;

    // For tests and pictures.
    QListWidget* appList() const { return apps_; }
    QPushButton* addApps() const { return add_; }
    SettingsRowLabel* appsLabel() const { return appsLabel_; }
    QPushButton* removeButton(int row) const;
    SettingsRowLabel* shortcutsLabel() const { return shortcutsLabel_; }
    QPushButton* refreshButton() const { return refresh_; }
    QProgressBar* progress() const { return progress_; }
    const std::vector<QCheckBox*>& shortcutToggles() const { return toggles_; }
    SettingsSection* shortcutsSection() const { return shortcutsSection_; }

private:
    void rebuildApps();
    void rebuildShortcuts();
    void addChosenApps();

    AppLauncher& launcher_;
    ShortcutsRunner& shortcuts_;
    SettingsSection* appsSection_ = nullptr;
    QListWidget* apps_ = nullptr;
    QWidget* removeColumn_ = nullptr;
    std::vector<QPushButton*> removes_;  // one a row, owned by removeColumn_
    SettingsRowLabel* appsLabel_ = nullptr;
    QPushButton* add_ = nullptr;
    SettingsSection* shortcutsSection_ = nullptr;
    SettingsRowLabel* shortcutsLabel_ = nullptr;
    QPushButton* refresh_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QWidget* shortcutRows_ = nullptr;
    std::vector<QCheckBox*> toggles_;
};

}  // namespace tarnwick

#pragma once
// The Alerts settings page: which conditions alert, their thresholds, and
// the delivery to this machine and the phone. Every edit goes straight to
// the alert settings store. When the page comes on screen with "Show on this
// Mac" on, and whenever that switch is turned on, it asks whether the desktop
// can show notifications at all and says so under the switch.
//
// GUI thread only. The store and the notifier must outlive the page.

#include <QPointer>
#include <functional>
#include <map>
#include <vector>

#include "Alerts/AlertPreferences.h"
#include "Settings/Panes/AlertsPanePresenter.h"
#include "Settings/Panes/PaneSupport.h"

class QCheckBox;
class QComboBox;

namespace tarnwick {

class AlertSettingsStore;
class DesktopNotifier;

class AlertsPane : public SettingsForm {
public:
    AlertsPane(AlertSettingsStore& store, const DesktopNotifier& notifier, QWidget* parent = nullptr);

    AlertsPanePresenter::View view() const;
    bool macNotificationsDenied() const { return denied_; }

    // For tests and pictures.
    QCheckBox* toggle(AlertKind kind) const { return rows_.at(kind).toggle; }
    SettingsRowLabel* label(AlertKind kind) const { return rows_.at(kind).label; }
    // The pickers of a row, in order; hidden while the row is off.
    const std::vector<QComboBox*>& pickers(AlertKind kind) const { return rows_.at(kind).pickers; }
    QCheckBox* sendToPhone() const { return sendToPhone_; }
    QCheckBox* showOnMac() const { return showOnMac_; }
    SettingsRowLabel* showOnMacLabel() const { return showOnMacLabel_; }
    QComboBox* cooldown() const { return cooldown_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    struct Row {
        QCheckBox* toggle = nullptr;
        SettingsRowLabel* label = nullptr;
        std::vector<QComboBox*> pickers;
        std::vector<QWidget*> pickerRows;
    };

    void update();
    void edit(const std::function<AlertPreferences(AlertPreferences)>& change);
    // Asks the desktop without waiting; the line follows the answer.
    void checkNotifications();
    QComboBox* makePicker(const AlertsPanePresenter::Picker& picker);

    AlertSettingsStore& store_;
    const DesktopNotifier& notifier_;
    bool denied_ = false;
    std::map<AlertKind, Row> rows_;
    QCheckBox* sendToPhone_ = nullptr;
    QCheckBox* showOnMac_ = nullptr;
    SettingsRowLabel* showOnMacLabel_ = nullptr;
    QComboBox* cooldown_ = nullptr;
};

}  // namespace tarnwick

#include "Settings/Panes/AlertsPane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "Alerts/AlertSettingsStore.h"
#include "Alerts/MacNotifier.h"

namespace tarnwick {

namespace P = AlertsPanePresenter;

namespace {

void selectQuietly(QComboBox* box, const P::Picker& picker) {
    const QSignalBlocker block(box);
    box->setCurrentIndex(picker.selected ? static_cast<int>(*picker.selected) : -1);
}

void checkQuietly(QCheckBox* box, bool on) {
    const QSignalBlocker block(box);
    box->setChecked(on);
}

}  // namespace

AlertsPane::AlertsPane(AlertSettingsStore& store, const DesktopNotifier& notifier, QWidget* parent)
    : SettingsForm(parent), store_(store), notifier_(notifier) {
    // Every picker is made once, from a view with every row on; update() then
    // shows the ones of the rows that are on.
    AlertPreferences all = store_.preferences();
    all.enabled.insert(kAllAlertKinds.begin(), kAllAlertKinds.end());
    const auto full = P::present(all, false);

    auto* section = addSection(P::kAlertsHeader);
    for (const auto& r : full.rows) {
        Row row;
        row.toggle = new ToggleSwitch;
        row.label = new SettingsRowLabel(r.title, r.secondary, paneSymbol(r.symbol));
        section->addLabelledRow(row.label, row.toggle);
        const AlertKind kind = r.kind;
        QObject::connect(row.toggle, &QCheckBox::toggled, this, [this, kind](bool on) {
            edit([&](AlertPreferences p) { return P::setEnabled(std::move(p), kind, on); });
        });
        for (const auto& picker : r.pickers) {
            auto* box = makePicker(picker);
            auto* title = new QLabel(qs(picker.title));
            // Indented under its switch.
            title->setContentsMargins(24, 0, 0, 0);
            auto* pickerRow = section->addLabelledRow(title, box);
            row.pickers.push_back(box);
            row.pickerRows.push_back(pickerRow);
        }
        rows_[kind] = row;
    }

    auto* delivery = addSection(P::kDeliveryHeader, P::kDeliveryFooter);
    sendToPhone_ = new ToggleSwitch;
    delivery->addLabelledRow(new SettingsRowLabel(P::kSendToPhoneTitle, P::kSendToPhoneSubtitle, paneSymbol("iphone")),
                             sendToPhone_);
    QObject::connect(sendToPhone_, &QCheckBox::toggled, this, [this](bool on) {
        edit([on](AlertPreferences p) {
            p.sendToPhone = on;
            return p;
        });
    });
    showOnMac_ = new ToggleSwitch;
    showOnMacLabel_ = new SettingsRowLabel(P::kShowOnMacTitle, std::string(), paneSymbol("bell"));
    delivery->addLabelledRow(showOnMacLabel_, showOnMac_);
    QObject::connect(showOnMac_, &QCheckBox::toggled, this, [this](bool on) {
        edit([on](AlertPreferences p) {
            p.showOnMac = on;
            return p;
        });
        if (on) checkNotifications();
    });
    cooldown_ = makePicker(full.cooldown);
    delivery->addLabelledRow(full.cooldown.title, cooldown_);

    QObject::connect(&store_, &AlertSettingsStore::changed, this, [this] { update(); });
    update();
}

QComboBox* AlertsPane::makePicker(const P::Picker& picker) {
    auto* box = new QComboBox;
    for (const auto& o : picker.options) box->addItem(qs(o));
    const P::Field field = picker.field;
    QObject::connect(box, &QComboBox::activated, this, [this, field](int index) {
        if (index < 0) return;
        edit([&](AlertPreferences p) { return P::choose(std::move(p), field, static_cast<std::size_t>(index)); });
    });
    return box;
}

P::View AlertsPane::view() const {
    return P::present(store_.preferences(), denied_);
}

void AlertsPane::edit(const std::function<AlertPreferences(AlertPreferences)>& change) {
    store_.setPreferences(change(store_.preferences()));
    update();
}

void AlertsPane::update() {
    const auto v = view();
    for (const auto& r : v.rows) {
        auto& row = rows_.at(r.kind);
        checkQuietly(row.toggle, r.on);
        if (r.secondary) row.label->setSubtitle(*r.secondary);
        for (std::size_t i = 0; i < row.pickerRows.size(); ++i) {
            row.pickerRows[i]->setVisible(r.on);
            if (i < r.pickers.size()) selectQuietly(row.pickers[i], r.pickers[i]);
        }
    }
    checkQuietly(sendToPhone_, v.sendToPhone);
    checkQuietly(showOnMac_, v.showOnMac);
    showOnMacLabel_->setSubtitle(v.showOnMacSubtitle);
    selectQuietly(cooldown_, v.cooldown);
}

void AlertsPane::showEvent(QShowEvent* event) {
    SettingsForm::showEvent(event);
    if (store_.preferences().showOnMac) checkNotifications();
}

void AlertsPane::checkNotifications() {
    QPointer<AlertsPane> self(this);
    // Asked, not waited for: the page is drawn and used meanwhile, and an
    // answer that comes after the page is gone does nothing.
    MacNotifier::authorizationStatus(notifier_, [self](bool authorized) {
        if (!self) return;
        // A desktop without a notification service is the one refusal there is.
        self->denied_ = !authorized;
        self->update();
    });
}

}  // namespace tarnwick

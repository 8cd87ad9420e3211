#include "Settings/GeneralPane.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QToolButton>
#include <QVBoxLayout>

#include "App/Changelog.h"
#include "App/UpdaterController.h"
#include "LoginItem.h"
#include "Settings/AppSettings.h"
#include "Settings/PermissionRow.h"
#include "Settings/SettingsForm.h"
#include "Settings/ShortcutRecorderHost.h"

namespace tarnwick {
namespace {

QString q(const std::string& s) {
    return QString::fromStdString(s);
}

QCheckBox* toggleRow(SettingsSection* section, QWidget* label) {
    auto* box = new ToggleSwitch;
    box->setAccessibleName(label->accessibleName());
    section->addLabelledRow(label, box);
    return box;
}

}  // namespace

std::string GeneralPane::versionText(const std::string& version, const std::optional<std::string>& build) {
    if (build && *build != version) return version + " (" + *build + ")";
    return version;
}

GeneralPane::GeneralPane(SettingsModel& model, HotKeyCenter& hotKeys, QWidget* parent)
    : QWidget(parent), model_(model), hotKeys_(hotKeys) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    form_ = new SettingsForm(this);
    layout->addWidget(form_);

    // 1. Login and menu bar.
    loginSection_ = form_->addSection();
    openAtLogin_ = toggleRow(loginSection_, new QLabel("Open at login"));
    connect(openAtLogin_, &QCheckBox::toggled, this, [this](bool on) { model_.setLaunchAtLogin(on); });
    loginStatusHolder_ = new QWidget;
    auto* holderLayout = new QVBoxLayout(loginStatusHolder_);
    holderLayout->setContentsMargins(0, 0, 0, 0);
    loginStatusRow_ = loginSection_->addRow(loginStatusHolder_);
    agentCount_ = toggleRow(loginSection_, new SettingsRowLabel("Show agent count in the menu bar",
                                                                "The lock icon shows how many agents are active."));
    connect(agentCount_, &QCheckBox::toggled, this, [this](bool on) { model_.setShowsAgentCountInMenuBar(on); });

    // 2. Shortcuts.
    shortcutSection_ = form_->addSection("Keyboard Shortcuts",
                                         "Shortcuts work anywhere, even when Tarnwick isn't in front. Add an alternate "
                                         "combo for a keyboard with a different layout.");
    shortcutList_ = new QWidget;
    auto* listLayout = new QVBoxLayout(shortcutList_);
    listLayout->setContentsMargins(0, 0, 0, 0);
    listLayout->setSpacing(8);
    shortcutSection_->addRow(shortcutList_);
    add_ = new QPushButton("Add");
    connect(add_, &QPushButton::clicked, this, [this] { model_.addShortcut(); });
    shortcutSection_->addLabelledRow("Add another shortcut", add_);

    // 3. Updates.
    auto* updates = form_->addSection(
        "Updates", "Updates are verified before they are unpacked and nothing installs until you agree.");
    updates_ = toggleRow(updates, new QLabel("Check for updates automatically"));
    connect(updates_, &QCheckBox::toggled, this, [this](bool on) {
        model_.setAutomaticUpdates(on);
        QSignalBlocker block(updates_);
        updates_->setChecked(model_.automaticUpdates());
    });
    auto* check = new QPushButton("Check Now");
    connect(check, &QPushButton::clicked, this, [this] {
        if (auto* updater = model_.environment().updater) updater->checkForUpdates();
    });
    updates->addLabelledRow("Tarnwick " + versionText(model_.version(), model_.build()), check);

    // 4. Permissions.
    permissionSection_ =
        form_->addSection("Permissions",
                          "Accessibility is required: without it macOS lets keyboard shortcuts through "
                          "the lock screen. Camera is only needed by the features that use it.");

    // 5. Release notes.
    auto* notes = form_->addSection("What\u2019s New");
    for (const auto& entry : Changelog::entries()) {
        auto* block = new QWidget;
        auto* column = new QVBoxLayout(block);
        column->setContentsMargins(0, 4, 0, 4);
        column->setSpacing(6);
        auto* title = new QLabel(q("Version " + entry.version + "  \u00B7  " + entry.date));
        QFont tf = title->font();
        tf.setWeight(QFont::DemiBold);
        title->setFont(tf);
        column->addWidget(title);
        for (const auto& change : entry.changes) {
            auto* line = new QWidget;
            auto* lineRow = new QHBoxLayout(line);
            lineRow->setContentsMargins(0, 0, 0, 0);
            lineRow->setSpacing(6);
            auto* bullet = new QLabel("\u2022");
            auto* text = new QLabel(q(change));
            text->setWordWrap(true);
            for (auto* l : {bullet, text}) {
                QPalette pal = l->palette();
                pal.setColor(QPalette::WindowText, secondaryColor(pal));
                l->setPalette(pal);
            }
            lineRow->addWidget(bullet, 0, Qt::AlignTop);
            lineRow->addWidget(text, 1);
            column->addWidget(line);
        }
        notes->addRow(block);
    }

    // 6. Reset.
    auto* reset = form_->addSection(
        "Reset",
        "Delete Tarnwick clears your passcode, settings and stored photos, then quits. To remove its Accessibility and "
        "Camera access too, turn Tarnwick off in System Settings \u203A Privacy & Security.");
    auto* resetButton = new QPushButton("Reset\u2026");
    connect(resetButton, &QPushButton::clicked, this, [this] { model_.resetAllSettings(); });
    reset->addLabelledRow("Reset all settings", resetButton);
    auto* deleteButton = new QPushButton("Delete Tarnwick\u2026");
    deleteButton->setObjectName("destructive");
    {
        // Red that stays readable on a dark button too.
        QPalette pal = deleteButton->palette();
        const bool dark = pal.color(QPalette::Button).lightness() < 128;
        pal.setColor(QPalette::ButtonText, dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xd7, 0x00, 0x15));
        deleteButton->setPalette(pal);
    }
    connect(deleteButton, &QPushButton::clicked, this, [this] { model_.deleteApp(); });
    reset->addLabelledRow("Delete passcode and data", deleteButton);

    connect(&model_, &SettingsModel::changed, this, [this] { reload(); });
    reload();
}

void GeneralPane::reload() {
    {
        QSignalBlocker a(openAtLogin_), b(agentCount_), c(updates_);
        openAtLogin_->setChecked(model_.launchAtLogin());
        openAtLogin_->setEnabled(model_.settings().loginItemStatus() != LoginItem::Status::notFound);
        agentCount_->setChecked(model_.showsAgentCountInMenuBar());
        updates_->setChecked(model_.automaticUpdates());
    }
    reloadLoginStatus();
    reloadShortcuts();
    reloadPermissions();
}

void GeneralPane::reloadLoginStatus() {
    if (loginStatus_) delete loginStatus_.data();
    QWidget* status = nullptr;
    switch (model_.settings().loginItemStatus()) {
        case LoginItem::Status::notFound: {
            status = new QWidget;
            auto* row = new QHBoxLayout(status);
            row->setContentsMargins(0, 0, 0, 0);
            auto* reason = new QLabel(q(model_.settings().launchAtLoginUnavailableReason()));
            QPalette pal = reason->palette();
            pal.setColor(QPalette::WindowText, secondaryColor(pal));
            reason->setPalette(pal);
            row->addWidget(reason, 1);
            auto* show = new QPushButton("Show in Finder");
            connect(show, &QPushButton::clicked, this, [this] { model_.revealApp(); });
            row->addWidget(show);
            break;
        }
        case LoginItem::Status::requiresApproval:
            // Autostart entries need nobody's approval here; kept for a
            // service that reports it.
            status = makeStatusLabel("Needs your approval in Login Items", QColor(0xc9, 0x6a, 0x00), "dialog-warning");
            break;
        case LoginItem::Status::notRegistered:
        case LoginItem::Status::enabled:
            if (const auto& error = model_.launchAtLoginError())
                status = makeStatusLabel(*error, QColor(0xd7, 0x00, 0x15), "dialog-warning");
            break;
    }
    loginStatusRow_->setVisible(status != nullptr);
    if (status) loginStatusHolder_->layout()->addWidget(status);
    loginStatus_ = status;
}

void GeneralPane::reloadShortcuts() {
    const auto list = model_.settings().lockShortcuts();
    auto* layout = static_cast<QVBoxLayout*>(shortcutList_->layout());
    while (shortcutRows_.size() > list.size()) {
        delete shortcutRows_.back().row;  // its recorder gives the hot keys back
        shortcutRows_.pop_back();
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
        const int index = static_cast<int>(i);
        auto handler = [this, index](const LockShortcut& s) { return model_.setShortcut(s, index); };
        if (i < shortcutRows_.size()) {
            shortcutRows_[i].recorder->update(list[i], handler);
        } else {
            ShortcutRow r;
            r.row = new QWidget(shortcutList_);
            auto* row = new QHBoxLayout(r.row);
            row->setContentsMargins(0, 0, 0, 0);
            row->setSpacing(8);
            r.title = new QLabel(i == 0 ? "Lock shortcut" : "Alternate shortcut", r.row);
            row->addWidget(r.title);
            row->addSpacing(12);
            row->addStretch(1);
            r.recorder = new ShortcutRecorderHost(list[i], !list[i].isSet(), handler, hotKeys_, r.row);
            row->addWidget(r.recorder);
            r.remove = new QToolButton(r.row);
            r.remove->setAutoRaise(true);
            r.remove->setIcon(QIcon::fromTheme("list-remove"));
            if (r.remove->icon().isNull()) r.remove->setText("\u2212");
            r.remove->setToolTip("Remove this shortcut");
            r.remove->setAccessibleName("Remove this shortcut");
            connect(r.remove, &QToolButton::clicked, this, [this, index] { model_.removeShortcut(index); });
            row->addWidget(r.remove);
            layout->addWidget(r.row);
            shortcutRows_.push_back(r);
        }
    }
    for (auto& r : shortcutRows_) r.remove->setVisible(list.size() >= 2);
    add_->setEnabled(std::all_of(list.begin(), list.end(), [](const LockShortcut& s) { return s.isSet(); }));
}

void GeneralPane::reloadPermissions() {
    permissionSection_->clearRows();
    permissionRows_.clear();
    for (const auto& p : model_.permissions()) {
        const auto kind = p.kind;
        auto* row = new PermissionRow(p, [this, kind] { model_.grant(kind); });
        permissionSection_->addRow(row);
        permissionRows_.push_back(row);
    }
}

}  // namespace tarnwick

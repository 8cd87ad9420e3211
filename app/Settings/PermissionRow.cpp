#include "Settings/PermissionRow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>

#include "Settings/SettingsForm.h"

namespace tarnwick {

PermissionRow::Look PermissionRow::look(const PermissionStatus& permission) {
    if (!permission.ok) return {"Not granted", QColor(0xd7, 0x00, 0x15), "dialog-error", true};
    if (permission.required) return {"Granted", QColor(0x24, 0x8a, 0x3d), "emblem-ok", false};
    return {"Not needed", QColor(), "list-remove", false};
}

PermissionRow::PermissionRow(const PermissionStatus& permission, std::function<void()> grant, QWidget* parent)
    : QWidget(parent) {
    const auto l = look(permission);
    const QColor color = l.color.isValid() ? l.color : secondaryColor(palette());
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    auto* label = new SettingsRowLabel(permission.name, permission.detail, std::nullopt, this);
    auto* icon = makeStatusLabel("", color, l.symbol, this);
    row->addWidget(icon, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    state_ = new QLabel(l.stateText, this);
    QPalette pal = state_->palette();
    pal.setColor(QPalette::WindowText, color);
    state_->setPalette(pal);
    row->addWidget(state_);
    if (l.grantButton) {
        grant_ = new QPushButton("Grant\u2026", this);
        connect(grant_, &QPushButton::clicked, this, [grant = std::move(grant)] {
            if (grant) grant();
        });
        row->addWidget(grant_);
    }
}

}  // namespace tarnwick

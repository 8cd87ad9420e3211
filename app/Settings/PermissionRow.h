#pragma once
// One system permission in the General pane: its name with an icon coloured
// by its state, its explanation, the state in words and, when something needs
// doing, a "Grant…" button. GUI thread only.

#include <QWidget>
#include <functional>

#include "Settings/SettingsModel.h"

class QLabel;
class QPushButton;

namespace tarnwick {

class PermissionRow : public QWidget {
public:
    struct Look {
        const char* stateText;
        QColor color;  // invalid: the secondary text colour
        const char* symbol;
        bool grantButton;
    };
    static Look look(const PermissionStatus& permission);

    PermissionRow(const PermissionStatus& permission, std::function<void()> grant, QWidget* parent = nullptr);

    QLabel* stateLabel() const { return state_; }
    QPushButton* grantButton() const { return grant_; }  // null when nothing needs doing

private:
    QLabel* state_;
    QPushButton* grant_ = nullptr;
};

}  // namespace tarnwick

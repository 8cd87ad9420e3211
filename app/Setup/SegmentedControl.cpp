#include "Setup/SegmentedControl.h"

#include <QButtonGroup>
#include <QHBoxLayout>
#include <QPushButton>

namespace tarnwick {

SegmentedControl::SegmentedControl(const std::vector<QString>& titles, int selected, QWidget* parent)
    : QWidget(parent), group_(new QButtonGroup(this)) {
    group_->setExclusive(true);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    const bool dark = palette().color(QPalette::Window).lightness() < 128;
    const QString line = dark ? "rgba(255,255,255,46)" : "rgba(0,0,0,38)";
    const QString fill = dark ? "rgba(255,255,255,20)" : "rgba(0,0,0,13)";
    const QString chosen = dark ? "rgba(255,255,255,64)" : "rgb(255,255,255)";
    const QString text = dark ? "rgb(236,236,236)" : "rgb(28,28,30)";
    for (std::size_t i = 0; i < titles.size(); ++i) {
        auto* button = new QPushButton(titles[i], this);
        button->setCheckable(true);
        button->setChecked(static_cast<int>(i) == selected);
        button->setFocusPolicy(Qt::NoFocus);
        button->setMinimumHeight(26);
        const bool first = i == 0, last = i + 1 == titles.size();
        button->setStyleSheet(QString("QPushButton { border: 1px solid %1; %2 background: %3; color: %4;"
                                      " padding: 3px 10px; font-size: 13px;"
                                      " border-top-left-radius: %5px; border-bottom-left-radius: %5px;"
                                      " border-top-right-radius: %6px; border-bottom-right-radius: %6px; }"
                                      " QPushButton:checked { background: %7; font-weight: 600; }")
                                  .arg(line, first ? QString() : QString("border-left: none;"), fill, text)
                                  .arg(first ? 7 : 0)
                                  .arg(last ? 7 : 0)
                                  .arg(chosen));
        group_->addButton(button, static_cast<int>(i));
        row->addWidget(button, 1);
        buttons_.push_back(button);
    }
    connect(group_, &QButtonGroup::idClicked, this, [this](int id) {
        if (onChange) onChange(id);
    });
}

int SegmentedControl::selectedSegment() const {
    return group_->checkedId();
}

}  // namespace tarnwick

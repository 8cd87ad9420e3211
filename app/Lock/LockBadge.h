#pragma once
// The round badge with a closed padlock at the head of the lock's column,
// drawn rather than taken from a font: a desktop without a symbol or emoji
// font would show an empty box instead. Main thread only.

#include <QColor>
#include <QPainterPath>
#include <QWidget>

namespace tarnwick {

class LockBadge final : public QWidget {
public:
    LockBadge(QWidget* parent, int diameter);
    // The disc, its rim and the padlock on it.
    void setColors(QColor fill, QColor border, QColor symbol);
    // Where the padlock covers the badge, in the badge's own coordinates:
    // its body and its shackle as one outline to fill.
    QPainterPath padlock() const;

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor fill_, border_, symbol_;
};

}  // namespace tarnwick

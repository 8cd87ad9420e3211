#pragma once
// The status pill near the bottom of the active display: a coloured dot and up
// to two lines of text on a dark rounded background that reads over any wallpaper.

#include <QWidget>

#include "Lock/LockStatus.h"

class QLabel;
class QFrame;

namespace tarnwick {

class LockStatusView : public QWidget {
public:
    explicit LockStatusView(QWidget* parent = nullptr);

    // An empty text hides the pill and leaves the dot colour as it was.
    void show(const QString& text, LockStatusTone tone);
    QString text() const;
    bool pillVisible() const;
    QColor dotColor() const { return dotColor_; }

private:
    QFrame* pill_;
    QFrame* dot_;
    QLabel* label_;
    QColor dotColor_;
};

}  // namespace tarnwick

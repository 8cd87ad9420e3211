#include "Lock/LockStatusView.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <algorithm>

namespace tarnwick {
namespace {
constexpr int kMaxLabelWidth = 280;
}  // namespace

LockStatusView::LockStatusView(QWidget* parent) : QWidget(parent) {
    setFixedSize(320, 44);
    pill_ = new QFrame(this);
    pill_->setObjectName("lockStatusPill");
    pill_->setStyleSheet(
        "#lockStatusPill { background: rgba(0,0,0,128); border: 1px solid rgba(255,255,255,41); border-radius: 16px; "
        "}");
    dot_ = new QFrame(pill_);
    dot_->setFixedSize(8, 8);
    label_ = new QLabel(pill_);
    label_->setWordWrap(true);
    label_->setMaximumWidth(kMaxLabelWidth);
    label_->setStyleSheet("color: rgba(255,255,255,245); background: transparent;");
    QFont font = label_->font();
    // Sizes on the lock screen are in pixels, as everywhere else on it.
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    auto* row = new QHBoxLayout(pill_);
    row->setContentsMargins(12, 7, 12, 7);
    row->setSpacing(8);
    row->addWidget(dot_, 0, Qt::AlignVCenter);
    row->addWidget(label_, 1);
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(pill_, 0, Qt::AlignCenter);
    pill_->hide();
}

void LockStatusView::show(const QString& text, LockStatusTone tone) {
    label_->setText(text);
    if (text.isEmpty()) {
        pill_->hide();
        return;
    }
    // A wrapping label asks for a narrow width of its own; give it the width
    // its text needs (up to the limit, where it wraps) so that one short
    // message stays on one line and the pill grows to fit it (two lines at most).
    const int oneLine = label_->fontMetrics().horizontalAdvance(text) + 2;
    const int width = std::min(oneLine, kMaxLabelWidth);
    label_->setFixedSize(width, std::min(label_->heightForWidth(width), 2 * label_->fontMetrics().lineSpacing()));
    switch (tone) {
        case LockStatusTone::info:
            dotColor_ = QColor(255, 255, 255, 217);
            break;
        case LockStatusTone::success:
            dotColor_ = QColor(52, 199, 89);
            break;
        case LockStatusTone::warning:
            dotColor_ = QColor(255, 149, 0);
            break;
        case LockStatusTone::error:
            dotColor_ = QColor(255, 59, 48);
            break;
    }
    dot_->setStyleSheet(QString("background: %1; border-radius: 4px;").arg(dotColor_.name(QColor::HexArgb)));
    setAccessibleName(text);
    pill_->show();
}

QString LockStatusView::text() const {
    return label_->text();
}

bool LockStatusView::pillVisible() const {
    return !pill_->isHidden();
}

}  // namespace tarnwick

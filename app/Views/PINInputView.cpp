#include "Views/PINInputView.h"

#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QVBoxLayout>
#include <cmath>

namespace tarnwick {
namespace {

QString rgba(int grey, double alpha) {
    return QString("rgba(%1,%1,%1,%2)").arg(grey).arg(static_cast<int>(std::lround(alpha * 255)));
}

}  // namespace

PINInputView::PINInputView(Options options, QWidget* parent)
    : QWidget(parent), options_(std::move(options)), entry_(options_.length, options_.onComplete) {
    const bool compact = options_.compact;
    setFocusPolicy(Qt::StrongFocus);
    setFixedSize(compact ? QSize(190, 283) : QSize(228, 338));

    auto* dotRow = new QHBoxLayout;
    dotRow->setSpacing(compact ? 16 : 18);
    dotRow->setAlignment(Qt::AlignCenter);
    for (int i = 0; i < entry_.length(); ++i) {
        auto* dot = new QFrame(this);
        dot->setFixedSize(14, 14);
        dots_.push_back(dot);
        dotRow->addWidget(dot);
    }

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(compact ? 11 : 14);
    grid->setHorizontalSpacing(compact ? 14 : 18);
    const int keySize = compact ? 54 : 64;
    for (int digit = 1; digit <= 9; ++digit) {
        auto* key = makeKey(QString::number(digit), [this, digit] { entry_.append(char('0' + digit)); redrawDots(); });
        grid->addWidget(key, (digit - 1) / 3, (digit - 1) % 3, Qt::AlignCenter);
    }
    if (options_.onTouchID) {
        auto* touchID = makeKey(QString::fromUtf8("\u2B58"), [this] {
            if (entry_.isEnabled() && options_.onTouchID) options_.onTouchID();
        });
        touchID->setAccessibleName("Touch ID");
        grid->addWidget(touchID, 3, 0, Qt::AlignCenter);
    } else {
        auto* blank = new QWidget(this);
        blank->setFixedSize(keySize, keySize);
        grid->addWidget(blank, 3, 0, Qt::AlignCenter);
    }
    grid->addWidget(makeKey("0", [this] { entry_.append('0'); redrawDots(); }), 3, 1, Qt::AlignCenter);
    auto* deleteKey = makeKey(QString::fromUtf8("\u232B"), [this] { entry_.deleteLast(); redrawDots(); });
    deleteKey->setAccessibleName("Delete");
    grid->addWidget(deleteKey, 3, 2, Qt::AlignCenter);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(compact ? 20 : 26);
    column->addLayout(dotRow);
    column->addLayout(grid);
    column->addStretch();
    redrawDots();
}

KeypadKeyButton* PINInputView::makeKey(const QString& title, std::function<void()> action) {
    const int size = options_.compact ? 54 : 64;
    auto* key = new KeypadKeyButton(title, this);
    key->setFixedSize(size, size);
    key->setFocusPolicy(Qt::NoFocus);
    styleKey(key);
    connect(key, &QPushButton::clicked, this, [this, action = std::move(action)] {
        if (entry_.isEnabled()) action();
    });
    buttons_.push_back(key);
    return key;
}

void PINInputView::styleKey(KeypadKeyButton* key) const {
    const bool compact = options_.compact, light = options_.usesLightContent, glass = options_.glassEnabled;
    const int size = compact ? 54 : 64;
    const QString line = glass ? (light ? rgba(255, 0.34) : rgba(0, 0.30)) : (light ? rgba(255, 0.5) : rgba(0, 0.34));
    const QString fill = glass ? (light ? rgba(255, 0.12) : rgba(0, 0.055)) : (light ? rgba(255, 0.08) : rgba(255, 0.72));
    const QString text = light ? rgba(255, 1) : rgba(0, 0.86);
    key->setStyleSheet(QString("QPushButton { border: %1px solid %2; background: %3; color: %4; border-radius: %5px;"
                               " font-size: %6px; }")
                           .arg(glass ? 1.15 : 1.0)
                           .arg(line, fill, text)
                           .arg(size / 2)
                           .arg(compact ? 22 : 26));
}

void PINInputView::setLightContent(bool light) {
    if (light == options_.usesLightContent) return;
    options_.usesLightContent = light;
    for (auto* key : buttons_) styleKey(key);
    redrawDots();
}

void PINInputView::setDigits(const std::string& digits) {
    entry_.setDigits(digits);
    redrawDots();
}

void PINInputView::setInputEnabled(bool enabled) {
    entry_.setEnabled(enabled);
    for (auto* key : buttons_) key->setEnabled(enabled);
}

int PINInputView::filledDots() const { return entry_.filledDots(); }

void PINInputView::redrawDots() {
    const QString border = options_.usesLightContent ? rgba(255, 1) : rgba(0, 0.86);
    for (int i = 0; i < static_cast<int>(dots_.size()); ++i) {
        const QString fill = i < entry_.filledDots() ? border : QString("transparent");
        dots_[i]->setStyleSheet(QString("border: 1.5px solid %1; border-radius: 7px; background: %2;").arg(border, fill));
    }
}

void PINInputView::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    const char32_t character = key >= Qt::Key_0 && key <= Qt::Key_9 ? U'0' + (key - Qt::Key_0) : 0;
    if (entry_.handleKey(key == Qt::Key_Backspace, character)) {
        redrawDots();
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

}  // namespace tarnwick

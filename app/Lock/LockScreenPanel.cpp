#include "Lock/LockScreenPanel.h"

#include <QDateTime>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <cmath>

#include "Views/PINInputView.h"

namespace tarnwick {
namespace {

QColor qcolor(Rgba c) {
    const int grey = c.white >= 0.5 ? 255 : 0;
    return QColor(grey, grey, grey, static_cast<int>(std::lround(c.alpha * 255)));
}

// The round badge with a closed padlock, drawn rather than taken from a font:
// a desktop without a symbol or emoji font would show an empty box instead.
class LockBadge : public QWidget {
public:
    LockBadge(QWidget* parent, int diameter, const LockForegroundColors& colors)
        : QWidget(parent),
          fill_(qcolor(colors.badgeFill)),
          border_(qcolor(colors.badgeBorder)),
          symbol_(qcolor(colors.primary)) {
        setFixedSize(diameter, diameter);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF circle = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(border_, 1));
        p.setBrush(fill_);
        p.drawEllipse(circle);

        // A padlock about 34 points tall: the shackle above, the body below.
        const QPointF c = circle.center();
        const QRectF body(c.x() - 12, c.y() - 2, 24, 18);
        p.setPen(Qt::NoPen);
        p.setBrush(symbol_);
        p.drawRoundedRect(body, 4, 4);
        QPen shackle(symbol_, 3.5, Qt::SolidLine, Qt::FlatCap);
        p.setPen(shackle);
        p.setBrush(Qt::NoBrush);
        const QRectF arc(c.x() - 8, c.y() - 16, 16, 16);
        QPainterPath path;
        path.moveTo(arc.left(), body.top());
        path.lineTo(arc.left(), arc.center().y());
        path.arcTo(arc, 180, -180);
        path.lineTo(arc.right(), body.top());
        p.drawPath(path);
    }

private:
    QColor fill_, border_, symbol_;
};

QString css(Rgba c) {
    const int grey = c.white >= 0.5 ? 255 : 0;
    return QString("rgba(%1,%1,%1,%2)").arg(grey).arg(static_cast<int>(std::lround(c.alpha * 255)));
}

QLabel* makeLabel(QWidget* parent, const QString& text, int size, QFont::Weight weight, Rgba color) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(size);
    font.setWeight(weight);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(css(color)));
    return label;
}

// A secure field whose hint stays while it has the focus. Qt hides the
// placeholder of a centred field that has the focus, and the lock's field has
// it from the start: the user would never see what it takes.
class HintedSecureField final : public QLineEdit {
public:
    HintedSecureField(QWidget* parent, QColor hint) : QLineEdit(parent), hint_(hint) {}

protected:
    void paintEvent(QPaintEvent* event) override {
        QLineEdit::paintEvent(event);
        if (!hasFocus() || !text().isEmpty() || placeholderText().isEmpty()) return;
        QStyleOptionFrame option;
        initStyleOption(&option);
        const QRect area =
            style()->subElementRect(QStyle::SE_LineEditContents, &option, this).marginsRemoved(textMargins());
        QPainter painter(this);
        painter.setPen(hint_);
        painter.setFont(font());
        painter.drawText(area, Qt::AlignCenter,
                         fontMetrics().elidedText(placeholderText(), Qt::ElideRight, area.width()));
    }

private:
    QColor hint_;
};

QLineEdit* makeSecureInput(QWidget* parent, const QString& placeholder, const LockPanelContent& content,
                           const LockForegroundColors& colors, std::function<void()> action) {
    // On glass the hint takes the foreground's placeholder colour; on the
    // plain white field a dark grey, whatever the foreground.
    const QColor hint = content.glass ? qcolor(colors.glassPlaceholder) : QColor(0, 0, 0, 125);
    auto* field = new HintedSecureField(parent, hint);
    QPalette palette = field->palette();
    palette.setColor(QPalette::PlaceholderText, hint);
    field->setPalette(palette);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setAlignment(Qt::AlignCenter);
    QFont font = field->font();
    font.setPixelSize(17);
    field->setFont(font);
    // Typed secrets must not leave the field through the clipboard or a drag.
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setDragEnabled(false);
    if (content.glass) {
        field->setFixedSize(320, 54);
        field->setStyleSheet(QString("QLineEdit { border: 1px solid %1; border-radius: 16px; background: %2; color: %3;"
                                     " padding: 0 18px; }")
                                 .arg(content.appearance == LockForegroundAppearance::dark ? "rgba(255,255,255,158)"
                                                                                           : "rgba(255,255,255,87)")
                                 .arg(content.appearance == LockForegroundAppearance::dark ? "rgba(255,255,255,56)"
                                                                                           : "rgba(255,255,255,26)")
                                 .arg(css(colors.glassText)));
    } else {
        field->setFixedWidth(300);
        field->setStyleSheet(
            QString("QLineEdit { background: rgba(255,255,255,%1); border-radius: 6px; padding: 4px; }")
                .arg(content.appearance == LockForegroundAppearance::light ? 235 : 199));
    }
    QObject::connect(field, &QLineEdit::returnPressed, field, [action = std::move(action)] {
        if (action) action();
    });
    return field;
}

}  // namespace

LockScreenPanel::LockScreenPanel(QScreen* screen, std::optional<DisplayId> displayId, const LockPanelContent& content)
    : window_(std::make_unique<LockWindow>(screen, displayId)), displayId_(displayId), displayName_(screen->name()) {
    const LockPanelLayout& l = content.layout;
    const auto colors = LockForegroundColors::forAppearance(content.appearance);
    QWidget* root = window_.get();
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(5, 5, 5));  // the plain background until another is installed
    root->setPalette(palette);
    if (content.installBackground) content.installBackground(root, screen);

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, l.clockTop, 0, l.statusBottom);
    outer->setSpacing(0);

    time_ = makeLabel(root, "", l.timeFontSize, QFont::DemiBold, colors.primary);
    date_ = makeLabel(root, "", l.dateFontSize, QFont::Medium, colors.secondary);
    outer->addWidget(time_, 0, Qt::AlignHCenter);
    outer->addWidget(date_, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    stack_ = new QWidget(root);
    auto* column = new QVBoxLayout(stack_);
    column->setSpacing(14);
    column->setAlignment(Qt::AlignHCenter);
    auto* badge = new LockBadge(stack_, 76, colors);
    badge->setAccessibleName("Locked");
    column->addWidget(badge, 0, Qt::AlignHCenter);
    column->addSpacing(l.spacingAfterBadge - 14);
    column->addWidget(
        makeLabel(stack_, QString::fromStdString(l.title), l.titleFontSize, QFont::DemiBold, colors.primary));
    column->addSpacing(4 - 14);
    column->addWidget(
        makeLabel(stack_, QString::fromStdString(l.subtitle), l.subtitleFontSize, QFont::Normal, colors.secondary));
    column->addSpacing(l.spacingAfterSubtitle - 14);

    if (l.extraButton == LockPanelLayout::ExtraButton::forgotPin) {
        auto* holder = new QWidget(stack_);
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        PINInputView::Options pin;
        pin.length = l.pinLength;
        pin.usesLightContent = content.appearance == LockForegroundAppearance::light;
        pin.glassEnabled = content.glass;
        pin.compact = l.compact;
        if (content.touchIDAvailable) pin.onTouchID = content.onTouchID;
        pin.onComplete = content.onPinComplete;
        pinInput_ = new PINInputView(std::move(pin), holder);
        recoveryContainer_ = new QWidget(holder);
        auto* recoveryLayout = new QVBoxLayout(recoveryContainer_);
        recoveryLayout->setContentsMargins(0, 0, 0, 0);
        recoveryField_ =
            makeSecureInput(recoveryContainer_, "Recovery code", content, colors, content.onSubmitRecovery);
        recoveryLayout->addWidget(recoveryField_, 0, Qt::AlignCenter);
        recoveryContainer_->hide();
        holder->setFixedWidth(320);
        holderLayout->addWidget(pinInput_, 0, Qt::AlignHCenter | Qt::AlignTop);
        holderLayout->addWidget(recoveryContainer_, 0, Qt::AlignCenter);
        column->addWidget(holder, 0, Qt::AlignHCenter);
        auto* forgot = new QPushButton("Forgot PIN?", stack_);
        forgot->setFlat(true);
        forgot->setFocusPolicy(Qt::NoFocus);
        forgot->setStyleSheet(QString("QPushButton { border: none; color: %1; font-size: 12px; font-weight: 500; }")
                                  .arg(css(colors.secondary)));
        QObject::connect(forgot, &QPushButton::clicked, forgot, [cb = content.onToggleRecovery] {
            if (cb) cb();
        });
        column->addWidget(forgot, 0, Qt::AlignHCenter);
    } else {
        passwordField_ =
            makeSecureInput(stack_, QString::fromStdString(l.placeholder), content, colors, content.onSubmitPassword);
        column->addWidget(passwordField_, 0, Qt::AlignHCenter);
        if (l.extraButton == LockPanelLayout::ExtraButton::touchID) {
            column->addSpacing(8 - 14);
            auto* touchID = new QPushButton("Use Touch ID", stack_);
            touchID->setFlat(true);
            touchID->setFocusPolicy(Qt::NoFocus);
            touchID->setStyleSheet(
                QString("QPushButton { border: none; color: %1; font-size: 13px; font-weight: 500; }")
                    .arg(css(colors.touchIDButton)));
            QObject::connect(touchID, &QPushButton::clicked, touchID, [cb = content.onTouchID] {
                if (cb) cb();
            });
            column->addWidget(touchID, 0, Qt::AlignHCenter);
        }
    }
    outer->addWidget(stack_, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    status_ = new LockStatusView(root);
    outer->addWidget(status_, 0, Qt::AlignHCenter);

    stack_->hide();
    status_->hide();
    updateClock();
}

bool LockScreenPanel::showsRecovery() const {
    return recoveryContainer_ && !recoveryContainer_->isHidden();
}

void LockScreenPanel::setActive(bool active) {
    active_ = active;
    stack_->setVisible(active);
    status_->setVisible(active);
}

void LockScreenPanel::setInputsEnabled(bool enabled) {
    if (passwordField_) passwordField_->setEnabled(enabled);
    if (recoveryField_) recoveryField_->setEnabled(enabled);
    if (pinInput_) pinInput_->setInputEnabled(enabled);
}

void LockScreenPanel::adoptInput(const LockScreenPanel& other) {
    if (passwordField_) passwordField_->setText(other.passwordField_ ? other.passwordField_->text() : QString());
    if (pinInput_) pinInput_->setDigits(other.pinInput_ ? other.pinInput_->digits() : std::string());
    if (recoveryField_) recoveryField_->setText(other.recoveryField_ ? other.recoveryField_->text() : QString());
    if (recoveryContainer_ && pinInput_) {
        const bool recovery = other.showsRecovery();
        recoveryContainer_->setVisible(recovery);
        pinInput_->setVisible(!recovery);
    }
}

void LockScreenPanel::clearInput() {
    if (passwordField_) passwordField_->clear();
    if (pinInput_) pinInput_->setDigits({});
    if (recoveryField_) recoveryField_->clear();
}

void LockScreenPanel::updateClock() {
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    // Hours and minutes in the locale's own style; some locales' short form
    // (the C locale's among them) carries seconds, which a lock clock does not show.
    static const QRegularExpression seconds("[:.]?s{1,2}");
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    time_->setText(locale.toString(now.time(), format.trimmed()));
    date_->setText(locale.toString(now.date(), "dddd d MMMM"));
}

}  // namespace tarnwick

#include "Views/ShortcutRecorderView.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <algorithm>

#include "HotKeys/RecorderKeyTranslation.h"

namespace tarnwick {
namespace {

constexpr int kHeight = 28;
constexpr int kMinimumWidth = 150;
constexpr int kInset = 10;
constexpr qreal kCornerRadius = 6;
constexpr qreal kBackgroundAlpha = 0.6;

}  // namespace

ShortcutRecorderView::ShortcutRecorderView(LockShortcut shortcut, QWidget* parent, std::function<void()> beep)
    : QWidget(parent),
      recorder_(std::move(shortcut), beep ? std::move(beep) : std::function<void()>([] { QApplication::beep(); })),
      label_(new QLabel(this)) {
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(kHeight);
    setMinimumWidth(kMinimumWidth);

    QFont font = label_->font();
    font.setPixelSize(13);
    font.setWeight(QFont::Medium);
    label_->setFont(font);
    label_->setAlignment(Qt::AlignCenter);
    // Clicks belong to the control, not to its text.
    label_->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(kInset, 0, kInset, 0);
    layout->addWidget(label_);

    recorder_.onAppearanceChange = [this] { updateAppearance(); };
    recorder_.onChange = [this](const LockShortcut& s) {
        if (onChange) onChange(s);
    };
    recorder_.onRecordingChange = [this](bool recording) {
        if (onRecordingChange) onRecordingChange(recording);
    };
    updateAppearance();
}

void ShortcutRecorderView::beginRecording() {
    recorder_.beginRecording();
    setFocus(Qt::OtherFocusReason);
}

QSize ShortcutRecorderView::sizeHint() const {
    const int textWidth = label_->sizeHint().width() + 2 * kInset;
    return {std::max(kMinimumWidth, textWidth), kHeight};
}

QSize ShortcutRecorderView::minimumSizeHint() const {
    return {kMinimumWidth, kHeight};
}

bool ShortcutRecorderView::event(QEvent* event) {
    if (recorder_.isRecording()) {
        // While recording every combination is ours: neither a window shortcut
        // nor Tab's focus move may take it first.
        if (event->type() == QEvent::ShortcutOverride) {
            event->accept();
            return true;
        }
        if (event->type() == QEvent::KeyPress) {
            keyPressEvent(static_cast<QKeyEvent*>(event));
            return true;
        }
    }
    return QWidget::event(event);
}

void ShortcutRecorderView::keyPressEvent(QKeyEvent* event) {
    if (recorder_.keyPress(recorderKeyPress(*event)) == ShortcutRecorder::KeyResult::passedOn) {
        QWidget::keyPressEvent(event);
        return;
    }
    event->accept();
}

void ShortcutRecorderView::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        QWidget::mousePressEvent(event);
        return;
    }
    recorder_.click();
    if (recorder_.isRecording()) setFocus(Qt::MouseFocusReason);
}

void ShortcutRecorderView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    recorder_.focusLost();
}

void ShortcutRecorderView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A switch between light and dark arrives as a new palette.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::StyleChange) updateAppearance();
}

void ShortcutRecorderView::updateAppearance() {
    label_->setText(QString::fromStdString(recorder_.text()));
    QPalette labelPalette = label_->palette();
    const auto tone =
        recorder_.textTone() == ShortcutRecorder::Tone::secondary ? QPalette::PlaceholderText : QPalette::WindowText;
    labelPalette.setColor(QPalette::WindowText, palette().color(tone));
    label_->setPalette(labelPalette);
    setAccessibleName(label_->text());
    updateGeometry();
    update();
}

void ShortcutRecorderView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QColor background = palette().color(QPalette::Base);
    background.setAlphaF(background.alphaF() * kBackgroundAlpha);
    const QColor border =
        palette().color(recorder_.border() == ShortcutRecorder::Border::accent ? QPalette::Highlight : QPalette::Mid);
    painter.setPen(QPen(border, 1));
    painter.setBrush(background);
    painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kCornerRadius, kCornerRadius);
}

}  // namespace tarnwick

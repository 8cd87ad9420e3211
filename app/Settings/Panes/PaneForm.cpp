#include "Settings/Panes/PaneForm.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QVBoxLayout>
#include <map>

namespace tarnwick {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

void makeSecondary(QLabel* label) {
    label->setForegroundRole(QPalette::PlaceholderText);
}

QIcon symbolIcon(const QString& symbol) {
    // The nearest freedesktop names for the symbols the pages use.
    static const std::map<QString, QString> names{
        {"iphone", "phone"},
        {"faceid", "security-high"},
        {"cellularbars", "network-cellular-signal-good"},
        {"terminal", "utilities-terminal"},
        {"cpu", "cpu"},
        {"thermometer.medium", "temperature"},
        {"memorychip", "memory"},
        {"internaldrive", "drive-harddisk"},
        {"battery.25percent", "battery-low"},
        {"powerplug", "ac-adapter"},
        {"hourglass", "content-loading"},
        {"gauge.with.dots.needle.67percent", "power-profile-performance"},
        {"bell", "preferences-system-notifications"},
        {"square.grid.2x2", "view-app-grid"},
        {"square.stack.3d.up", "view-paged"},
        {"exclamationmark.triangle", "dialog-warning"},
        {"figure.walk", "find-location"},
        {"waveform", "audio-input-microphone"},
        {"checkmark.circle", "emblem-ok"},
        {"minus.circle", "list-remove"},
    };
    const auto it = names.find(symbol);
    if (it == names.end()) return {};
    QIcon icon = QIcon::fromTheme(it->second + "-symbolic");
    return icon.isNull() ? QIcon::fromTheme(it->second) : icon;
}

RowLabel::RowLabel(const QString& title, const std::optional<QString>& subtitle, const QString& symbol, QWidget* parent)
    : QWidget(parent), title_(new QLabel(title)), subtitle_(new QLabel) {
    auto* outer = new QHBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(8);
    // Without the theme's icon the row is text only rather than indented.
    if (const QIcon i = symbol.isEmpty() ? QIcon() : symbolIcon(symbol); !i.isNull()) {
        auto* icon = new QLabel;
        icon->setObjectName("rowSymbol");
        icon->setFixedSize(18, 18);
        icon->setPixmap(i.pixmap(16, 16));
        outer->addWidget(icon, 0, Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    texts->setContentsMargins(0, 0, 0, 0);
    title_->setWordWrap(true);
    subtitle_->setWordWrap(true);
    QFont small = subtitle_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    subtitle_->setFont(small);
    makeSecondary(subtitle_);
    texts->addWidget(title_);
    texts->addWidget(subtitle_);
    outer->addLayout(texts, 1);
    setSubtitle(subtitle);
}

void RowLabel::setTitle(const QString& title) {
    if (title_->text() != title) title_->setText(title);
}

void RowLabel::setSubtitle(const std::optional<QString>& subtitle) {
    subtitle_->setVisible(subtitle.has_value());
    if (subtitle && subtitle_->text() != *subtitle) subtitle_->setText(*subtitle);
}

FormRow::FormRow(RowLabel* label, QWidget* trailing, QWidget* parent)
    : QWidget(parent), label_(label), trailing_(trailing), layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(12, 8, 12, 8);
    layout_->setSpacing(12);
    layout_->addWidget(label_, 1);
    if (trailing_) layout_->addWidget(trailing_, 0, Qt::AlignVCenter | Qt::AlignRight);
}

FormSection::FormSection(const QString& header, QWidget* parent)
    : QWidget(parent), box_(new QFrame), rows_(new QVBoxLayout), footer_(new QLabel) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    if (!header.isEmpty()) {
        auto* h = new QLabel(header);
        QFont bold = h->font();
        bold.setBold(true);
        h->setFont(bold);
        h->setContentsMargins(4, 0, 0, 0);
        layout->addWidget(h);
    }
    box_->setObjectName("formBox");
    box_->setAutoFillBackground(true);
    box_->setBackgroundRole(QPalette::Base);
    box_->setFrameShape(QFrame::StyledPanel);
    box_->setLayout(rows_);
    rows_->setContentsMargins(0, 2, 0, 2);
    rows_->setSpacing(0);
    layout->addWidget(box_);
    footer_->setWordWrap(true);
    footer_->setContentsMargins(4, 0, 4, 0);
    QFont small = footer_->font();
    small.setPointSizeF(small.pointSizeF() * 0.9);
    footer_->setFont(small);
    makeSecondary(footer_);
    footer_->hide();
    layout->addWidget(footer_);
}

void FormSection::addRow(QWidget* row) {
    if (rows_->count() > 0) {
        auto* line = new QFrame;
        line->setFrameShape(QFrame::HLine);
        line->setForegroundRole(QPalette::Midlight);
        line->setContentsMargins(12, 0, 12, 0);
        rows_->addWidget(line);
    }
    rows_->addWidget(row);
}

FormRow* FormSection::addRow(RowLabel* label, QWidget* trailing) {
    auto* row = new FormRow(label, trailing);
    addRow(row);
    return row;
}

void FormSection::setFooter(const QString& footer) {
    footer_->setVisible(!footer.isEmpty());
    if (footer_->text() != footer) footer_->setText(footer);
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QAbstractButton(parent) {
    setCheckable(true);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

QSize ToggleSwitch::sizeHint() const {
    return {38, 22};
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QPalette& pal = palette();
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    const bool dark = pal.color(QPalette::Window).lightness() < 128;
    QColor on = pal.color(QPalette::Highlight), off = dark ? QColor(255, 255, 255, 50) : QColor(0, 0, 0, 40);
    if (!isEnabled()) {
        on.setAlphaF(0.4);
        off.setAlphaF(off.alphaF() * 0.5);
    }
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? on : off);
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    const qreal d = track.height() - 4;
    const qreal x = isChecked() ? track.right() - 2 - d : track.left() + 2;
    p.setBrush(QColor(255, 255, 255));
    p.drawEllipse(QRectF(x, track.top() + 2, d, d));
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(pal.color(QPalette::Highlight), 1.5));
        p.drawRoundedRect(track.adjusted(-0.5, -0.5, 0.5, 0.5), track.height() / 2, track.height() / 2);
    }
}

PaneForm::PaneForm(QWidget* parent) : QScrollArea(parent), content_(new QWidget), sections_(new QVBoxLayout) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    content_->setLayout(sections_);
    sections_->setContentsMargins(20, 20, 20, 20);
    sections_->setSpacing(18);
    setWidget(content_);
}

FormSection* PaneForm::addSection(const QString& header) {
    auto* section = new FormSection(header);
    sections_->addWidget(section);
    return section;
}

void PaneForm::addBlock(QWidget* block) {
    sections_->addWidget(block);
}

void PaneForm::finish() {
    sections_->addStretch(1);
}

}  // namespace tarnwick

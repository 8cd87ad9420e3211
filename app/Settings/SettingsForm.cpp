#include "Settings/SettingsForm.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace tarnwick {
namespace {

QPixmap themedIcon(const std::string& name, int size, const QColor& tint, qreal dpr) {
    QIcon icon = QIcon::fromTheme(QString::fromStdString(name));
    QPixmap px(QSize(size, size) * dpr);
    px.setDevicePixelRatio(dpr);
    px.fill(Qt::transparent);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    if (!icon.isNull()) {
        icon.paint(&p, QRect(0, 0, size, size));
        // Monochrome: every drawn pixel takes the tint.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(QRect(0, 0, size, size), tint);
    } else {
        // No icon theme: a small ring keeps the row's shape.
        p.setPen(QPen(tint, 1.5));
        p.drawEllipse(QRectF(2.5, 2.5, size - 5, size - 5));
    }
    return px;
}

}  // namespace

QColor secondaryColor(const QPalette& palette) {
    QColor c = palette.color(QPalette::WindowText);
    c.setAlphaF(0.6);
    return c;
}

// ---- SettingsRowLabel -------------------------------------------------------

SettingsRowLabel::SettingsRowLabel(const std::string& title, std::optional<std::string> subtitle,
                                   std::optional<std::string> symbol, QWidget* parent)
    : QWidget(parent) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    if (symbol) {
        icon_ = new QLabel(this);
        icon_->setPixmap(themedIcon(*symbol, 16, secondaryColor(palette()), devicePixelRatioF()));
        icon_->setAlignment(Qt::AlignTop);
        icon_->setAccessibleName({});
        row->addWidget(icon_, 0, Qt::AlignTop);
    }
    auto* texts = new QVBoxLayout;
    texts->setSpacing(1);
    title_ = new QLabel(QString::fromStdString(title), this);
    title_->setWordWrap(true);
    texts->addWidget(title_);
    if (subtitle) {
        subtitle_ = new QLabel(QString::fromStdString(*subtitle), this);
        subtitle_->setWordWrap(true);
        QFont f = subtitle_->font();
        f.setPointSizeF(f.pointSizeF() * 0.88);
        subtitle_->setFont(f);
        QPalette pal = subtitle_->palette();
        pal.setColor(QPalette::WindowText, secondaryColor(pal));
        subtitle_->setPalette(pal);
        texts->addWidget(subtitle_);
    }
    row->addLayout(texts, 1);
}

void SettingsRowLabel::setTitle(const std::string& title) {
    title_->setText(QString::fromStdString(title));
}

void SettingsRowLabel::setSubtitle(const std::string& subtitle) {
    if (subtitle_) subtitle_->setText(QString::fromStdString(subtitle));
}

// ---- SettingsSection --------------------------------------------------------

SettingsSection::SettingsSection(QWidget* parent) : QWidget(parent) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(6);
    header_ = new QLabel(this);
    QFont hf = header_->font();
    hf.setBold(true);
    header_->setFont(hf);
    header_->setContentsMargins(6, 0, 0, 0);
    header_->hide();
    column->addWidget(header_);
    box_ = new QFrame(this);
    box_->setObjectName("settingsSectionBox");
    box_->setAutoFillBackground(false);
    box_->setStyleSheet(
        "#settingsSectionBox { background: palette(base); border: 1px solid palette(midlight); border-radius: 8px; }");
    rows_ = new QVBoxLayout(box_);
    rows_->setContentsMargins(12, 4, 12, 4);
    rows_->setSpacing(0);
    column->addWidget(box_);
    footer_ = new QLabel(this);
    footer_->setWordWrap(true);
    footer_->setContentsMargins(6, 0, 6, 0);
    QFont ff = footer_->font();
    ff.setPointSizeF(ff.pointSizeF() * 0.88);
    footer_->setFont(ff);
    QPalette pal = footer_->palette();
    pal.setColor(QPalette::WindowText, secondaryColor(pal));
    footer_->setPalette(pal);
    footer_->hide();
    column->addWidget(footer_);
}

void SettingsSection::setHeader(const std::string& text) {
    header_->setText(QString::fromStdString(text));
    header_->setVisible(!text.empty());
}

void SettingsSection::setFooter(const std::string& text) {
    footer_->setText(QString::fromStdString(text));
    footer_->setVisible(!text.empty());
}

QWidget* SettingsSection::addRow(QWidget* content) {
    // The separator above a row belongs to it, so a hidden row takes its line along.
    auto* row = new QWidget(box_);
    auto* column = new QVBoxLayout(row);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (rows_->count() > 0) {
        auto* line = new QFrame(row);
        line->setFrameShape(QFrame::HLine);
        line->setFixedHeight(1);
        line->setStyleSheet("background: palette(midlight); border: none;");
        column->addWidget(line);
    }
    auto* inner = new QHBoxLayout;
    inner->setContentsMargins(0, 7, 0, 7);
    inner->addWidget(content);
    column->addLayout(inner);
    rows_->addWidget(row);
    return row;
}

QWidget* SettingsSection::addLabelledRow(QWidget* label, QWidget* control) {
    auto* content = new QWidget;
    auto* layout = new QHBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    layout->addWidget(label, 1);
    if (control) layout->addWidget(control, 0, Qt::AlignRight | Qt::AlignVCenter);
    return addRow(content);
}

QWidget* SettingsSection::addLabelledRow(const std::string& label, QWidget* control) {
    return addLabelledRow(new QLabel(QString::fromStdString(label)), control);
}

void SettingsSection::clearRows() {
    while (auto* item = rows_->takeAt(0)) {
        if (auto* w = item->widget()) {
            w->hide();
            w->deleteLater();
        }
        delete item;
    }
}

int SettingsSection::rowCount() const {
    return rows_->count();
}

QWidget* SettingsSection::row(int index) const {
    auto* item = rows_->itemAt(index);
    return item ? item->widget() : nullptr;
}

// ---- SettingsForm -----------------------------------------------------------

SettingsForm::SettingsForm(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    content_ = new QWidget;
    column_ = new QVBoxLayout(content_);
    column_->setContentsMargins(20, 16, 20, 20);
    column_->setSpacing(18);
    column_->addStretch(1);
    setWidget(content_);
}

SettingsSection* SettingsForm::addSection(const std::string& header, const std::string& footer) {
    auto* section = new SettingsSection(content_);
    section->setHeader(header);
    section->setFooter(footer);
    column_->insertWidget(column_->count() - 1, section);
    return section;
}

// ---- PaneIcon ---------------------------------------------------------------

PaneIcon::PaneIcon(const std::string& symbol, QWidget* parent) : QWidget(parent), symbol_(symbol) {
    setFixedSize(22, 22);
}

QPixmap PaneIcon::render(const std::string& symbol, const QPalette& palette, qreal dpr) {
    QPixmap px(QSize(22, 22) * dpr);
    px.setDevicePixelRatio(dpr);
    px.fill(Qt::transparent);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    QColor fg = palette.color(QPalette::WindowText);
    QColor tile = fg;
    tile.setAlphaF(0.09);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, 22, 22), 6, 6);
    p.fillPath(path, tile);
    p.drawPixmap(QPointF(4, 4), themedIcon(symbol, 14, fg, dpr));
    return px;
}

void PaneIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, render(symbol_, palette(), devicePixelRatioF()));
}

QWidget* makeStatusLabel(const std::string& text, const QColor& color, const std::string& symbol, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    if (!symbol.empty()) {
        auto* icon = new QLabel(w);
        icon->setPixmap(themedIcon(symbol, 14, color, w->devicePixelRatioF()));
        row->addWidget(icon);
    }
    auto* label = new QLabel(QString::fromStdString(text), w);
    label->setObjectName("statusText");
    label->setWordWrap(true);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    row->addWidget(label, 1);
    return w;
}

}  // namespace tarnwick

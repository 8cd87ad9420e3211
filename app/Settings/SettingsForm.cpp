#include "Settings/SettingsForm.h"

#include <QHBoxLayout>
#include <QIcon>
#include <QPainter>
#include <QPainterPath>
#include <QPixmapCache>
#include <QVBoxLayout>

namespace tarnwick {
namespace {

// The few state marks the pages use, drawn here so that they read the same
// with any icon theme or none.
bool drawStateMark(QPainter& p, const std::string& name, int size, const QColor& tint) {
    const QRectF r(1, 1, size - 2, size - 2);
    const qreal c = size / 2.0, a = size * 0.22;
    auto glyph = [&](auto draw) {
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawEllipse(r);
        p.setPen(QPen(Qt::white, std::max(1.5, size / 9.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        draw();
    };
    if (name == "emblem-ok") {
        glyph([&] { p.drawPolyline(QPolygonF{{c - a, c}, {c - a / 3, c + a * 0.7}, {c + a, c - a * 0.7}}); });
    } else if (name == "dialog-error") {
        glyph([&] {
            p.drawLine(QPointF(c - a, c - a), QPointF(c + a, c + a));
            p.drawLine(QPointF(c + a, c - a), QPointF(c - a, c + a));
        });
    } else if (name == "list-remove") {
        glyph([&] { p.drawLine(QPointF(c - a, c), QPointF(c + a, c)); });
    } else if (name == "dialog-warning") {
        p.setPen(Qt::NoPen);
        p.setBrush(tint);
        p.drawPolygon(QPolygonF{{c, 1.0}, {size - 1.0, size - 1.5}, {1.0, size - 1.5}});
        p.setPen(QPen(Qt::white, std::max(1.5, size / 9.0), Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(c, size * 0.38), QPointF(c, size * 0.62));
        p.drawPoint(QPointF(c, size * 0.78));
    } else {
        return false;
    }
    return true;
}

QPixmap drawThemedIcon(const std::string& name, int size, const QColor& tint, qreal dpr);

// A themed icon in one colour; null when neither the theme nor our own marks
// know the name. Drawn once per name, size, colour and density: a page has
// many rows, and finding and drawing a theme's icon takes the GUI thread a while.
QPixmap themedIcon(const std::string& name, int size, const QColor& tint, qreal dpr) {
    const QString key = QStringLiteral("tarnwick-row-icon:%1:%2:%3:%4")
                            .arg(QString::fromStdString(name))
                            .arg(size)
                            .arg(tint.rgba())
                            .arg(dpr);
    QPixmap cached;
    if (QPixmapCache::find(key, &cached)) return cached;
    QPixmap drawn = drawThemedIcon(name, size, tint, dpr);
    if (!drawn.isNull()) QPixmapCache::insert(key, drawn);
    return drawn;
}

QPixmap drawThemedIcon(const std::string& name, int size, const QColor& tint, qreal dpr) {
    QPixmap px(QSize(size, size) * dpr);
    px.setDevicePixelRatio(dpr);
    px.fill(Qt::transparent);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    if (drawStateMark(p, name, size, tint)) return px;
    QIcon icon = QIcon::fromTheme(QString::fromStdString(name));
    if (icon.isNull()) return {};
    icon.paint(&p, QRect(0, 0, size, size));
    // Monochrome: every drawn pixel takes the tint.
    p.setCompositionMode(QPainter::CompositionMode_SourceIn);
    p.fillRect(QRect(0, 0, size, size), tint);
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
    if (auto px = symbol ? themedIcon(*symbol, 16, secondaryColor(palette()), devicePixelRatioF()) : QPixmap();
        !px.isNull()) {
        icon_ = new QLabel(this);
        icon_->setPixmap(px);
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

PaneIcon::PaneIcon(const std::string& symbol, const std::string& fallback, QWidget* parent)
    : QWidget(parent), symbol_(symbol), fallback_(fallback) {
    setFixedSize(22, 22);
}

QPixmap PaneIcon::render(const std::string& symbol, const QPalette& palette, qreal dpr, const std::string& fallback) {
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
    if (auto icon = themedIcon(symbol, 14, fg, dpr); !icon.isNull()) {
        p.drawPixmap(QPointF(4, 4), icon);
    } else if (!fallback.empty()) {
        // No icon theme: the pane's initial keeps the tiles apart.
        QFont f;
        f.setPixelSize(12);
        f.setWeight(QFont::DemiBold);
        p.setFont(f);
        p.setPen(fg);
        p.drawText(QRectF(0, 0, 22, 22), Qt::AlignCenter, QString::fromStdString(fallback));
    }
    return px;
}

void PaneIcon::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.drawPixmap(0, 0, render(symbol_, palette(), devicePixelRatioF(), fallback_));
}

ToggleSwitch::ToggleSwitch(QWidget* parent) : QCheckBox(parent) {
    setFixedSize(sizeHint());
    setCursor(Qt::PointingHandCursor);
}

void ToggleSwitch::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    if (!isEnabled()) p.setOpacity(0.4);
    const QRectF track(1, 2, 32, 16);
    QColor off = palette().color(QPalette::WindowText);
    off.setAlphaF(0.25);
    p.setPen(Qt::NoPen);
    p.setBrush(isChecked() ? palette().color(QPalette::Highlight) : off);
    p.drawRoundedRect(track, 8, 8);
    const qreal x = isChecked() ? track.right() - 15 : track.left() + 1;
    p.setBrush(Qt::white);
    p.setPen(QPen(QColor(0, 0, 0, 40), 0.5));
    p.drawEllipse(QRectF(x, track.top() + 1, 14, 14));
    if (hasFocus()) {
        p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(track.adjusted(-1, -1, 1, 1), 9, 9);
    }
}

QWidget* makeStatusLabel(const std::string& text, const QColor& color, const std::string& symbol, QWidget* parent) {
    auto* w = new QWidget(parent);
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(6);
    if (auto px = symbol.empty() ? QPixmap() : themedIcon(symbol, 14, color, w->devicePixelRatioF()); !px.isNull()) {
        auto* icon = new QLabel(w);
        icon->setPixmap(px);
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

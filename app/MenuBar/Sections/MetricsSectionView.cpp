#include "MenuBar/Sections/MetricsSectionView.h"

#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "MenuBar/PanelControls.h"
#include "MenuBar/PanelSymbols.h"
#include "Metrics/MetricsSampler.h"

namespace tarnwick {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QFont sized(const QFont&, double px, QFont::Weight weight) {
    return PanelColor::font(px, weight);
}

// The sparkline as the panel draws it: the area in fill2, the line in the
// secondary tone.
void paintSparkline(QPainter& p, const QRectF& box, const std::vector<double>& values, const PanelColors& c) {
    const auto points = sparklinePoints(values, box.width(), box.height());
    if (points.empty()) return;
    QPolygonF line;
    for (const auto& pt : points) line << QPointF(box.left() + pt.x, box.top() + pt.y);
    QPainterPath area;
    area.addPolygon(line);
    area.lineTo(box.right(), box.bottom());
    area.lineTo(box.left(), box.bottom());
    area.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(c.fill2);
    p.drawPath(area);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(c.secondary, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(line);
}

void paintTileBackground(QPainter& p, const QWidget* w) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(PanelColor::of(w).fill);
    p.drawRoundedRect(QRectF(w->rect()), 10, 10);
}

// The value line at 15 px, shrinking to 80 % before it would be cut.
QFont valueFont(const QFont& base, const QString& text, double room) {
    QFont f = sized(base, 15, QFont::DemiBold);
    for (double px = 15; px >= 12; px -= 0.5) {
        f.setPointSizeF(px * 0.75);
        if (QFontMetricsF(f).horizontalAdvance(text) <= room) break;
    }
    return f;
}

}  // namespace

MetricTileView::MetricTileView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(76);
}

void MetricTileView::setTile(const MetricsPresenter::Tile& tile) {
    if (tile == tile_) return;
    tile_ = tile;
    setAccessibleName(qs(tile_.title));
    setAccessibleDescription(qs(tile_.spoken));
    update();
}

void MetricTileView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintTileBackground(p, this);
    const PanelColors c = PanelColor::of(this);
    const QRectF inner = QRectF(rect()).adjusted(8, 8, -8, -6);
    p.setPen(c.secondary);
    const QFont caption = sized(font(), 11, QFont::Normal);
    p.setFont(caption);
    const double captionHeight = QFontMetricsF(caption).height();
    p.drawText(QRectF(inner.left(), inner.top(), inner.width(), captionHeight), Qt::AlignLeft | Qt::AlignVCenter,
               qs(tile_.title));

    const QString value = qs(tile_.value), suffix = qs(tile_.valueSuffix);
    const QFont small = sized(font(), 11, QFont::Medium);
    const double suffixWidth = QFontMetricsF(small).horizontalAdvance(suffix);
    const QFont big = valueFont(font(), value, inner.width() - suffixWidth);
    const QFontMetricsF bm(big);
    const double baseline = inner.top() + captionHeight + bm.ascent();
    p.setFont(big);
    p.setPen(c.primary);
    p.drawText(QPointF(inner.left(), baseline), value);
    if (!suffix.isEmpty()) {
        p.setFont(small);
        p.setPen(c.secondary);
        p.drawText(QPointF(inner.left() + bm.horizontalAdvance(value), baseline), suffix);
    }
    const QRectF spark(inner.left(), inner.bottom() - 22, inner.width(), 22);
    paintSparkline(p, spark, tile_.history, c);
}

TemperatureTileView::TemperatureTileView(QWidget* parent) : QWidget(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(76);
}

void TemperatureTileView::setTile(const MetricsPresenter::TemperatureTile& tile) {
    if (tile == tile_) return;
    tile_ = tile;
    setAccessibleName(qs(tile_.title));
    setAccessibleDescription(qs(tile_.spoken));
    update();
}

void TemperatureTileView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    paintTileBackground(p, this);
    const PanelColors c = PanelColor::of(this);
    const QRectF inner = QRectF(rect()).adjusted(8, 8, -8, -6);
    const QFont caption = sized(font(), 11, QFont::Normal);
    const double captionHeight = QFontMetricsF(caption).height();
    p.setFont(caption);
    p.setPen(c.secondary);
    p.drawText(QRectF(inner.left(), inner.top(), inner.width(), captionHeight), Qt::AlignLeft | Qt::AlignVCenter,
               qs(tile_.title));
    const QString value = qs(tile_.value);
    const QFont big = valueFont(font(), value, inner.width());
    p.setFont(big);
    p.setPen(c.primary);
    p.drawText(QPointF(inner.left(), inner.top() + captionHeight + QFontMetricsF(big).ascent()), value);

    // The status at the bottom: symbol and state name, wrapping to a second
    // line rather than being cut.
    const QColor ink = tile_.warning ? c.warnInk : c.secondary;
    const QFont status = sized(font(), 11, QFont::Normal);
    p.setFont(status);
    const QRectF textBox(inner.left() + 14, inner.bottom() - 28, inner.width() - 14, 28);
    const QRectF used = p.boundingRect(textBox, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, qs(tile_.status));
    PanelSymbols::draw(p, qs(tile_.symbol), QRectF(inner.left(), used.top() + 1, 10, 10), ink, 1.9);
    p.setPen(ink);
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, qs(tile_.status));
}

MetricsSectionView::MetricsSectionView(QWidget* parent) : QWidget(parent) {
    setObjectName("metricsSection");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(4, 12, 4, 2);
    stack->setSpacing(0);
    header_ = new PanelSectionHeader(MetricsPresenter::kTitle, QString(MetricsPresenter::kTrailing), this);
    stack->addWidget(header_);
    auto* grid = new QGridLayout;
    grid->setContentsMargins(4, 0, 4, 0);
    grid->setHorizontalSpacing(6);
    grid->setVerticalSpacing(6);
    cpu_ = new MetricTileView(this);
    gpu_ = new MetricTileView(this);
    memory_ = new MetricTileView(this);
    temperature_ = new TemperatureTileView(this);
    grid->addWidget(cpu_, 0, 0);
    grid->addWidget(gpu_, 0, 1);
    grid->addWidget(memory_, 1, 0);
    grid->addWidget(temperature_, 1, 1);
    stack->addLayout(grid);
    display(MetricsPresenter::make(MetricsSnapshot::empty(), {}, {}, {}));
}

MetricsSectionView::MetricsSectionView(MetricsSampler& metrics, QWidget* parent) : MetricsSectionView(parent) {
    metrics_ = &metrics;
    connect(&metrics, &MetricsSampler::changed, this, [this] { refresh(); });
    refresh();
}

void MetricsSectionView::refresh() {
    if (!metrics_) return;
    display(MetricsPresenter::make(metrics_->latest(), metrics_->cpuHistory().elements(),
                                   metrics_->gpuHistory().elements(), metrics_->memoryHistory().elements()));
}

void MetricsSectionView::display(const MetricsPresenter::Section& section) {
    cpu_->setTile(section.cpu);
    gpu_->setTile(section.gpu);
    memory_->setTile(section.memory);
    temperature_->setTile(section.temperature);
}

}  // namespace tarnwick

#include "MenuBar/Sections/MetricsSectionView.h"

#include <QGridLayout>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <cmath>

#include "MenuBar/Sections/SectionStyle.h"
#include "Metrics/MetricsSampler.h"

namespace tarnwick {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QFont sized(const QFont& base, double px, QFont::Weight weight) {
    QFont f = base;
    f.setPixelSize(int(std::lround(px)));
    f.setWeight(weight);
    return f;
}

void paintTileBackground(QPainter& p, const QWidget* w) {
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SectionStyle::colors(w).fill);
    p.drawRoundedRect(QRectF(w->rect()), 10, 10);
}

// The value line at 15 px, shrinking to 80 % before it would be cut.
QFont valueFont(const QFont& base, const QString& text, double room) {
    QFont f = sized(base, 15, QFont::DemiBold);
    for (double px = 15; px >= 12; px -= 0.5) {
        f.setPixelSize(int(std::lround(px)));
        if (QFontMetricsF(f).horizontalAdvance(text) <= room) break;
    }
    return f;
}

}  // namespace

void paintSparkline(QPainter& p, const QRectF& box, const std::vector<double>& values, const QColor& area,
                    const QColor& line) {
    const std::size_t n = values.size();
    if (n < 2) return;
    const double w = box.width(), h = box.height(), dx = w / double(n - 1);
    QPolygonF points;
    for (std::size_t i = 0; i < n; ++i) {
        double v = values[i];
        if (!(v >= 0)) v = 0;
        if (v > 1) v = 1;
        points << QPointF(box.left() + dx * double(i), box.top() + (h - 1) - (h - 3) * v);
    }
    QPainterPath fill;
    fill.addPolygon(points);
    fill.lineTo(box.left() + w, box.top() + h);
    fill.lineTo(box.left(), box.top() + h);
    fill.closeSubpath();
    p.setPen(Qt::NoPen);
    p.setBrush(area);
    p.drawPath(fill);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(line, 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(points);
}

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
    const auto c = SectionStyle::colors(this);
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
    p.setPen(c.text);
    p.drawText(QPointF(inner.left(), baseline), value);
    if (!suffix.isEmpty()) {
        p.setFont(small);
        p.setPen(c.secondary);
        p.drawText(QPointF(inner.left() + bm.horizontalAdvance(value), baseline), suffix);
    }
    const QRectF spark(inner.left(), inner.bottom() - 22, inner.width(), 22);
    paintSparkline(p, spark, tile_.history, c.fill2, c.secondary);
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
    const auto c = SectionStyle::colors(this);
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
    p.setPen(c.text);
    p.drawText(QPointF(inner.left(), inner.top() + captionHeight + QFontMetricsF(big).ascent()), value);

    // The status at the bottom: symbol and state name, wrapping to a second
    // line rather than being cut.
    const QColor ink = tile_.warning ? c.warnInk : c.secondary;
    const QFont status = sized(font(), 11, QFont::Normal);
    p.setFont(status);
    const QRectF textBox(inner.left() + 14, inner.bottom() - 28, inner.width() - 14, 28);
    const QRectF used = p.boundingRect(textBox, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, qs(tile_.status));
    SectionStyle::Symbol::paint(p, QRectF(inner.left(), used.top() + 1, 10, 10), tile_.symbol, ink);
    p.setPen(ink);
    p.drawText(textBox, Qt::AlignLeft | Qt::AlignBottom | Qt::TextWordWrap, qs(tile_.status));
}

MetricsSectionView::MetricsSectionView(QWidget* parent) : QWidget(parent) {
    setObjectName("metricsSection");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(4, 12, 4, 2);
    stack->setSpacing(0);
    header_ = new SectionStyle::Header(MetricsPresenter::kTitle, this);
    header_->setTrailing(std::string(MetricsPresenter::kTrailing));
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
    setTheme(palette());
    display(MetricsPresenter::make(MetricsSnapshot::empty(), {}, {}, {}));
}

MetricsSectionView::MetricsSectionView(MetricsSampler& metrics, QWidget* parent) : MetricsSectionView(parent) {
    metrics_ = &metrics;
    connect(&metrics, &MetricsSampler::changed, this, [this] { refresh(); });
    refresh();
}

void MetricsSectionView::setTheme(const QPalette& theme) {
    SectionStyle::applyTheme(this, theme);
    update();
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

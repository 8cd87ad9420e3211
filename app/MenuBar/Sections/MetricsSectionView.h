#pragma once
// The mac tab's metrics section: the header and a 2 × 2 grid of the CPU, GPU
// and memory tiles and the temperature tile. It follows the sampler's
// `changed`; on each sample only the tiles whose content changed repaint,
// the header never does. The sampler must outlive the view. Colours follow
// the inherited palette. GUI thread only.

#include <QWidget>

#include "MenuBar/Sections/MetricsPresenter.h"

namespace tarnwick {

class MetricsSampler;
class PanelSectionHeader;

// One metric: caption, value (with an optional smaller run), sparkline.
class MetricTileView : public QWidget {
public:
    explicit MetricTileView(QWidget* parent);
    // Repaints only when the content differs.
    void setTile(const MetricsPresenter::Tile& tile);
    const MetricsPresenter::Tile& tile() const { return tile_; }
    QSize sizeHint() const override { return {150, 76}; }
    QSize minimumSizeHint() const override { return {80, 76}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    MetricsPresenter::Tile tile_;
};

class TemperatureTileView : public QWidget {
public:
    explicit TemperatureTileView(QWidget* parent);
    void setTile(const MetricsPresenter::TemperatureTile& tile);
    const MetricsPresenter::TemperatureTile& tile() const { return tile_; }
    QSize sizeHint() const override { return {150, 76}; }
    QSize minimumSizeHint() const override { return {80, 76}; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    MetricsPresenter::TemperatureTile tile_;
};

class MetricsSectionView : public QWidget {
public:
    explicit MetricsSectionView(MetricsSampler& metrics, QWidget* parent = nullptr);
    // Without a sampler: the caller shows sections itself (tests, previews).
    explicit MetricsSectionView(QWidget* parent = nullptr);

    void display(const MetricsPresenter::Section& section);
    void refresh();

    PanelSectionHeader* header() const { return header_; }
    MetricTileView* cpuTile() const { return cpu_; }
    MetricTileView* gpuTile() const { return gpu_; }
    MetricTileView* memoryTile() const { return memory_; }
    TemperatureTileView* temperatureTile() const { return temperature_; }

private:
    MetricsSampler* metrics_ = nullptr;
    PanelSectionHeader* header_ = nullptr;
    MetricTileView* cpu_ = nullptr;
    MetricTileView* gpu_ = nullptr;
    MetricTileView* memory_ = nullptr;
    TemperatureTileView* temperature_ = nullptr;
};

}  // namespace tarnwick

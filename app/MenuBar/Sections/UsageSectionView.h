#pragma once
// The agents tab's usage section: the header with the alert threshold, one
// row per usage window with its detail, percent, warning mark and bar. Draws
// nothing (and takes no room) without windows. Follows the provider at once
// and moves its reset and age texts on every 60 s while shown. The provider
// must outlive the view. Colours follow the inherited palette. GUI thread
// only.

#include <QTimer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "MenuBar/Sections/UsagePresenter.h"
#include "MenuBar/StatusProviders.h"

class QVBoxLayout;

namespace tarnwick {

class PanelSectionHeader;

// The used share as a track and an accent fill, never narrower than 4.
class UsageBar : public QWidget {
public:
    explicit UsageBar(double fraction, QWidget* parent);
    double fraction() const { return fraction_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    double fraction_;
};

class UsageSectionView : public QWidget {
public:
    using Clock = std::function<Date()>;
    using Threshold = std::function<std::optional<int>()>;

    // `threshold` gives the alert threshold while usage alerts are on.
    UsageSectionView(AgentStatusProviding& agents, Threshold threshold, Clock clock = {}, QWidget* parent = nullptr);
    ~UsageSectionView() override;

    void refresh();

    std::optional<QString> headerTrailing() const;
    const std::vector<UsagePresenter::Row>& rows() const { return rows_; }
    QWidget* rowWidget(std::size_t index) const;
    // Whether the row shows the warning symbol.
    bool rowWarns(std::size_t index) const;
    const QTimer& refreshTimer() const { return timer_; }

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();

    AgentStatusProviding& agents_;
    Threshold threshold_;
    Clock clock_;
    std::unique_ptr<icu::Calendar> calendar_;
    QVBoxLayout* stack_ = nullptr;
    PanelSectionHeader* header_ = nullptr;
    QWidget* body_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    std::vector<UsagePresenter::Row> rows_;
    std::vector<QWidget*> rowWidgets_;
    QTimer timer_;
    int token_ = 0;
};

}  // namespace tarnwick

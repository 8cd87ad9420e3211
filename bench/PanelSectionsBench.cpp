// The panel's agents section and metrics section at their busiest, each
// beside a bare baseline of the same work in the same run:
//   - the visible rows and the summary for 1,000 agents, against copying the
//     list and stable-sorting it by end time (what any list of rows costs);
//   - one metrics tick (a new sample shown and the changed tiles repainted),
//     against repainting one empty tile (its background only), and beside
//     repainting the whole section.
// The widgets draw offscreen; each ours is measured in turns with its baseline.

#include <stdlib.h>

#include <QApplication>
#include <QWidget>
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "BenchRatio.h"
#include "MenuBar/Sections/AgentsPresenter.h"
#include "MenuBar/Sections/MetricsPresenter.h"
#include "MenuBar/Sections/MetricsSectionView.h"

using namespace tarnwick;

namespace {

std::vector<AgentStatus> manyAgents(int n) {
    std::vector<AgentStatus> out;
    const Date base = std::chrono::system_clock::now();
    for (int i = 0; i < n; ++i) {
        AgentStatus a;
        a.id = "claudeCode:" + std::to_string(i);
        a.name = "Claude Code";
        a.project = "project-" + std::to_string(i % 17);
        // Mostly finished sessions, as a long day leaves them, some active.
        a.state = i % 10 == 0   ? AgentStatus::State::running
                  : i % 25 == 0 ? AgentStatus::State::needsApproval
                                : AgentStatus::State::done;
        a.startedAt = base - std::chrono::seconds(i * 37 % 5000);
        if (a.state == AgentStatus::State::done) a.endedAt = base - std::chrono::seconds(i * 7919 % 86400);
        out.push_back(std::move(a));
    }
    return out;
}

bench::Measured visibleAndSummary(int n) {
    return {"VisibleAndSummary/" + std::to_string(n), bench::eachIteration([agents = manyAgents(n)] {
                int running = 0, approvals = 0;
                for (const auto& a : agents) {
                    running += a.state == AgentStatus::State::running;
                    approvals += a.state == AgentStatus::State::needsApproval;
                }
                auto rows = AgentsPresenter::visible(agents);
                auto summary = AgentsPresenter::summary(running, approvals);
                benchmark::DoNotOptimize(rows);
                benchmark::DoNotOptimize(summary);
            })};
}

bench::Measured sortRows(int n) {
    return {"SortRows/" + std::to_string(n), bench::eachIteration([agents = manyAgents(n)] {
                auto rows = agents;
                std::stable_sort(rows.begin(), rows.end(), [](const AgentStatus& a, const AgentStatus& b) {
                    return a.endedAt.value_or(Date::min()) > b.endedAt.value_or(Date::min());
                });
                benchmark::DoNotOptimize(rows);
            })};
}

// A tick as the sampler publishes it while the panel is open: the CPU and
// memory values and their histories move, the rest stays.
struct Ticking {
    MetricsSectionView view;
    std::vector<double> cpu, memory;
    int tick = 0;
    Ticking() {
        view.resize(320, 200);
        view.show();
        QCoreApplication::processEvents();
    }
    void once() {
        MetricsSnapshot s;
        s.cpu = (tick % 100) / 100.0;
        s.memoryUsed = (8ull << 30) + std::uint64_t(tick % 1000) * (1 << 20);
        s.memoryTotal = 16ull << 30;
        s.temperatureC = 48;
        cpu.push_back(*s.cpu);
        memory.push_back(double(s.memoryUsed) / double(s.memoryTotal));
        if (cpu.size() > 28) cpu.erase(cpu.begin()), memory.erase(memory.begin());
        view.display(MetricsPresenter::make(s, cpu, {}, memory));
        QCoreApplication::processEvents();
        ++tick;
    }
};

bench::Measured metricsTick() {
    auto ticking = std::make_shared<Ticking>();
    return {"MetricsTick", bench::eachIteration([ticking] { ticking->once(); })};
}

// The whole section drawn again, header and all four tiles: what a tick
// would cost if it repainted more than the tiles that changed. Its histories
// have the ticks' shape: a flat line draws at a fraction of a moving one's
// cost, and would make the section look cheaper than its tiles.
bench::Measured wholeSectionRepaint() {
    auto view = std::make_shared<MetricsSectionView>();
    view->resize(320, 200);
    MetricsSnapshot s;
    s.cpu = 0.42, s.gpu = 0.1, s.memoryUsed = 8ull << 30, s.memoryTotal = 16ull << 30, s.temperatureC = 48;
    std::vector<double> history, memory;
    for (int i = 0; i < 28; ++i) {
        history.push_back(i / 100.0);
        memory.push_back(double((8ull << 30) + std::uint64_t(i) * (1 << 20)) / double(16ull << 30));
    }
    view->display(MetricsPresenter::make(s, history, history, memory));
    view->show();
    QCoreApplication::processEvents();
    return {"WholeSectionRepaint", bench::eachIteration([view] {
                view->update();
                QCoreApplication::processEvents();
            })};
}

// A tile with nothing in it: its rounded background only.
bench::Measured emptyTileRepaint() {
    auto tile = std::make_shared<MetricTileView>(nullptr);
    tile->resize(151, 76);
    tile->show();
    QCoreApplication::processEvents();
    return {"EmptyTileRepaint", bench::eachIteration([tile] {
                tile->update();
                QCoreApplication::processEvents();
            })};
}

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    // Picking six rows must cost less than sorting the list once.
    bench::interleavedRatio(visibleAndSummary(1000), sortRows(1000), 1.0, true);
    // A tick repaints only the tiles that changed (two here, each with its
    // texts and sparkline), never the whole section.
    const bench::Measured tick = metricsTick();
    bench::interleavedRatio(tick, emptyTileRepaint(), 8.0, true);
    bench::interleavedRatio(tick, wholeSectionRepaint(), 0.8, true);
    return bench::exitStatus();
}

#pragma once
// The agents tab's first section: the header with its summary, one row per
// visible agent (an approval row is a button that opens its card beneath),
// or the empty row. It follows the provider at once and moves its time texts
// on every 30 s while shown. The open card is the panel's
// `expandedApproval`, which the caller owns and which must outlive the view,
// as must the providers. Colours follow the palette it inherits. GUI thread
// only.

#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "MenuBar/Sections/AgentsPresenter.h"
#include "MenuBar/StatusProviders.h"

class QVBoxLayout;

namespace tarnwick {

class ApprovalCardView;
class PanelSectionHeader;
class PanelText;

// A placeholder row: symbol, title, a message that wraps, and an optional
// accessory beneath.
class EmptyRow : public QWidget {
public:
    EmptyRow(const QString& symbol, const QString& title, const QString& message, QWidget* accessory = nullptr,
             QWidget* parent = nullptr);
    PanelText* titleText() const { return title_; }
    PanelText* messageText() const { return message_; }

private:
    PanelText* title_;
    PanelText* message_;
};

class AgentsSectionView : public QWidget {
public:
    using Clock = std::function<Date()>;

    AgentsSectionView(AgentStatusProviding& agents, CompanionStatusProviding& companion,
                      std::optional<std::string>& expandedApproval, Clock clock = {}, QWidget* parent = nullptr);
    ~AgentsSectionView() override;

    // Draws again from the providers (the panel calls it when it opens).
    void refresh();

    // What tests and the accessibility tree read.
    std::optional<QString> summaryText() const;
    const std::vector<AgentsPresenter::Row>& rows() const { return rows_; }
    QWidget* rowWidget(const std::string& agentID) const;
    ApprovalCardView* openCard() const;
    EmptyRow* emptyRow() const { return empty_; }
    const QTimer& refreshTimer() const { return timer_; }
    // Clicks an approval row, as the pointer would.
    void tapRow(const std::string& agentID);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void rebuild();

    AgentStatusProviding& agents_;
    CompanionStatusProviding& companion_;
    std::optional<std::string>& expanded_;
    // The open card as last drawn: a change from it is animated.
    std::optional<std::string> shownExpanded_;
    Clock clock_;
    PanelSectionHeader* header_ = nullptr;
    QVBoxLayout* list_ = nullptr;
    QWidget* body_ = nullptr;
    EmptyRow* empty_ = nullptr;
    QPointer<ApprovalCardView> card_;
    // The row and request of the card shown last: a card that shows the
    // same row's next request takes clicks only after a moment.
    std::optional<std::pair<std::string, Uuid>> lastCard_;
    std::vector<AgentsPresenter::Row> rows_;
    std::vector<std::pair<std::string, QWidget*>> rowWidgets_;
    QTimer timer_;
    int agentsToken_ = 0;
    int companionToken_ = 0;
};

}  // namespace tarnwick

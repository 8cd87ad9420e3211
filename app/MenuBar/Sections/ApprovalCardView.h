#pragma once
// The approval card under an agent row: what the agent asks (the file it
// edits, or the command and its folder), Deny and Allow, the paired phone,
// and for a subagent's request when its terminal would ask. Made for one held request; its buttons decide exactly that
// request through the provider (Allow asks the owner first). The command block is selectable and scrolls, so a very
// long command never stretches the panel. GUI thread only; the provider must outlive the card.

#include <QWidget>

#include "MenuBar/Sections/ApprovalCardPresenter.h"

class QPlainTextEdit;

namespace tarnwick {

class PanelButton;
class PanelText;

class ApprovalCardView : public QWidget {
public:
    // `followsAnother`: the card takes the place of one of the same row that
    // showed another request (the session's next one, after a decision).
    // Its buttons then wait a moment before they take clicks, so that a
    // double click meant for the old card never decides the new one unseen.
    ApprovalCardView(ApprovalCardPresenter model, AgentStatusProviding& agents, QWidget* parent,
                     bool followsAnother = false);

    const ApprovalCardPresenter& model() const { return model_; }
    PanelButton* denyButton() const { return deny_; }
    PanelButton* allowButton() const { return allow_; }
    // Absent for the other kind of request or when not shown.
    PanelText* fileLabel() const { return file_; }
    PanelText* changeLabel() const { return change_; }
    PanelText* runsInLabel() const { return runsIn_; }
    QPlainTextEdit* commandView() const { return command_; }
    PanelText* alsoOnLabel() const { return alsoOn_; }
    PanelText* moreWaitingLabel() const { return moreWaiting_; }
    PanelText* subagentLabel() const { return subagent_; }

    // The command block shows this many lines before it scrolls.
    static constexpr int kCommandLines = 8;
    // The block's width in the panel, until the layout gives it one.
    static constexpr int kDefaultCommandWidth = 246;
    // How long a card that follows another keeps its buttons off.
    static constexpr int kFollowDelayMilliseconds = 600;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitCommand();
    void colorCommand();

    ApprovalCardPresenter model_;
    AgentStatusProviding& agents_;
    PanelText* file_ = nullptr;
    PanelText* change_ = nullptr;
    PanelText* runsIn_ = nullptr;
    QPlainTextEdit* command_ = nullptr;
    QString shownCommand_;
    PanelText* alsoOn_ = nullptr;
    PanelText* moreWaiting_ = nullptr;
    PanelText* subagent_ = nullptr;
    PanelButton* deny_ = nullptr;
    PanelButton* allow_ = nullptr;
};

}  // namespace tarnwick

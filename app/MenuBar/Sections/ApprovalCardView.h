#pragma once
// The approval card under an agent row: what the agent asks (the file it
// edits, or the command and its folder), Deny and Allow, and the paired
// phone. Made for one held request; its buttons decide exactly that request
// through the provider (Allow asks the owner first). The command block is
// selectable and scrolls, so a very long command never stretches the panel.
// GUI thread only; the provider must outlive the card.

#include <QFrame>

#include "MenuBar/Sections/ApprovalCardPresenter.h"

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace tarnwick {

class ApprovalCardView : public QFrame {
public:
    ApprovalCardView(ApprovalCardPresenter model, AgentStatusProviding& agents, QWidget* parent);

    const ApprovalCardPresenter& model() const { return model_; }
    QPushButton* denyButton() const { return deny_; }
    QPushButton* allowButton() const { return allow_; }
    // Absent for the other kind of request or when not shown.
    QLabel* fileLabel() const { return file_; }
    QLabel* changeLabel() const { return change_; }
    QLabel* runsInLabel() const { return runsIn_; }
    QPlainTextEdit* commandView() const { return command_; }
    QLabel* alsoOnLabel() const { return alsoOn_; }

    // The command block shows this many lines before it scrolls.
    static constexpr int kCommandLines = 8;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void fitCommand();

    ApprovalCardPresenter model_;
    AgentStatusProviding& agents_;
    QLabel* file_ = nullptr;
    QLabel* change_ = nullptr;
    QLabel* runsIn_ = nullptr;
    QPlainTextEdit* command_ = nullptr;
    QString shownCommand_;
    QLabel* alsoOn_ = nullptr;
    QPushButton* deny_ = nullptr;
    QPushButton* allow_ = nullptr;
};

}  // namespace tarnwick

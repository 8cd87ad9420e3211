#include "MenuBar/Sections/ApprovalCardView.h"

#include <QEvent>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QPainter>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "MenuBar/PanelControls.h"
#include "MenuBar/PanelSymbols.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

// The card sits under its row: its left edge lines up with the row's text
// column (8 of row inset, the 20 of the symbol and 10 of spacing).
constexpr int kLeft = 38, kTop = 2, kRight = 8, kBottom = 8, kPadding = 10;
constexpr int kCodePad = 8;

// The prominent button with the fingerprint symbol before its title.
class AllowButton : public PanelButton {
public:
    explicit AllowButton(QWidget* parent) : PanelButton("Allow", true, 30, parent) {}

protected:
    void paintContent(QPainter& p, const PanelColors& c) override {
        PanelButton::paintContent(p, c);
        const qreal title = QFontMetricsF(font()).horizontalAdvance(text());
        const qreal side = 13;
        const QRectF box(width() / 2.0 - title / 2 - 5 - side, (height() - side) / 2, side, side);
        PanelSymbols::draw(p, "touchid", box, look().whiteLabel ? QColor(Qt::white) : c.primary, 1.9);
    }
};

}  // namespace

ApprovalCardView::ApprovalCardView(ApprovalCardPresenter model, AgentStatusProviding& agents, QWidget* parent,
                                   bool followsAnother)
    : QWidget(parent), model_(std::move(model)), agents_(agents) {
    setObjectName("approvalCard");
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(kLeft + kPadding, kTop + kPadding, kRight + kPadding, kBottom + kPadding);
    stack->setSpacing(8);

    if (model_.kind == AgentApproval::Kind::edit) {
        auto* line = new QHBoxLayout;
        line->setSpacing(8);
        file_ = new PanelText(qs(model_.fileName), 11, QFont::Normal, PanelTone::secondary, this);
        file_->setToolTip(qs(model_.filePath));
        file_->setAccessibleName(qs(model_.fileAccessible));
        file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        change_ = new PanelText(qs(model_.changeText), 11, QFont::Normal, PanelTone::secondary, this);
        change_->setAccessibleName(qs(model_.changeAccessible));
        line->addWidget(file_, 1);
        line->addWidget(change_);
        stack->addLayout(line);
    } else {
        if (model_.runsIn) {
            runsIn_ = new PanelText(qs(*model_.runsIn), 11, QFont::Normal, PanelTone::secondary, this);
            runsIn_->setWraps(true);
            stack->addWidget(runsIn_);
        }
        command_ = new QPlainTextEdit(this);
        command_->setObjectName("command");
        command_->setReadOnly(true);
        command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        command_->setFrameShape(QFrame::NoFrame);
        command_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        command_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        command_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        mono.setPointSizeF(11.5 * 0.75);
        command_->setFont(mono);
        shownCommand_ = "$ " + qs(model_.command);
        command_->setPlainText(shownCommand_);
        command_->document()->setDocumentMargin(kCodePad);
        command_->setAccessibleName(qs(model_.commandAccessible));
        colorCommand();
        stack->addWidget(command_);
        fitCommand();
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    deny_ = new PanelButton("Deny", false, 30, this);
    allow_ = new AllowButton(this);
    buttons->addWidget(deny_, 1);
    buttons->addWidget(allow_, 1);
    connect(deny_, &QAbstractButton::clicked, this, [this] { model_.deny(agents_); });
    connect(allow_, &QAbstractButton::clicked, this, [this] { model_.allow(agents_); });
    stack->addLayout(buttons);
    if (followsAnother) {
        deny_->setEnabled(false);
        allow_->setEnabled(false);
        QTimer::singleShot(kFollowDelayMilliseconds, this, [this] {
            deny_->setEnabled(true);
            allow_->setEnabled(true);
        });
    }

    if (model_.alsoOn) {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        line->addWidget(new PanelSymbol("iphone", 11, PanelTone::secondary, this));
        alsoOn_ = new PanelText(qs(*model_.alsoOn), 11, QFont::Normal, PanelTone::secondary, this);
        line->addWidget(alsoOn_, 1);
        stack->addLayout(line);
    }
    if (model_.subagentNote) {
        subagent_ = new PanelText(qs(*model_.subagentNote), 11, QFont::Normal, PanelTone::secondary, this);
        subagent_->setWraps(true);
        stack->addWidget(subagent_);
    }
    if (model_.moreWaiting) {
        moreWaiting_ = new PanelText(qs(*model_.moreWaiting), 11, QFont::Normal, PanelTone::secondary, this);
        stack->addWidget(moreWaiting_);
    }
}

void ApprovalCardView::colorCommand() {
    // Drawn over the card's own code background; the text in the primary tone.
    const PanelColors c = PanelColor::of(this);
    QPalette pal = command_->palette();
    pal.setColor(QPalette::Base, Qt::transparent);
    pal.setColor(QPalette::Text, c.primary);
    command_->setPalette(pal);
    command_->viewport()->setAutoFillBackground(false);
    // The prompt sign is in the tertiary tone, the command in the primary.
    QTextCursor prompt(command_->document());
    prompt.setPosition(0);
    prompt.setPosition(2, QTextCursor::KeepAnchor);
    QTextCharFormat format;
    format.setForeground(c.tertiary);
    prompt.setCharFormat(format);
}

void ApprovalCardView::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    if (command_ && event->type() == QEvent::PaletteChange) colorCommand();
}

void ApprovalCardView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    if (command_) fitCommand();
}

void ApprovalCardView::fitCommand() {
    // Short commands take their own height; long ones scroll inside a block
    // of kCommandLines lines instead of growing the panel. Only what can show
    // is laid out to measure: the first lines, each cut where it must wrap
    // past the block anyway.
    const QFontMetricsF fm(command_->font());
    const qreal margin = command_->document()->documentMargin();
    const int width = command_->width() > 50 ? command_->width() : kDefaultCommandWidth;
    const qreal room = std::max<qreal>(40, width - 2 * margin - command_->verticalScrollBar()->sizeHint().width());
    QString head;
    int lines = 0;
    for (qsizetype start = 0; start <= shownCommand_.size() && lines <= kCommandLines; ++lines) {
        qsizetype end = shownCommand_.indexOf('\n', start);
        if (end < 0) end = shownCommand_.size();
        if (!head.isEmpty()) head += '\n';
        head += shownCommand_.mid(start, std::min<qsizetype>(end - start, 4096));
        start = end + 1;
    }
    QTextDocument probe;
    probe.setDefaultFont(command_->font());
    probe.setDocumentMargin(0);
    probe.setPlainText(head);
    probe.setTextWidth(room);
    const qreal most = kCommandLines * fm.lineSpacing();
    const qreal wanted = probe.size().height();
    command_->setVerticalScrollBarPolicy(wanted > most + 1 ? Qt::ScrollBarAsNeeded : Qt::ScrollBarAlwaysOff);
    const int height = static_cast<int>(std::ceil(std::min(wanted, most) + 2 * margin)) + 2;
    if (command_->height() != height) command_->setFixedHeight(height);
}

void ApprovalCardView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const PanelColors c = PanelColor::of(this);
    p.setBrush(c.fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(kLeft, kTop, -kRight, -kBottom), 10, 10);
    if (command_) {
        p.setBrush(c.codeBackground);
        p.drawRoundedRect(QRectF(command_->geometry()), 7, 7);
    }
}

}  // namespace tarnwick

#include "MenuBar/Sections/ApprovalCardView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "MenuBar/Sections/SectionStyle.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

namespace {

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QLabel* plainLabel(const QString& text, const char* object, QWidget* parent) {
    auto* l = new QLabel(parent);
    // Agent text is shown as text, never interpreted as markup or a link.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setObjectName(object);
    return l;
}

}  // namespace

ApprovalCardView::ApprovalCardView(ApprovalCardPresenter model, AgentStatusProviding& agents, QWidget* parent)
    : QFrame(parent), model_(std::move(model)), agents_(agents) {
    setObjectName("approvalCard");
    setAccessibleName("Request");
    auto* stack = new QVBoxLayout(this);
    // The card's left edge lines up with the row's text column.
    stack->setContentsMargins(38 + 10, 2 + 10, 8 + 10, 8 + 10);
    stack->setSpacing(8);

    if (model_.kind == AgentApproval::Kind::edit) {
        auto* line = new QHBoxLayout;
        file_ = plainLabel(qs(model_.fileName), "small", this);
        file_->setToolTip(qs(model_.filePath));
        file_->setAccessibleName(qs(model_.fileAccessible));
        file_->setMinimumWidth(0);
        file_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        change_ = plainLabel(qs(model_.changeText), "small", this);
        change_->setAccessibleName(qs(model_.changeAccessible));
        line->addWidget(file_, 1);
        line->addWidget(change_);
        stack->addLayout(line);
    } else {
        if (model_.runsIn) {
            runsIn_ = plainLabel(qs(*model_.runsIn), "small", this);
            runsIn_->setWordWrap(true);
            stack->addWidget(runsIn_);
        }
        command_ = new QPlainTextEdit(this);
        command_->setObjectName("code");
        command_->setReadOnly(true);
        command_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        shownCommand_ = "$ " + qs(model_.command);
        command_->setPlainText(shownCommand_);
        command_->setAccessibleName(qs(model_.commandAccessible));
        command_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
        command_->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        command_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        QFont mono("monospace");
        mono.setStyleHint(QFont::Monospace);
        mono.setPixelSize(12);
        command_->setFont(mono);
        command_->document()->setDocumentMargin(2);
        stack->addWidget(command_);
        fitCommand();
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    deny_ = new QPushButton("Deny", this);
    deny_->setObjectName("plain");
    allow_ = new QPushButton("Allow", this);
    allow_->setObjectName("prominent");
    QPixmap touch(28, 28);
    touch.fill(Qt::transparent);
    {
        QPainter p(&touch);
        p.setRenderHint(QPainter::Antialiasing);
        SectionStyle::Symbol::paint(p, QRectF(2, 2, 24, 24), "touchid", Qt::white);
    }
    allow_->setIcon(QIcon(touch));
    for (auto* b : {deny_, allow_}) {
        b->setCursor(Qt::PointingHandCursor);
        b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        b->setAutoDefault(false);
        buttons->addWidget(b, 1);
    }
    connect(deny_, &QPushButton::clicked, this, [this] { model_.deny(agents_); });
    connect(allow_, &QPushButton::clicked, this, [this] { model_.allow(agents_); });
    stack->addLayout(buttons);

    if (model_.alsoOn) {
        auto* line = new QHBoxLayout;
        line->setSpacing(4);
        line->addWidget(new SectionStyle::Symbol("iphone", SectionStyle::colors(this).secondary, 12, this));
        alsoOn_ = plainLabel(qs(*model_.alsoOn), "small", this);
        line->addWidget(alsoOn_, 1);
        stack->addLayout(line);
    }
}

void ApprovalCardView::resizeEvent(QResizeEvent* event) {
    QFrame::resizeEvent(event);
    if (command_) fitCommand();
}

void ApprovalCardView::fitCommand() {
    // Short commands take their own height; long ones scroll inside a block
    // of kCommandLines lines instead of growing the panel. Only the lines
    // that can show are measured, and each only as far as it can wrap.
    const QFontMetricsF fm(command_->font());
    const double room = std::max(40.0, command_->viewport()->width() - 2 * command_->document()->documentMargin());
    const QString& text = shownCommand_;
    int lines = 0;
    for (qsizetype start = 0; start <= text.size() && lines < kCommandLines;) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0) end = text.size();
        const QString line = text.mid(start, std::min<qsizetype>(end - start, 4096));
        lines += std::max(1, static_cast<int>(std::ceil(fm.horizontalAdvance(line) / room)));
        start = end + 1;
    }
    lines = std::clamp(lines, 1, kCommandLines);
    const int height = static_cast<int>(std::ceil(lines * fm.lineSpacing())) +
                       2 * static_cast<int>(command_->document()->documentMargin()) + 2 * command_->frameWidth() + 10;
    if (command_->height() != height) command_->setFixedHeight(height);
}

void ApprovalCardView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(SectionStyle::colors(this).fill);
    p.drawRoundedRect(QRectF(rect()).adjusted(38, 2, -8, -8), 10, 10);
}

}  // namespace tarnwick

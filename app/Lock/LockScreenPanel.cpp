#include "Lock/LockScreenPanel.h"

#include <QDateTime>
#include <QEvent>
#include <QGraphicsDropShadowEffect>
#include <QGraphicsPixmapItem>
#include <QGraphicsScene>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPaintEvent>
#include <QPainter>
#include <QPushButton>
#include <QRegularExpression>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionFrame>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "Lock/LockBadge.h"
#include "Views/PINInputView.h"

namespace tarnwick {
namespace {

QColor qcolor(Rgba c) {
    const int grey = c.white >= 0.5 ? 255 : 0;
    return QColor(grey, grey, grey, static_cast<int>(std::lround(c.alpha * 255)));
}

QString css(Rgba c) {
    const int grey = c.white >= 0.5 ? 255 : 0;
    return QString("rgba(%1,%1,%1,%2)").arg(grey).arg(static_cast<int>(std::lround(c.alpha * 255)));
}

QLabel* makeLabel(QWidget* parent, const QString& text, int size, QFont::Weight weight) {
    auto* label = new QLabel(text, parent);
    QFont font = label->font();
    font.setPixelSize(size);
    font.setWeight(weight);
    label->setFont(font);
    label->setAlignment(Qt::AlignCenter);
    return label;
}

void colour(QLabel* label, Rgba color) {
    label->setStyleSheet(QString("color: %1; background: transparent;").arg(css(color)));
}

// A label's drop shadow, drawn once and kept: the lines stand over a
// background that may change 30 times a second (a video), and Qt's own
// effect renders the label and blurs it again at every repaint beneath it,
// on the GUI thread. Made with Qt's own effect, so it looks the same; made
// again only when what the label shows changes.
class KeptTextShadow final : public QGraphicsEffect {
public:
    explicit KeptTextShadow(QLabel* label) : QGraphicsEffect(label), label_(label) {}

    void setShadow(const QColor& colour, qreal blurRadius, QPointF offset) {
        if (colour == colour_ && blurRadius == blurRadius_ && offset == offset_) return;
        colour_ = colour;
        blurRadius_ = blurRadius;
        offset_ = offset;
        kept_ = {};
        updateBoundingRect();
        update();
    }

    QRectF boundingRectFor(const QRectF& rect) const override {
        return rect.united(rect.translated(offset_).adjusted(-blurRadius_, -blurRadius_, blurRadius_, blurRadius_));
    }

protected:
    void draw(QPainter* painter) override {
        if (making_) {
            drawSource(painter);
            return;
        }
        const Key key{label_->text(), label_->font(), label_->styleSheet(), label_->size(),
                      label_->devicePixelRatioF()};
        if (kept_.isNull() || !(key == key_)) {
            kept_ = make(key);
            key_ = key;
        }
        const QRectF bounds = boundingRectFor(QRectF(label_->rect()));
        painter->drawImage(bounds.topLeft(), kept_);
    }

private:
    struct Key {
        QString text;
        QFont font;
        QString style;
        QSize size;
        qreal ratio = 1;
        bool operator==(const Key&) const = default;
    };

    // The label and its shadow, as Qt's effect draws them, over the label's bounds with the shadow's.
    QImage make(const Key& key) {
        QImage text(key.size * key.ratio, QImage::Format_ARGB32_Premultiplied);
        text.setDevicePixelRatio(key.ratio);
        text.fill(Qt::transparent);
        making_ = true;
        label_->render(&text, QPoint(), QRegion(), QWidget::DrawChildren);
        making_ = false;
        QGraphicsScene scene;
        QGraphicsPixmapItem* item = scene.addPixmap(QPixmap::fromImage(text));
        auto* effect = new QGraphicsDropShadowEffect;
        effect->setColor(colour_);
        effect->setBlurRadius(blurRadius_);
        effect->setOffset(offset_);
        item->setGraphicsEffect(effect);
        const QRectF bounds = boundingRectFor(QRectF(QPointF(0, 0), QSizeF(key.size)));
        QImage made((bounds.size() * key.ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        made.setDevicePixelRatio(key.ratio);
        made.fill(Qt::transparent);
        QPainter painter(&made);
        scene.render(&painter, QRectF(QPointF(0, 0), bounds.size()), bounds);
        return made;
    }

    QLabel* label_;
    QColor colour_;
    qreal blurRadius_ = 0;
    QPointF offset_;
    Key key_;
    QImage kept_;
    bool making_ = false;
};

void shadow(QLabel* label, LockForegroundAppearance appearance) {
    auto* effect = dynamic_cast<KeptTextShadow*>(label->graphicsEffect());
    if (!effect) {
        effect = new KeptTextShadow(label);
        label->setGraphicsEffect(effect);
    }
    const LockTextShadow shadow = LockTextShadow::forAppearance(appearance);
    effect->setShadow(qcolor(shadow.colour), shadow.blurRadius, QPointF(shadow.dx, shadow.dy));
}

// Where a one-line label's words are drawn, in its own coordinates: the ink
// of its text, centred as the label centres it.
QRect inkBox(const QLabel* label) {
    const QString text = label->text();
    if (text.isEmpty()) return {};
    const QFontMetrics metrics(label->font());
    const QRect area = label->contentsRect();
    const int left = area.left() + (area.width() - metrics.horizontalAdvance(text)) / 2;
    const int baseline = area.top() + (area.height() - metrics.height()) / 2 + metrics.ascent();
    return metrics.tightBoundingRect(text).translated(left, baseline);
}

// Around a line's words, what a little of what stands beside them counts too.
constexpr int kLineMargin = 4;

// Around the lines, what the shade holds at its full strength.
constexpr int kShadeMarginX = 16, kShadeMarginY = 10;
// Steps the shade's extent moves in: the clock's new words, a little wider or
// narrower each minute, leave it where it was.
constexpr int kShadeStep = 16;

// One soft shade behind the column's lines, of the tone opposite to the
// text's: as opaque as the line that needs it most, over the whole block of
// lines that show, and fading to nothing over a distance about two thirds of
// the block's height (no less than a short block's whole height). Every line
// stands on the same shade, and its edge is far too gradual to read as a box:
// it reads as a dimming of what is behind the column. It lies on the window itself, right under the blocks that hold
// the lines, and follows them wherever the layout puts them.
class ColumnShade final : public QWidget {
public:
    ColumnShade(std::vector<QLabel*> lines, QWidget* window, QWidget* lowest)
        : QWidget(window), lines_(std::move(lines)), lowest_(lowest) {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        hide();
        std::vector<QWidget*> watched;
        for (QLabel* line : lines_) {
            for (QWidget* w = line; w && w != window; w = w->parentWidget()) {
                if (std::find(watched.begin(), watched.end(), w) != watched.end()) continue;
                w->installEventFilter(this);
                watched.push_back(w);
            }
        }
    }
    void setLook(const LockLineLook& look) {
        if (look == look_) return;
        look_ = look;
        picture_ = QImage();
        follow();
        update();
    }
    void follow() {
        QRect block;
        for (QLabel* line : lines_) {
            const QRect ink = inkBox(line);
            if (ink.isEmpty() || !line->isVisibleTo(parentWidget())) continue;
            block |= ink.translated(line->mapTo(parentWidget(), QPoint(0, 0)));
        }
        if (look_.shade <= 0 || block.isEmpty()) {
            hide();
            return;
        }
        // Centred on the column, in whole steps either way.
        const int half = (block.width() / 2 + kShadeMarginX + kShadeStep - 1) / kShadeStep * kShadeStep;
        const int centre = block.center().x();
        const QRect core(centre - half, block.top() - kShadeMarginY, 2 * half, block.height() + 2 * kShadeMarginY);
        const int fade = std::max(96, core.height() * 2 / 3);
        const QRect area = core.adjusted(-fade, -fade, fade, fade);
        if (area != geometry() || fade != fade_) {
            fade_ = fade;
            picture_ = QImage();
            setGeometry(area);
        }
        stackUnder(lowest_);
        show();
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        const QEvent::Type type = event->type();
        if (watched->isWidgetType() &&
            (type == QEvent::Move || type == QEvent::Resize || type == QEvent::Show || type == QEvent::Hide))
            follow();
        return false;
    }
    void paintEvent(QPaintEvent* event) override {
        if (picture_.size() != size()) picture_ = drawn();
        QPainter painter(this);
        painter.drawImage(event->rect(), picture_, event->rect());
    }

private:
    QImage drawn() const {
        QImage picture(size(), QImage::Format_ARGB32_Premultiplied);
        const QRect core = rect().adjusted(fade_, fade_, -fade_, -fade_);
        const int tone = look_.appearance == LockForegroundAppearance::light ? 0 : 255;
        for (int y = 0; y < picture.height(); ++y) {
            auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
            const int dy = std::max({0, core.top() - y, y - core.bottom()});
            for (int x = 0; x < picture.width(); ++x) {
                const int dx = std::max({0, core.left() - x, x - core.right()});
                // Smoothly from the full shade at the core's edge to nothing at the fade's.
                const double t = std::min(1.0, std::hypot(dx, dy) / fade_);
                const double alpha = look_.shade * (1 - t * t * (3 - 2 * t));
                const int a = int(std::lround(alpha * 255));
                const int c = tone * a / 255;
                row[x] = qRgba(c, c, c, a);
            }
        }
        return picture;
    }

    std::vector<QLabel*> lines_;
    QWidget* lowest_;  // the lowest of the window's children that hold the lines
    LockLineLook look_;
    int fade_ = 96;
    QImage picture_;
};

// A secure field whose hint stays while it has the focus. Qt hides the
// placeholder of a centred field that has the focus, and the lock's field has
// it from the start: the user would never see what it takes. Qt also puts the
// caret of an empty centred field in the middle, right through the hint: while
// the hint shows, the field's text area is cut down to a strip that ends just
// before the hint, so that the caret blinks there, clear of its letters.
class HintedSecureField final : public QLineEdit {
public:
    explicit HintedSecureField(QWidget* parent) : QLineEdit(parent) {
        connect(this, &QLineEdit::textChanged, this, [this] { placeCaret(); });
    }
    void setHintColour(QColor hint) {
        hint_ = hint;
        QPalette palette = this->palette();
        palette.setColor(QPalette::PlaceholderText, hint);
        setPalette(palette);
        update();
    }

protected:
    void focusInEvent(QFocusEvent* event) override {
        // Before Qt draws the caret for the first time.
        focused_ = true;
        placeCaret();
        QLineEdit::focusInEvent(event);
    }
    void focusOutEvent(QFocusEvent* event) override {
        QLineEdit::focusOutEvent(event);
        focused_ = false;
        placeCaret();
    }
    void resizeEvent(QResizeEvent* event) override {
        QLineEdit::resizeEvent(event);
        placeCaret();
    }
    void paintEvent(QPaintEvent* event) override {
        QLineEdit::paintEvent(event);
        if (!hintShown()) return;
        QPainter painter(this);
        painter.setPen(hint_);
        painter.setFont(font());
        painter.drawText(hintArea(), Qt::AlignCenter, hintText());
    }

private:
    // Qt's own margin inside the text area, either side.
    static constexpr int kLineMargin = 2;
    // The caret's gap to the hint's first letter; room beside the caret in its strip.
    static constexpr int kCaretGap = 6, kCaretRoom = 4;

    // Between the focus coming and going, as Qt shows the caret.
    bool hintShown() const { return focused_ && text().isEmpty() && !placeholderText().isEmpty(); }
    // Where the text goes in the whole field, whatever strip the caret is held in.
    QRect hintArea() const {
        QStyleOptionFrame option;
        initStyleOption(&option);
        return style()->subElementRect(QStyle::SE_LineEditContents, &option, this);
    }
    QString hintText() const { return fontMetrics().elidedText(placeholderText(), Qt::ElideRight, hintArea().width()); }
    void placeCaret() {
        QMargins margins;
        if (hintShown()) {
            const QRect area = hintArea();
            const QFontMetrics metrics = fontMetrics();
            const int hintLeft = area.left() + (area.width() - metrics.horizontalAdvance(hintText())) / 2;
            // Qt centres an empty line in its text area, keeping room for the
            // font's widest overhangs each side; a strip with less room would
            // have it keep the caret wherever it last drew it.
            const int leftRoom = std::max(0, -metrics.minLeftBearing());
            const int rightRoom = std::max(0, -metrics.minRightBearing());
            const int line = leftRoom + rightRoom + 1 + kCaretRoom;
            const int caretInLine = (line - 1 - rightRoom) / 2 + leftRoom;
            const int lineLeft = std::max(area.left() + kLineMargin, hintLeft - kCaretGap - caretInLine);
            margins = QMargins(lineLeft - kLineMargin - area.left(), 0,
                               std::max(0, area.right() - kLineMargin - (lineLeft + line - 1)), 0);
        }
        if (margins != textMargins()) setTextMargins(margins);
    }

    QColor hint_;
    bool focused_ = false;
};

QLineEdit* makeSecureInput(QWidget* parent, const QString& placeholder, bool glass, std::function<void()> action) {
    auto* field = new HintedSecureField(parent);
    field->setEchoMode(QLineEdit::Password);
    field->setPlaceholderText(placeholder);
    field->setAlignment(Qt::AlignCenter);
    QFont font = field->font();
    font.setPixelSize(17);
    field->setFont(font);
    // Typed secrets must not leave the field through the clipboard or a drag.
    field->setContextMenuPolicy(Qt::NoContextMenu);
    field->setDragEnabled(false);
    if (glass) {
        field->setFixedSize(320, 54);
    } else {
        field->setFixedWidth(300);
    }
    QObject::connect(field, &QLineEdit::returnPressed, field, [action = std::move(action)] {
        if (action) action();
    });
    return field;
}

void colour(QLineEdit* input, bool glass, LockForegroundAppearance appearance, const LockForegroundColors& colors) {
    auto* field = static_cast<HintedSecureField*>(input);
    // On glass the hint takes the foreground's placeholder colour; on the
    // plain white field a dark grey, whatever the foreground.
    field->setHintColour(glass ? qcolor(colors.glassPlaceholder) : QColor(0, 0, 0, 125));
    const bool dark = appearance == LockForegroundAppearance::dark;
    if (glass) {
        field->setStyleSheet(QString("QLineEdit { border: 1px solid %1; border-radius: 16px; background: %2; color: %3;"
                                     " padding: 0 18px; }")
                                 .arg(dark ? "rgba(255,255,255,158)" : "rgba(255,255,255,87)")
                                 .arg(dark ? "rgba(255,255,255,56)" : "rgba(255,255,255,26)")
                                 .arg(css(colors.glassText)));
    } else {
        // The bezel's dark edge keeps the white field apart from a light background.
        field->setStyleSheet(QString("QLineEdit { background: rgba(255,255,255,%1); border: 1px solid rgba(0,0,0,%2);"
                                     " border-radius: 6px; padding: 3px; }")
                                 .arg(dark ? 199 : 235)
                                 .arg(dark ? 82 : 41));
    }
}

void colour(QPushButton* button, int fontSize, Rgba color) {
    button->setStyleSheet(QString("QPushButton { border: none; color: %1; font-size: %2px; font-weight: 500; }")
                              .arg(css(color))
                              .arg(fontSize));
}

}  // namespace

LockScreenPanel::LockScreenPanel(QScreen* screen, std::optional<DisplayId> displayId, const LockPanelContent& content)
    : window_(std::make_unique<LockWindow>(screen, displayId)),
      displayId_(displayId),
      displayName_(screen->name()),
      glass_(content.glass),
      appearance_(content.appearance) {
    const LockPanelLayout& l = content.layout;
    QWidget* root = window_.get();
    QPalette palette = root->palette();
    palette.setColor(QPalette::Window, QColor(5, 5, 5));  // the plain background until another is installed
    root->setPalette(palette);
    if (content.installBackground) {
        // The background may tell at once which foreground reads over it,
        // before anything is drawn in the other one.
        LockBackground::ForegroundListener follow;
        if (content.followsBackground)
            follow = [this](const LockBackground::ForegroundJudge& judge) { followBackground(judge); };
        content.installBackground(root, screen, std::move(follow));
    }

    auto* outer = new QVBoxLayout(root);
    outer->setContentsMargins(0, l.clockTop, 0, l.statusBottom);
    outer->setSpacing(0);

    time_ = makeLabel(root, "", l.timeFontSize, QFont::DemiBold);
    date_ = makeLabel(root, "", l.dateFontSize, QFont::Medium);
    outer->addWidget(time_, 0, Qt::AlignHCenter);
    outer->addWidget(date_, 0, Qt::AlignHCenter);
    outer->addStretch(1);

    stack_ = new QWidget(root);
    // Its place is kept while it is hidden: the inactive panels judge their
    // foreground over it too, and the clock does not move when it shows.
    QSizePolicy keepPlace = stack_->sizePolicy();
    keepPlace.setRetainSizeWhenHidden(true);
    stack_->setSizePolicy(keepPlace);
    auto* column = new QVBoxLayout(stack_);
    column->setSpacing(14);
    column->setAlignment(Qt::AlignHCenter);
    badge_ = new LockBadge(stack_, 76);
    badge_->setAccessibleName("Locked");
    column->addWidget(badge_, 0, Qt::AlignHCenter);
    column->addSpacing(l.spacingAfterBadge - 14);
    title_ = makeLabel(stack_, QString::fromStdString(l.title), l.titleFontSize, QFont::DemiBold);
    column->addWidget(title_);
    column->addSpacing(4 - 14);
    subtitle_ = makeLabel(stack_, QString::fromStdString(l.subtitle), l.subtitleFontSize, QFont::Normal);
    column->addWidget(subtitle_);
    column->addSpacing(l.spacingAfterSubtitle - 14);

    if (l.extraButton == LockPanelLayout::ExtraButton::forgotPin) {
        auto* holder = new QWidget(stack_);
        auto* holderLayout = new QVBoxLayout(holder);
        holderLayout->setContentsMargins(0, 0, 0, 0);
        PINInputView::Options pin;
        pin.length = l.pinLength;
        pin.usesLightContent = appearance_ == LockForegroundAppearance::light;
        pin.glassEnabled = content.glass;
        pin.compact = l.compact;
        if (content.touchIDAvailable) pin.onTouchID = content.onTouchID;
        pin.onComplete = content.onPinComplete;
        pinInput_ = new PINInputView(std::move(pin), holder);
        recoveryContainer_ = new QWidget(holder);
        auto* recoveryLayout = new QVBoxLayout(recoveryContainer_);
        recoveryLayout->setContentsMargins(0, 0, 0, 0);
        recoveryField_ = makeSecureInput(recoveryContainer_, "Recovery code", content.glass, content.onSubmitRecovery);
        recoveryLayout->addWidget(recoveryField_, 0, Qt::AlignCenter);
        recoveryContainer_->hide();
        holder->setFixedWidth(320);
        holderLayout->addWidget(pinInput_, 0, Qt::AlignHCenter | Qt::AlignTop);
        holderLayout->addWidget(recoveryContainer_, 0, Qt::AlignCenter);
        column->addWidget(holder, 0, Qt::AlignHCenter);
        extraButton_ = new QPushButton("Forgot PIN?", stack_);
        QObject::connect(extraButton_, &QPushButton::clicked, extraButton_, [cb = content.onToggleRecovery] {
            if (cb) cb();
        });
    } else {
        passwordField_ =
            makeSecureInput(stack_, QString::fromStdString(l.placeholder), content.glass, content.onSubmitPassword);
        column->addWidget(passwordField_, 0, Qt::AlignHCenter);
        if (l.extraButton == LockPanelLayout::ExtraButton::touchID) {
            column->addSpacing(8 - 14);
            extraButton_ = new QPushButton("Use Touch ID", stack_);
            QObject::connect(extraButton_, &QPushButton::clicked, extraButton_, [cb = content.onTouchID] {
                if (cb) cb();
            });
        }
    }
    if (extraButton_) {
        extraButton_->setFlat(true);
        extraButton_->setFocusPolicy(Qt::NoFocus);
        column->addWidget(extraButton_, 0, Qt::AlignHCenter);
    }
    outer->addWidget(stack_, 0, Qt::AlignHCenter);
    outer->addStretch(1);
    status_ = new LockStatusView(root);
    outer->addWidget(status_, 0, Qt::AlignHCenter);

    const LockLineLook plain{content.appearance, 0};
    lines_ = {LineOfText{time_, LockTextRole::primary, plain}, LineOfText{date_, LockTextRole::secondary, plain},
              LineOfText{title_, LockTextRole::primary, plain}, LineOfText{subtitle_, LockTextRole::secondary, plain}};
    shade_ = new ColumnShade({time_, date_, title_, subtitle_}, root, time_);

    stack_->hide();
    status_->hide();
    updateClock();
    judgeBlocks();
    applyAppearance();
}

namespace {

// Around the column: a little of what stands beside it counts too.
constexpr int kBlockMarginX = 24, kBlockMarginY = 8;

}  // namespace

QRect LockScreenPanel::lineArea(const QLabel* label) const {
    const QRect ink = inkBox(label);
    const QRect inLabel = ink.isEmpty() ? label->rect() : ink;
    return inLabel.translated(label->mapTo(window_.get(), QPoint(0, 0)))
        .adjusted(-kLineMargin, -kLineMargin, kLineMargin, kLineMargin);
}

QRect LockScreenPanel::padlockArea() const {
    return badge_->padlock()
        .boundingRect()
        .toAlignedRect()
        .translated(badge_->mapTo(window_.get(), QPoint(0, 0)))
        .adjusted(-kLineMargin, -kLineMargin, kLineMargin, kLineMargin);
}

QRect LockScreenPanel::columnArea() const {
    return stack_->geometry().adjusted(-kBlockMarginX, -kBlockMarginY, kBlockMarginX, kBlockMarginY);
}

void LockScreenPanel::followBackground(const LockBackground::ForegroundJudge& judge) {
    judge_ = judge;
    // Called from the background's install, before the texts exist; they take it when made.
    if (time_ && judgeBlocks()) applyAppearance();
}

bool LockScreenPanel::judgeBlocks() {
    if (!judge_) return false;
    // The lines where they stand now: a window that just changed its size
    // tells its background before its layout hears of it.
    if (QLayout* layout = window_->layout()) {
        layout->activate();
        layout->setGeometry(window_->rect());
    }
    // One foreground and one shade for every line that shows: of the two
    // foregrounds, the one whose shade can be the fainter, each line asking
    // for what it needs over what stands behind its own words.
    std::optional<LockForegroundAppearance> own;
    std::array<LockLineLook, 2> column{LockLineLook{LockForegroundAppearance::light, 0},
                                       LockLineLook{LockForegroundAppearance::dark, 0}};
    for (const LineOfText& line : lines_) {
        if (!line.label->isVisibleTo(window_.get())) continue;
        const QRect area = lineArea(line.label);
        if (!own) own = judge_(area, line.role, std::nullopt).appearance;
        for (LockLineLook& look : column)
            look.shade = std::max(look.shade, judge_(area, line.role, look.appearance).shade);
    }
    // The padlock stands among the lines, in their foreground and on their
    // shade: what it needs to read on its disc counts as a line's need.
    if (badge_ && badge_->isVisibleTo(window_.get())) {
        const QRect area = padlockArea();
        for (LockLineLook& look : column)
            look.shade = std::max(look.shade, judge_(area, LockTextRole::badge, look.appearance).shade);
    }
    LockLineLook chosen = column[0].shade < column[1].shade ? column[0] : column[1];
    // Alike, the first line's own foreground: the one it would read in alone.
    if (own && std::abs(column[0].shade - column[1].shade) < 0.005)
        chosen = column[own == LockForegroundAppearance::dark];
    bool changed = false;
    for (LineOfText& line : lines_) {
        changed = changed || chosen != line.look;
        line.look = chosen;
    }
    const LockForegroundAppearance appearance = judge_(columnArea(), LockTextRole::secondary, std::nullopt).appearance;
    changed = changed || appearance != appearance_;
    appearance_ = appearance;
    return changed;
}

void LockScreenPanel::applyAppearance() {
    for (LineOfText& line : lines_) {
        const auto colours = LockForegroundColors::forAppearance(line.look.appearance);
        colour(line.label, line.role == LockTextRole::primary ? colours.primary : colours.secondary);
        shadow(line.label, line.look.appearance);
    }
    static_cast<ColumnShade*>(shade_)->setLook(lines_[0].look);
    const auto lineColours = LockForegroundColors::forAppearance(lines_[0].look.appearance);
    badge_->setColors(qcolor(lineColours.badgeFill), qcolor(lineColours.badgeBorder), qcolor(lineColours.primary));
    const auto colors = LockForegroundColors::forAppearance(appearance_);
    if (passwordField_) colour(passwordField_, glass_, appearance_, colors);
    if (recoveryField_) colour(recoveryField_, glass_, appearance_, colors);
    if (pinInput_) pinInput_->setLightContent(appearance_ == LockForegroundAppearance::light);
    if (extraButton_ && pinInput_) colour(extraButton_, 12, colors.secondary);
    if (extraButton_ && !pinInput_) colour(extraButton_, 13, colors.touchIDButton);
}

bool LockScreenPanel::showsRecovery() const {
    return recoveryContainer_ && !recoveryContainer_->isHidden();
}

void LockScreenPanel::setActive(bool active) {
    active_ = active;
    stack_->setVisible(active);
    status_->setVisible(active);
    // The lines that show are the ones the shade and the foreground are for.
    if (judgeBlocks()) applyAppearance();
}

void LockScreenPanel::setInputsEnabled(bool enabled) {
    if (passwordField_) passwordField_->setEnabled(enabled);
    if (recoveryField_) recoveryField_->setEnabled(enabled);
    if (pinInput_) pinInput_->setInputEnabled(enabled);
}

void LockScreenPanel::adoptInput(const LockScreenPanel& other) {
    if (passwordField_) passwordField_->setText(other.passwordField_ ? other.passwordField_->text() : QString());
    if (pinInput_) pinInput_->setDigits(other.pinInput_ ? other.pinInput_->digits() : std::string());
    if (recoveryField_) recoveryField_->setText(other.recoveryField_ ? other.recoveryField_->text() : QString());
    if (recoveryContainer_ && pinInput_) {
        const bool recovery = other.showsRecovery();
        recoveryContainer_->setVisible(recovery);
        pinInput_->setVisible(!recovery);
    }
}

void LockScreenPanel::clearInput() {
    if (passwordField_) passwordField_->clear();
    if (pinInput_) pinInput_->setDigits({});
    if (recoveryField_) recoveryField_->clear();
}

void LockScreenPanel::updateClock() {
    const QDateTime now = QDateTime::currentDateTime();
    const QLocale locale;
    // Hours and minutes in the locale's own style; some locales' short form
    // (the C locale's among them) carries seconds, which a lock clock does not show.
    static const QRegularExpression seconds("[:.]?s{1,2}");
    QString format = locale.timeFormat(QLocale::ShortFormat);
    format.remove(seconds);
    const QString time = locale.toString(now.time(), format.trimmed());
    const QString date = locale.toString(now.date(), "dddd d MMMM");
    if (time == time_->text() && date == date_->text()) return;
    time_->setText(time);
    date_->setText(date);
    // New words stand over a little else: once a minute, not every second.
    if (judgeBlocks()) applyAppearance();
    static_cast<ColumnShade*>(shade_)->follow();
}

}  // namespace tarnwick

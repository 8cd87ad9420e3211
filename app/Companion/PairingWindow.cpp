#include "Companion/PairingWindow.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <utility>

namespace tarnwick {

namespace {

enum class Symbol { phone, checkCircle, clock, clockAlert, shieldCheck };

// The secondary ink: the text colour faded toward the background. Taken from
// both rather than the palette's placeholder, whose alpha a style sheet drops.
QColor secondaryInk(const QPalette& theme) {
    const QColor a = theme.color(QPalette::WindowText), b = theme.color(QPalette::Window);
    const auto mix = [](int x, int y) { return (x * 55 + y * 45) / 100; };
    return QColor(mix(a.red(), b.red()), mix(a.green(), b.green()), mix(a.blue(), b.blue()));
}

// The few glyphs the window needs, drawn as lines so they look the same on
// every desktop, icon theme or none.
class SymbolView : public QWidget {
public:
    // `ring`: the symbol in a filled circle, as the screens' headline.
    SymbolView(Symbol symbol, int side, bool ring, const QPalette& theme, QWidget* parent)
        : QWidget(parent), symbol_(symbol), ring_(ring) {
        setFixedSize(side, side);
        setAttribute(Qt::WA_TranslucentBackground);
        const bool dark = theme.color(QPalette::Window).lightness() < 128;
        ink_ = ring ? theme.color(QPalette::WindowText) : secondaryInk(theme);
        fill_ = dark ? QColor(255, 255, 255, 28) : QColor(26, 26, 26, 23);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QRectF box = rect();
        const QColor ink = ink_;
        if (ring_) {
            p.setPen(Qt::NoPen);
            p.setBrush(fill_);
            p.drawEllipse(box);
            const qreal glyph = 30;
            box = QRectF(box.center().x() - glyph / 2, box.center().y() - glyph / 2, glyph, glyph);
        }
        const qreal w = box.width();
        QPen pen(ink, std::max<qreal>(1.2, w / 13.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        const QPointF c = box.center();
        switch (symbol_) {
            case Symbol::phone: {
                const QRectF body(c.x() - w * 0.3, box.top() + w * 0.02, w * 0.6, w * 0.96);
                p.drawRoundedRect(body, w * 0.12, w * 0.12);
                p.drawLine(QPointF(c.x() - w * 0.08, body.top() + w * 0.1),
                           QPointF(c.x() + w * 0.08, body.top() + w * 0.1));
                break;
            }
            case Symbol::checkCircle:
                p.drawEllipse(box.adjusted(w * 0.05, w * 0.05, -w * 0.05, -w * 0.05));
                p.drawPolyline(QPolygonF({QPointF(c.x() - w * 0.2, c.y()), QPointF(c.x() - w * 0.05, c.y() + w * 0.15),
                                          QPointF(c.x() + w * 0.22, c.y() - w * 0.15)}));
                break;
            case Symbol::clock:
            case Symbol::clockAlert: {
                const qreal r = symbol_ == Symbol::clock ? w * 0.42 : w * 0.36;
                const QPointF o = symbol_ == Symbol::clock ? c : QPointF(c.x() - w * 0.08, c.y());
                p.drawEllipse(o, r, r);
                p.drawPolyline(QPolygonF({QPointF(o.x(), o.y() - r * 0.55), o, QPointF(o.x() + r * 0.45, o.y())}));
                if (symbol_ == Symbol::clockAlert) {
                    p.drawLine(QPointF(box.right() - w * 0.06, c.y() - w * 0.3),
                               QPointF(box.right() - w * 0.06, c.y() + w * 0.1));
                    p.drawPoint(QPointF(box.right() - w * 0.06, c.y() + w * 0.3));
                }
                break;
            }
            case Symbol::shieldCheck: {
                QPainterPath shield;
                shield.moveTo(c.x(), box.top() + w * 0.05);
                shield.lineTo(box.right() - w * 0.12, box.top() + w * 0.2);
                shield.cubicTo(box.right() - w * 0.12, box.top() + w * 0.65, c.x() + w * 0.1, box.bottom() - w * 0.1,
                               c.x(), box.bottom() - w * 0.03);
                shield.cubicTo(c.x() - w * 0.1, box.bottom() - w * 0.1, box.left() + w * 0.12, box.top() + w * 0.65,
                               box.left() + w * 0.12, box.top() + w * 0.2);
                shield.closeSubpath();
                p.drawPath(shield);
                p.drawPolyline(QPolygonF({QPointF(c.x() - w * 0.17, c.y()), QPointF(c.x() - w * 0.04, c.y() + w * 0.13),
                                          QPointF(c.x() + w * 0.18, c.y() - w * 0.12)}));
                break;
            }
        }
    }

private:
    Symbol symbol_;
    bool ring_;
    QColor ink_, fill_;
};

// A small turning arc for "waiting".
class Spinner : public QWidget {
public:
    Spinner(int side, QColor ink, QWidget* parent) : QWidget(parent), ink_(ink) {
        setFixedSize(side, side);
        auto* timer = new QTimer(this);
        connect(timer, &QTimer::timeout, this, [this] {
            angle_ = (angle_ + 30) % 360;
            update();
        });
        timer->start(80);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const qreal w = width();
        p.setPen(QPen(ink_, std::max<qreal>(1.5, w / 8), Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(rect()).adjusted(w / 8, w / 8, -w / 8, -w / 8), -angle_ * 16, 270 * 16);
    }

private:
    QColor ink_;
    int angle_ = 0;
};

QLabel* makeLabel(const QString& text, const char* name, QWidget* parent, bool wrap = false) {
    auto* l = new QLabel(text, parent);
    l->setObjectName(QString::fromLatin1(name));
    l->setAlignment(Qt::AlignHCenter);
    l->setWordWrap(wrap);
    return l;
}

QPushButton* makeButton(const QString& text, bool prominent, QWidget* parent) {
    auto* b = new QPushButton(text, parent);
    b->setObjectName(prominent ? "prominent" : "plain");
    b->setFixedHeight(30);
    b->setCursor(Qt::PointingHandCursor);
    return b;
}

QWidget* centred(QWidget* w, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* l = new QHBoxLayout(row);
    l->setContentsMargins(0, 0, 0, 0);
    l->addStretch();
    l->addWidget(w);
    l->addStretch();
    return row;
}

}  // namespace

// ---- QR code ------------------------------------------------------------------

QrCodeView::QrCodeView(const std::string& payload, QWidget* parent)
    : QWidget(parent), payload_(payload), code_(QrCode::encode(payload)) {
    setFixedSize(side, side);
    setAccessibleName(QString::fromUtf8(PairingPresenter::qrLabel));
    setAccessibleDescription(QString::fromUtf8(PairingPresenter::qrHint));
    if (!code_) {
        // No code to draw (the encoder refused the text): a wait mark.
        auto* spinner = new Spinner(18, QColor(0, 0, 0, 120), this);
        spinner->move((side - spinner->width()) / 2, (side - spinner->height()) / 2);
    }
}

void QrCodeView::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(3, 2, -3, -4);
    // Two soft shadows under the white card.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 20));
    p.drawRoundedRect(card.translated(0, 1).adjusted(-1.5, -1.5, 1.5, 1.5), 17, 17);
    p.setBrush(QColor(0, 0, 0, 31));
    p.drawRoundedRect(card.adjusted(-0.5, -0.5, 0.5, 0.5), 16.5, 16.5);
    p.setBrush(Qt::white);
    p.drawRoundedRect(card, 16, 16);

    const QRectF inner = card.adjusted(12, 12, -12, -12);
    if (!code_) return;
    // One pixel per module, stretched with nearest-neighbour scaling: no
    // module edge is ever blurred into grey that a camera could misread.
    QImage modules(code_->width, code_->width, QImage::Format_Mono);
    modules.setColor(0, qRgb(255, 255, 255));
    modules.setColor(1, qRgb(0, 0, 0));
    for (int y = 0; y < code_->width; ++y)
        for (int x = 0; x < code_->width; ++x) modules.setPixel(x, y, code_->isDark(x, y) ? 1 : 0);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.setRenderHint(QPainter::SmoothPixmapTransform, false);
    p.drawImage(inner.toAlignedRect(), modules);
}

// ---- Window -------------------------------------------------------------------

PairingWindow::PairingWindow()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint),
      theme_(QApplication::palette()) {
    setWindowTitle(QStringLiteral("Pair iPhone"));
    setAccessibleName(QStringLiteral("Pair iPhone"));
    layout_ = new QVBoxLayout(this);
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->setSizeConstraint(QLayout::SetFixedSize);
    applyStyles();
}

void PairingWindow::setTheme(const QPalette& theme) {
    theme_ = theme;
    followsApplication_ = false;
    applyStyles();
    // The symbols take their colours when a page is built.
    if (page_) render(content_);
    update();
}

void PairingWindow::changeEvent(QEvent* event) {
    if (event->type() == QEvent::ApplicationPaletteChange && followsApplication_) {
        theme_ = QApplication::palette();
        applyStyles();
        if (page_) render(content_);
    }
    QWidget::changeEvent(event);
}

void PairingWindow::applyStyles() {
    // Style sheets resolve colours once and replace the widget's palette, so
    // the theme is kept here and the sheet rebuilt from it.
    const QPalette& pal = theme_;
    const bool dark = pal.color(QPalette::Window).lightness() < 128;
    const QString text = pal.color(QPalette::WindowText).name();
    const QString secondary = secondaryInk(pal).name();
    const QString accent = pal.color(QPalette::Highlight).name();
    const QString fill = dark ? "rgba(255,255,255,0.09)" : "rgba(26,26,26,0.07)";
    const QString fillHover = dark ? "rgba(255,255,255,0.15)" : "rgba(26,26,26,0.12)";
    setPalette(pal);
    setStyleSheet(QString("QLabel { color: %1; }"
                          "QLabel#title { font-size: 17px; font-weight: 700; }"
                          "QLabel#message { font-size: 12.5px; color: %2; }"
                          "QLabel#caption { font-size: 11.5px; color: %2; }"
                          "QLabel#code { font-size: 22px; font-weight: 600; }"
                          "QLabel#countdown { font-size: 11px; color: %2; }"
                          "QLabel#note { font-size: 11.5px; color: %2; }"
                          "QLabel#waiting { font-size: 12px; color: %2; }"
                          "QPushButton { border: none; border-radius: 8px; padding: 0 14px; font-size: 13px;"
                          " font-weight: 600; }"
                          "QPushButton#prominent { background: %3; color: white; }"
                          "QPushButton#prominent:hover { border: 1px solid rgba(255,255,255,0.3); }"
                          "QPushButton#plain { background: %4; color: %1; }"
                          "QPushButton#plain:hover { background: %5; }"
                          "QPushButton:focus { outline: none; border: 1px solid %3; }")
                      .arg(text, secondary, accent, fill, fillHover));
}

void PairingWindow::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), theme_.color(QPalette::Window));
}

QWidget* PairingWindow::buildPage(const PairingContent& c) {
    auto* page = new QWidget(this);
    page->setFixedWidth(fixedWidth);
    auto* v = new QVBoxLayout(page);
    v->setSpacing(14);
    // The title bar's height is the top margin's reason.
    v->setContentsMargins(22, 34, 22, 22);
    qr_ = nullptr;
    code_ = nullptr;
    countdown_ = nullptr;
    defaultButton_ = nullptr;
    cancelButton_ = nullptr;

    auto addCentred = [&](QWidget* w) { v->addWidget(centred(w, page)); };
    auto symbol = [&](Symbol s, int side, QWidget* parent) { return new SymbolView(s, side, false, theme_, parent); };
    auto addRing = [&](Symbol s) { addCentred(new SymbolView(s, 72, true, theme_, page)); };
    title_ = makeLabel(QString::fromStdString(c.title), "title", page, true);
    QFont titleFont = title_->font();
    titleFont.setLetterSpacing(QFont::AbsoluteSpacing, -0.17);
    title_->setFont(titleFont);
    title_->setAccessibleName(QString::fromStdString(c.title));
    auto addMessage = [&](const std::string& text, const char* name = "message") {
        // At most 290 wide: wrapped labels otherwise settle on a narrow column.
        QLabel* m = makeLabel(QString::fromStdString(text), name, page, true);
        m->setFixedWidth(290);
        addCentred(m);
        return m;
    };
    auto makeCode = [&](QWidget* parent) {
        code_ = makeLabel(QString::fromStdString(c.code.text), "code", parent);
        QFont f = code_->font();
        f.setLetterSpacing(QFont::AbsoluteSpacing, 1.3);
        code_->setFont(f);
        code_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        code_->setAccessibleName(QString::fromStdString(c.code.spoken));
        return code_;
    };

    // A screen that only says how things ended: its symbol, the title, the
    // message and "Done".
    auto addClosing = [&](Symbol symbol) {
        addRing(symbol);
        v->addWidget(title_);
        addMessage(c.message);
        defaultButton_ = makeButton(QStringLiteral("Done"), true, page);
        defaultButton_->setMinimumWidth(120);
        addCentred(defaultButton_);
    };

    // A screen that asks: its symbol, the title, the message and a row of a
    // plain and a prominent button.
    auto addChoice = [&](const QString& plain, const QString& prominent) {
        addRing(Symbol::phone);
        v->addWidget(title_);
        addMessage(c.message);
        auto* row = new QWidget(page);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(0, 0, 0, 0);
        h->setSpacing(8);
        QPushButton* left = makeButton(plain, false, row);
        QPushButton* right = makeButton(prominent, true, row);
        h->addWidget(left, 1);
        h->addWidget(right, 1);
        v->addWidget(row);
        return std::pair{left, right};
    };

    if (c.notice) addMessage(*c.notice);
    switch (c.screen) {
        case PairingScreen::unavailable:
        case PairingScreen::unpairing: {
            addClosing(Symbol::phone);
            break;
        }
        case PairingScreen::alreadyPaired: {
            const auto [other, done] =
                addChoice(QStringLiteral("Pair a Different iPhone"), QStringLiteral("Done"));
            defaultButton_ = done;
            connect(other, &QPushButton::clicked, this, [this] {
                if (onPairDifferentPhone) onPairDifferentPhone();
            });
            break;
        }
        case PairingScreen::showingCode: {
            v->addWidget(title_);
            QLabel* instruction = addMessage(PairingPresenter::instructionHtml);
            instruction->setTextFormat(Qt::RichText);
            instruction->setAccessibleName(
                QStringLiteral("Open Tarnwick on your iPhone, tap Pair with Mac and point the camera at this code."));
            if (c.payload) {
                qr_ = new QrCodeView(*c.payload, page);
                addCentred(qr_);
            } else {
                auto* square = new QWidget(page);
                square->setFixedSize(QrCodeView::side, QrCodeView::side);
                auto* s = new QVBoxLayout(square);
                s->setSpacing(10);
                s->addStretch();
                auto* expiredRow = new QWidget(square);
                auto* er = new QHBoxLayout(expiredRow);
                er->setContentsMargins(0, 0, 0, 0);
                er->setSpacing(5);
                er->addStretch();
                if (c.squareLapsed) er->addWidget(symbol(Symbol::clockAlert, 15, expiredRow));
                QLabel* why = makeLabel(QString::fromStdString(c.squareText), "message", expiredRow);
                why->setWordWrap(true);
                why->setAlignment(Qt::AlignCenter);
                er->addWidget(why, 1);
                er->addStretch();
                s->addWidget(expiredRow);
                if (c.squareButton) {
                    QPushButton* again = makeButton(QString::fromStdString(*c.squareButton), true, square);
                    connect(again, &QPushButton::clicked, this, [this] {
                        if (onShowNewCode) onShowNewCode();
                    });
                    s->addWidget(again, 0, Qt::AlignHCenter);
                }
                s->addStretch();
                addCentred(square);
            }
            auto* block = new QWidget(page);
            auto* b = new QVBoxLayout(block);
            b->setContentsMargins(0, 0, 0, 0);
            b->setSpacing(2);
            b->addWidget(makeLabel(QString::fromUtf8(PairingPresenter::codeCaption), "caption", block));
            b->addWidget(makeCode(block));
            v->addWidget(block);
            if (c.expiresAt) {
                auto* row = new QWidget(page);
                auto* h = new QHBoxLayout(row);
                h->setContentsMargins(0, 0, 0, 0);
                h->setSpacing(4);
                h->addStretch();
                h->addWidget(symbol(Symbol::clock, 12, row));
                countdown_ = makeLabel(QString(), "countdown", row);
                h->addWidget(countdown_);
                h->addStretch();
                v->addWidget(row);
            }
            auto* note = new QWidget(page);
            auto* n = new QHBoxLayout(note);
            n->setContentsMargins(0, 0, 0, 0);
            n->setSpacing(6);
            n->addWidget(symbol(Symbol::shieldCheck, 13, note), 0, Qt::AlignTop);
            QLabel* noteText = makeLabel(QString::fromUtf8(PairingPresenter::trustNote), "note", note, true);
            noteText->setAlignment(Qt::AlignLeft);
            n->addWidget(noteText, 1);
            v->addWidget(note);
            cancelButton_ = makeButton(QStringLiteral("Cancel"), false, page);
            addCentred(cancelButton_);
            break;
        }
        case PairingScreen::awaitingConfirmation: {
            addRing(Symbol::phone);
            v->addWidget(title_);
            addMessage(c.message);
            v->addWidget(makeCode(page));
            auto* row = new QWidget(page);
            auto* h = new QHBoxLayout(row);
            h->setContentsMargins(0, 0, 0, 0);
            h->setSpacing(6);
            h->addStretch();
            h->addWidget(new Spinner(13, secondaryInk(theme_), row));
            h->addWidget(makeLabel(QString::fromUtf8(PairingPresenter::waitingText), "waiting", row));
            h->addStretch();
            v->addWidget(row);
            break;
        }
        case PairingScreen::succeeded: {
            addClosing(Symbol::checkCircle);
            break;
        }
        case PairingScreen::notSaved: {
            const auto [cancel, again] = addChoice(QStringLiteral("Cancel"), QStringLiteral("Show a New Code"));
            cancelButton_ = cancel;
            connect(again, &QPushButton::clicked, this, [this] {
                if (onShowNewCode) onShowNewCode();
            });
            break;
        }
    }
    for (QPushButton* b : {defaultButton_, cancelButton_})
        if (b) connect(b, &QPushButton::clicked, this, [this] { close(); });
    return page;
}

void PairingWindow::render(const PairingContent& content) {
    content_ = content;
    if (page_) {
        // The old page may hold the button whose click led here.
        page_->hide();
        page_->deleteLater();
    }
    page_ = buildPage(content);
    layout_->addWidget(page_);
    setCountdown(countdownText_);
    page_->show();
    if (defaultButton_) defaultButton_->setFocus();
}

void PairingWindow::setCountdown(const SpokenText& countdown) {
    countdownText_ = countdown;
    if (!countdown_) return;
    countdown_->setText(QString::fromStdString(countdown.text));
    countdown_->setAccessibleName(QString::fromStdString(countdown.spoken));
}

QPushButton* PairingWindow::button(const QString& text) const {
    if (!page_) return nullptr;
    for (QPushButton* b : page_->findChildren<QPushButton*>())
        if (b->text() == text) return b;
    return nullptr;
}

void PairingWindow::keyPressEvent(QKeyEvent* event) {
    const int key = event->key();
    if ((key == Qt::Key_Return || key == Qt::Key_Enter) && defaultButton_) {
        defaultButton_->click();
        return;
    }
    if (key == Qt::Key_Escape && cancelButton_) {
        cancelButton_->click();
        return;
    }
    QWidget::keyPressEvent(event);
}

void PairingWindow::closeEvent(QCloseEvent* event) {
    // Hidden already, nothing was open to end.
    if (isVisible() && onClosed) onClosed();
    QWidget::closeEvent(event);
}

}  // namespace tarnwick

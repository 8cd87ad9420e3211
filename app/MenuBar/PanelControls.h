#pragma once
// The panel's shared controls, drawn with QPainter in the panel's look: text
// in the hierarchical tones, symbols, section headers, chips, key caps, the
// sparkline, row texts, the switch, and the pressable and push buttons. Each
// resolves its colours when it paints (PanelColor), so a change of theme
// needs no rebuild; each keeps what it shows readable for tests. Widgets are
// owned by their Qt parent. GUI thread only.

#include <QAbstractButton>
#include <QPointer>
#include <QWidget>
#include <functional>
#include <optional>
#include <vector>

#include "MenuBar/PanelColor.h"
#include "MenuBar/PanelControlModels.h"

class QVariantAnimation;

namespace tarnwick {

// Which colour of the palette something is drawn in.
enum class PanelTone { primary, secondary, tertiary, warnInk, white, accent };
QColor panelToneColor(const PanelColors& colors, PanelTone tone);
// Which fill a background uses.
enum class PanelFill { clear, fill, fill2, fill3, codeBackground, warnBackground, accent };
QColor panelFillColor(const PanelColors& colors, PanelFill fill);

// A text in the panel's type: one line (elided) or wrapping onto more lines.
class PanelText : public QWidget {
    Q_OBJECT
public:
    PanelText(const QString& text, qreal size, QFont::Weight weight, PanelTone tone, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    void setTone(PanelTone tone);
    PanelTone tone() const { return tone_; }
    void setWraps(bool wraps);
    void setAlignment(Qt::Alignment alignment);
    void setLetterSpacing(qreal spacing);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return wraps_; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int flags() const;
    QString text_;
    PanelTone tone_;
    bool wraps_ = false;
    Qt::Alignment alignment_ = Qt::AlignLeft | Qt::AlignVCenter;
};

// A section's title as accessibility sees it: a heading.
class PanelHeadingText : public PanelText {
    Q_OBJECT
public:
    using PanelText::PanelText;
};

// A symbol in a fixed box, hidden from accessibility.
class PanelSymbol : public QWidget {
    Q_OBJECT
public:
    // `size` is the symbol's height; `boxWidth` 0 means as wide as it is high.
    PanelSymbol(const QString& name, qreal size, PanelTone tone, QWidget* parent = nullptr, qreal boxWidth = 0,
                qreal weight = 1.5);
    void setName(const QString& name);
    QString name() const { return name_; }
    void setTone(PanelTone tone);
    PanelTone tone() const { return tone_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    qreal size_;
    PanelTone tone_;
    qreal boxWidth_;
    qreal weight_;
};

// A section's header row: the title upper-cased in small semibold tertiary
// type (said as typed), and an optional trailing text.
class PanelSectionHeader : public QWidget {
    Q_OBJECT
public:
    PanelSectionHeader(const QString& title, std::optional<QString> trailing = std::nullopt, QWidget* parent = nullptr);
    void setTrailing(std::optional<QString> trailing);
    QString shownTitle() const;
    std::optional<QString> trailing() const;

private:
    PanelHeadingText* title_;
    PanelText* trailing_;
};

// A capsule chip: symbol and semibold title on one line.
class PanelChip : public QWidget {
    Q_OBJECT
public:
    enum class Style { neutral, warning };
    PanelChip(const QString& title, const QString& symbol, Style style, QWidget* parent = nullptr);
    void set(const QString& title, const QString& symbol, Style style);
    QString title() const { return title_; }
    QString symbol() const { return symbol_; }
    Style style() const { return style_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString title_, symbol_;
    Style style_;
};

// A key cap showing a shortcut; `onAccent` for an accent-coloured background.
class KeyCap : public QWidget {
    Q_OBJECT
public:
    KeyCap(const QString& text, bool onAccent, QWidget* parent = nullptr);
    void setText(const QString& text);
    QString text() const { return text_; }
    bool onAccent() const { return onAccent_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString text_;
    bool onAccent_;
};

// A small line chart of fractions (0...1, oldest first), its area filled;
// fewer than two values draw nothing. Hidden from accessibility.
class Sparkline : public QWidget {
    Q_OBJECT
public:
    explicit Sparkline(std::vector<double> values = {}, QWidget* parent = nullptr);
    void setValues(std::vector<double> values);
    const std::vector<double>& values() const { return values_; }
    std::vector<PanelPoint> points() const { return sparklinePoints(values_, width(), height()); }
    QSize sizeHint() const override { return {120, 28}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::vector<double> values_;
};

// A row's title (13 px medium) over its subtitle (11.5 px secondary); both
// wrap rather than truncate, and the block takes the width offered. The
// subtitle is a text, or any widget put in its place.
class PanelRowText : public QWidget {
    Q_OBJECT
public:
    PanelRowText(const QString& title, const QString& subtitle, QWidget* parent = nullptr);
    PanelRowText(const QString& title, QWidget* subtitle, QWidget* parent = nullptr);
    PanelText* title() const { return title_; }
    // The subtitle text; null when a widget stands in its place.
    PanelText* subtitle() const { return subtitle_; }

private:
    void build(const QString& title, QWidget* subtitle);
    PanelText* title_ = nullptr;
    PanelText* subtitle_ = nullptr;
};

// A button that draws itself, scaled about its centre while pressed (never
// under reduced motion), eased over 0.14 s; optionally a hover fill behind
// it. Subclasses draw in paintContent, in unscaled coordinates.
class PressableButton : public QAbstractButton {
    Q_OBJECT
public:
    explicit PressableButton(qreal pressedScale, QWidget* parent = nullptr);
    // Fill the rounded rectangle behind the content while the pointer is over it.
    void setHoverFill(qreal cornerRadius, PanelFill fill);
    bool hovering() const { return hovering_; }
    // The scale the button is drawn at now (the animation's target).
    qreal targetScale() const;

protected:
    virtual void paintContent(QPainter& painter, const PanelColors& colors) = 0;
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    bool hitButton(const QPoint& pos) const override;
    // The rounded rectangle that takes clicks; the whole rectangle by default.
    virtual qreal hitCornerRadius() const { return 0; }

private:
    void pressChanged();
    qreal pressedScale_;
    qreal scale_ = 1;
    QVariantAnimation* animation_ = nullptr;
    bool hovering_ = false;
    std::optional<std::pair<qreal, PanelFill>> hoverFill_;
};

// The panel's push button: 12.5 px semibold label across the width offered,
// `height` tall, corner radius 8; prominent on the accent colour, else on fill2
// (fill3 while pressed); 45 % opacity when disabled.
class PanelButton : public PressableButton {
    Q_OBJECT
public:
    PanelButton(const QString& title, bool prominent, qreal height, QWidget* parent = nullptr);
    bool prominent() const { return prominent_; }
    PanelButtonLook look() const;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;
    qreal hitCornerRadius() const override { return 8; }

private:
    bool prominent_;
    qreal height_;
};

// The panel's switch: "On"/"Off" beside a small toggle; its title is its
// accessible name. Turning it flips the checked state and emits toggled().
class PanelSwitch : public QAbstractButton {
    Q_OBJECT
public:
    PanelSwitch(const QString& title, bool isOn, QWidget* parent = nullptr);
    bool isOn() const { return isChecked(); }
    void setOn(bool on) { setChecked(on); }
    QString stateText() const { return QString::fromStdString(panelSwitchText(isOn())); }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A container that fills a rounded rectangle behind its children while the
// pointer is over it.
class HoverFill : public QWidget {
    Q_OBJECT
public:
    HoverFill(qreal cornerRadius, PanelFill fill, QWidget* parent = nullptr);
    bool hovering() const { return hovering_; }

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    qreal radius_;
    PanelFill fill_;
    bool hovering_ = false;
};

}  // namespace tarnwick

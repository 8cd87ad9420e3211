#pragma once
// The look shared by the panel's agents, usage and metrics sections: the
// palette-derived colours, the section header, the small symbols they draw
// and the style sheet their labels use. GUI thread only.

#include <QColor>
#include <QPalette>
#include <QString>
#include <QWidget>
#include <optional>
#include <string>

class QLabel;

namespace tarnwick::SectionStyle {

struct Colors {
    bool dark = false;
    QColor text, secondary, tertiary, accent;
    QColor fill, fill2, fill3, codeBackground, warnBackground, warnInk;
};
Colors colors(const QPalette& theme);
// The colours of the section `widget` belongs to: the theme its section was
// given (a style sheet replaces widgets' palettes, so it is kept apart).
Colors colors(const QWidget* widget);
// Keeps `theme` on a section's root widget and styles its labels with it.
void applyTheme(QWidget* section, const QPalette& theme);

// The labels' sheet: object names "title", "secondary", "tertiary", "value",
// "code", "warn" and the buttons "plain" and "prominent".
QString styleSheet(const QPalette& theme);

// A small drawn symbol: "play.circle", "exclamationmark.triangle",
// "checkmark.circle", "chevron.right", "terminal", "iphone", "touchid".
// Hidden from accessibility (it is named by its row).
class Symbol : public QWidget {
public:
    Symbol(std::string name, QColor color, int size, QWidget* parent);
    void setColor(QColor color);
    void setRotation(double degrees);
    const std::string& name() const { return name_; }
    static void paint(QPainter& p, const QRectF& box, const std::string& name, const QColor& color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    std::string name_;
    QColor color_;
    double rotation_ = 0;
};

// A capsule chip: symbol and title; the warning style in the warning
// colours, else the neutral fill. Hidden from accessibility.
class Chip : public QWidget {
public:
    Chip(QString title, std::string symbol, bool warning, QWidget* parent);
    QString title() const { return title_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QFont chipFont() const;
    QString title_;
    std::string symbol_;
    bool warning_;
};

// The section header: the title upper-cased, a trailing text on the right.
class Header : public QWidget {
public:
    Header(const QString& title, QWidget* parent);
    void setTrailing(const std::optional<std::string>& trailing);
    QString trailingText() const;
    QLabel* titleLabel() const { return title_; }

private:
    QLabel* title_;
    QLabel* trailing_;
};

}  // namespace tarnwick::SectionStyle

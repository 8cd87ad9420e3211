#pragma once
// The symbols the keep-awake, sound, display and phone sections draw beyond
// the panel's common set (speaker, sun and moon, signal bars, timer, ...),
// on the same 16-unit grid; other names go to the panel's own drawings. The
// signal bars take a variable value: how many of the four bars are lit.
// GUI thread.

#include <QWidget>
#include <optional>

#include "MenuBar/PanelControls.h"

namespace tarnwick {

namespace SystemSymbols {

bool has(const QString& name);
void draw(QPainter& painter, const QString& name, const QRectF& box, const QColor& color, qreal weight = 1.5,
          std::optional<double> variableValue = std::nullopt);
// Lit bars of "cellularbars" for a variable value: 0.25 one, 0.5 two, 1 all four.
int litBars(double variableValue);

}  // namespace SystemSymbols

// A symbol in a fixed box, hidden from accessibility.
class SectionSymbol : public QWidget {
    Q_OBJECT
public:
    SectionSymbol(const QString& name, qreal size, PanelTone tone, qreal boxWidth, QWidget* parent = nullptr,
                  qreal weight = 1.5);
    void set(const QString& name, PanelTone tone, std::optional<double> variableValue = std::nullopt);
    QString name() const { return name_; }
    PanelTone tone() const { return tone_; }
    std::optional<double> variableValue() const { return variable_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString name_;
    qreal size_;
    PanelTone tone_;
    qreal boxWidth_;
    qreal weight_;
    std::optional<double> variable_;
};

}  // namespace tarnwick

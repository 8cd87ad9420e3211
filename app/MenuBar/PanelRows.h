#pragma once
// The rows and chips the power sections are built from: a duration chip that
// starts or stops one way of keeping awake, a row with a switch, and a row
// with a button. They keep no state of their own beyond what they were last
// given: the owning section sets them from its model on every change. Owned
// by their Qt parent; GUI thread only.

#include <functional>

#include "MenuBar/PanelControls.h"

namespace tarnwick {

// A selectable chip: a checkmark and the title, white on the accent colour
// while on, else primary on fill2. The whole rounded rectangle takes the tap,
// which runs `action` once.
class DurationChip : public PressableButton {
    Q_OBJECT
public:
    DurationChip(const QString& title, const QString& spoken, bool isOn, std::function<void()> action,
                 QWidget* parent = nullptr);
    void setOn(bool isOn);
    DurationChipModel model() const { return model_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintContent(QPainter& painter, const PanelColors& colors) override;
    qreal hitCornerRadius() const override { return 8; }

private:
    void apply();
    QString spoken_;
    DurationChipModel model_;
    std::function<void()> action_;
};

// Symbol, title and subtitle, and a switch; turning the switch calls
// `onChange` with the wanted state (the row's only effect). With `warning`
// only the symbol takes the warning colour.
class ToggleRow : public QWidget {
    Q_OBJECT
public:
    ToggleRow(const QString& symbol, const QString& title, const QString& subtitle, bool isOn, bool warning,
              std::function<void(bool)> onChange, QWidget* parent = nullptr);
    void set(const QString& symbol, const QString& subtitle, bool isOn, bool warning);
    PanelSymbol* symbol() const { return symbol_; }
    PanelRowText* texts() const { return texts_; }
    PanelSwitch* toggle() const { return switch_; }
    bool warning() const { return symbol_->tone() == PanelTone::warnInk; }

private:
    PanelSymbol* symbol_;
    PanelRowText* texts_;
    PanelSwitch* switch_;
};

// Symbol, title and subtitle, and a button at its natural size (at least 72
// wide, never compressed) that runs `action`.
class ActionRow : public QWidget {
    Q_OBJECT
public:
    ActionRow(const QString& symbol, const QString& title, const QString& subtitle, const QString& button,
              std::function<void()> action, QWidget* parent = nullptr);
    void setSubtitle(const QString& subtitle);
    PanelSymbol* symbol() const { return symbol_; }
    PanelRowText* texts() const { return texts_; }
    PanelButton* button() const { return button_; }

private:
    PanelSymbol* symbol_;
    PanelRowText* texts_;
    PanelButton* button_;
};

}  // namespace tarnwick

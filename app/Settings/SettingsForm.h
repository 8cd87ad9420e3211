#pragma once
// The building blocks every settings pane is made of: a scrolling form of
// grouped sections (an optional header above a rounded box of rows, an
// optional footer below), the label every row uses (title, optional second
// line, optional icon), and the sidebar's pane icon. They hold no settings:
// panes fill them and rebuild what changed when the model says so.
//
// GUI thread only; widgets are owned by their Qt parents.

#include <QCheckBox>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QWidget>
#include <optional>
#include <string>

class QVBoxLayout;
class QHBoxLayout;

namespace tarnwick {

// Title, optional subtitle as a second line, optional icon (a freedesktop
// icon name) in the secondary colour.
class SettingsRowLabel : public QWidget {
public:
    SettingsRowLabel(const std::string& title, std::optional<std::string> subtitle = std::nullopt,
                     std::optional<std::string> symbol = std::nullopt, QWidget* parent = nullptr);

    QLabel* titleLabel() const { return title_; }
    QLabel* subtitleLabel() const { return subtitle_; }  // null without a subtitle
    QLabel* iconLabel() const { return icon_; }          // null without a symbol
    void setTitle(const std::string& title);
    void setSubtitle(const std::string& subtitle);

private:
    QLabel* title_ = nullptr;
    QLabel* subtitle_ = nullptr;
    QLabel* icon_ = nullptr;
};

// One group of rows. Rows are separated by thin lines inside the box.
class SettingsSection : public QWidget {
public:
    explicit SettingsSection(QWidget* parent = nullptr);

    void setHeader(const std::string& text);
    void setFooter(const std::string& text);
    QLabel* header() const { return header_; }
    QLabel* footer() const { return footer_; }

    // A row holding `content` across its whole width.
    QWidget* addRow(QWidget* content);
    // A row with `label` on the leading side and `control` at the trailing side.
    QWidget* addLabelledRow(QWidget* label, QWidget* control);
    QWidget* addLabelledRow(const std::string& label, QWidget* control);
    // Removes every row (the pane builds them again).
    void clearRows();
    int rowCount() const;
    QWidget* row(int index) const;

private:
    QLabel* header_;
    QFrame* box_;
    QVBoxLayout* rows_;
    QLabel* footer_;
};

// A scrolling column of sections.
class SettingsForm : public QScrollArea {
public:
    explicit SettingsForm(QWidget* parent = nullptr);
    SettingsSection* addSection(const std::string& header = {}, const std::string& footer = {});
    QWidget* content() const { return content_; }

private:
    QWidget* content_;
    QVBoxLayout* column_;
};

// A pane's icon in the sidebar: its symbol on a faint rounded tile, 22 x 22;
// `fallback` (a letter) where the icon theme has no such symbol.
class PaneIcon : public QWidget {
public:
    PaneIcon(const std::string& symbol, const std::string& fallback, QWidget* parent = nullptr);
    QSize sizeHint() const override { return {22, 22}; }
    // The tile as a picture, for list items.
    static QPixmap render(const std::string& symbol, const QPalette& palette, qreal dpr = 1.0,
                          const std::string& fallback = {});

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    std::string symbol_;
    std::string fallback_;
};

// The on/off control of a settings row: a checkable box drawn as a switch,
// so it reads the same in light and dark whatever the widget style.
class ToggleSwitch : public QCheckBox {
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override { return {34, 20}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    bool hitButton(const QPoint& pos) const override { return rect().contains(pos); }
};

// A label in a colour of its own (red for errors, orange for warnings), with
// an optional leading icon. "emblem-ok", "dialog-error", "list-remove" and
// "dialog-warning" are drawn as marks of our own; other names come from the
// icon theme, and are left out when it has none.
QWidget* makeStatusLabel(const std::string& text, const QColor& color, const std::string& symbol,
                         QWidget* parent = nullptr);

// The secondary (dimmed) text colour of a palette.
QColor secondaryColor(const QPalette& palette);

}  // namespace tarnwick

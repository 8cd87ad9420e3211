#pragma once
// The grouped form the settings pages are drawn in: sections with a header,
// rows and a footer, each row a label (title, optional secondary line and
// symbol) with its control at the trailing edge. The colours come from the
// widget's palette, so a light or dark palette gives the matching look.
// GUI thread only; every widget is owned by its parent.

#include <QAbstractButton>
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QString>
#include <optional>
#include <string>

class QVBoxLayout;
class QHBoxLayout;

namespace tarnwick {

QString qs(const std::string& text);

// An on/off switch: a checkable button drawn as a pill, in the palette's
// highlight colour when on.
class ToggleSwitch : public QAbstractButton {
public:
    explicit ToggleSwitch(QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// The label of a settings row.
class RowLabel : public QWidget {
public:
    RowLabel(const QString& title, const std::optional<QString>& subtitle, const QString& symbol,
             QWidget* parent = nullptr);
    void setTitle(const QString& title);
    void setSubtitle(const std::optional<QString>& subtitle);
    QLabel* title() const { return title_; }
    QLabel* subtitle() const { return subtitle_; }

private:
    QLabel* title_;
    QLabel* subtitle_;
};

// One row: a label on the left and, when given, a control on the right.
class FormRow : public QWidget {
public:
    FormRow(RowLabel* label, QWidget* trailing, QWidget* parent = nullptr);
    RowLabel* label() const { return label_; }
    QWidget* trailing() const { return trailing_; }
    QHBoxLayout* layout() const { return layout_; }

private:
    RowLabel* label_;
    QWidget* trailing_;
    QHBoxLayout* layout_;
};

class FormSection : public QWidget {
public:
    FormSection(const QString& header, QWidget* parent = nullptr);
    // Added at the end of the section's box; the section takes the widget.
    void addRow(QWidget* row);
    FormRow* addRow(RowLabel* label, QWidget* trailing);
    void setFooter(const QString& footer);
    QLabel* footer() const { return footer_; }
    QVBoxLayout* rows() const { return rows_; }

private:
    QFrame* box_;
    QVBoxLayout* rows_;
    QLabel* footer_;
};

class PaneForm : public QScrollArea {
public:
    explicit PaneForm(QWidget* parent = nullptr);
    FormSection* addSection(const QString& header = {});
    // A block of sections of its own.
    void addBlock(QWidget* block);
    // Ends the sections: what follows is empty space.
    void finish();

private:
    QWidget* content_;
    QVBoxLayout* sections_;
};

// A themed icon for one of the row symbols; empty when the theme has none.
QIcon symbolIcon(const QString& symbol);
// A label drawn in the secondary text colour.
void makeSecondary(QLabel* label);

}  // namespace tarnwick

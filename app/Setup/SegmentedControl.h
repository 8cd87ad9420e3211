#pragma once
// A row of joined, mutually exclusive segments (select-one): exactly one is
// selected, and choosing another reports its index. GUI thread only.

#include <QWidget>
#include <functional>
#include <vector>

class QButtonGroup;
class QPushButton;

namespace tarnwick {

class SegmentedControl : public QWidget {
public:
    SegmentedControl(const std::vector<QString>& titles, int selected, QWidget* parent = nullptr);

    int selectedSegment() const;
    int count() const { return static_cast<int>(buttons_.size()); }
    QPushButton* segment(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }

    // Called with the chosen index when the user picks a segment.
    std::function<void(int index)> onChange;

private:
    QButtonGroup* group_;
    std::vector<QPushButton*> buttons_;
};

}  // namespace tarnwick

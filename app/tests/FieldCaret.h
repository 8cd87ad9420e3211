#pragma once
// Where a text field's caret and its hint are in a picture of it, for the
// tests that check that the caret is never drawn through the hint.

#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdlib>
#include <vector>

namespace tarnwick::test {

// The columns of `band` (a strip across the middle of the field) that hold
// the caret (pixels of the text's colour, darker, or lighter, than anything
// of the hint) and those the hint's letters mark against the field's `fill`.
struct FieldColumns {
    std::vector<int> caret, hint;
};

inline FieldColumns fieldColumns(const QImage& image, const QRect& band, int fill, bool darkText) {
    int extreme = darkText ? 255 : 0;
    for (int y = band.top(); y <= band.bottom(); ++y) {
        for (int x = band.left(); x <= band.right(); ++x) {
            const int grey = qGray(image.pixel(x, y));
            extreme = darkText ? std::min(extreme, grey) : std::max(extreme, grey);
        }
    }
    FieldColumns columns;
    for (int x = band.left(); x <= band.right(); ++x) {
        bool caret = false, marked = false;
        for (int y = band.top(); y <= band.bottom(); ++y) {
            const int grey = qGray(image.pixel(x, y));
            caret = caret || std::abs(grey - extreme) <= 24;
            marked = marked || std::abs(grey - fill) > 40;
        }
        if (caret) {
            columns.caret.push_back(x);
        } else if (marked) {
            columns.hint.push_back(x);
        }
    }
    return columns;
}

// The caret is one thin line outside the hint's letters.
inline bool caretBesideHint(const FieldColumns& columns) {
    if (columns.caret.empty() || columns.hint.empty()) return false;
    if (columns.caret.back() - columns.caret.front() > 2) return false;
    return std::all_of(columns.caret.begin(), columns.caret.end(), [&](int x) {
        return x < columns.hint.front() - 1 || x > columns.hint.back() + 1;
    });
}

}  // namespace tarnwick::test

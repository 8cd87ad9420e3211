#pragma once
// Where a text field's caret and its hint are in a picture of it, for the
// tests that check that the caret is never drawn through the hint, and a
// caret that stays on while they look.

#include <QApplication>
#include <QImage>
#include <QRect>
#include <algorithm>
#include <cstdlib>
#include <string>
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

// Where the caret and the hint were found, for a failure's message.
inline std::string describe(const FieldColumns& columns) {
    const auto span = [](const std::vector<int>& xs) {
        return xs.empty() ? std::string("none") : std::to_string(xs.front()) + ".." + std::to_string(xs.back());
    };
    return "caret at " + span(columns.caret) + ", hint at " + span(columns.hint);
}

// A caret that does not blink, so that it is in every picture, for as long
// as this lives: the flash time is put back however the test ends.
class SteadyCaret {
public:
    SteadyCaret() : flashTime_(QApplication::cursorFlashTime()) { QApplication::setCursorFlashTime(0); }
    ~SteadyCaret() { QApplication::setCursorFlashTime(flashTime_); }
    SteadyCaret(const SteadyCaret&) = delete;
    SteadyCaret& operator=(const SteadyCaret&) = delete;

private:
    int flashTime_;
};

}  // namespace tarnwick::test

#pragma once
// The views a lock window shows behind its panel. Each one keeps itself the
// size of the widget it is put into and stays under that widget's other children.

#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>

#include "Background/BackgroundPlayer.h"
#include "Lock/LockBackgroundPlan.h"

namespace tarnwick {

class LockBackdropView : public QWidget {
    Q_OBJECT

public:
    explicit LockBackdropView(QWidget* container);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // The window it is in has moved or changed its size.
    virtual void windowMoved() {}
};

// A plain fill: a swatch, or black for a picture that could not be loaded.
class LockColorBackgroundView final : public LockBackdropView {
    Q_OBJECT

public:
    LockColorBackgroundView(QWidget* container, QColor color);

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QColor color_;
};

// What a lock makes the pictures of its screens from: the whole screen as
// copied when the lock began, over `area` (in the display server's pixels),
// blurred and frosted at an eighth of its size where the lock blurs
// (`layers`), as it was where it does not. Nothing of the sharp copy is kept
// once it is blurred.
struct ScreenSource {
    QImage image;
    QRect area;
    std::optional<BlurLayers> layers;
};

// The screen as it was before the lock, a part of the lock's source cut to
// the window's place. Until the picture is there (it is read and rendered off
// the GUI thread, so the lock need not wait for it) the view is a flat tone,
// which shows nothing of the screen; a screen that cannot be read, or a
// window where the copy has nothing, stays that way.
class LockBlurBackgroundView final : public LockBackdropView {
    Q_OBJECT

public:
    LockBlurBackgroundView(QWidget* container, QColor tone = Qt::black);
    // A picture in the display's own pixels, drawn from the window's origin
    // and never stretched to another shape; a null one shows the tone. Its
    // device pixel ratio is to be the view's already (the display's pixels
    // over the view's, on a dense screen): set here it would copy a picture
    // shared with others. The picture shown already changes nothing.
    void setPicture(QImage picture);
    bool hasPicture() const { return !picture_.isNull(); }
    const QImage& picture() const { return picture_; }
    QColor tone() const { return tone_; }
    // The tone has been painted at least once.
    bool toneDrawn() const { return toneShown_; }

signals:
    // The tone is on the screen: the first paint without a picture.
    void toneShown();
    // The window it is in has moved or changed its size (to another display, or with its display).
    void placeChanged();

public:
    // Thread-safe, both: the lock renders off the GUI thread.
    static ScreenSource source(const QImage& screen, const QRect& area, const std::optional<BlurLayers>& layers);
    // What a window over `area` shows: the part of the source under it (under
    // the layers' black veil), and `tone` where the source has nothing; a null
    // picture where it has nothing at all.
    static QImage picture(const ScreenSource& source, const QRect& area, QColor tone);

protected:
    void paintEvent(QPaintEvent*) override;
    void windowMoved() override { emit placeChanged(); }

private:
    QImage picture_;
    QColor tone_;
    bool toneShown_ = false;
};

// A background file of the user's, shown through its player (see
// BackgroundPlayer): the lock only ever paints finished pictures of the
// view's own size, which the player makes from the file in a process of its
// own. Until the first picture comes, and for a file the player can show
// nothing of, the view is black; for a file that is not there at all it is
// the colour it was given, as for a colour background. A player that dies or
// stalls leaves the last picture it gave.
//
// Views of one size share one player: `playerFor` hands out the one for a
// size (in device pixels). It plays only while a view of it is shown, so a
// hidden lock window costs no decoding; a view made another size asks for
// the player of its new size and shows its last picture stretched until the
// new one comes.
class LockMediaBackgroundView : public LockBackdropView {
    Q_OBJECT

public:
    using PlayerFor = std::function<std::shared_ptr<BackgroundPlayer>(QSize devicePixels)>;
    LockMediaBackgroundView(QWidget* container, PlayerFor playerFor, QColor missing);
    ~LockMediaBackgroundView() override;

    BackgroundPlayer* player() const { return player_.get(); }
    // Asked to play (the view is shown) and not given up.
    bool playing() const;
    // The file is not there, is no picture, or gave no picture after every try.
    bool givenUp() const;
    // The picture shown last, in the view's device pixels.
    const QImage& frame() const { return frame_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void follow(std::shared_ptr<BackgroundPlayer> player);
    void pictureChanged();

    PlayerFor playerFor_;
    QColor missing_;
    std::shared_ptr<BackgroundPlayer> player_;
    QImage frame_;
    bool frameUnpainted_ = false;
};

// A still picture, filling the view with its aspect ratio kept, centred and cropped.
class LockImageBackgroundView final : public LockMediaBackgroundView {
    Q_OBJECT

public:
    using LockMediaBackgroundView::LockMediaBackgroundView;
    const QImage& image() const { return frame(); }
};

// A muted video, looped for ever, filling the view like a picture.
class LockVideoBackgroundView final : public LockMediaBackgroundView {
    Q_OBJECT

public:
    using LockMediaBackgroundView::LockMediaBackgroundView;
};

// Paints `image` so that it covers `bounds` (aspect fill); nothing when either is empty.
void paintAspectFill(QPainter& painter, const QRect& bounds, const QImage& image);

}  // namespace tarnwick

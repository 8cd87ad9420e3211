#pragma once
// The views a lock window shows behind its panel. Each one keeps itself the
// size of the widget it is put into and stays under that widget's other children.

#include <QElapsedTimer>
#include <QImage>
#include <QWidget>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "Background/VideoPictureRenderer.h"
#include "Lock/LockBackgroundPlan.h"

class QMediaPlayer;
class QVideoSink;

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

// A still picture filling the view with its aspect ratio kept, centred and cropped.
class LockImageBackgroundView final : public LockBackdropView {
    Q_OBJECT

public:
    LockImageBackgroundView(QWidget* container, QImage image);
    const QImage& image() const { return image_; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QImage image_;
};

// A muted video, looped for ever, filling the view like a picture. It plays
// only while the view is shown, so a hidden lock window costs no decoding.
// A file that is not a regular file is not opened: the view stays black.
//
// Nothing a media file does can hold the GUI thread: the player lives on a
// thread of its own, which opens the file, seeks back to the start at each
// end and stops, so a file that is slow to read, has no index to seek by or
// reports its end over and over costs that thread alone. A clip that ends
// before it has given a single picture (a cut download, a bad disk) is given
// up at its first end: the view stays black and nothing reads the file again.
//
// The GUI thread only copies finished pictures to the screen: frames are
// converted and scaled to the view's size on a thread of their own, the
// newest only, and a picture is on the screen before the next is handed
// over, so the video shows as many frames as the machine keeps up with and
// never holds input back by more than one.
class LockVideoBackgroundView final : public LockBackdropView {
    Q_OBJECT

public:
    LockVideoBackgroundView(QWidget* container, const std::filesystem::path& file);
    ~LockVideoBackgroundView() override;
    // Both live on the player's thread: to be looked at or handed frames, never driven from here.
    QMediaPlayer* player() const;
    QVideoSink* videoSink() const;
    // Asked to play (the view is shown) and not given up.
    bool playing() const;
    // The clip ended without a picture, or could not be played at all.
    bool givenUp() const;
    // The picture shown last, in the view's device pixels.
    const QImage& frame() const { return frame_; }
    // The player's side, shared with its thread, which may outlive the view by a moment.
    struct Playback;

protected:
    void paintEvent(QPaintEvent*) override;
    void showEvent(QShowEvent*) override;
    void hideEvent(QHideEvent*) override;
    void resizeEvent(QResizeEvent*) override;

private:
    void updatePlayback();
    void pictureReady();

    std::shared_ptr<Playback> playback_;
    // However long a picture took, the next is not held back longer than this.
    static constexpr std::chrono::milliseconds kLongestPause{500};
    // How long the view's end waits for its player to stop.
    static constexpr std::chrono::milliseconds kLongestTeardown{100};

    std::unique_ptr<VideoPictureRenderer> renderer_;
    QImage frame_;
    bool frameUnpainted_ = false;
    QElapsedTimer handedOver_;
};

// Paints `image` so that it covers `bounds` (aspect fill); nothing when either is empty.
void paintAspectFill(QPainter& painter, const QRect& bounds, const QImage& image);

}  // namespace tarnwick

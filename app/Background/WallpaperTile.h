#pragma once
// One tile of the wallpaper picker: the asset's picture (aspect-filled and
// rounded), its title, and a "Video" or "Image" badge. Pressing the tile picks
// it at once (it does not wait for the release).
//
// The picture loads after construction without blocking the GUI thread: the
// thumbnail, else the file itself (a clip's picture at 0.2 s), each made by a
// player process (BackgroundPlayer) at the picture area's size; when neither
// gives a picture within the time limit, the area stays empty.
// GUI thread; owned by its parent.

#include <QImage>
#include <QRect>
#include <QSize>
#include <QPointer>
#include <QWidget>
#include <chrono>
#include <functional>
#include <vector>

#include "Background/BackgroundPlayer.h"
#include "Background/SystemWallpaperAsset.h"

namespace tarnwick {

class WallpaperTile : public QWidget {
    Q_OBJECT
public:
    static constexpr QSize kSize{164, 132};
    static constexpr QRect kImageArea{8, 8, 148, 88};
    // How long each file has to give its picture.
    static constexpr std::chrono::milliseconds kLoadLimit{10000};

    WallpaperTile(SystemWallpaperAsset asset, std::function<void(const SystemWallpaperAsset&)> onSelect,
                  QWidget* parent = nullptr);

    const SystemWallpaperAsset& asset() const { return asset_; }
    QString badgeText() const;
    QRect badgeRect() const;
    // Whether loading has ended, with a picture or without one.
    bool isImageSettled() const { return settled_; }
    const QImage& image() const { return image_; }

signals:
    void imageSettled();

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;

private:
    void tryNext();
    void settle(QImage image);

    SystemWallpaperAsset asset_;
    std::function<void(const SystemWallpaperAsset&)> onSelect_;
    std::vector<BackgroundPlayer::Request> tries_;
    QPointer<BackgroundPlayer> player_;
    QImage image_;
    bool settled_ = false;
    bool hovered_ = false;
    bool pressed_ = false;
};

}  // namespace tarnwick

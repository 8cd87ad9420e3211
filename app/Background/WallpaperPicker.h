#pragma once
// The window that offers the system wallpapers as tiles in two tabs, "Photos"
// and "Videos", four tiles to a row. Choosing a tile calls `onSelect` once
// with its asset and then closes the window (accept()); Cancel closes it
// (reject()) without calling `onSelect`. The picker writes no settings: its
// creator imports the chosen file.
//
// A plain dialog, so its creator places it: shown window-modal on the creator's
// own window (open()) it behaves as a sheet, shown alone it is a window of its
// own. It is not deleted when closed; the creator drops it when `finished`
// fires (deleteLater). GUI thread.

#include <QDialog>
#include <QPointer>
#include <functional>
#include <vector>

#include "Background/SystemWallpaperAsset.h"

class QLabel;
class QPushButton;
class QScrollArea;
class QTabBar;

namespace tarnwick {

class WallpaperTile;

class WallpaperPicker : public QDialog {
    Q_OBJECT
public:
    enum class Tab { photos = 0, videos = 1 };
    static constexpr QSize kSize{760, 560};
    static constexpr int kTilesPerRow = 4;

    // `assets` in library order (SystemWallpaperLibrary::assets()).
    WallpaperPicker(std::vector<SystemWallpaperAsset> assets, std::function<void(const SystemWallpaperAsset&)> onSelect,
                    QWidget* parent = nullptr);

    Tab tab() const;
    void setTab(Tab tab);
    // The assets of the current tab, in library order.
    std::vector<SystemWallpaperAsset> filteredAssets() const;

    QTabBar* tabBar() const { return tabs_; }
    QScrollArea* scrollArea() const { return scroll_; }
    // The tiles of the grid now shown, in order.
    std::vector<WallpaperTile*> tiles() const;

    void cancel();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void choose(const SystemWallpaperAsset& asset);
    void installGrid();
    void layoutChrome();

    std::vector<SystemWallpaperAsset> assets_;
    std::function<void(const SystemWallpaperAsset&)> onSelect_;
    bool chosen_ = false;
    QLabel* header_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QTabBar* tabs_ = nullptr;
    QScrollArea* scroll_ = nullptr;
};

}  // namespace tarnwick

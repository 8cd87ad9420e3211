#include "Background/WallpaperPicker.h"

#include <QBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTabBar>

#include "Background/SystemWallpaperLibrary.h"
#include "Background/WallpaperTile.h"

namespace tarnwick {
namespace {

const QString kTitle = QStringLiteral("Apple Wallpapers");

}  // namespace

WallpaperPicker::WallpaperPicker(std::vector<SystemWallpaperAsset> assets,
                                 std::function<void(const SystemWallpaperAsset&)> onSelect, QWidget* parent)
    : QDialog(parent), assets_(std::move(assets)), onSelect_(std::move(onSelect)) {
    setWindowTitle(kTitle);
    setFixedSize(kSize);

    header_ = new QLabel(kTitle, this);
    QFont headerFont = header_->font();
    headerFont.setPixelSize(20);
    headerFont.setWeight(QFont::DemiBold);
    header_->setFont(headerFont);
    header_->adjustSize();

    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &WallpaperPicker::cancel);

    tabs_ = new QTabBar(this);
    tabs_->addTab(QStringLiteral("Photos"));
    tabs_->addTab(QStringLiteral("Videos"));
    tabs_->setExpanding(false);
    tabs_->setDrawBase(false);
    tabs_->setCurrentIndex(int(Tab::photos));
    connect(tabs_, &QTabBar::currentChanged, this, [this] { installGrid(); });

    scroll_ = new QScrollArea(this);
    scroll_->setFrameShape(QFrame::NoFrame);
    scroll_->setWidgetResizable(true);
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroll_->viewport()->setAutoFillBackground(false);

    installGrid();
    layoutChrome();
}

WallpaperPicker::Tab WallpaperPicker::tab() const {
    return tabs_->currentIndex() == int(Tab::videos) ? Tab::videos : Tab::photos;
}

void WallpaperPicker::setTab(Tab tab) {
    tabs_->setCurrentIndex(int(tab));
}

std::vector<SystemWallpaperAsset> WallpaperPicker::filteredAssets() const {
    return SystemWallpaperLibrary::filtered(assets_, tab() == Tab::videos);
}

std::vector<WallpaperTile*> WallpaperPicker::tiles() const {
    std::vector<WallpaperTile*> out;
    if (QWidget* document = scroll_->widget())
        for (QWidget* row : document->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
            for (auto* tile : row->findChildren<WallpaperTile*>(QString(), Qt::FindDirectChildrenOnly))
                out.push_back(tile);
    return out;
}

void WallpaperPicker::installGrid() {
    // Rebuilt from scratch on every tab change; setWidget() drops the old grid.
    auto* document = new QWidget;
    document->setAutoFillBackground(false);
    auto* grid = new QVBoxLayout(document);
    // The document ends 4 pixels below the grid.
    grid->setContentsMargins(0, 0, 0, 4);
    grid->setSpacing(14);
    grid->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    const auto shown = filteredAssets();
    if (shown.empty()) {
        auto* empty = new QLabel(QStringLiteral("No wallpapers found in this tab."), document);
        QFont font = empty->font();
        font.setPixelSize(13);
        font.setWeight(QFont::Medium);
        empty->setFont(font);
        empty->setForegroundRole(QPalette::PlaceholderText);
        grid->addWidget(empty, 0, Qt::AlignLeft | Qt::AlignTop);
    }
    for (std::size_t start = 0; start < shown.size(); start += kTilesPerRow) {
        auto* row = new QWidget(document);
        auto* rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(0, 0, 0, 0);
        rowLayout->setSpacing(12);
        rowLayout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        const std::size_t end = std::min(shown.size(), start + kTilesPerRow);
        for (std::size_t i = start; i < end; ++i) {
            rowLayout->addWidget(new WallpaperTile(
                shown[i],
                [self = QPointer<WallpaperPicker>(this)](const SystemWallpaperAsset& asset) {
                    if (self) self->choose(asset);
                },
                row));
        }
        grid->addWidget(row, 0, Qt::AlignLeft | Qt::AlignTop);
    }
    scroll_->setWidget(document);
    scroll_->verticalScrollBar()->setValue(0);
}

void WallpaperPicker::choose(const SystemWallpaperAsset& asset) {
    if (chosen_) return;
    chosen_ = true;
    QPointer<WallpaperPicker> self(this);
    if (onSelect_) onSelect_(asset);
    if (self) accept();
}

void WallpaperPicker::cancel() {
    reject();
}

void WallpaperPicker::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    layoutChrome();
}

void WallpaperPicker::layoutChrome() {
    header_->move(28, 30);
    const int headerMiddle = header_->geometry().center().y();
    const QSize cancelSize = cancel_->sizeHint();
    cancel_->setGeometry(width() - 28 - cancelSize.width(), headerMiddle - cancelSize.height() / 2, cancelSize.width(),
                         cancelSize.height());
    const QSize tabsSize = tabs_->sizeHint();
    tabs_->setGeometry((width() - tabsSize.width()) / 2, headerMiddle - tabsSize.height() / 2, tabsSize.width(),
                       tabsSize.height());
    const int top = header_->geometry().bottom() + 1 + 18;
    scroll_->setGeometry(24, top, width() - 48, std::max(0, height() - 24 - top));
}

}  // namespace tarnwick

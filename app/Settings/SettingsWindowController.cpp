#include "Settings/SettingsWindowController.h"

#include <QCloseEvent>
#include <QCursor>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QPainter>
#include <QPainterPath>
#include <QScreen>
#include <QStackedWidget>
#include <QTimer>

#include "HotKeys/HotKeyCenter.h"
#include "MenuBar/PanelSymbols.h"
#include "Settings/GeneralPane.h"
#include "Settings/LockScreenPane.h"
#include "Settings/SettingsForm.h"

namespace tarnwick {
namespace {

// Closing hides the window (it is reused); activation and closing are handed
// to the controller.
class SettingsWindow : public QMainWindow {
public:
    std::function<void()> willClose;
    std::function<void()> becameKey;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (willClose) willClose();
        hide();
        event->ignore();
    }
    void changeEvent(QEvent* event) override {
        if (event->type() == QEvent::ActivationChange && isActiveWindow() && becameKey) becameKey();
        QMainWindow::changeEvent(event);
    }
};

// The sidebar's symbols are drawn in code, like the panel's, so that every
// pane has its own whatever icon theme the desktop has (or none).
const char* sidebarSymbol(SettingsModel::Pane pane) {
    switch (pane) {
        case SettingsModel::Pane::general:
            return "gearshape";
        case SettingsModel::Pane::lock:
            return "lock.fill";
        case SettingsModel::Pane::iphone:
            return "iphone";
        case SettingsModel::Pane::agents:
            return "terminal";
        case SettingsModel::Pane::alerts:
            return "bell";
    }
    return "";
}

// The symbol on a faint rounded tile, 22 x 22, sharp at twice the density.
QIcon sidebarIcon(SettingsModel::Pane pane, const QPalette& palette) {
    constexpr qreal kDensity = 2.0;
    QPixmap px(QSize(22, 22) * kDensity);
    px.setDevicePixelRatio(kDensity);
    px.fill(Qt::transparent);
    QPainter p(&px);
    p.setRenderHint(QPainter::Antialiasing);
    const QColor ink = palette.color(QPalette::WindowText);
    QColor tile = ink;
    tile.setAlphaF(0.09);
    QPainterPath outline;
    outline.addRoundedRect(QRectF(0, 0, 22, 22), 6, 6);
    p.fillPath(outline, tile);
    PanelSymbols::draw(p, QString::fromLatin1(sidebarSymbol(pane)), QRectF(3, 3, 16, 16), ink);
    return QIcon(px);
}

}  // namespace

SettingsWindowController::SettingsWindowController(std::unique_ptr<SettingsModel> model, HotKeyCenter& hotKeys,
                                                   PaneFactories factories)
    : model_(std::move(model)), hotKeys_(hotKeys), factories_(std::move(factories)) {
    if (!factories_.count(SettingsModel::Pane::general))
        factories_[SettingsModel::Pane::general] = [&hotKeys](SettingsModel& m, QWidget* parent) -> QWidget* {
            return new GeneralPane(m, hotKeys, parent);
        };
    if (!factories_.count(SettingsModel::Pane::lock))
        factories_[SettingsModel::Pane::lock] = [](SettingsModel& m, QWidget* parent) -> QWidget* {
            return new LockScreenPane(m, parent);
        };
    auto window = std::make_unique<SettingsWindow>();
    window->willClose = [this] { windowWillClose(); };
    window->becameKey = [this] { windowDidBecomeKey(); };
    window_ = std::move(window);
    model_->hostWindow = window_.get();
    configureWindow();
}

SettingsWindowController::~SettingsWindowController() {
    // The pages read the model: they go first.
    if (pane_) delete pane_.data();
    QObject::disconnect(model_.get(), nullptr, window_.get(), nullptr);
}

void SettingsWindowController::configureWindow() {
    window_->setWindowTitle(QString::fromUtf8(SettingsModel::title(model_->selection()).data()));
    window_->setMinimumSize(kMinimumSize);
    window_->resize(kContentSize);

    auto* central = new QWidget(window_.get());
    auto* row = new QHBoxLayout(central);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new QListWidget(central);
    sidebar_->setMinimumWidth(180);
    sidebar_->setMaximumWidth(240);
    sidebar_->setFixedWidth(200);
    sidebar_->setFrameShape(QFrame::NoFrame);
    sidebar_->setIconSize(QSize(22, 22));
    sidebar_->setSpacing(2);
    sidebar_->setSelectionMode(QAbstractItemView::SingleSelection);
    sidebar_->setAutoFillBackground(true);
    QPalette sp = sidebar_->palette();
    sp.setColor(QPalette::Base, sp.color(QPalette::Window));
    sidebar_->setPalette(sp);
    for (auto pane : SettingsModel::kAllPanes) {
        auto* item = new QListWidgetItem(sidebarIcon(pane, window_->palette()),
                                         QString::fromUtf8(SettingsModel::title(pane).data()), sidebar_);
        item->setData(Qt::UserRole, static_cast<int>(pane));
        item->setSizeHint(QSize(180, 30));
    }
    row->addWidget(sidebar_);
    detail_ = new QStackedWidget(central);
    detail_->setMinimumWidth(kDetailMinimumWidth);
    row->addWidget(detail_, 1);
    window_->setCentralWidget(central);

    // A click on the empty area below the rows clears the list's selection;
    // the pane shown stays, so one row is always marked.
    QObject::connect(sidebar_, &QListWidget::itemSelectionChanged, window_.get(), [this] {
        auto items = sidebar_->selectedItems();
        if (items.isEmpty()) {
            sidebar_->item(static_cast<int>(model_->selection()))->setSelected(true);
            return;
        }
        model_->setSelection(static_cast<SettingsModel::Pane>(items.front()->data(Qt::UserRole).toInt()));
    });
    QObject::connect(model_.get(), &SettingsModel::selectionChanged, window_.get(),
                     [this](SettingsModel::Pane pane) { showPane(pane); });
    // The page is made when the window is first shown (on the pane it opens on).
    auto* item = sidebar_->item(static_cast<int>(model_->selection()));
    const QSignalBlocker block(sidebar_);
    sidebar_->setCurrentItem(item);
    item->setSelected(true);
}

QWidget* SettingsWindowController::currentPane() {
    if (!pane_) showPane(model_->selection());
    return pane_;
}

void SettingsWindowController::showPane(SettingsModel::Pane pane) {
    window_->setWindowTitle(QString::fromUtf8(SettingsModel::title(pane).data()));
    auto* item = sidebar_->item(static_cast<int>(pane));
    if (!item->isSelected()) {
        QSignalBlocker block(sidebar_);
        sidebar_->setCurrentItem(item);
        item->setSelected(true);
    }
    // The old page is hidden now, which ends a recording in it (and gives
    // the hot keys back), and deleted on the next turn: the change may come
    // from inside one of its own controls.
    if (pane_) {
        pane_->hide();
        detail_->removeWidget(pane_);
        pane_->deleteLater();
    }
    QWidget* page = nullptr;
    if (auto f = factories_.find(pane); f != factories_.end() && f->second) page = f->second(*model_, detail_);
    if (!page) page = new QWidget(detail_);
    pane_ = page;
    detail_->addWidget(page);
    detail_->setCurrentWidget(page);
}

void SettingsWindowController::show(std::optional<SettingsModel::Pane> pane) {
    if (pane) model_->setSelection(*pane);
    // The first time, the window goes up first and its page follows on the
    // next turn of the event loop: each is a noticeable piece of work for the
    // GUI thread, and together they would hold it twice as long.
    if (!pane_) {
        QTimer::singleShot(0, window_.get(), [this] {
            if (!pane_) showPane(model_->selection());
        });
    }
    model_->refresh();
    if (!window_->isVisible()) {
        QScreen* screen = QGuiApplication::screenAt(QCursor::pos());
        if (!screen) screen = QGuiApplication::primaryScreen();
        if (!screen && !QGuiApplication::screens().isEmpty()) screen = QGuiApplication::screens().front();
        if (screen) {
            QRect frame = window_->frameGeometry();
            frame.moveCenter(screen->availableGeometry().center());
            window_->move(frame.topLeft());
        }
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
}

void SettingsWindowController::windowDidBecomeKey() {
    model_->refresh();
}

void SettingsWindowController::windowWillClose() {
    if (hotKeys_.isSuspended()) hotKeys_.resume();
}

}  // namespace tarnwick

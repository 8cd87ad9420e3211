#include "Settings/SettingsWindowController.h"

#include <QCloseEvent>
#include <QLabel>
#include <QTabWidget>
#include <QVBoxLayout>
#include <array>

#include "HotKeys/HotKeyCenter.h"

namespace tarnwick {
namespace {

struct PaneInfo {
    SettingsModel::Pane pane;
    const char* raw;
    const char* title;
};
constexpr std::array<PaneInfo, 5> kPanes{{
    {SettingsModel::Pane::general, "general", "General"},
    {SettingsModel::Pane::lock, "lock", "Lock Screen"},
    {SettingsModel::Pane::iphone, "iphone", "iPhone"},
    {SettingsModel::Pane::agents, "agents", "Agents"},
    {SettingsModel::Pane::alerts, "alerts", "Alerts"},
}};

// Closing hides the window (it is reused) and tells the controller.
class SettingsWindow : public QWidget {
public:
    std::function<void()> willClose;

protected:
    void closeEvent(QCloseEvent* event) override {
        if (willClose) willClose();
        hide();
        event->ignore();
    }
};

}  // namespace

std::optional<SettingsModel::Pane> SettingsModel::paneFromRaw(std::string_view raw) {
    for (const auto& p : kPanes)
        if (raw == p.raw) return p.pane;
    return std::nullopt;
}

std::string_view SettingsModel::rawValue(Pane pane) {
    return kPanes[static_cast<std::size_t>(pane)].raw;
}

SettingsModel::SettingsModel(AppSettings& settings, std::function<void()> onLock,
                             std::function<void()> onChangePasscode, std::function<void()> onDeleteApp,
                             std::function<void()> onPairIPhone)
    : onLock(std::move(onLock)),
      onChangePasscode(std::move(onChangePasscode)),
      onDeleteApp(std::move(onDeleteApp)),
      onPairIPhone(std::move(onPairIPhone)),
      settings_(settings) {}

void SettingsModel::setSelection(Pane pane) {
    selection_ = pane;
    if (onSelectionChanged) onSelectionChanged(pane);
}

SettingsWindowController::SettingsWindowController(std::unique_ptr<SettingsModel> model, HotKeyCenter& hotKeys)
    : model_(std::move(model)), hotKeys_(hotKeys) {
    auto window = std::make_unique<SettingsWindow>();
    window->willClose = [this] { windowWillClose(); };
    window_ = std::move(window);
    window_->resize(720, 600);
    configureWindow();
}

SettingsWindowController::~SettingsWindowController() {
    model_->onSelectionChanged = nullptr;
}

void SettingsWindowController::configureWindow() {
    window_->setMinimumSize(640, 420);
    auto* layout = new QVBoxLayout(window_.get());
    tabs_ = new QTabWidget(window_.get());
    layout->addWidget(tabs_);
    for (const auto& p : kPanes) tabs_->addTab(new QLabel(p.title), p.title);
    auto apply = [this](SettingsModel::Pane pane) {
        auto index = static_cast<int>(pane);
        if (tabs_->currentIndex() != index) tabs_->setCurrentIndex(index);
        window_->setWindowTitle(kPanes[static_cast<std::size_t>(index)].title);
    };
    model_->onSelectionChanged = apply;
    QObject::connect(tabs_, &QTabWidget::currentChanged, window_.get(), [this](int index) {
        if (index >= 0 && static_cast<SettingsModel::Pane>(index) != model_->selection())
            model_->setSelection(static_cast<SettingsModel::Pane>(index));
    });
    apply(model_->selection());
}

void SettingsWindowController::windowWillClose() {
    if (hotKeys_.isSuspended()) hotKeys_.resume();
}

}  // namespace tarnwick

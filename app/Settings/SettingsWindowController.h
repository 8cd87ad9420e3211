#pragma once
// The settings window as the shell sees it: a model with the selected pane and
// the four callbacks, and a window that is built once and reused. The panes'
// contents come with the settings window.

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

class QTabWidget;

namespace tarnwick {

class AppSettings;
class HotKeyCenter;

class SettingsModel {
public:
    enum class Pane { general, lock, iphone, agents, alerts };
    static std::optional<Pane> paneFromRaw(std::string_view raw);
    static std::string_view rawValue(Pane pane);

    SettingsModel(AppSettings& settings, std::function<void()> onLock, std::function<void()> onChangePasscode,
                  std::function<void()> onDeleteApp, std::function<void()> onPairIPhone);

    Pane selection() const { return selection_; }
    void setSelection(Pane pane);
    void refresh() { ++refreshes_; }
    int refreshes() const { return refreshes_; }

    std::function<void(Pane)> onSelectionChanged;
    std::function<void()> onLock, onChangePasscode, onDeleteApp, onPairIPhone;

private:
    [[maybe_unused]] AppSettings& settings_;
    Pane selection_ = Pane::general;
    int refreshes_ = 0;
};

class SettingsWindowController {
public:
    // The hot-key center must outlive the controller.
    SettingsWindowController(std::unique_ptr<SettingsModel> model, HotKeyCenter& hotKeys);
    ~SettingsWindowController();

    SettingsModel& model() { return *model_; }
    QWidget* window() const { return window_.get(); }
    // Resumes the hot keys the recorder may have suspended.
    void windowWillClose();

private:
    void configureWindow();

    std::unique_ptr<SettingsModel> model_;
    HotKeyCenter& hotKeys_;
    std::unique_ptr<QWidget> window_;
    QTabWidget* tabs_ = nullptr;
};

}  // namespace tarnwick

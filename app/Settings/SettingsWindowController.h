#pragma once
// The settings window: a main window with the pane list on the left and the
// selected pane on the right. The title follows the selection; the model is
// refreshed whenever the window is activated; closing hides the window (it is
// reused) and resumes the global lock shortcuts a recorder may have left
// suspended.
//
// Each pane's widget is made by a factory, fresh each time its pane is
// selected (the previous one is destroyed, so nothing of a pane outlives its
// page), and not before the window is first shown (on the turn of the event
// loop after it went up) or its page is asked for: opening the window on a
// pane builds that pane only. The composition root
// may set the factory of any pane; General and Lock Screen have built-in
// ones, a pane without any shows an empty page.
//
// GUI thread only. The controller owns the model and the window.

#include <QMainWindow>
#include <QPointer>
#include <functional>
#include <map>
#include <memory>
#include <optional>

#include "Settings/SettingsModel.h"

class QListWidget;
class QStackedWidget;

namespace tarnwick {

class HotKeyCenter;

class SettingsWindowController {
public:
    // Makes one pane's page. `parent` is the detail area the page goes into.
    using PaneFactory = std::function<QWidget*(SettingsModel& model, QWidget* parent)>;
    using PaneFactories = std::map<SettingsModel::Pane, PaneFactory>;

    // The hot-key center must outlive the controller.
    SettingsWindowController(std::unique_ptr<SettingsModel> model, HotKeyCenter& hotKeys, PaneFactories factories = {});
    ~SettingsWindowController();

    SettingsModel& model() { return *model_; }
    QMainWindow* window() const { return window_.get(); }
    QListWidget* sidebar() const { return sidebar_; }
    // The page of the selected pane (made now if it has not been yet).
    QWidget* currentPane();

    // Sets the selection when a pane is given, refreshes the model, centres
    // the window on the screen under the pointer when it is not visible and
    // brings it to the front.
    void show(std::optional<SettingsModel::Pane> pane);

    // What the window does when it is activated and when it closes.
    void windowDidBecomeKey();
    void windowWillClose();

    static constexpr QSize kContentSize{720, 600};
    static constexpr QSize kMinimumSize{640, 420};
    static constexpr int kDetailMinimumWidth = 440;

private:
    void configureWindow();
    void showPane(SettingsModel::Pane pane);

    std::unique_ptr<SettingsModel> model_;
    HotKeyCenter& hotKeys_;
    PaneFactories factories_;
    std::unique_ptr<QMainWindow> window_;
    QListWidget* sidebar_ = nullptr;
    QStackedWidget* detail_ = nullptr;
    QPointer<QWidget> pane_;
};

}  // namespace tarnwick

#pragma once
// The password setup window: the user picks a password, a 4-digit or a
// 6-digit PIN, confirms it, and the credential is saved (PasswordSetupModel).
// After a save the window closes and `onSaved` gets the new recovery code,
// once; the close button closes without saving and calls nothing.
//
// Made by the application on every request and held until the next one
// replaces it; the window is built once, hidden until show(), and outlives
// being closed. GUI thread only. The store and the settings are borrowed.

#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>

#include "App/LockerControlling.h"
#include "Setup/PasswordSetupModel.h"
#include "Views/PINInputView.h"

class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace tarnwick {

class SegmentedControl;

class SetupWindowController : public QObject, public SetupWindowControlling {
public:
    SetupWindowController(PasswordStore& store, AppSettings& settings,
                          std::function<void(const std::string& recoveryCode)> onSaved);
    ~SetupWindowController() override;

    void show() override;
    void close() override;

    // The controls' actions.
    void styleChanged(int index);
    void savePassword();
    void handlePINEntry(const std::string& pin);

    const PasswordSetupModel& model() const { return model_; }
    QWidget* window() const { return window_.get(); }
    QLineEdit* passwordField() const { return passwordField_; }
    QLineEdit* confirmField() const { return confirmField_; }
    QLabel* statusLabel() const { return statusLabel_; }
    QLabel* instructionLabel() const { return instructionLabel_; }
    // Present only while a PIN mode is shown.
    PINInputView* pinView() const { return pinView_; }
    SegmentedControl* segments() const { return segments_; }
    QPushButton* saveButton() const { return saveButton_; }

private:
    void rebuild();
    void showStatus();
    // Sets the height the content needs, keeping the top edge where it was.
    void fitToContent(int topEdge);
    void finishSave(std::string code);

    PasswordSetupModel model_;
    std::function<void(const std::string&)> onSaved_;
    std::unique_ptr<QWidget> window_;
    QVBoxLayout* windowLayout_ = nullptr;
    QPointer<QWidget> content_;
    QWidget* stack_ = nullptr;
    QLineEdit* passwordField_ = nullptr;
    QLineEdit* confirmField_ = nullptr;
    QLabel* statusLabel_ = nullptr;
    QLabel* instructionLabel_ = nullptr;
    QPointer<PINInputView> pinView_;
    SegmentedControl* segments_ = nullptr;
    QPushButton* saveButton_ = nullptr;
};

// What the application delegate is given to make its setup windows.
SetupWindowFactory setupWindowFactory();

}  // namespace tarnwick

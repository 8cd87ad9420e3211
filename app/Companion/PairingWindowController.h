#pragma once
// The pairing window: built on the first show(), then reused.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "MenuBar/StatusProviders.h"

namespace tarnwick {

class PairingWindowController {
public:
    explicit PairingWindowController(CompanionStatusProviding& companion) : companion_(companion) {}
    void show();
    QWidget* window() const { return window_.get(); }

private:
    [[maybe_unused]] CompanionStatusProviding& companion_;
    std::unique_ptr<QWidget> window_;
};

}  // namespace tarnwick

#pragma once
// Owns the pairing window for the whole run: builds it on the first show(),
// then hides and reuses it. It reads the pairing state only through the
// companion provider and changes it only through beginPairing() and
// cancelPairing(); every close of the window cancels pairing. GUI thread
// only. The provider must outlive this object.

#include <QPointer>
#include <QTimer>
#include <functional>
#include <memory>

#include "Companion/PairingWindow.h"
#include "MenuBar/StatusProviders.h"

namespace tarnwick {

class PairingWindowController {
public:
    using Clock = std::function<Date()>;

    explicit PairingWindowController(
        CompanionStatusProviding& companion, Clock clock = [] { return std::chrono::system_clock::now(); });
    ~PairingWindowController();
    PairingWindowController(const PairingWindowController&) = delete;
    PairingWindowController& operator=(const PairingWindowController&) = delete;

    // Builds the window if needed, starts an offer when nothing is paired, no
    // code is on show and the link can make one, and brings the window to
    // the front (centred only when it was not on screen). Starting an offer
    // never presents the window again.
    void show();
    PairingWindow* window() const { return window_.get(); }
    // "Pair a Different iPhone" was chosen since the last show().
    bool wantsNewPhone() const { return wantsNewPhone_; }
    // One turn of the countdown, as the window's one-second timer runs it.
    void tick();

private:
    void render();

    CompanionStatusProviding& companion_;
    Clock clock_;
    std::unique_ptr<PairingWindow> window_;
    QTimer* timer_ = nullptr;  // owned by the window
    bool wantsNewPhone_ = false;
    int observation_ = 0;
};

}  // namespace tarnwick

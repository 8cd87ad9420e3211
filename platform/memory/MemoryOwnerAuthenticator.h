#pragma once
// Owner authentication for tests: each request waits until the test answers
// it, so that a test can act while the owner is "typing".

#include <QMetaObject>
#include <QObject>
#include <optional>
#include <string>
#include <vector>

#include "OwnerAuthenticator.h"

namespace tarnwick {

class MemoryOwnerAuthenticator final : public QObject, public OwnerAuthenticator {
public:
    Ticket authenticate(const std::string& reason, Completion completion) override {
        finish(false);
        reasons.push_back(reason);
        open_ = std::move(completion);
        return ++ticket_;
    }
    bool cancel(Ticket ticket) override {
        if (ticket != ticket_ || !open_) return false;
        ++cancels;
        finish(false);
        return true;
    }
    bool isOpen() const { return static_cast<bool>(open_); }
    // Answers the open request (on the next turn of the event loop).
    void finish(bool authenticated) {
        if (!open_) return;
        QMetaObject::invokeMethod(
            this, [c = std::move(open_), authenticated] { c(authenticated); }, Qt::QueuedConnection);
        open_ = nullptr;
    }

    std::vector<std::string> reasons;
    int cancels = 0;

private:
    Completion open_;
    Ticket ticket_ = 0;
};

}  // namespace tarnwick

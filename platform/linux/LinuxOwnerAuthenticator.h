#pragma once
// Owner authentication on Linux: the fingerprint (fprintd) when a finger is
// enrolled, else (or when the reader fails) the account password in our own
// dialog, checked through PAM on a worker thread.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "BiometricAuth.h"
#include "OwnerAuthenticator.h"

namespace tarnwick {

class LinuxOwnerAuthenticator final : public QObject, public OwnerAuthenticator {
public:
    // Checks a password for the current user; blocking, called off the GUI
    // thread. A check may outlive the authenticator: whatever it uses must too.
    using PasswordCheck = std::function<bool(const std::string& password)>;

    // `fingerprint` must outlive this object. Without `check`, PAM's
    // "tarnwick" service (else "login") for the current user.
    explicit LinuxOwnerAuthenticator(BiometricAuth& fingerprint, PasswordCheck check = {});
    ~LinuxOwnerAuthenticator() override;
    LinuxOwnerAuthenticator(const LinuxOwnerAuthenticator&) = delete;
    LinuxOwnerAuthenticator& operator=(const LinuxOwnerAuthenticator&) = delete;

    Ticket authenticate(const std::string& reason, Completion completion) override;
    bool cancel(Ticket ticket) override;

    // The open password dialog, for tests.
    QDialog* passwordDialog() const { return dialog_; }

private:
    void askPassword(const std::string& reason);
    void finish(bool authenticated);

    BiometricAuth& fingerprint_;
    PasswordCheck check_;
    Completion open_;
    QPointer<QDialog> dialog_;
    Ticket ticket_ = 0;
    // A finger reading of the open authentication is under way.
    bool readingFinger_ = false;
    // Where a finished check hands its answer back. The GUI thread never
    // waits for a check (PAM pauses for seconds after a wrong password): each
    // runs on a thread of its own that ends with it, and one that finishes
    // after the authenticator is gone finds no one to tell.
    struct Inbox {
        std::mutex mutex;
        LinuxOwnerAuthenticator* owner = nullptr;
    };
    std::shared_ptr<Inbox> inbox_;
};

}  // namespace tarnwick

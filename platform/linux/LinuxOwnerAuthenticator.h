#pragma once
// Owner authentication on Linux: the fingerprint (fprintd) when a finger is
// enrolled, else (or when the reader fails) the account password in our own
// dialog, checked through PAM on a worker thread.

#include <QDialog>
#include <QObject>
#include <QPointer>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "BiometricAuth.h"
#include "OwnerAuthenticator.h"

namespace tarnwick {

class LinuxOwnerAuthenticator final : public QObject, public OwnerAuthenticator {
public:
    // Checks a password for the current user; blocking, called off the GUI thread.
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
    std::jthread worker_;
};

}  // namespace tarnwick

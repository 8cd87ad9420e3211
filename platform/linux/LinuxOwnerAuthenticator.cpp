#include "linux/LinuxOwnerAuthenticator.h"

#include <string.h>

#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <thread>

#include "linux/PamPasswordCheck.h"

namespace tarnwick {

LinuxOwnerAuthenticator::LinuxOwnerAuthenticator(BiometricAuth& fingerprint, PasswordCheck check)
    : fingerprint_(fingerprint), check_(std::move(check)), inbox_(std::make_shared<Inbox>()) {
    inbox_->owner = this;
    if (!check_) {
        check_ = [](const std::string& password) {
            return PamPasswordCheck::verify(PamPasswordCheck::serviceName(), PamPasswordCheck::currentUser(), password);
        };
    }
}

LinuxOwnerAuthenticator::~LinuxOwnerAuthenticator() {
    {
        // Held only while a check posts its answer, never for the check itself.
        const std::lock_guard lock(inbox_->mutex);
        inbox_->owner = nullptr;
    }
    delete dialog_.data();
}

OwnerAuthenticator::Ticket LinuxOwnerAuthenticator::authenticate(const std::string& reason, Completion completion) {
    finish(false);
    open_ = std::move(completion);
    const Ticket ticket = ++ticket_;
    if (fingerprint_.isAvailable()) {
        readingFinger_ = true;
        fingerprint_.evaluate([this, reason, ticket](const BiometricAuth::Result& r) {
            if (ticket != ticket_ || !open_) return;
            readingFinger_ = false;
            if (r.outcome == BiometricAuth::Outcome::success) return finish(true);
            if (r.outcome == BiometricAuth::Outcome::cancelled) return finish(false);
            // A reader that fails or locks out still leaves the password.
            askPassword(reason);
        });
        return ticket;
    }
    askPassword(reason);
    return ticket;
}

bool LinuxOwnerAuthenticator::cancel(Ticket ticket) {
    if (ticket != ticket_ || !open_) return false;
    finish(false);
    return true;
}

void LinuxOwnerAuthenticator::askPassword(const std::string& reason) {
    auto* dialog = new QDialog;
    dialog_ = dialog;
    dialog->setWindowTitle(QStringLiteral("Tarnwick"));
    auto* layout = new QVBoxLayout(dialog);
    // The reason can quote a coding agent's command: shown as text, never as
    // markup that could hide or restyle part of what the owner allows.
    auto* question = new QLabel(dialog);
    question->setObjectName(QStringLiteral("reason"));
    question->setTextFormat(Qt::PlainText);
    question->setWordWrap(true);
    question->setText(QStringLiteral("Tarnwick wants to %1.").arg(QString::fromStdString(reason)));
    layout->addWidget(question);
    layout->addWidget(new QLabel(QStringLiteral("Enter your password to allow this."), dialog));
    auto* field = new QLineEdit(dialog);
    field->setObjectName(QStringLiteral("password"));
    field->setEchoMode(QLineEdit::Password);
    layout->addWidget(field);
    auto* error = new QLabel(dialog);
    error->setObjectName(QStringLiteral("error"));
    layout->addWidget(error);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, dialog);
    buttons->button(QDialogButtonBox::Ok)->setText(QStringLiteral("Allow"));
    layout->addWidget(buttons);

    connect(buttons, &QDialogButtonBox::rejected, dialog, [this] { finish(false); });
    connect(dialog, &QDialog::rejected, this, [this] { finish(false); });
    connect(buttons, &QDialogButtonBox::accepted, dialog, [this, dialog, field, error] {
        // A dialog that was closed (its authentication ended) until it is
        // deleted: what is typed there goes nowhere.
        if (dialog != dialog_) return field->clear();
        QByteArray utf8 = field->text().toUtf8();
        field->clear();
        std::string password(utf8.constData(), static_cast<std::size_t>(utf8.size()));
        ::explicit_bzero(utf8.data(), static_cast<std::size_t>(utf8.size()));
        dialog->setEnabled(false);
        error->clear();
        QPointer<QDialog> guard(dialog);
        // PAM may pause for seconds after a wrong password: never here, and
        // never waited for. The answer of a check whose dialog has closed
        // meanwhile is dropped.
        std::thread([inbox = inbox_, check = check_, guard, field, error, password = std::move(password)]() mutable {
            const bool ok = check(password);
            ::explicit_bzero(password.data(), password.size());
            const std::lock_guard lock(inbox->mutex);
            LinuxOwnerAuthenticator* owner = inbox->owner;
            if (!owner) return;
            // Queued on the GUI thread; the guard is only looked at there.
            QMetaObject::invokeMethod(
                owner,
                [owner, guard, field, error, ok] {
                    if (!guard || guard != owner->dialog_) return;
                    if (ok) return owner->finish(true);
                    guard->setEnabled(true);
                    error->setText(QStringLiteral("Wrong password. Try again."));
                    field->setFocus();
                },
                Qt::QueuedConnection);
        }).detach();
    });
    dialog->show();
    field->setFocus();
}

void LinuxOwnerAuthenticator::finish(bool authenticated) {
    // The reader is given back whatever ended the authentication; its own
    // late answer is then ignored (the ticket or the open completion is gone).
    if (readingFinger_) {
        readingFinger_ = false;
        fingerprint_.cancel();
    }
    if (dialog_) {
        QDialog* d = dialog_.data();
        dialog_ = nullptr;
        d->disconnect(this);
        if (auto* field = d->findChild<QLineEdit*>(QStringLiteral("password"))) field->clear();
        d->hide();
        d->deleteLater();
    }
    if (!open_) return;
    QMetaObject::invokeMethod(
        this, [c = std::move(open_), authenticated] { c(authenticated); }, Qt::QueuedConnection);
    open_ = nullptr;
}

}  // namespace tarnwick

#pragma once
// The fingerprint reader through fprintd on the system bus: the manager's
// default device, verified with any enrolled finger of the calling user.
//
// Every call is asynchronous and bounded by a time-out, so the GUI thread never
// waits on the daemon. An evaluation finds the default device, claims it,
// starts a verification and waits for the device's final VerifyStatus; then it
// stops the verification and releases the device, whatever the outcome. The
// next evaluation claims only after that release has been answered, so a quick
// second try never finds the reader still held by the first.
//
// Only the connection that owns net.reactivated.Fprint is believed: calls
// after the first go to the unique name that answered it, a status counts only
// when it comes from that name and the claimed device's path, and a change of
// owner ends an open evaluation as failed. Replies and signals that belong to
// an evaluation already ended are dropped.
//
// fprintd knows no lock-out and shows no prompt of its own: `lockedOut` is
// never reported, and a verification nobody touches the reader for ends as
// `cancelled` after `verifyTimeoutMs`.
//
// Use on the GUI thread; needs its event loop.

#include <QDBusConnection>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "BiometricAuth.h"

class QDBusMessage;
class QDBusServiceWatcher;

namespace tarnwick {

class FprintdBiometricAuth final : public QObject, public BiometricAuth {
    Q_OBJECT
public:
    static constexpr const char* kService = "net.reactivated.Fprint";

    struct Timing {
        int callTimeoutMs = 10'000;    // each method call, D-Bus activation of the daemon included
        int verifyTimeoutMs = 30'000;  // waiting for a finger on the reader
        int probeIntervalMs = 5'000;   // a reading older than this is refreshed
    };

    explicit FprintdBiometricAuth(QDBusConnection bus);
    FprintdBiometricAuth(QDBusConnection bus, Timing timing);
    FprintdBiometricAuth(const FprintdBiometricAuth&) = delete;
    FprintdBiometricAuth& operator=(const FprintdBiometricAuth&) = delete;
    // Gives a claimed reader back; an open evaluation's completion never runs.
    ~FprintdBiometricAuth() override;

    bool isAvailable() override;
    void evaluate(Completion completion) override;
    void cancel() override;

    // Asks the daemon now (at start-up, so that the first lock knows). `done`
    // receives the new reading on the GUI thread.
    void refreshAvailability(std::function<void(bool available)> done = {});

private slots:
    void verifyStatus(const QDBusMessage& message);

private:
    enum class Stage { finding, waitingForRelease, claiming, verifying };
    struct Evaluation {
        unsigned id = 0;
        Completion completion;
        Stage stage = Stage::finding;
        QString owner;   // the unique name that answered for the service
        QString device;  // the claimed device's object path
        bool claimed = false;
        bool verifyStarted = false;
    };

    void call(const QString& destination, const QString& path, const char* interface, const char* method,
              const QList<QVariant>& arguments, std::function<void(const QDBusMessage& reply)> done);
    void claim();
    void startVerify();
    void finish(Result result);
    void giveBack(const QString& owner, const QString& device, bool verifyStarted);
    void handOverDone();
    void ownerChanged(const QString& newOwner);
    void startProbe();
    void endProbe(bool available);
    bool current(unsigned id) const { return eval_ && eval_->id == id; }

    QDBusConnection bus_;
    Timing timing_;
    std::unique_ptr<QDBusServiceWatcher> watcher_;
    QTimer verifyTimer_;
    std::optional<Evaluation> eval_;
    unsigned nextId_ = 0;
    // Claims and releases still unanswered; a new claim waits for them.
    int handOversInFlight_ = 0;

    bool available_ = false;
    bool probing_ = false;
    QElapsedTimer lastProbe_;
    std::vector<std::function<void(bool)>> probeWaiters_;
};

}  // namespace tarnwick

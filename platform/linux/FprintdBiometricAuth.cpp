#include "linux/FprintdBiometricAuth.h"

#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <utility>

namespace tarnwick {

namespace {
constexpr const char* kManagerPath = "/net/reactivated/Fprint/Manager";
constexpr const char* kManagerInterface = "net.reactivated.Fprint.Manager";
constexpr const char* kDeviceInterface = "net.reactivated.Fprint.Device";

using Outcome = BiometricAuth::Outcome;

bool isError(const QDBusMessage& reply) {
    return reply.type() != QDBusMessage::ReplyMessage;
}

std::string describe(const QDBusMessage& reply) {
    QString text = reply.errorName();
    if (!reply.errorMessage().isEmpty()) text += ": " + reply.errorMessage();
    return text.isEmpty() ? std::string("unexpected reply") : text.toStdString();
}

std::optional<QString> objectPathIn(const QDBusMessage& reply) {
    if (isError(reply) || reply.arguments().size() != 1) return std::nullopt;
    const QVariant v = reply.arguments().first();
    if (v.metaType() != QMetaType::fromType<QDBusObjectPath>()) return std::nullopt;
    QString path = v.value<QDBusObjectPath>().path();
    if (path.isEmpty()) return std::nullopt;
    return path;
}

// A final status gives the outcome; the scan-quality ones that leave the
// verification running give none. Only an explicit match grants anything.
std::optional<Outcome> outcomeOf(const QString& status, bool done) {
    if (status == "verify-match") return Outcome::success;
    const bool retry = status == "verify-retry-scan" || status == "verify-swipe-too-short" ||
                       status == "verify-finger-not-centered" || status == "verify-remove-and-retry";
    if (retry && !done) return std::nullopt;
    return Outcome::failed;
}
}  // namespace

FprintdBiometricAuth::FprintdBiometricAuth(QDBusConnection bus) : FprintdBiometricAuth(std::move(bus), Timing{}) {}

FprintdBiometricAuth::FprintdBiometricAuth(QDBusConnection bus, Timing timing) : bus_(std::move(bus)), timing_(timing) {
    verifyTimer_.setSingleShot(true);
    connect(&verifyTimer_, &QTimer::timeout, this, [this] {
        if (!eval_) return;
        finish({Outcome::cancelled,
                "no finger on the reader within " + std::to_string(timing_.verifyTimeoutMs / 1000) + " s"});
    });
    watcher_ = std::make_unique<QDBusServiceWatcher>(kService, bus_, QDBusServiceWatcher::WatchForOwnerChange);
    connect(watcher_.get(), &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& newOwner) { ownerChanged(newOwner); });
    // One match for the life of the object, on every sender and path: the slot
    // checks both against the evaluation, whatever the bus library does with
    // sender filters for well-known names.
    bus_.connect(QString(), QString(), kDeviceInterface, "VerifyStatus", this, SLOT(verifyStatus(QDBusMessage)));
}

FprintdBiometricAuth::~FprintdBiometricAuth() {
    bus_.disconnect(QString(), QString(), kDeviceInterface, "VerifyStatus", this, SLOT(verifyStatus(QDBusMessage)));
    if (eval_ && eval_->claimed) {
        // Nobody is left to hear the answers; the daemon also releases a
        // device whose client leaves the bus, this only makes it sooner.
        if (eval_->verifyStarted)
            bus_.send(QDBusMessage::createMethodCall(eval_->owner, eval_->device, kDeviceInterface, "VerifyStop"));
        bus_.send(QDBusMessage::createMethodCall(eval_->owner, eval_->device, kDeviceInterface, "Release"));
    }
}

void FprintdBiometricAuth::call(const QString& destination, const QString& path, const char* interface,
                                const char* method, const QList<QVariant>& arguments,
                                std::function<void(const QDBusMessage&)> done) {
    auto message = QDBusMessage::createMethodCall(destination, path, interface, method);
    message.setArguments(arguments);
    // An already failed call (no bus) is still reported from the event loop,
    // never from inside this function.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(message, timing_.callTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [watcher, done = std::move(done)] {
        watcher->deleteLater();
        done(watcher->reply());
    });
}

// ---- availability -----------------------------------------------------------

bool FprintdBiometricAuth::isAvailable() {
    if (!probing_ && (!lastProbe_.isValid() || lastProbe_.elapsed() >= timing_.probeIntervalMs)) startProbe();
    return available_;
}

void FprintdBiometricAuth::refreshAvailability(std::function<void(bool)> done) {
    if (done) probeWaiters_.push_back(std::move(done));
    if (!probing_) startProbe();
}

void FprintdBiometricAuth::startProbe() {
    probing_ = true;
    lastProbe_.start();
    call(kService, kManagerPath, kManagerInterface, "GetDefaultDevice", {}, [this](const QDBusMessage& reply) {
        auto device = objectPathIn(reply);
        if (!device) {
            endProbe(false);
            return;
        }
        call(reply.service(), *device, kDeviceInterface, "ListEnrolledFingers", {QString()},
             [this](const QDBusMessage& fingers) {
                 endProbe(!isError(fingers) && fingers.arguments().size() == 1 &&
                          !fingers.arguments().first().toStringList().isEmpty());
             });
    });
}

void FprintdBiometricAuth::endProbe(bool available) {
    available_ = available;
    probing_ = false;
    lastProbe_.start();
    auto waiters = std::exchange(probeWaiters_, {});
    for (auto& waiter : waiters) waiter(available);
}

void FprintdBiometricAuth::ownerChanged(const QString& newOwner) {
    if (newOwner.isEmpty()) {
        available_ = false;
    } else if (!probing_) {
        startProbe();  // a daemon (re)started: learn what it offers now
    }
    if (eval_ && !eval_->owner.isEmpty() && eval_->owner != newOwner) {
        eval_->claimed = false;  // went with its owner
        finish({Outcome::failed, "the fingerprint service left the bus"});
    }
}

// ---- evaluation -------------------------------------------------------------

void FprintdBiometricAuth::evaluate(Completion completion) {
    if (eval_) finish({Outcome::cancelled, "superseded by a new evaluation"});
    // Built first and moved in: clang judges the nested type's default
    // constructor before the enclosing class is complete, and refuses emplace().
    eval_.emplace(Evaluation{});
    eval_->id = ++nextId_;
    eval_->completion = std::move(completion);
    const unsigned id = eval_->id;
    call(kService, kManagerPath, kManagerInterface, "GetDefaultDevice", {}, [this, id](const QDBusMessage& reply) {
        if (!current(id)) return;
        auto device = objectPathIn(reply);
        if (!device) {
            finish({Outcome::failed, describe(reply), true});
            return;
        }
        eval_->owner = reply.service();
        eval_->device = *device;
        claim();
    });
}

void FprintdBiometricAuth::claim() {
    if (handOversInFlight_ > 0) {
        eval_->stage = Stage::waitingForRelease;
        return;
    }
    eval_->stage = Stage::claiming;
    const unsigned id = eval_->id;
    const QString owner = eval_->owner, device = eval_->device;
    ++handOversInFlight_;
    call(owner, device, kDeviceInterface, "Claim", {QString()}, [this, id, owner, device](const QDBusMessage& reply) {
        --handOversInFlight_;
        if (!current(id)) {
            // The evaluation ended while the claim was on its way.
            if (!isError(reply)) giveBack(owner, device, false);
            handOverDone();
            return;
        }
        if (isError(reply)) {
            finish({Outcome::failed, describe(reply)});
            return;
        }
        eval_->claimed = true;
        startVerify();
    });
}

void FprintdBiometricAuth::startVerify() {
    const unsigned id = eval_->id;
    eval_->stage = Stage::verifying;
    eval_->verifyStarted = true;
    verifyTimer_.start(timing_.verifyTimeoutMs);
    call(eval_->owner, eval_->device, kDeviceInterface, "VerifyStart", {QStringLiteral("any")},
         [this, id](const QDBusMessage& reply) {
             if (current(id) && isError(reply)) finish({Outcome::failed, describe(reply)});
         });
}

void FprintdBiometricAuth::verifyStatus(const QDBusMessage& message) {
    if (!eval_ || eval_->stage != Stage::verifying) return;
    if (message.service() != eval_->owner || message.path() != eval_->device) return;
    const auto args = message.arguments();
    if (args.size() != 2 || args[0].metaType() != QMetaType::fromType<QString>() ||
        args[1].metaType() != QMetaType::fromType<bool>())
        return;
    const QString status = args[0].toString();
    auto outcome = outcomeOf(status, args[1].toBool());
    if (!outcome) {
        verifyTimer_.start(timing_.verifyTimeoutMs);  // somebody is at the reader
        return;
    }
    finish({*outcome, *outcome == Outcome::success ? std::string() : status.toStdString()});
}

void FprintdBiometricAuth::cancel() {
    if (eval_) finish({Outcome::cancelled, "cancelled"});
}

void FprintdBiometricAuth::finish(Result result) {
    Evaluation ended = std::move(*eval_);
    eval_.reset();
    verifyTimer_.stop();
    if (result.unavailable) available_ = false;
    if (ended.claimed) giveBack(ended.owner, ended.device, ended.verifyStarted);
    QMetaObject::invokeMethod(
        this, [completion = std::move(ended.completion), result = std::move(result)] { completion(result); },
        Qt::QueuedConnection);
}

void FprintdBiometricAuth::giveBack(const QString& owner, const QString& device, bool verifyStarted) {
    // The daemon wants VerifyStop after every verification, final or not,
    // before the device is released.
    if (verifyStarted) call(owner, device, kDeviceInterface, "VerifyStop", {}, [](const QDBusMessage&) {});
    ++handOversInFlight_;
    call(owner, device, kDeviceInterface, "Release", {}, [this](const QDBusMessage&) {
        --handOversInFlight_;
        handOverDone();
    });
}

void FprintdBiometricAuth::handOverDone() {
    if (handOversInFlight_ == 0 && eval_ && eval_->stage == Stage::waitingForRelease) claim();
}

}  // namespace tarnwick

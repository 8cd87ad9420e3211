#include "linux/BluezGattPeripheral.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QDBusUnixFileDescriptor>
#include <QDBusVirtualObject>
#include <QSocketNotifier>
#include <QThread>
#include <atomic>
#include <map>
#include <mutex>

namespace tarnwick {

namespace {
using InterfaceProperties = QMap<QString, QVariantMap>;
using ManagedObjects = QMap<QDBusObjectPath, InterfaceProperties>;
}  // namespace

}  // namespace tarnwick

Q_DECLARE_METATYPE(tarnwick::InterfaceProperties)
Q_DECLARE_METATYPE(tarnwick::ManagedObjects)

namespace tarnwick {

namespace {

constexpr const char* kBluez = "org.bluez";
constexpr const char* kAdapter = "org.bluez.Adapter1";
constexpr const char* kGattManager = "org.bluez.GattManager1";
constexpr const char* kAdvertisingManager = "org.bluez.LEAdvertisingManager1";
constexpr const char* kService = "org.bluez.GattService1";
constexpr const char* kCharacteristic = "org.bluez.GattCharacteristic1";
constexpr const char* kAdvertisement = "org.bluez.LEAdvertisement1";
constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
constexpr const char* kObjectManager = "org.freedesktop.DBus.ObjectManager";

// Functions rather than static QStrings: nothing that can throw runs before main.
QString kRoot() { return QStringLiteral("/app/tarnwick/Tarnwick/companion"); }
QString kServicePath() { return kRoot() + "/service0"; }
QString kWritablePath() { return kServicePath() + "/char0"; }
QString kNotifyingPath() { return kServicePath() + "/char1"; }
QString kAdvertisementPath() { return kRoot() + "/advertisement0"; }

std::atomic<int> connectionCount{0};

}  // namespace

// Lives on the D-Bus thread: the receiver of BlueZ's signals and the parent
// of the watchers and socket notifiers.
class BluezWorker : public QObject {
    Q_OBJECT
public:
    std::function<void()> onSignal;
public slots:
    void fired() {
        if (onSignal) onSignal();
    }
};

struct BluezGattPeripheral::Impl : public QDBusVirtualObject {
    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;
    Impl(Impl&&) = delete;
    Impl& operator=(Impl&&) = delete;
    GattPeripheralDelegate& delegate;
    QThread thread;
    BluezWorker* worker = nullptr;
    QDBusConnection bus;
    QString connectionName;

    mutable std::mutex mutex;  // everything below
    GattPowerState state = GattPowerState::unknown;
    bool reported = false;
    QString adapterPath;
    std::optional<GattServiceSpec> spec;
    bool applicationRegistered = false;
    std::optional<std::vector<std::string>> advertised;
    bool advertisementRegistered = false;
    std::uint64_t nextRequest = 1;
    std::map<std::uint64_t, QDBusMessage> pendingWrites;
    struct Notifier {
        int fd = -1;
        GattCentral central;
        QSocketNotifier* hangup = nullptr;
        QSocketNotifier* writable = nullptr;
    };
    std::map<std::string, Notifier> notifiers;  // by central identifier

    Impl(GattPeripheralDelegate& d, const std::optional<std::string>& address)
        : delegate(d),
          bus(QStringLiteral("unset")),
          connectionName(QStringLiteral("tarnwick-bluez-%1").arg(++connectionCount)) {
        qDBusRegisterMetaType<InterfaceProperties>();
        qDBusRegisterMetaType<ManagedObjects>();
        bus = address ? QDBusConnection::connectToBus(QString::fromStdString(*address), connectionName)
                      : QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName);
        thread.setObjectName(QStringLiteral("tarnwick.companion.bluez"));
        thread.start();
        worker = new BluezWorker;
        worker->moveToThread(&thread);
        moveToThread(&thread);
        run([this] { setUp(); });
    }

    ~Impl() override {
        run(
            [this] {
                std::lock_guard lock(mutex);
                for (auto& [id, n] : notifiers) closeNotifier(n);
                notifiers.clear();
                bus.unregisterObject(kRoot(), QDBusConnection::UnregisterTree);
                delete worker;
                worker = nullptr;
            },
            true);
        thread.quit();
        thread.wait();
        QDBusConnection::disconnectFromBus(connectionName);
    }

    // Runs on the D-Bus thread; `wait` blocks the caller until it ran.
    void run(std::function<void()> task, bool wait = false) {
        if (!worker) return;
        QMetaObject::invokeMethod(
            worker, std::move(task),
            wait && QThread::currentThread() != &thread ? Qt::BlockingQueuedConnection : Qt::QueuedConnection);
    }

    void setUp() {
        if (!bus.isConnected()) {
            report(GattPowerState::unsupported);
            return;
        }
        auto* watcher = new QDBusServiceWatcher(kBluez, bus, QDBusServiceWatcher::WatchForOwnerChange, worker);
        QObject::connect(watcher, &QDBusServiceWatcher::serviceOwnerChanged, worker, [this] {
            // A restarted BlueZ knows nothing of our registrations.
            {
                std::lock_guard lock(mutex);
                applicationRegistered = advertisementRegistered = false;
            }
            refresh();
        });
        // Only BlueZ's own name is listened to: nobody else can change the state.
        worker->onSignal = [this] { refresh(); };
        bus.connect(kBluez, QString(), kProperties, "PropertiesChanged", worker, SLOT(fired()));
        bus.connect(kBluez, "/", kObjectManager, "InterfacesAdded", worker, SLOT(fired()));
        bus.connect(kBluez, "/", kObjectManager, "InterfacesRemoved", worker, SLOT(fired()));
        refresh();
    }

    void refresh() {
        auto call = QDBusMessage::createMethodCall(kBluez, "/", kObjectManager, "GetManagedObjects");
        auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(call), worker);
        QObject::connect(watch, &QDBusPendingCallWatcher::finished, worker, [this, watch] {
            watch->deleteLater();
            QDBusMessage reply = watch->reply();
            QString adapter;
            bool powered = false;
            if (reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()) {
                const auto objects = qdbus_cast<ManagedObjects>(reply.arguments().first());
                for (auto it = objects.begin(); it != objects.end(); ++it) {
                    if (!it.value().contains(kAdapter)) continue;
                    adapter = it.key().path();
                    powered = it.value().value(kAdapter).value("Powered").toBool();
                    break;
                }
            }
            GattPowerState next = adapter.isEmpty() ? GattPowerState::unsupported
                                  : powered         ? GattPowerState::poweredOn
                                                    : GattPowerState::poweredOff;
            {
                std::lock_guard lock(mutex);
                adapterPath = adapter;
                if (next != GattPowerState::poweredOn) {
                    applicationRegistered = advertisementRegistered = false;
                    for (auto& [id, n] : notifiers) closeNotifier(n);
                    notifiers.clear();
                }
            }
            report(next);
        });
    }

    void report(GattPowerState next) {
        {
            std::lock_guard lock(mutex);
            if (reported && state == next) return;
            reported = true;
            state = next;
        }
        delegate.peripheralStateChanged(next);
    }

    void closeNotifier(Notifier& n) {
        // Possibly called from one of their own signals, so deleted later; off
        // first, or until then they watch a closed descriptor, or whatever
        // opens next with its number.
        for (QSocketNotifier* s : {n.hangup, n.writable}) {
            if (!s) continue;
            s->setEnabled(false);
            s->deleteLater();
        }
        n.hangup = n.writable = nullptr;
        if (n.fd >= 0) ::close(n.fd);
        n.fd = -1;
    }

    std::string notifyingUUID() const {
        std::lock_guard lock(mutex);
        return spec ? spec->notifying : std::string();
    }

    QString adapter() const {
        std::lock_guard lock(mutex);
        return adapterPath;
    }

    void callAdapter(const char* interface, const char* method, const QString& path,
                     const std::function<void(const QDBusMessage&)>& done) {
        const QString at = adapter();
        if (at.isEmpty()) {
            if (done) done(QDBusMessage::createError("org.bluez.Error.NotReady", "no adapter"));
            return;
        }
        auto call = QDBusMessage::createMethodCall(kBluez, at, interface, method);
        QList<QVariant> args{QVariant::fromValue(QDBusObjectPath(path))};
        if (QString(method).startsWith("Register")) args << QVariantMap{};
        call.setArguments(args);
        // Asynchronous: BlueZ reads our objects while it registers them.
        auto* watch = new QDBusPendingCallWatcher(bus.asyncCall(call), worker);
        QObject::connect(watch, &QDBusPendingCallWatcher::finished, worker, [watch, done] {
            watch->deleteLater();
            if (done) done(watch->reply());
        });
    }

    // ---- our exported objects ----

    QVariantMap propertiesOf(const QString& path, const QString& interface) const {
        std::lock_guard lock(mutex);
        if (!spec) return {};
        if (path == kServicePath() && interface == kService)
            return {{"UUID", QString::fromStdString(spec->service).toLower()}, {"Primary", true}};
        if (path == kWritablePath() && interface == kCharacteristic)
            return {{"UUID", QString::fromStdString(spec->writable).toLower()},
                    {"Service", QVariant::fromValue(QDBusObjectPath(kServicePath()))},
                    {"Flags", QStringList{"write"}}};
        if (path == kNotifyingPath() && interface == kCharacteristic)
            // NotifyAcquired makes BlueZ hand notifications a socket of
            // their own (AcquireNotify) instead of PropertiesChanged.
            return {{"UUID", QString::fromStdString(spec->notifying).toLower()},
                    {"Service", QVariant::fromValue(QDBusObjectPath(kServicePath()))},
                    {"Flags", QStringList{"notify"}},
                    {"NotifyAcquired", !notifiers.empty()}};
        if (path == kAdvertisementPath() && interface == kAdvertisement && advertised) {
            QStringList uuids;
            for (const auto& u : *advertised) uuids << QString::fromStdString(u).toLower();
            return {{"Type", QStringLiteral("peripheral")}, {"ServiceUUIDs", uuids}};
        }
        return {};
    }

    QString introspect(const QString&) const override { return {}; }

    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        const QString path = message.path();
        const QString interface = message.interface();
        const QString member = message.member();
        auto reply = [&](const QList<QVariant>& args) {
            connection.send(message.createReply(args));
            return true;
        };
        auto refuse = [&](const char* name, const char* text) {
            connection.send(message.createErrorReply(name, text));
            return true;
        };
        if (path == kRoot() && interface == kObjectManager && member == "GetManagedObjects") {
            ManagedObjects objects;
            for (const auto& [p, i] : {std::pair{kServicePath(), kService}, std::pair{kWritablePath(), kCharacteristic},
                                       std::pair{kNotifyingPath(), kCharacteristic}}) {
                auto props = propertiesOf(p, i);
                if (!props.isEmpty()) objects[QDBusObjectPath(p)][i] = props;
            }
            return reply({QVariant::fromValue(objects)});
        }
        if (interface == kProperties && (member == "GetAll" || member == "Get")) {
            const auto args = message.arguments();
            const auto props = propertiesOf(path, args.value(0).toString());
            if (member == "GetAll") return reply({props});
            if (!props.contains(args.value(1).toString()))
                return refuse("org.freedesktop.DBus.Error.InvalidArgs", "no such property");
            return reply({QVariant::fromValue(QDBusVariant(props.value(args.value(1).toString())))});
        }
        if (path == kAdvertisementPath() && interface == kAdvertisement && member == "Release") {
            {
                std::lock_guard lock(mutex);
                advertisementRegistered = false;
            }
            return reply({});
        }
        if (interface == kCharacteristic && member == "WriteValue") return write(message, path);
        if (path == kNotifyingPath() && interface == kCharacteristic && member == "AcquireNotify")
            return acquireNotify(message, connection);
        if (interface == kCharacteristic) return refuse("org.bluez.Error.NotPermitted", "not permitted");
        return false;
    }

    static GattCentral centralFrom(const QVariant& options) {
        const auto map = qdbus_cast<QVariantMap>(options);
        GattCentral central;
        central.identifier = map.value("device").value<QDBusObjectPath>().path().toStdString();
        const unsigned mtu = map.value("mtu").toUInt();
        // The ATT header takes 3 bytes of each packet.
        central.maximumUpdateValueLength = mtu > 23 ? mtu - 3 : 20;
        return central;
    }

    bool write(const QDBusMessage& message, const QString& path) {
        const auto args = message.arguments();
        GattWriteRequest request;
        request.central = centralFrom(args.value(1));
        const QByteArray value = args.value(0).toByteArray();
        if (args.value(0).isValid()) request.value = ByteVector(value.begin(), value.end());
        {
            std::lock_guard lock(mutex);
            if (!spec) return false;
            request.characteristic = path == kWritablePath()    ? spec->writable
                                     : path == kNotifyingPath() ? spec->notifying
                                                              : std::string();
            request.id = nextRequest++;
            message.setDelayedReply(true);
            pendingWrites[request.id] = message;
        }
        delegate.receivedWrites({request});
        return true;
    }

    bool acquireNotify(const QDBusMessage& message, const QDBusConnection& connection) {
        GattCentral central = centralFrom(message.arguments().value(0));
        int fds[2];
        // Only our end is non-blocking; BlueZ's end is BlueZ's business.
        if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0 ||
            ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK) != 0) {
            connection.send(message.createErrorReply("org.bluez.Error.Failed", "no socket"));
            return true;
        }
        const quint16 mtu = static_cast<quint16>(central.maximumUpdateValueLength + 3);
        connection.send(
            message.createReply({QVariant::fromValue(QDBusUnixFileDescriptor(fds[1])), QVariant::fromValue(mtu)}));
        ::close(fds[1]);
        {
            std::lock_guard lock(mutex);
            auto& n = notifiers[central.identifier];
            closeNotifier(n);
            n.fd = fds[0];
            n.central = central;
        }
        // Socket notifiers belong to the thread that runs them.
        const std::string id = central.identifier;
        const int fd = fds[0];
        run([this, id, fd] {
            std::lock_guard lock(mutex);
            auto it = notifiers.find(id);
            if (it == notifiers.end() || it->second.fd != fd) return;
            it->second.hangup = new QSocketNotifier(fd, QSocketNotifier::Read, worker);
            QObject::connect(it->second.hangup, &QSocketNotifier::activated, worker, [this, id] { readable(id); });
        });
        delegate.centralSubscribed(central, notifyingUUID());
        return true;
    }

    // BlueZ sends nothing on the socket: readable means it was closed.
    void readable(const std::string& id) {
        GattCentral central;
        {
            std::lock_guard lock(mutex);
            auto it = notifiers.find(id);
            if (it == notifiers.end()) return;
            char byte = 0;
            const auto got = ::recv(it->second.fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
            if (got > 0) {
                // Not expected; drain it so the notifier does not spin.
                ::recv(it->second.fd, &byte, 1, MSG_DONTWAIT);
                return;
            }
            // Only a failed call sets errno: 0 is the end, whatever errno held.
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            central = it->second.central;
            closeNotifier(it->second);
            notifiers.erase(it);
        }
        delegate.centralUnsubscribed(central, notifyingUUID());
    }
};

BluezGattPeripheral::BluezGattPeripheral(GattPeripheralDelegate& delegate, const std::optional<std::string>& busAddress)
    : impl_(std::make_unique<Impl>(delegate, busAddress)) {}

BluezGattPeripheral::~BluezGattPeripheral() = default;

std::optional<std::string> BluezGattPeripheral::unavailableReason() {
    QDBusConnection system = QDBusConnection::systemBus();
    if (!system.isConnected() || system.interface() == nullptr) return "no system bus";
    if (system.interface()->isServiceRegistered(kBluez).value()) return std::nullopt;
    if (system.interface()->activatableServiceNames().value().contains(kBluez)) return std::nullopt;
    return "BlueZ (org.bluez) is not on the system bus";
}

std::string BluezGattPeripheral::busName() const {
    return impl_->bus.baseService().toStdString();
}

GattPowerState BluezGattPeripheral::state() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->state;
}

void BluezGattPeripheral::addService(const GattServiceSpec& spec) {
    Impl* impl = impl_.get();
    impl->run([impl, spec] {
        {
            std::lock_guard lock(impl->mutex);
            impl->spec = spec;
        }
        impl->bus.registerVirtualObject(kRoot(), impl, QDBusConnection::SubPath);
        impl->callAdapter(kGattManager, "RegisterApplication", kRoot(), [impl](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage) {
                {
                    std::lock_guard lock(impl->mutex);
                    impl->applicationRegistered = true;
                }
                impl->delegate.serviceAdded(std::nullopt);
            } else {
                impl->delegate.serviceAdded((reply.errorName() + ": " + reply.errorMessage()).toStdString());
            }
        });
    });
}

void BluezGattPeripheral::removeAllServices() {
    Impl* impl = impl_.get();
    impl->run([impl] {
        bool registered = false;
        {
            std::lock_guard lock(impl->mutex);
            registered = impl->applicationRegistered;
            impl->applicationRegistered = false;
            impl->spec.reset();
            for (auto& [id, n] : impl->notifiers) impl->closeNotifier(n);
            impl->notifiers.clear();
        }
        if (registered) impl->callAdapter(kGattManager, "UnregisterApplication", kRoot(), nullptr);
    });
}

void BluezGattPeripheral::startAdvertising(const std::vector<std::string>& serviceUUIDs) {
    Impl* impl = impl_.get();
    impl->run([impl, serviceUUIDs] {
        {
            std::lock_guard lock(impl->mutex);
            impl->advertised = serviceUUIDs;
        }
        impl->bus.registerVirtualObject(kRoot(), impl, QDBusConnection::SubPath);
        impl->callAdapter(kAdvertisingManager, "RegisterAdvertisement", kAdvertisementPath(),
                          [impl](const QDBusMessage& reply) {
                              std::lock_guard lock(impl->mutex);
                              impl->advertisementRegistered = reply.type() == QDBusMessage::ReplyMessage;
                          });
    });
}

void BluezGattPeripheral::stopAdvertising() {
    Impl* impl = impl_.get();
    impl->run([impl] {
        bool registered = false;
        {
            std::lock_guard lock(impl->mutex);
            registered = impl->advertisementRegistered;
            impl->advertisementRegistered = false;
            impl->advertised.reset();
        }
        if (registered) impl->callAdapter(kAdvertisingManager, "UnregisterAdvertisement", kAdvertisementPath(), nullptr);
    });
}

bool BluezGattPeripheral::updateValue(std::span<const std::uint8_t> value, const std::string&,
                                      const GattCentral& central) {
    Impl* impl = impl_.get();
    std::lock_guard lock(impl->mutex);
    auto it = impl->notifiers.find(central.identifier);
    if (it == impl->notifiers.end() || it->second.fd < 0) return false;
    const auto sent = ::send(it->second.fd, value.data(), value.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent == static_cast<ssize_t>(value.size())) return true;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        const std::string id = central.identifier;
        impl->run([impl, id] {
            std::lock_guard lock(impl->mutex);
            auto n = impl->notifiers.find(id);
            if (n == impl->notifiers.end() || n->second.writable) return;
            n->second.writable = new QSocketNotifier(n->second.fd, QSocketNotifier::Write, impl->worker);
            QObject::connect(n->second.writable, &QSocketNotifier::activated, impl->worker, [impl, id] {
                {
                    std::lock_guard lock(impl->mutex);
                    auto again = impl->notifiers.find(id);
                    if (again == impl->notifiers.end() || !again->second.writable) return;
                    again->second.writable->deleteLater();
                    again->second.writable = nullptr;
                }
                impl->delegate.readyToUpdateSubscribers();
            });
        });
    }
    return false;
}

void BluezGattPeripheral::respond(std::uint64_t requestID, GattResult result) {
    QDBusMessage request;
    {
        std::lock_guard lock(impl_->mutex);
        auto it = impl_->pendingWrites.find(requestID);
        if (it == impl_->pendingWrites.end()) return;
        request = it->second;
        impl_->pendingWrites.erase(it);
    }
    impl_->bus.send(result == GattResult::success
                        ? request.createReply()
                        : request.createErrorReply("org.bluez.Error.NotPermitted", "Write not permitted"));
}

}  // namespace tarnwick

#include "BluezGattPeripheral.moc"

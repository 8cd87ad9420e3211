#include "linux/AtspiTextFocusSource.h"

#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QTimer>
#include <deque>
#include <optional>
#include <string>

#include "RemoteInputMapping.h"

namespace tarnwick {
namespace {

constexpr std::chrono::milliseconds kPollPeriod{250};
constexpr int kReadMillis = 100;
constexpr int kMaxVisited = 400;
// AT-SPI role numbers (the Accessible interface's GetRole). Qt 6 names a
// password field's role "text", like any line edit; only the number tells
// them apart.
constexpr uint kRoleComboBox = 11;
constexpr uint kRolePasswordText = 40;
constexpr uint kRoleText = 61;
constexpr uint kRoleEntry = 79;
// AT-SPI state bits.
constexpr int kStateActive = 1;
constexpr int kStateEditable = 7;
constexpr int kStateEnabled = 8;
constexpr int kStateFocused = 12;
constexpr int kStateSensitive = 24;

struct Ref {
    QString service;
    QString path;
};

class Reader {
public:
    explicit Reader(QDeadlineTimer deadline) : deadline_(deadline) {}

    std::optional<QList<QVariant>> call(const QDBusConnection& bus, const Ref& ref, const char* iface,
                                        const char* method, const QList<QVariant>& args = {}) const {
        const int left = int(deadline_.remainingTime());
        if (left <= 0) return std::nullopt;
        auto msg = QDBusMessage::createMethodCall(ref.service, ref.path, QString::fromLatin1(iface),
                                                  QString::fromLatin1(method));
        msg.setArguments(args);
        const QDBusMessage reply = bus.call(msg, QDBus::Block, left);
        if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
        return reply.arguments();
    }
    std::vector<Ref> children(const QDBusConnection& bus, const Ref& ref) const {
        std::vector<Ref> out;
        auto r = call(bus, ref, "org.a11y.atspi.Accessible", "GetChildren");
        if (!r || r->isEmpty() || !r->at(0).canConvert<QDBusArgument>()) return out;
        const auto arg = r->at(0).value<QDBusArgument>();
        arg.beginArray();
        while (!arg.atEnd() && out.size() < std::size_t(kMaxVisited)) {
            Ref c;
            QDBusObjectPath p;
            arg.beginStructure();
            arg >> c.service >> p;
            arg.endStructure();
            c.path = p.path();
            out.push_back(c);
        }
        arg.endArray();
        return out;
    }
    std::optional<std::uint64_t> state(const QDBusConnection& bus, const Ref& ref) const {
        auto r = call(bus, ref, "org.a11y.atspi.Accessible", "GetState");
        if (!r || r->isEmpty() || !r->at(0).canConvert<QDBusArgument>()) return std::nullopt;
        const auto arg = r->at(0).value<QDBusArgument>();
        std::uint64_t bits = 0;
        int word = 0;
        arg.beginArray();
        while (!arg.atEnd()) {
            uint v = 0;
            arg >> v;
            if (word < 2) bits |= std::uint64_t(v) << (32 * word);
            ++word;
        }
        arg.endArray();
        return bits;
    }
    std::optional<QString> text(const QDBusConnection& bus, const Ref& ref, const char* iface,
                                const char* method) const {
        auto r = call(bus, ref, iface, method);
        if (!r || r->isEmpty()) return std::nullopt;
        return r->at(0).toString();
    }
    std::optional<QString> name(const QDBusConnection& bus, const Ref& ref) const {
        auto r = call(bus, ref, "org.freedesktop.DBus.Properties", "Get",
                      {QStringLiteral("org.a11y.atspi.Accessible"), QStringLiteral("Name")});
        if (!r || r->isEmpty()) return std::nullopt;
        const QString s = r->at(0).value<QDBusVariant>().variant().toString();
        return s.isEmpty() ? std::nullopt : std::optional(s);
    }

private:
    QDeadlineTimer deadline_;
};

bool has(std::uint64_t states, int bit) {
    return ((states >> bit) & 1U) != 0;
}

// The accessibility bus lives beside the session bus; its address is asked
// for each read, so a bus that comes or goes later is found.
std::optional<QDBusConnection> accessibilityBus(const Reader& reader) {
    // A connection of our own, named after the address, so that the worker
    // never shares the application's default connection.
    const QString sessionAddress = QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS"));
    if (sessionAddress.isEmpty()) return std::nullopt;
    const QString sessionName = QStringLiteral("tarnwick-atspi-session-") + sessionAddress;
    const QDBusConnection session = QDBusConnection::connectToBus(sessionAddress, sessionName);
    if (!session.isConnected()) {
        QDBusConnection::disconnectFromBus(sessionName);
        return std::nullopt;
    }
    auto r = reader.call(session, {QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus")}, "org.a11y.Bus",
                         "GetAddress");
    if (!r || r->isEmpty()) return std::nullopt;
    const QString address = r->at(0).toString();
    if (address.isEmpty()) return std::nullopt;
    const QString name = QStringLiteral("tarnwick-atspi-") + address;
    QDBusConnection bus = QDBusConnection::connectToBus(address, name);
    if (!bus.isConnected()) {
        QDBusConnection::disconnectFromBus(name);
        return std::nullopt;
    }
    return bus;
}

// A focused element's role: its number, or where an application answers no
// number, its name.
struct Role {
    std::optional<uint> number;
    QString name;
};

std::optional<Role> role(const Reader& reader, const QDBusConnection& bus, const Ref& ref) {
    if (auto r = reader.call(bus, ref, "org.a11y.atspi.Accessible", "GetRole");
        r && !r->isEmpty() && r->at(0).metaType().id() == QMetaType::UInt)
        return Role{r->at(0).toUInt(), {}};
    if (auto name = reader.text(bus, ref, "org.a11y.atspi.Accessible", "GetRoleName")) return Role{std::nullopt, *name};
    return std::nullopt;
}

// What the classifier understands, from AT-SPI's roles and states.
TextFocusClassifier::Element describe(const Role& role, std::uint64_t states) {
    TextFocusClassifier::Element e;
    const bool editable = has(states, kStateEditable);
    const auto is = [&](uint number, const char* name) {
        return role.number ? *role.number == number : role.name == QLatin1String(name);
    };
    if (is(kRolePasswordText, "password text"))
        e.role = "AXSecureTextField";
    else if (editable && (is(kRoleText, "text") || is(kRoleEntry, "entry")))
        e.role = "AXTextField";
    else if (editable && is(kRoleComboBox, "combo box"))
        e.role = "AXComboBox";
    else
        e.role = "atspi:" + (role.number ? std::to_string(*role.number) : role.name.toStdString());
    e.valueSettable = editable;
    e.disabled = !has(states, kStateEnabled) && !has(states, kStateSensitive);
    return e;
}

}  // namespace

TextInputFocus AtspiTextFocusSource::readNow() {
    const Reader reader{QDeadlineTimer(kReadMillis)};
    auto bus = accessibilityBus(reader);
    if (!bus) return TextInputFocus::unfocused();
    const Ref root{QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")};
    for (const Ref& app : reader.children(*bus, root)) {
        for (const Ref& window : reader.children(*bus, app)) {
            const auto windowState = reader.state(*bus, window);
            if (!windowState || !has(*windowState, kStateActive)) continue;
            std::deque<Ref> queue{window};
            int visited = 0;
            while (!queue.empty() && visited++ < kMaxVisited) {
                const Ref node = queue.front();
                queue.pop_front();
                const auto s = reader.state(*bus, node);
                if (!s) continue;
                if (has(*s, kStateFocused)) {
                    const auto r = role(reader, *bus, node);
                    if (!r) return TextInputFocus::unfocused();
                    const auto kind = TextFocusClassifier::classify(describe(*r, *s));
                    if (kind == TextFocusClassifier::Kind::none) return TextInputFocus::unfocused();
                    const auto appName = reader.name(*bus, app);
                    return {true, kind == TextFocusClassifier::Kind::secure,
                            appName ? std::optional(appName->toStdString()) : std::nullopt};
                }
                for (auto& c : reader.children(*bus, node)) queue.push_back(std::move(c));
            }
            return TextInputFocus::unfocused();
        }
    }
    return TextInputFocus::unfocused();
}

namespace {

class QtTicker final : public AtspiTextFocusSource::Ticker {
public:
    QtTicker() {
        QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] {
            if (onTick) onTick();
        });
    }
    void start(std::chrono::milliseconds period) override { timer_.start(period); }
    void stop() override { timer_.stop(); }
    bool isActive() const override { return timer_.isActive(); }

private:
    QTimer timer_;
};

}  // namespace

AtspiTextFocusSource::AtspiTextFocusSource() : AtspiTextFocusSource(std::make_unique<QtTicker>()) {}

AtspiTextFocusSource::AtspiTextFocusSource(std::unique_ptr<Ticker> ticker) : ticker_(std::move(ticker)) {
    pool_.setMaxThreadCount(1);
    ticker_->onTick = [this] { poll(); };
}

AtspiTextFocusSource::~AtspiTextFocusSource() {
    ticker_->stop();
    // The worker only posts to context_; once it is done nothing refers to us.
    pool_.waitForDone();
}

void AtspiTextFocusSource::start() {
    if (ticker_->isActive()) return;
    ticker_->start(kPollPeriod);
    poll();
}

void AtspiTextFocusSource::stop() {
    ticker_->stop();
    ++generation_;
}

void AtspiTextFocusSource::poll() {
    if (reading_) return;
    reading_ = true;
    const unsigned generation = generation_;
    QObject* target = &context_;
    pool_.start([this, target, generation] {
        const TextInputFocus focus = readNow();
        QMetaObject::invokeMethod(
            target,
            [this, generation, focus] {
                reading_ = false;
                if (generation == generation_ && ticker_->isActive() && onReading) onReading(focus);
            },
            Qt::QueuedConnection);
    });
}

}  // namespace tarnwick

#include "AccessibilityBus.h"

#include <QDBusArgument>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <QDeadlineTimer>
#include <QThread>

namespace tarnwick::test {
namespace {

constexpr int kCallMillis = 5000;
constexpr const char* kAccessible = "org.a11y.atspi.Accessible";

std::optional<QList<QVariant>> call(const QDBusConnection& bus, const QString& service, const QString& path,
                                    const char* iface, const char* method, const QList<QVariant>& args = {}) {
    auto msg = QDBusMessage::createMethodCall(service, path, QString::fromLatin1(iface), QString::fromLatin1(method));
    msg.setArguments(args);
    const QDBusMessage reply = bus.call(msg, QDBus::Block, kCallMillis);
    if (reply.type() != QDBusMessage::ReplyMessage) return std::nullopt;
    return reply.arguments();
}

}  // namespace

AccessibilityBus::AccessibilityBus(const std::string& sessionAddress, const std::string& display)
    : env_(QProcessEnvironment::systemEnvironment()),
      connectionName_(QStringLiteral("test-a11y-") + QString::fromStdString(sessionAddress)) {
    env_.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromStdString(sessionAddress));
    env_.insert(QStringLiteral("DISPLAY"), QString::fromStdString(display));
    env_.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env_.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    env_.insert(QStringLiteral("QT_ACCESSIBILITY"), QStringLiteral("1"));
    env_.insert(QStringLiteral("NO_AT_BRIDGE"), QStringLiteral("0"));
}

AccessibilityBus::~AccessibilityBus() {
    QDBusConnection::disconnectFromBus(connectionName_);
    if (launcher_.state() == QProcess::NotRunning) return;
    // Asked to end, the launcher takes its bus daemon with it; killed, it
    // would leave that daemon behind.
    launcher_.terminate();
    if (!launcher_.waitForFinished(5000)) {
        launcher_.kill();
        launcher_.waitForFinished(5000);
    }
}

bool AccessibilityBus::start() {
    launcher_.setProcessEnvironment(env_);
    launcher_.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
    return launcher_.waitForStarted(5000);
}

std::optional<QDBusConnection> AccessibilityBus::connect() {
    const QString session = env_.value(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    const QDBusConnection sessionBus = QDBusConnection::connectToBus(session, connectionName_ + QStringLiteral("-s"));
    // The launcher takes its name once its own bus runs.
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired()) {
        auto r = call(sessionBus, QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"), "org.a11y.Bus",
                      "GetAddress");
        if (r && !r->isEmpty() && !r->at(0).toString().isEmpty()) {
            QDBusConnection bus = QDBusConnection::connectToBus(r->at(0).toString(), connectionName_);
            if (bus.isConnected()) return bus;
            return std::nullopt;
        }
        QThread::msleep(20);
    }
    return std::nullopt;
}

AtspiNode AtspiTree::root() {
    return {QStringLiteral("org.a11y.atspi.Registry"), QStringLiteral("/org/a11y/atspi/accessible/root")};
}

std::vector<AtspiNode> AtspiTree::children(const AtspiNode& node) const {
    std::vector<AtspiNode> out;
    auto r = call(bus_, node.service, node.path, kAccessible, "GetChildren");
    if (!r || r->isEmpty() || !r->at(0).canConvert<QDBusArgument>()) return out;
    const auto arg = r->at(0).value<QDBusArgument>();
    arg.beginArray();
    while (!arg.atEnd()) {
        AtspiNode c;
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

std::optional<std::uint32_t> AtspiTree::role(const AtspiNode& node) const {
    auto r = call(bus_, node.service, node.path, kAccessible, "GetRole");
    if (!r || r->isEmpty() || r->at(0).metaType().id() != QMetaType::UInt) return std::nullopt;
    return r->at(0).toUInt();
}

QString AtspiTree::name(const AtspiNode& node) const {
    auto r = call(bus_, node.service, node.path, "org.freedesktop.DBus.Properties", "Get",
                  {QString::fromLatin1(kAccessible), QStringLiteral("Name")});
    if (!r || r->isEmpty()) return {};
    return r->at(0).value<QDBusVariant>().variant().toString();
}

std::uint64_t AtspiTree::states(const AtspiNode& node) const {
    auto r = call(bus_, node.service, node.path, kAccessible, "GetState");
    if (!r || r->isEmpty() || !r->at(0).canConvert<QDBusArgument>()) return 0;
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

std::vector<QString> AtspiTree::actions(const AtspiNode& node) const {
    std::vector<QString> out;
    auto r = call(bus_, node.service, node.path, "org.freedesktop.DBus.Properties", "Get",
                  {QStringLiteral("org.a11y.atspi.Action"), QStringLiteral("NActions")});
    if (!r || r->isEmpty()) return out;
    const int count = r->at(0).value<QDBusVariant>().variant().toInt();
    for (int i = 0; i < count; ++i) {
        auto n = call(bus_, node.service, node.path, "org.a11y.atspi.Action", "GetName", {i});
        out.push_back(n && !n->isEmpty() ? n->at(0).toString() : QString());
    }
    return out;
}

bool AtspiTree::doAction(const AtspiNode& node, int index) const {
    auto r = call(bus_, node.service, node.path, "org.a11y.atspi.Action", "DoAction", {index});
    return r && !r->isEmpty() && r->at(0).toBool();
}

std::optional<AtspiNode> AtspiTree::application(const QString& wanted) const {
    for (const auto& app : children(root()))
        if (name(app) == wanted) return app;
    return std::nullopt;
}

std::vector<AtspiNode> AtspiTree::find(const AtspiNode& from, const std::function<bool(const AtspiNode&)>& keep) const {
    std::vector<AtspiNode> out;
    std::vector<AtspiNode> stack{from};
    // A bound against a tree that loops back on itself.
    for (int visited = 0; !stack.empty() && visited < 2000; ++visited) {
        const AtspiNode node = stack.back();
        stack.pop_back();
        if (!(node == from) && keep(node)) out.push_back(node);
        auto kids = children(node);
        for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
    }
    return out;
}

}  // namespace tarnwick::test

#include "DbusMock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDeadlineTimer>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <vector>

Q_DECLARE_METATYPE(tarnwick::test::DbusMock::Method)

namespace tarnwick::test {

namespace {
constexpr const char* kMockInterface = "org.freedesktop.DBus.Mock";
// Both only end a wait for a mock that never answers or never starts; a
// Python mock on a busy machine can take many seconds to do either.
constexpr int kControlTimeoutMs = 60000;
constexpr int kStartTimeoutMs = 60000;
std::atomic<int> mockCount{0};
}  // namespace

// The mock's method lists are a(ssss).
QDBusArgument& operator<<(QDBusArgument& a, const DbusMock::Method& m) {
    a.beginStructure();
    a << m.name << m.inSignature << m.outSignature << m.code;
    a.endStructure();
    return a;
}
const QDBusArgument& operator>>(const QDBusArgument& a, DbusMock::Method& m) {
    a.beginStructure();
    a >> m.name >> m.inSignature >> m.outSignature >> m.code;
    a.endStructure();
    return a;
}

DbusMock::DbusMock()
    : connectionName_(QStringLiteral("dbusmock-control-%1").arg(++mockCount)), log_(std::make_unique<MockCallLog>()) {
    qDBusRegisterMetaType<Method>();
    qDBusRegisterMetaType<QList<Method>>();
}

DbusMock::~DbusMock() {
    stop();
    control_.reset();
    QDBusConnection::disconnectFromBus(connectionName_);
}

bool DbusMock::start(const std::string& address, const QString& name, const QString& path, const QString& interface) {
    name_ = name;
    mainPath_ = path;
    return launch(address, "DBUS_SYSTEM_BUS_ADDRESS",
                  {"/usr/bin/python3", "-m", "dbusmock", "--system", name.toStdString(), path.toStdString(),
                   interface.toStdString()});
}

bool DbusMock::startTemplate(const std::string& address, const QString& templateName, const QString& name,
                             const QString& path, const QString& parameters) {
    name_ = name;
    mainPath_ = path;
    std::vector<std::string> argv{"/usr/bin/python3", "-m", "dbusmock", "--template", templateName.toStdString()};
    if (!parameters.isEmpty()) {
        argv.emplace_back("--parameters");
        argv.push_back(parameters.toStdString());
    }
    return launch(address, "DBUS_SESSION_BUS_ADDRESS", std::move(argv));
}

bool DbusMock::startSystemTemplate(const std::string& address, const QString& templateName, const QString& name,
                                   const QString& path) {
    name_ = name;
    mainPath_ = path;
    return launch(address, "DBUS_SYSTEM_BUS_ADDRESS",
                  {"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", templateName.toStdString()});
}

QDBusMessage DbusMock::call(const QString& path, const QString& interface, const QString& method,
                            const QVariantList& arguments) {
    auto message = QDBusMessage::createMethodCall(name_, path, interface, method);
    message.setArguments(arguments);
    return control_->call(message, QDBus::Block, kControlTimeoutMs);
}

bool DbusMock::launch(const std::string& address, const char* busVariable, std::vector<std::string> argv) {
    const QString name = name_;
    control_ = std::make_unique<QDBusConnection>(
        QDBusConnection::connectToBus(QString::fromStdString(address), connectionName_));
    if (!control_->isConnected()) return false;

    pid_ = ::fork();
    if (pid_ < 0) return false;
    if (pid_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        ::setenv(busVariable, address.c_str(), 1);
        // The mock logs every call to standard output; nobody reads it.
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    QDeadlineTimer deadline(kStartTimeoutMs);
    while (!deadline.hasExpired()) {
        if (control_->interface()->isServiceRegistered(name).value()) {
            // Every mocked method announces itself with this signal before it runs.
            return control_->connect(QString(), QString(), kMockInterface, "MethodCalled", log_.get(),
                                     SLOT(called(QDBusMessage)));
        }
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return false;
        }
        QThread::msleep(20);
    }
    return false;
}

QList<QVariantList> DbusMock::methodCalls(const QString& path, const QString& method) {
    QList<QVariantList> out;
    const QDBusMessage reply = control(path, "GetMethodCalls", {method});
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return out;
    // a(tav): when, and the arguments.
    const auto calls = reply.arguments().first().value<QDBusArgument>();
    calls.beginArray();
    while (!calls.atEnd()) {
        qulonglong when = 0;
        QVariantList arguments;
        calls.beginStructure();
        calls >> when >> arguments;
        calls.endStructure();
        out.push_back(arguments);
    }
    calls.endArray();
    return out;
}

QDBusMessage DbusMock::control(const QString& path, const char* method, const QVariantList& arguments) {
    auto call = QDBusMessage::createMethodCall(name_, path, kMockInterface, method);
    call.setArguments(arguments);
    return control_->call(call, QDBus::Block, kControlTimeoutMs);
}

bool DbusMock::addMethods(const QString& path, const QString& interface, const QList<Method>& methods) {
    return control(path, "AddMethods", {interface, QVariant::fromValue(methods)}).type() == QDBusMessage::ReplyMessage;
}

bool DbusMock::addObject(const QString& path, const QString& interface, const QVariantMap& properties,
                         const QList<Method>& methods) {
    // AddObject is a method of the main object; the new object answers at `path`.
    return control(mainPath_, "AddObject", {path, interface, properties, QVariant::fromValue(methods)}).type() ==
           QDBusMessage::ReplyMessage;
}

bool DbusMock::emitSignal(const QString& path, const QString& interface, const QString& name, const QString& signature,
                          const QVariantList& arguments) {
    return control(path, "EmitSignal", {interface, name, signature, arguments}).type() == QDBusMessage::ReplyMessage;
}

int DbusMock::calls(const QString& path, const QString& method) const {
    return static_cast<int>(std::count(log_->calls.begin(), log_->calls.end(), std::make_pair(path, method)));
}

void MockCallLog::called(const QDBusMessage& message) {
    if (message.arguments().isEmpty()) return;
    calls.emplace_back(message.path(), message.arguments().first().toString());
}

}  // namespace tarnwick::test

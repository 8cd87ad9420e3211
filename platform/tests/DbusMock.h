#pragma once
// A stand-in D-Bus service made with python-dbusmock (Debian's, run by
// /usr/bin/python3) on a bus the test started itself. The test gives it its
// methods (Python snippets), emits its signals and reads which methods were
// called, all over the mock's own control interface. It ends with the object,
// or earlier with stop() (which is how a test makes a service vanish).

#include <QDBusConnection>
#include <QDBusMessage>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ChildProcesses.h"

namespace tarnwick::test {

class MockCallLog : public QObject {
    Q_OBJECT
public:
    std::vector<std::pair<QString, QString>> calls;  // (object path, method)
public slots:
    void called(const QDBusMessage& message);
};

class DbusMock : public ChildProcess {
public:
    // One method: its name, signatures and the Python body; the body sees
    // `args` and sets `ret` to answer, or raises dbus.exceptions.DBusException.
    struct Method {
        QString name, inSignature, outSignature, code;
    };

    DbusMock();
    ~DbusMock();

    // Starts the mock as `name` with its main object at `path` implementing
    // `interface`, on the bus at `address` (handed to it as the system bus).
    // Returns once the name is owned; false when it never was.
    bool start(const std::string& address, const QString& name, const QString& path, const QString& interface);

    // Starts python-dbusmock's template `templateName` (which owns `name` with
    // its main object at `path`) on the bus at `address`, handed to it as the
    // session bus; `parameters` is the template's JSON, if any.
    bool startTemplate(const std::string& address, const QString& templateName, const QString& name,
                       const QString& path, const QString& parameters = {});
    // The arguments of every call of `method` on the object at `path`, oldest
    // first, as the mock recorded them.
    QList<QVariantList> methodCalls(const QString& path, const QString& method);
    // Starts one of python-dbusmock's templates (e.g. "bluez5") on the bus at
    // `address`, handed to it as the system bus; its name is `name` and its
    // main object `path`.
    bool startSystemTemplate(const std::string& address, const QString& templateName, const QString& name,
                             const QString& path);
    // Calls `method` on one of the mock's objects (e.g. a template's own
    // convenience methods) and returns the reply.
    QDBusMessage call(const QString& path, const QString& interface, const QString& method,
                      const QVariantList& arguments);

    bool addMethods(const QString& path, const QString& interface, const QList<Method>& methods);
    bool addObject(const QString& path, const QString& interface, const QVariantMap& properties,
                   const QList<Method>& methods);
    // The mock emits the signal from `path`; `signature` types `arguments`.
    bool emitSignal(const QString& path, const QString& interface, const QString& name, const QString& signature,
                    const QVariantList& arguments);
    // How often `method` of the object at `path` has been called, as far as
    // the event loop has delivered the mock's announcements.
    int calls(const QString& path, const QString& method) const;

private:
    bool launch(const std::string& address, const char* busVariable, std::vector<std::string> argv);
    QDBusMessage control(const QString& path, const char* method, const QVariantList& arguments);

    QString connectionName_;
    QString name_, mainPath_;
    std::unique_ptr<QDBusConnection> control_;
    std::unique_ptr<MockCallLog> log_;
};

}  // namespace tarnwick::test

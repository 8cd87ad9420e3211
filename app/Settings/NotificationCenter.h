#pragma once
// In-process notifications by name: a poster announces that something changed,
// observers registered for that name run at once, in registration order.
// GUI thread only. An observer with a context is dropped when the context is
// destroyed, so a closure never outlives its owner.

#include <QObject>
#include <QPointer>
#include <functional>
#include <string>
#include <vector>

namespace tarnwick {

class NotificationCenter {
public:
    void observe(std::string name, QObject* context, std::function<void()> callback);
    void post(const std::string& name);

private:
    struct Observer {
        std::string name;
        QPointer<QObject> context;
        std::function<void()> callback;
    };
    std::vector<Observer> observers_;
};

}  // namespace tarnwick

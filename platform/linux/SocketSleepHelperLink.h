#pragma once
// The sleep helper over its Unix socket, one JSON line per request and reply,
// and its systemd system unit's state over the system bus (asynchronous calls
// only: a service manager that hangs must not hang the GUI thread). The
// socket's peer must run as `helperUid` (root for the installed helper):
// anything else serving that path is refused before a byte is sent.

#include <sys/types.h>

#include <QDBusConnection>
#include <QSocketNotifier>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>

#include "SleepHelperLink.h"

namespace tarnwick {

class SocketSleepHelperLink final : public SleepHelperLink {
public:
    static constexpr const char* kSocket = "/run/tarnwick-sleep-helper/helper.sock";
    static constexpr const char* kUnit = "tarnwick-sleep-helper.service";

    SocketSleepHelperLink(std::filesystem::path socket, QDBusConnection systemBus, uid_t helperUid = 0,
                          QString unit = kUnit);
    ~SocketSleepHelperLink() override;
    SocketSleepHelperLink(const SocketSleepHelperLink&) = delete;
    SocketSleepHelperLink& operator=(const SocketSleepHelperLink&) = delete;

    void queryUnitState(std::function<void(UnitState)> done) override;
    // How long a unit query may take before it counts as notInstalled.
    static constexpr int kUnitQueryTimeoutMs = 5000;
    bool send(bool disabled, double leaseSeconds, std::function<void(bool)> reply) override;
    bool sendAndWait(bool disabled, double leaseSeconds, std::chrono::milliseconds limit) override;

private:
    bool connectToHelper();
    bool write(bool disabled, double leaseSeconds);
    // Reads what is there; false when the connection is to end.
    bool readAvailable();
    void lost();

    std::filesystem::path socket_;
    QDBusConnection bus_;
    uid_t helperUid_;
    QString unit_;
    int fd_ = -1;
    // Owns the notifiers, so that one put aside by lost() goes with us at the latest.
    std::unique_ptr<QObject> owner_ = std::make_unique<QObject>();
    QSocketNotifier* notifier_ = nullptr;
    std::string pending_;
    bool refused_ = false;
    std::deque<std::function<void(bool)>> replies_;
};

}  // namespace tarnwick

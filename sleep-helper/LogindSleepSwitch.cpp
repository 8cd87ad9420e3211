#include "LogindSleepSwitch.h"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarnwick {
namespace {

constexpr const char* kService = "org.freedesktop.login1";
constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
// A stuck logind must not stall every client behind one call.
constexpr std::uint64_t kCallTimeoutUsec = 5'000'000;

}  // namespace

LogindSleepSwitch::~LogindSleepSwitch() {
    closeInhibitor();
    dropBus();
}

sd_bus* LogindSleepSwitch::bus() {
    if (bus_ != nullptr) return bus_;
    int r = sd_bus_open_system(&bus_);
    if (r < 0) {
        lastError_ = std::string("system bus: ") + std::strerror(-r);
        bus_ = nullptr;
        return nullptr;
    }
    sd_bus_set_method_call_timeout(bus_, kCallTimeoutUsec);
    return bus_;
}

void LogindSleepSwitch::dropBus() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    bus_ = nullptr;
    watching_ = false;
}

void LogindSleepSwitch::closeInhibitor() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LogindSleepSwitch::set(bool disabled) {
    wanted_ = disabled;
    if (!disabled) {
        closeInhibitor();
        return 0;
    }
    if (isSleepDisabled()) return 0;
    return inhibit();
}

int LogindSleepSwitch::inhibit() {
    sd_bus* b = bus();
    if (b == nullptr) return -ENOTCONN;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(b, kService, kPath, kManager, "Inhibit", &error, &reply, "ssss", kWhat, kWho,
                               "Keeping the machine awake while Tarnwick asks", "block");
    if (r >= 0) {
        lastError_.clear();
        int fd = -1;
        r = sd_bus_message_read(reply, "h", &fd);
        // The message owns its descriptor; ours must outlive it.
        if (r >= 0) r = (fd_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3)) < 0 ? -errno : 0;
    } else {
        lastError_ = error.message != nullptr ? error.message : std::strerror(-r);
        // A broken connection is rebuilt on the next call.
        if (!sd_bus_is_open(b)) dropBus();
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return r < 0 ? r : 0;
}

bool LogindSleepSwitch::isSleepDisabled() {
    if (fd_ < 0) return false;
    // logind holds the reading end of our pipe; once that end is closed (logind
    // dropped the inhibitor or went away) the pipe reports an error to us.
    pollfd p{fd_, 0, 0};
    if (::poll(&p, 1, 0) < 0 || (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        closeInhibitor();
        return false;
    }
    return true;
}

// logind's name changing hands: a new owner is logind (re)started.
struct LogindOwnerWatch {
    static int changed(sd_bus_message* message, void* self, sd_bus_error*) {
        const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
        if (sd_bus_message_read(message, "sss", &name, &oldOwner, &newOwner) >= 0 && newOwner != nullptr &&
            newOwner[0] != '\0')
            static_cast<LogindSleepSwitch*>(self)->logindBack_ = true;
        return 0;
    }
};

int LogindSleepSwitch::eventFd() {
    sd_bus* b = bus();
    if (b == nullptr) return -1;
    if (!watching_) {
        int r = sd_bus_add_match(b, nullptr,
                                 "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                                 "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                                 "arg0='org.freedesktop.login1'",
                                 &LogindOwnerWatch::changed, this);
        if (r < 0) {
            lastError_ = std::string("watching logind: ") + std::strerror(-r);
            if (!sd_bus_is_open(b)) dropBus();
            return -1;
        }
        watching_ = true;
    }
    return sd_bus_get_fd(b);
}

std::string LogindSleepSwitch::processEvents() {
    if (bus_ == nullptr) return {};
    for (;;) {
        int r = sd_bus_process(bus_, nullptr);
        if (r == 0) break;
        if (r < 0) {
            dropBus();
            return std::string("system bus lost: ") + std::strerror(-r);
        }
    }
    if (!logindBack_) return {};
    logindBack_ = false;
    // A logind that kept our inhibitor across its restart still holds our pipe.
    if (!wanted_ || isSleepDisabled()) return {};
    const int r = inhibit();
    return "logind is back; inhibitor taken again -> " + std::to_string(r);
}

}  // namespace tarnwick

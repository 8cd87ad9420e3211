#include "LogindSleepSwitch.h"

#include <fcntl.h>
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
    if (fd_ >= 0) ::close(fd_);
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
}

int LogindSleepSwitch::set(bool disabled) {
    if (!disabled) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        return 0;
    }
    if (fd_ >= 0) return 0;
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
    sd_bus* b = bus();
    if (b == nullptr) return false;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    bool found = false;
    int r = sd_bus_call_method(b, kService, kPath, kManager, "ListInhibitors", &error, &reply, "");
    if (r >= 0) lastError_.clear();
    if (r >= 0 && sd_bus_message_enter_container(reply, 'a', "(ssssuu)") >= 0) {
        const char *what, *who, *why, *mode;
        std::uint32_t uid, pid;
        while (sd_bus_message_read(reply, "(ssssuu)", &what, &who, &why, &mode, &uid, &pid) > 0) {
            if (std::strcmp(what, kWhat) == 0 && std::strcmp(who, kWho) == 0 && std::strcmp(mode, "block") == 0)
                found = true;
        }
    } else if (r < 0) {
        lastError_ = error.message != nullptr ? error.message : std::strerror(-r);
        if (!sd_bus_is_open(b)) dropBus();
    }
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    return found;
}

}  // namespace tarnwick

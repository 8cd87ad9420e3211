#include "SilentService.h"

#include <systemd/sd-bus.h>

namespace tarnwick::test {

SilentService::SilentService(const std::string& busAddress, const std::vector<std::string>& names) {
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0)
        return;
    for (const auto& name : names)
        if (sd_bus_request_name(bus_, name.c_str(), 0) < 0) return;
    ok_ = true;
}

SilentService::~SilentService() {
    if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
}

int SilentService::callsReceived() {
    if (bus_ == nullptr) return calls_;
    for (;;) {
        sd_bus_message* m = nullptr;
        // Without handlers, sd_bus_process hands each message back unanswered.
        const int r = sd_bus_process(bus_, &m);
        if (m != nullptr) {
            if (sd_bus_message_is_method_call(m, nullptr, nullptr) > 0) ++calls_;
            sd_bus_message_unref(m);
        }
        if (r <= 0) break;
    }
    return calls_;
}

}  // namespace tarnwick::test

#pragma once
// A stand-in for a D-Bus service that hangs: it owns its names on a bus and
// takes every call, but never answers one. A caller that waits for the answer
// waits for its own time-out.

#include <string>
#include <vector>

struct sd_bus;

namespace tarnwick::test {

class SilentService {
public:
    SilentService(const std::string& busAddress, const std::vector<std::string>& names);
    ~SilentService();
    SilentService(const SilentService&) = delete;
    SilentService& operator=(const SilentService&) = delete;

    // Every name is owned.
    bool ok() const { return ok_; }
    // Takes in what arrived so far and counts the method calls among it,
    // none of which is answered.
    int callsReceived();

private:
    sd_bus* bus_ = nullptr;
    bool ok_ = false;
    int calls_ = 0;
};

}  // namespace tarnwick::test

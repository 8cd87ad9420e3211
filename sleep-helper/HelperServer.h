#pragma once
// The helper's socket service: a listening Unix socket, one JSON line per
// request and per reply, admission of each connection by its peer, the lease
// book over the sleep switch, and the lease clock. Everything runs on the
// thread that calls pollOnce(); nothing here is thread-safe.
//
// Requests and replies:
//   {"op":"setSleepDisabled","disabled":B,"leaseSeconds":S} -> {"sleepDisabled":B}
//   {"op":"sleepDisabled"}                                 -> {"sleepDisabled":B}
//   {"op":"version"}                                       -> {"version":"1"}
// A malformed or oversized line ends the connection, as does its end of
// stream; either way the client's lease goes with it. A peer that is not
// admitted gets one line, {"refused":true}, and the connection ends; the
// refusal and its reason are logged (at most 20 lines a minute).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include "HelperAdmission.h"
#include "Iso8601.h"
#include "SleepDisableLease.h"
#include "SleepSwitch.h"

namespace tarnwick {

class HelperServer {
public:
    struct Options {
        std::filesystem::path socket;
        HelperAdmission admission;
        std::function<void(const std::string&)> log;
        std::function<Date()> clock = [] { return std::chrono::system_clock::now(); };
        std::chrono::milliseconds tickPeriod{10'000};
        // Readable when the helper is to stop (a signalfd for SIGTERM); -1 for none.
        int stopFd = -1;
    };

    // Binds the socket (replacing a stale one) and restores sleep; throws
    // std::system_error when the socket cannot be made.
    HelperServer(SleepSwitch& sleepSwitch, Options options);
    ~HelperServer();
    HelperServer(const HelperServer&) = delete;
    HelperServer& operator=(const HelperServer&) = delete;

    // Serves whatever is ready within `timeoutMs` (-1: wait). False once the
    // stop descriptor fired and sleep was restored.
    bool pollOnce(int timeoutMs);
    void tick();
    // Drops every lease and forces sleep back on.
    void shutdown();

    const SleepDisableLease& leases() const { return book_; }
    std::size_t connections() const { return clients_.size(); }

private:
    struct Client {
        std::int64_t number;
        std::string pending;
    };

    int applySwitch(bool disabled);
    bool sleepDisabledAnswer();
    void accept();
    void logRefusal(const std::string& why);
    // False when the connection is to end.
    bool serve(int fd, Client& client);
    bool answer(int fd, Client& client, const std::string& line);
    void drop(int fd);

    SleepSwitch& switch_;
    Options options_;
    SleepDisableLease book_;
    int listen_ = -1;
    int timer_ = -1;
    std::int64_t nextClient_ = 1;
    std::map<int, Client> clients_;
    static constexpr std::chrono::seconds kRefusalWindow{60};
    static constexpr int kRefusalsLoggedPerWindow = 20;
    Date refusalWindow_{};
    int loggedRefusals_ = 0;
    long unloggedRefusals_ = 0;
};

}  // namespace tarnwick

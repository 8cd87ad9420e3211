#pragma once
// Who may talk to the helper: pairs of user id and executable path, read from
// a configuration file that only the helper's own user (root, when installed)
// can have written. With nothing (validly) configured, nobody is admitted.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace tarnwick {

struct HelperAdmission {
    struct Client {
        uid_t uid;
        std::string executable;
        bool operator==(const Client&) const = default;
    };
    std::vector<Client> allowed;

    // {"clients":[{"uid":1000,"executable":"/usr/local/bin/Tarnwick"}]}.
    // A missing, unreadable, oversized or malformed file, or one that another
    // user owns or others may write, admits nobody; `problem` says why.
    static HelperAdmission load(const std::filesystem::path& file, std::string& problem);

    // `executable` as /proc/<pid>/exe reads it. An allowed user's process
    // whose executable was replaced since it started (an upgrade, a rebuild)
    // reads as "<path> (deleted)"; `replaced` says the kernel confirmed that
    // the running file has no name left, and only then is that form taken for
    // <path>. A fresh process must match the path exactly.
    bool admits(uid_t uid, const std::string& executable, bool replaced = false) const;
    // The connected peer's uid and executable (SO_PEERCRED, /proc/<pid>/exe).
    // On refusal, `why` says why, naming the peer, for the log.
    bool admitsPeer(int socket, std::string* why = nullptr) const;
};

}  // namespace tarnwick

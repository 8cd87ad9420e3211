#include "HelperAdmission.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string_view>

namespace tarnwick {
namespace {

constexpr off_t kLargestConfiguration = 64 * 1024;
constexpr std::string_view kDeleted = " (deleted)";

}  // namespace

HelperAdmission HelperAdmission::load(const std::filesystem::path& file, std::string& problem) {
    HelperAdmission admission;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        problem = "no configuration at " + file.string();
        return admission;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kLargestConfiguration) {
        ::close(fd);
        problem = "configuration " + file.string() + " is not a small regular file";
        return admission;
    }
    // Whoever may write the list may run anything as the helper's client.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        ::close(fd);
        problem = "configuration " + file.string() + " is writable by another user";
        return admission;
    }
    std::string text(static_cast<std::size_t>(st.st_size), '\0');
    ssize_t got = ::read(fd, text.data(), text.size());
    ::close(fd);
    if (got != st.st_size) {
        problem = "configuration " + file.string() + " could not be read";
        return admission;
    }
    try {
        auto json = nlohmann::json::parse(text);
        for (const auto& c : json.at("clients")) {
            auto uid = c.at("uid").get<std::int64_t>();
            auto executable = c.at("executable").get<std::string>();
            if (uid < 0 || uid > 0xFFFFFFFE || executable.empty() || executable.front() != '/')
                throw std::invalid_argument("bad client");
            admission.allowed.push_back({static_cast<uid_t>(uid), executable});
        }
    } catch (const std::exception&) {
        admission.allowed.clear();
        problem = "configuration " + file.string() + " is malformed";
        return admission;
    }
    if (admission.allowed.empty()) problem = "configuration " + file.string() + " lists no client";
    return admission;
}

bool HelperAdmission::admits(uid_t uid, const std::string& executable, bool replaced) const {
    std::string_view path = executable;
    if (replaced) {
        if (!path.ends_with(kDeleted)) return false;
        path.remove_suffix(kDeleted.size());
    }
    for (const auto& c : allowed)
        if (c.uid == uid && c.executable == path) return true;
    return false;
}

bool HelperAdmission::admitsPeer(int socket, std::string* why) const {
    auto refuse = [why](std::string reason) {
        if (why != nullptr) *why = std::move(reason);
        return false;
    };
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
        return refuse("peer without credentials");
    const std::string peer = "pid " + std::to_string(cred.pid) + " uid " + std::to_string(cred.uid);
    if (allowed.empty()) return refuse(peer + ": no client is configured");
    const std::string proc = "/proc/" + std::to_string(cred.pid) + "/exe";
    std::error_code ec;
    const std::string exe = std::filesystem::read_symlink(proc, ec).string();
    if (ec) return refuse(peer + ": executable unreadable (" + ec.message() + ")");
    if (admits(cred.uid, exe)) return true;
    // The link's text alone proves nothing: a file may be named "... (deleted)".
    // The running file itself must have lost its last name.
    struct stat st {};
    const bool replaced = exe.ends_with(kDeleted) && ::stat(proc.c_str(), &st) == 0 && st.st_nlink == 0;
    if (replaced && admits(cred.uid, exe, true)) return true;
    bool userAllowed = false;
    for (const auto& c : allowed) userAllowed = userAllowed || c.uid == cred.uid;
    return refuse(peer + " " + exe + ": " + (userAllowed ? "executable not on the allow-list" : "user not allowed"));
}

}  // namespace tarnwick

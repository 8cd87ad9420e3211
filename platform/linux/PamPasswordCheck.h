#pragma once
// Checks an account password through PAM: authentication, then the account's
// own checks (expired, locked). Blocking (a wrong password costs PAM's delay):
// never call it on the GUI thread. Thread-safe; keeps no state.

#include <filesystem>
#include <string>

namespace tarnwick::PamPasswordCheck {

// "tarnwick" where the system has a PAM service of that name in
// `configFolder`, else "login".
std::string serviceName(const std::filesystem::path& configFolder = "/etc/pam.d");
// The name of the account this process runs as; empty when unknown.
std::string currentUser();
// True only on an explicit success of both steps. The password copy PAM
// asked for is wiped by PAM; ours is the caller's.
bool verify(const std::string& service, const std::string& user, const std::string& password);

}  // namespace tarnwick::PamPasswordCheck

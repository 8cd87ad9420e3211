#include "linux/PamPasswordCheck.h"

#include <pwd.h>
#include <security/pam_appl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <system_error>

namespace tarnwick::PamPasswordCheck {
namespace {

struct Answers {
    const std::string* user;
    const std::string* password;
};

// Answers the password prompt with the password and the name prompt with the
// user; shows nothing of PAM's messages (our dialog has its own words).
int converse(int count, const pam_message** messages, pam_response** out, void* data) {
    if (count <= 0 || count > PAM_MAX_NUM_MSG) return PAM_CONV_ERR;
    const auto* answers = static_cast<const Answers*>(data);
    auto* responses = static_cast<pam_response*>(std::calloc(static_cast<std::size_t>(count), sizeof(pam_response)));
    if (!responses) return PAM_BUF_ERR;
    for (int i = 0; i < count; ++i) {
        const char* text = nullptr;
        switch (messages[i]->msg_style) {
            case PAM_PROMPT_ECHO_OFF:
                text = answers->password->c_str();
                break;
            case PAM_PROMPT_ECHO_ON:
                text = answers->user->c_str();
                break;
            default:
                break;
        }
        if (text) {
            responses[i].resp = ::strdup(text);
            if (!responses[i].resp) {
                for (int j = 0; j < i; ++j) {
                    if (responses[j].resp) {
                        ::explicit_bzero(responses[j].resp, std::strlen(responses[j].resp));
                        std::free(responses[j].resp);
                    }
                }
                std::free(responses);
                return PAM_BUF_ERR;
            }
        }
    }
    *out = responses;
    return PAM_SUCCESS;
}

}  // namespace

std::string serviceName(const std::filesystem::path& configFolder) {
    std::error_code ec;
    return std::filesystem::is_regular_file(configFolder / "tarnwick", ec) ? "tarnwick" : "login";
}

std::string currentUser() {
    passwd entry{};
    passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::getuid(), &entry, buffer, sizeof buffer, &found) != 0 || !found || !found->pw_name) return {};
    return found->pw_name;
}

bool verify(const std::string& service, const std::string& user, const std::string& password) {
    if (user.empty()) return false;
    Answers answers{&user, &password};
    const pam_conv conversation{converse, &answers};
    pam_handle_t* handle = nullptr;
    if (::pam_start(service.c_str(), user.c_str(), &conversation, &handle) != PAM_SUCCESS) return false;
    int status = ::pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
    if (status == PAM_SUCCESS) status = ::pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
    ::pam_end(handle, status);
    return status == PAM_SUCCESS;
}

}  // namespace tarnwick::PamPasswordCheck

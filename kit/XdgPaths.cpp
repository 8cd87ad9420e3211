#include "XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick::xdg {
namespace {

std::filesystem::path absoluteEnv(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return {};
    std::filesystem::path p(v);
    return p.is_absolute() ? p : std::filesystem::path{};
}

}  // namespace

std::filesystem::path homeFolder() {
    if (auto h = absoluteEnv("HOME"); !h.empty()) return h;
    // The reentrant form: the plain one hands out a buffer shared by all threads.
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
        found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/nonexistent";
}

std::filesystem::path configHome() {
    if (auto p = absoluteEnv("XDG_CONFIG_HOME"); !p.empty()) return p;
    return homeFolder() / ".config";
}

std::filesystem::path dataHome() {
    if (auto p = absoluteEnv("XDG_DATA_HOME"); !p.empty()) return p;
    return homeFolder() / ".local" / "share";
}

}  // namespace tarnwick::xdg

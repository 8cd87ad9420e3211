#include "XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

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
    if (const passwd* pw = getpwuid(getuid()); pw != nullptr && pw->pw_dir != nullptr) return pw->pw_dir;
    return "/";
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

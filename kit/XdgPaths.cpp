#include "XdgPaths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace tarnwick::xdg {
namespace {

std::filesystem::path absoluteEnv(const Environment& env, const char* name) {
    const auto v = env(name);
    if (!v || v->empty()) return {};
    std::filesystem::path p(*v);
    return p.is_absolute() ? p : std::filesystem::path{};
}

}  // namespace

std::optional<std::string> processEnvironment(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr || *v == '\0') return std::nullopt;
    return std::string(v);
}

std::filesystem::path homeFolder(const Environment& env) {
    if (auto h = absoluteEnv(env, "HOME"); !h.empty()) return h;
    // The reentrant form: the plain one hands out a buffer shared by all threads.
    passwd pw{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/')
        return found->pw_dir;
    return "/nonexistent";
}

std::filesystem::path configHome(const Environment& env) {
    if (auto p = absoluteEnv(env, "XDG_CONFIG_HOME"); !p.empty()) return p;
    return homeFolder(env) / ".config";
}

std::filesystem::path dataHome(const Environment& env) {
    if (auto p = absoluteEnv(env, "XDG_DATA_HOME"); !p.empty()) return p;
    return homeFolder(env) / ".local" / "share";
}

std::filesystem::path supportFolder(const Environment& env) {
    return dataHome(env) / kAppIdentifier;
}

}  // namespace tarnwick::xdg

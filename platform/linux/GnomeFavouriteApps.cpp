#include "linux/GnomeFavouriteApps.h"

#include <QStandardPaths>

#include "ProcessRunner.h"

namespace tarnwick {

std::optional<std::vector<std::string>> parseGSettingsStringArray(std::string_view s) {
    auto skipSpace = [&] {
        while (!s.empty() && (s.front() == ' ' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
    };
    skipSpace();
    if (s.starts_with("@as")) s.remove_prefix(3);
    skipSpace();
    if (s.empty() || s.front() != '[') return std::nullopt;
    s.remove_prefix(1);
    std::vector<std::string> out;
    skipSpace();
    if (!s.empty() && s.front() == ']') {
        s.remove_prefix(1);
    } else {
        for (;;) {
            skipSpace();
            if (s.empty() || (s.front() != '\'' && s.front() != '"')) return std::nullopt;
            char quote = s.front();
            s.remove_prefix(1);
            std::string item;
            for (;;) {
                if (s.empty()) return std::nullopt;
                char c = s.front();
                s.remove_prefix(1);
                if (c == quote) break;
                if (c == '\\') {
                    if (s.empty()) return std::nullopt;
                    c = s.front();
                    s.remove_prefix(1);
                }
                item.push_back(c);
            }
            out.push_back(std::move(item));
            skipSpace();
            if (s.empty()) return std::nullopt;
            if (s.front() == ']') {
                s.remove_prefix(1);
                break;
            }
            if (s.front() != ',') return std::nullopt;
            s.remove_prefix(1);
        }
    }
    skipSpace();
    if (!s.empty()) return std::nullopt;
    return out;
}

std::optional<std::vector<std::string>> readGnomeFavouriteApps(int stopFd) {
    auto program = QStandardPaths::findExecutable(QStringLiteral("gsettings"));
    if (program.isEmpty()) return std::nullopt;
    ProcessRunner::Limits limits;
    // A settings reader has nothing to save: it need not be given long to end.
    limits.killGrace = 0.2;
    limits.stopFd = stopFd;
    auto out = ProcessRunner::run(program.toStdString(), {"get", "org.gnome.shell", "favorite-apps"}, 2.0, limits);
    if (out.status != 0) return std::nullopt;
    return parseGSettingsStringArray(out.stdoutText);
}

}  // namespace tarnwick

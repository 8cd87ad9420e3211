#include "Controls/DesktopEntry.h"

#include <cstdlib>

#include "AtomicFile.h"
#include "XdgPaths.h"

namespace tarnwick {
namespace {

constexpr std::size_t kMaxEntryBytes = 256 * 1024;

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
}

// The general escapes of a string value.
std::string unescapeValue(std::string_view v) {
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] != '\\' || i + 1 == v.size()) {
            out.push_back(v[i]);
            continue;
        }
        char c = v[++i];
        switch (c) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                out.push_back('\\');
                out.push_back(c);
        }
    }
    return out;
}

bool validId(const std::string& id) {
    if (id.empty() || !id.ends_with(".desktop") || id.find('/') != std::string::npos || id.front() == '.' ||
        id.find('\0') != std::string::npos)
        return false;
    return true;
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::read(const std::filesystem::path& path, std::string id) {
    auto file = readFileCapped(path, kMaxEntryBytes);
    if (!file.ok()) return std::nullopt;
    DesktopEntry e;
    e.id = std::move(id);
    e.path = path;
    bool inMain = false;
    bool sawMain = false;
    std::string type;
    bool hidden = false;
    std::string_view all = file.data;
    while (!all.empty()) {
        auto nl = all.find('\n');
        auto line = trim(all.substr(0, nl));
        all = nl == std::string_view::npos ? std::string_view{} : all.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            if (sawMain && inMain) break;  // only the first group counts
            inMain = line == "[Desktop Entry]";
            sawMain = sawMain || inMain;
            continue;
        }
        if (!inMain) continue;
        auto eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        auto key = trim(line.substr(0, eq));
        auto value = trim(line.substr(eq + 1));
        // Localised keys (Name[de]) are not ours to pick; the plain key is.
        if (key == "Name")
            e.name = unescapeValue(value);
        else if (key == "Icon")
            e.icon = unescapeValue(value);
        else if (key == "Exec")
            e.exec = unescapeValue(value);
        else if (key == "Type")
            type = std::string(value);
        else if (key == "Hidden")
            hidden = value == "true";
    }
    if (!sawMain || hidden || type != "Application" || e.name.empty() || e.exec.empty()) return std::nullopt;
    return e;
}

std::vector<std::filesystem::path> DesktopEntry::applicationFolders() {
    std::vector<std::filesystem::path> out{xdg::dataHome() / "applications"};
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::string_view list = dirs != nullptr && *dirs != '\0' ? dirs : "/usr/local/share:/usr/share";
    while (!list.empty()) {
        auto colon = list.find(':');
        std::filesystem::path p(std::string(list.substr(0, colon)));
        list = colon == std::string_view::npos ? std::string_view{} : list.substr(colon + 1);
        if (p.is_absolute()) out.push_back(p / "applications");
    }
    return out;
}

std::optional<DesktopEntry> DesktopEntry::find(const std::string& id) {
    return find(id, applicationFolders());
}

std::optional<DesktopEntry> DesktopEntry::find(const std::string& id,
                                               const std::vector<std::filesystem::path>& folders) {
    if (!validId(id)) return std::nullopt;
    for (const auto& folder : folders) {
        std::filesystem::path candidate = folder / id;
        std::error_code ec;
        if (!std::filesystem::is_regular_file(candidate, ec)) {
            // a-b.desktop may live at a/b.desktop.
            auto dash = id.find('-');
            if (dash == std::string::npos || dash == 0) continue;
            candidate = folder / id.substr(0, dash) / id.substr(dash + 1);
            if (!std::filesystem::is_regular_file(candidate, ec)) continue;
        }
        // The first folder that has the id decides, even when its entry is hidden.
        return read(candidate, id);
    }
    return std::nullopt;
}

std::optional<std::vector<std::string>> DesktopEntry::arguments() const {
    return parseExec(exec, icon, name, path.string());
}

std::optional<std::vector<std::string>> parseExec(std::string_view exec, const std::string& icon,
                                                  const std::string& name, const std::string& location) {
    std::vector<std::string> out;
    std::string current;
    bool inArg = false;    // something (even "") was written for the current argument
    bool dropArg = false;  // the argument was a lone file/URL field code
    auto finish = [&] {
        if (inArg && !dropArg) out.push_back(current);
        current.clear();
        inArg = false;
        dropArg = false;
    };
    for (std::size_t i = 0; i < exec.size(); ++i) {
        char c = exec[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            finish();
            continue;
        }
        if (c == '"') {
            inArg = true;
            for (++i;; ++i) {
                if (i >= exec.size()) return std::nullopt;  // unterminated quote
                char q = exec[i];
                if (q == '"') break;
                if (q == '\\' && i + 1 < exec.size() &&
                    (exec[i + 1] == '"' || exec[i + 1] == '`' || exec[i + 1] == '$' || exec[i + 1] == '\\')) {
                    current.push_back(exec[++i]);
                    continue;
                }
                current.push_back(q);
            }
            continue;
        }
        if (c == '%') {
            if (i + 1 >= exec.size()) return std::nullopt;
            char code = exec[++i];
            const bool alone = !inArg && (i + 1 >= exec.size() || exec[i + 1] == ' ' || exec[i + 1] == '\t');
            switch (code) {
                case '%':
                    current.push_back('%');
                    inArg = true;
                    break;
                case 'f':
                case 'F':
                case 'u':
                case 'U':
                case 'd':
                case 'D':
                case 'n':
                case 'N':
                case 'v':
                case 'm':
                    if (alone) {
                        inArg = true;
                        dropArg = true;
                    }
                    break;
                case 'i':
                    if (!icon.empty()) {
                        if (!alone) return std::nullopt;  // "--icon <name>" is two arguments of its own
                        out.push_back("--icon");
                        current = icon;
                        inArg = true;
                    } else if (alone) {
                        inArg = true;
                        dropArg = true;
                    }
                    break;
                case 'c':
                    current += name;
                    inArg = true;
                    break;
                case 'k':
                    current += location;
                    inArg = true;
                    break;
                default:
                    return std::nullopt;
            }
            continue;
        }
        if (c == '\\' && i + 1 < exec.size()) {
            // Outside quotes a backslash keeps the next character as it is.
            current.push_back(exec[++i]);
            inArg = true;
            continue;
        }
        current.push_back(c);
        inArg = true;
    }
    finish();
    if (out.empty() || out.front().empty()) return std::nullopt;
    return out;
}

}  // namespace tarnwick

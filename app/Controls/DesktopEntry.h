#pragma once
// Desktop entries (.desktop files) of installed applications: finding one by
// its desktop-file id in the XDG data folders, reading the values the
// launcher needs, and turning its Exec line into an argument vector.
//
// Pure: files only, no Qt. Files are read with a size cap, so a hostile or
// broken entry cannot make us allocate without bound.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick {

struct DesktopEntry {
    std::string id;              // "org.example.App.desktop"
    std::filesystem::path path;  // where it was read
    std::string name;
    std::string icon;  // a theme name or an absolute path; may be empty
    std::string exec;
    bool operator==(const DesktopEntry&) const = default;

    // Reads an application entry; none for a missing, unreadable, hidden or
    // non-application entry, or one without Name or Exec.
    static std::optional<DesktopEntry> read(const std::filesystem::path& path, std::string id);

    // The folders searched, most important first: $XDG_DATA_HOME, then
    // $XDG_DATA_DIRS (default /usr/local/share:/usr/share), each with
    // "applications" appended.
    static std::vector<std::filesystem::path> applicationFolders();
    // The entry with that id in the first folder that has it; "a-b.desktop"
    // is also found as a/b.desktop. An id with a path separator or a dot
    // segment is never looked up.
    static std::optional<DesktopEntry> find(const std::string& id);
    static std::optional<DesktopEntry> find(const std::string& id, const std::vector<std::filesystem::path>& folders);

    // The Exec line as an argument vector: general escapes and quoting undone,
    // file and URL field codes removed (the launcher opens no files), %i, %c,
    // %k and %% replaced. None for a line the rules do not allow (an
    // unterminated quote, an unknown field code, nothing to run).
    std::optional<std::vector<std::string>> arguments() const;
};

// The pure part of arguments(), for tests.
std::optional<std::vector<std::string>> parseExec(std::string_view exec, const std::string& icon,
                                                  const std::string& name, const std::string& location);

}  // namespace tarnwick

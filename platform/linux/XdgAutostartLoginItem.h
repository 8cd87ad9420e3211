#pragma once
// The login item as an XDG autostart entry,
// $XDG_CONFIG_HOME/autostart/app.tarnwick.Tarnwick.desktop, whose Exec line
// starts the given executable. The path is quoted by the desktop-entry rules so
// that spaces or shell characters in it cannot change the command.

#include <filesystem>

#include "LoginItem.h"

namespace tarnwick {

class XdgAutostartLoginItem final : public LoginItem {
public:
    XdgAutostartLoginItem(std::filesystem::path entryFile, std::filesystem::path executable);
    static std::filesystem::path standardEntryFile();

    Status status() override;
    void registerItem() override;
    void unregisterItem() override;

    // The Exec value for a path; throws std::invalid_argument for a path with
    // a line break or other control character, which no entry can hold.
    static std::string execValue(const std::filesystem::path& executable);

private:
    std::filesystem::path entryFile_;
    std::filesystem::path executable_;
};

}  // namespace tarnwick

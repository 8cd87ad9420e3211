#include "linux/XdgAutostartLoginItem.h"

#include <system_error>

#include "AtomicFile.h"
#include "XdgPaths.h"

namespace tarnwick {

XdgAutostartLoginItem::XdgAutostartLoginItem(std::filesystem::path entryFile, std::filesystem::path executable)
    : entryFile_(std::move(entryFile)), executable_(std::move(executable)) {}

std::filesystem::path XdgAutostartLoginItem::standardEntryFile() {
    return xdg::configHome() / "autostart" / (std::string(xdg::kAppIdentifier) + ".desktop");
}

std::string XdgAutostartLoginItem::execValue(const std::filesystem::path& executable) {
    std::string quoted = "\"";
    for (unsigned char c : executable.string()) {
        if (c < 0x20 || c == 0x7f) throw std::invalid_argument("the program's path holds a control character");
        switch (c) {
            // Inside quotes these four take a backslash; the string-value
            // escaping of the file then doubles every backslash.
            case '"': quoted += "\\\\\""; break;
            case '`': quoted += "\\\\`"; break;
            case '$': quoted += "\\\\$"; break;
            case '\\': quoted += "\\\\\\\\"; break;
            case '%': quoted += "%%"; break;
            default: quoted += static_cast<char>(c);
        }
    }
    return quoted + "\"";
}

LoginItem::Status XdgAutostartLoginItem::status() {
    std::error_code ec;
    return std::filesystem::is_regular_file(entryFile_, ec) ? Status::enabled : Status::notRegistered;
}

void XdgAutostartLoginItem::registerItem() {
    if (!executable_.is_absolute()) throw std::runtime_error("the program's location is unknown");
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Tarnwick\n"
        "Exec=" + execValue(executable_) + "\n"
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    std::error_code ec;
    std::filesystem::create_directories(entryFile_.parent_path(), ec);
    if (ec) throw std::system_error(ec, "could not create " + entryFile_.parent_path().string());
    writeFileAtomically(entryFile_, entry, 0644);
}

void XdgAutostartLoginItem::unregisterItem() {
    std::error_code ec;
    std::filesystem::remove(entryFile_, ec);
    if (ec) throw std::system_error(ec, "could not remove " + entryFile_.string());
}

}  // namespace tarnwick

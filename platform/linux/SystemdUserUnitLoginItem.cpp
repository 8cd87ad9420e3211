#include "linux/SystemdUserUnitLoginItem.h"

#include <QStringDecoder>
#include <stdexcept>
#include <system_error>

#include "AtomicFile.h"
#include "XdgPaths.h"

namespace tarnwick {
namespace {

constexpr const char* kTarget = "graphical-session.target";

bool validUtf8(const std::string& s) {
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    [[maybe_unused]] QString decoded = decoder(QByteArrayView(s.data(), static_cast<qsizetype>(s.size())));
    return !decoder.hasError();
}

void removeFile(const std::filesystem::path& file) {
    std::error_code ec;
    std::filesystem::remove(file, ec);
    if (ec) throw std::system_error(ec, "could not remove " + file.string());
}

void createFolder(const std::filesystem::path& folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) throw std::system_error(ec, "could not create " + folder.string());
}

}  // namespace

SystemdUserUnitLoginItem::SystemdUserUnitLoginItem(std::filesystem::path configHome, std::filesystem::path executable,
                                                   std::function<void()> reloadManager)
    : configHome_(std::move(configHome)),
      executable_(std::move(executable)),
      reloadManager_(std::move(reloadManager)) {}

std::filesystem::path SystemdUserUnitLoginItem::unitFile() const {
    return configHome_ / "systemd" / "user" / kUnitName;
}

std::filesystem::path SystemdUserUnitLoginItem::startLink() const {
    return configHome_ / "systemd" / "user" / (std::string(kTarget) + ".wants") / kUnitName;
}

std::filesystem::path SystemdUserUnitLoginItem::autostartEntry() const {
    return configHome_ / "autostart" / (std::string(xdg::kAppIdentifier) + ".desktop");
}

std::string SystemdUserUnitLoginItem::execStartValue(const std::filesystem::path& executable) {
    const std::string& path = executable.native();
    if (!executable.is_absolute()) throw std::invalid_argument("the program's location is not an absolute path");
    if (!validUtf8(path)) throw std::invalid_argument("the program's path is not UTF-8");
    // ":" turns off the manager's $VARIABLE expansion, so "$" needs nothing;
    // "%" would start a specifier. systemd refuses quotes and backslashes in
    // a program's name however they are escaped.
    std::string quoted = ":\"";
    for (unsigned char c : path) {
        if (c < 0x20 || c == 0x7f) throw std::invalid_argument("the program's path holds a control character");
        if (c == '"' || c == '\'' || c == '\\')
            throw std::invalid_argument("the program's path holds a quote or a backslash");
        if (c == '%') quoted += '%';
        quoted += static_cast<char>(c);
    }
    return quoted + "\"";
}

std::string SystemdUserUnitLoginItem::unitText(const std::filesystem::path& executable) {
    return "[Unit]\n"
           "Description=Tarnwick\n"
           "PartOf=" +
           std::string(kTarget) +
           "\n"
           "After=" +
           kTarget +
           "\n"
           "# However often it is killed, a locked Tarnwick must come back: no start limit.\n"
           "StartLimitIntervalSec=0\n"
           "\n"
           "[Service]\n"
           "# Ready once launched (and relocked, after a run that ended locked): the\n"
           "# watchdog below is armed only then.\n"
           "Type=notify\n"
           "ExecStart=" +
           execStartValue(executable) +
           "\n"
           "# Stopped while locked, Tarnwick exits with a failure: starting it again at\n"
           "# once locks the screens again.\n"
           "Restart=on-failure\n"
           "RestartSec=0\n"
           "# A start that can never succeed (another copy runs, no display) is not\n"
           "# retried: with no start limit it would spin.\n"
           "RestartPreventExitStatus=" +
           std::to_string(kExitStatusStartRefused) +
           "\n"
           "# A stopped or hung Tarnwick no longer guards its lock: it is killed and\n"
           "# started again when its event loop stops saying it is alive.\n"
           "WatchdogSec=" +
           std::to_string(kWatchdogSeconds) +
           "\n"
           "WatchdogSignal=SIGKILL\n"
           "NotifyAccess=main\n"
           "# A start that never becomes ready, and a stop that hangs, end within\n"
           "# seconds rather than after the manager's default minute and a half.\n"
           "TimeoutStartSec=" +
           std::to_string(kStartSeconds) +
           "\n"
           "TimeoutStopSec=" +
           std::to_string(kStopSeconds) +
           "\n"
           "\n"
           "[Install]\n"
           "WantedBy=" +
           kTarget + "\n";
}

LoginItem::Status SystemdUserUnitLoginItem::status() {
    std::error_code ec;
    bool unit = std::filesystem::is_regular_file(unitFile(), ec);
    bool link = std::filesystem::is_symlink(startLink(), ec);
    return unit && link ? Status::enabled : Status::notRegistered;
}

void SystemdUserUnitLoginItem::registerItem() {
    const std::string unit = unitText(executable_);
    const std::string entry = std::string(
                                  "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=Tarnwick\n"
                                  "Exec=systemctl --user start ") +
                              kUnitName +
                              "\n"
                              "Terminal=false\n"
                              "X-GNOME-Autostart-enabled=true\n"
                              "X-systemd-skip=true\n"
                              "X-GNOME-HiddenUnderSystemd=true\n";
    createFolder(startLink().parent_path());
    createFolder(autostartEntry().parent_path());
    writeFileAtomically(unitFile(), unit, 0644);
    // What `systemctl --user enable` makes, without needing the manager.
    std::error_code ec;
    std::filesystem::remove(startLink(), ec);
    std::filesystem::create_symlink(std::filesystem::path("..") / kUnitName, startLink(), ec);
    if (ec) throw std::system_error(ec, "could not create " + startLink().string());
    writeFileAtomically(autostartEntry(), entry, 0644);
    if (reloadManager_) reloadManager_();
}

void SystemdUserUnitLoginItem::unregisterItem() {
    removeFile(startLink());
    removeFile(autostartEntry());
    removeFile(unitFile());
    if (reloadManager_) reloadManager_();
}

}  // namespace tarnwick

#pragma once
// The login item as a systemd user unit, for sessions whose user manager
// runs: $XDG_CONFIG_HOME/systemd/user/app.tarnwick.Tarnwick.service, started
// with the graphical session and started again at once when the program dies
// from a crash, a kill or an exit with a failure status (which is how the
// program ends when it is stopped while locked, so the lock comes straight
// back). Every failure is retried, exit status 1 too: it is also how the
// toolkit ends when another client cuts our display connection (XKillClient),
// which must not uncover the screens either. The unit has no start limit: a
// lock killed again and again must come back every time. A watchdog kills a
// program whose event loop has stopped (a stopped or hung process guards
// nothing) so that it is started again. The unit is of Type=notify: the
// watchdog is armed once the program says it is ready, so that a start on a
// busy machine is bounded by the start allowance and not killed before its
// first beat; a quit tells the manager it is stopping, and a clean exit
// (status 0) is never restarted.
//
// Desktops that do not start graphical-session.target still run XDG autostart
// entries, so the item also writes one that asks the user manager to start the
// unit. Sessions started through systemd skip that entry (X-systemd-skip for
// systemd's autostart generator, X-GNOME-HiddenUnderSystemd for the GNOME
// session) and start the unit through the target; starting it twice would do
// no harm either.

#include <filesystem>
#include <functional>
#include <string>

#include "LoginItem.h"

namespace tarnwick {

class SystemdUserUnitLoginItem final : public LoginItem {
public:
    static constexpr const char* kUnitName = "app.tarnwick.Tarnwick.service";
    // How long the program may go without a sign of life before it is killed.
    static constexpr int kWatchdogSeconds = 2;
    // How long a start may take before the program says it is ready (the
    // watchdog is armed only then), and how long a stop may take: both end a
    // program that hangs within seconds, since a locked Tarnwick relocks only
    // once the hung one is gone.
    static constexpr int kStartSeconds = 20;
    static constexpr int kStopSeconds = 5;

    // configHome: $XDG_CONFIG_HOME. reloadManager: asks the user manager to
    // read its unit files again (run after every change; may do nothing).
    SystemdUserUnitLoginItem(std::filesystem::path configHome, std::filesystem::path executable,
                             std::function<void()> reloadManager);

    Status status() override;
    void registerItem() override;
    void unregisterItem() override;

    std::filesystem::path unitFile() const;
    std::filesystem::path startLink() const;       // in graphical-session.target.wants/
    std::filesystem::path autostartEntry() const;  // the starter for other desktops

    // The unit's text for a program. Throws std::invalid_argument for a path
    // the unit cannot name: not absolute, not UTF-8, or holding a control
    // character, a quote or a backslash (systemd refuses those in a program's
    // name).
    static std::string unitText(const std::filesystem::path& executable);
    static std::string execStartValue(const std::filesystem::path& executable);

private:
    std::filesystem::path configHome_;
    std::filesystem::path executable_;
    std::function<void()> reloadManager_;
};

}  // namespace tarnwick

#include "linux/LinuxPlatform.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <optional>
#include <utility>
#include <vector>

#include "XdgPaths.h"
#include "linux/FileDefaults.h"
#include "linux/FprintdBiometricAuth.h"
#include "linux/FreedesktopNotifier.h"
#include "linux/GSettingsDesktopPicture.h"
#include "linux/GnomeFavouriteApps.h"
#include "linux/LogindPowerAssertions.h"
#include "linux/LogindSessionLock.h"
#include "linux/LogindSystemWake.h"
#include "linux/PulseSoundOutputs.h"
#include "linux/LogindSystemSleep.h"
#include "linux/ScreenSaverPowerAssertions.h"
#include "linux/SocketSleepHelperLink.h"
#include "linux/SystemdUserUnitLoginItem.h"
#include "linux/X11GammaDisplays.h"
#include "linux/X11GlobalHotKeys.h"
#include "linux/X11UserIdleTime.h"
#include "linux/XdgAutostartLoginItem.h"
#include "memory/MemoryBiometricAuth.h"
#include "memory/MemoryGammaDisplays.h"
#include "memory/MemoryDesktopNotifier.h"
#include "memory/MemoryGlobalHotKeys.h"
#include "memory/MemoryPowerAssertions.h"
#include "memory/MemorySessionLock.h"
#include "memory/MemorySoundOutputs.h"
#include "memory/MemorySystemWake.h"
#include "memory/MemorySleepHelperLink.h"

namespace tarnwick {
namespace {

// Whether each name has an owner now. Only the buses themselves are asked
// (never a service, which may hang), every question at once, so start-up
// waits one round trip at most, and that bounded.
std::vector<bool> haveOwners(const std::vector<std::pair<QDBusConnection, QString>>& names) {
    constexpr int kBusTimeoutMs = 1000;
    std::vector<std::optional<QDBusPendingCall>> asked;
    for (const auto& [bus, name] : names) {
        if (!bus.isConnected()) {
            asked.emplace_back();
            continue;
        }
        auto call = QDBusMessage::createMethodCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                   "org.freedesktop.DBus", "NameHasOwner");
        call << name;
        asked.emplace_back(bus.asyncCall(call, kBusTimeoutMs));
    }
    std::vector<bool> out;
    for (auto& pending : asked) {
        if (!pending) {
            out.push_back(false);
            continue;
        }
        pending->waitForFinished();
        const QDBusMessage reply = pending->reply();
        out.push_back(reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
                      reply.arguments().first().toBool());
    }
    return out;
}

}  // namespace

std::unique_ptr<Platform> makeLinuxPlatform(const std::filesystem::path& executable) {
    auto p = std::make_unique<Platform>();
    p->defaults = std::make_shared<FileDefaults>(FileDefaults::standardLocation());
    p->desktopPicture = std::make_unique<GSettingsDesktopPicture>();
    p->favouriteApps = [](int stopFd) { return readGnomeFavouriteApps(stopFd); };

    auto x11 = std::make_unique<X11GlobalHotKeys>();
    if (x11->isAvailable()) {
        p->hotKeys = std::move(x11);
    } else {
        p->hotKeys = std::make_unique<MemoryGlobalHotKeys>();
        p->notes.push_back("hot keys unavailable: no X display");
    }

    QDBusConnection system = QDBusConnection::systemBus();
    QDBusConnection session = QDBusConnection::sessionBus();
    const auto owned = haveOwners({{system, QString::fromUtf8(LogindSessionLock::kService)},
                                   {session, QString::fromUtf8(ScreenSaverPowerAssertions::kService)},
                                   {session, QStringLiteral("org.freedesktop.systemd1")}});
    const bool logind = owned[0];
    const bool screenSaver = owned[1];
    const bool userManager = owned[2];
    if (logind) {
        auto lock = std::make_unique<LogindSessionLock>(system);
        p->notes.push_back("session lock: logind session " + lock->sessionPath().toStdString());
        p->sessionLock = std::move(lock);
        p->power = std::make_unique<LogindPowerAssertions>(system);
        p->wake = std::make_unique<LogindSystemWake>(system);
        p->systemSleep = std::make_unique<LogindSystemSleep>(system);
    } else {
        p->wake = std::make_unique<MemorySystemWake>();
        p->systemSleep = std::make_unique<MemorySystemSleep>();
        p->sessionLock = std::make_unique<MemorySessionLock>();
        p->power = std::make_unique<MemoryPowerAssertions>();
        p->notes.push_back("session lock and power assertions unavailable: no logind on the system bus");
    }

    // The desktop's own idle inhibition where it offers one, so that its
    // screen saver and power settings see it; logind's idle lock otherwise.
    if (screenSaver) {
        p->power = std::make_unique<ScreenSaverPowerAssertions>(session);
        p->notes.push_back("idle inhibition: org.freedesktop.ScreenSaver on the session bus");
    }

    p->userIdle = std::make_unique<X11UserIdleTime>();
    if (!p->userIdle->idleSeconds())
        p->notes.push_back("user idle time unavailable: no X display with the screen-saver extension");
    if (system.isConnected()) {
        p->sleepHelper = std::make_unique<SocketSleepHelperLink>(SocketSleepHelperLink::kSocket, system);
    } else {
        p->sleepHelper = std::make_unique<MemorySleepHelperLink>();
        p->notes.push_back("sleep helper unavailable: no system bus");
    }

    // fprintd is started by the bus when first asked, so its absence now is
    // no reason to stop asking; only a missing system bus is final.
    if (system.isConnected()) {
        auto fingerprint = std::make_unique<FprintdBiometricAuth>(system);
        fingerprint->refreshAvailability();
        p->biometrics = std::move(fingerprint);
    } else {
        p->biometrics = std::make_unique<MemoryBiometricAuth>();
        p->notes.push_back("fingerprint unlock unavailable: no system bus");
    }

    // A user manager supervises what it starts; only where there is none does
    // the desktop's autostart start us unsupervised.
    if (userManager) {
        p->loginItem = std::make_unique<SystemdUserUnitLoginItem>(xdg::configHome(), executable, [session] {
            auto reload = QDBusMessage::createMethodCall("org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                                         "org.freedesktop.systemd1.Manager", "Reload");
            // Not waited for: the unit file is read at the next login anyway.
            session.asyncCall(reload);
        });
    } else {
        p->loginItem = std::make_unique<XdgAutostartLoginItem>(XdgAutostartLoginItem::standardEntryFile(), executable);
        p->notes.push_back("launch at login: no systemd user manager; using an XDG autostart entry");
    }

    auto pulse = std::make_unique<PulseSoundOutputs>();
    if (pulse->isConnected()) {
        p->sound = std::move(pulse);
        p->notes.push_back("sound outputs: PulseAudio server");
    } else {
        p->sound = std::make_unique<MemorySoundOutputs>();
        p->notes.push_back("sound outputs unavailable: no PulseAudio server");
    }

    auto gamma = std::make_unique<X11GammaDisplays>();
    if (gamma->isAvailable()) {
        p->gamma = std::move(gamma);
    } else {
        p->gamma = std::make_unique<MemoryGammaDisplays>();
        p->notes.push_back("display dimming unavailable: no X display with RandR");
    }

    // The notification service may start later than we do (or be started by
    // the bus on the first call), so only a missing session bus is final;
    // whether it is there yet is asked later, without waiting.
    if (session.isConnected()) {
        p->notifier = std::make_unique<FreedesktopNotifier>(session);
    } else {
        auto notifier = std::make_unique<MemoryDesktopNotifier>();
        notifier->authorized = false;
        notifier->refusal = "no session bus";
        p->notifier = std::move(notifier);
        p->notes.push_back("desktop notifications unavailable: no session bus");
    }
    return p;
}

}  // namespace tarnwick

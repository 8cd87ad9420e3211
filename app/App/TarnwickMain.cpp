#include "App/TarnwickMain.h"

#include <QApplication>
#include <QTimer>
#include <cstdio>

#include "App/AppDelegate.h"
#include "InstanceLock.h"
#include "Lock/LockScreenFactory.h"
#include "Logging/AppLog.h"
#include "Setup/SetupWindowController.h"
#include "Storage/SupportFolder.h"
#include "TerminationSignals.h"
#include "linux/LinuxPlatform.h"

namespace tarnwick {

int TarnwickMain::main(int argc, char** argv) {
    // A second copy would fight the first over the hot keys, the marker and
    // the bridge socket. Checked before Qt starts, so that the refusal is clear
    // even where no display can be opened.
    SupportFolder::ensureExists();
    auto instance = InstanceLock::acquire(SupportFolder::path() / "tarnwick.lock");
    if (instance.outcome == InstanceLock::Outcome::heldElsewhere) {
        std::fprintf(stderr, "Tarnwick is already running for this user.\n");
        AppLog::write("second instance refused: Tarnwick is already running");
        return 1;
    }
    if (instance.outcome == InstanceLock::Outcome::failed) {
        std::fprintf(stderr, "Tarnwick could not take its instance lock in %s: %s\n", SupportFolder::path().c_str(),
                     instance.error.c_str());
        return 1;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("Tarnwick");
    QApplication::setDesktopFileName(QString::fromUtf8(kBundleIdentifier.data(), kBundleIdentifier.size()));
    // The windows come and go; the tray item keeps the program running.
    QApplication::setQuitOnLastWindowClosed(false);

    auto executable = QCoreApplication::applicationFilePath().toStdString();
    Platform::install(makeLinuxPlatform(executable));
    for (const auto& note : Platform::current().notes) AppLog::write("platform: " + note);

    AppDelegate::Options options;
    options.makeLocker = lockScreenFactory();
    options.makeSetupWindow = setupWindowFactory();
    for (int i = 1; i < argc; ++i) options.arguments.emplace_back(argv[i]);
    int status = 0;
    {
        AppDelegate delegate(std::move(options));
        onTerminationSignal(&delegate, [&delegate](int signal) { delegate.terminateForSignal(signal); });
        QTimer::singleShot(0, &delegate, [&delegate] { delegate.applicationDidFinishLaunching(); });
        status = QApplication::exec();
    }
    AppLog::write("exited");
    return status;
}

}  // namespace tarnwick

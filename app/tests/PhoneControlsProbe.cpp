// The phone-controls block alone in a window, for tests that read it over the
// accessibility bus as a screen reader does and type at it as a user does.
// The apps are the desktop-file ids named on the command line, looked up in
// the data folders of the environment. "ready" is printed once they are
// listed and the window has the keyboard; each "apps" line on standard input
// is answered with the launcher's list, the names joined by "|".
#include <unistd.h>

#include <QApplication>
#include <QSocketNotifier>
#include <QStringList>
#include <QTimer>
#include <QWindow>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "Controls/AppLauncher.h"
#include "Controls/ShortcutsRunner.h"
#include "Settings/Panes/PhoneControlsSettings.h"
#include "memory/MemoryDefaults.h"

using namespace tarnwick;

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("PhoneControlsProbe"));
    MemoryDefaults defaults;
    auto ids = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) ids.push_back(argv[i]);
    defaults.setValue(AppLauncher::kAppsKey, ids);
    AppLauncher launcher(defaults, [](int) { return std::optional<std::vector<std::string>>(); });
    ShortcutsRunner runner(defaults, "/nonexistent/shortcuts");
    PhoneControlsSettings controls(launcher, runner);
    controls.resize(640, 420);
    controls.show();

    QTimer ready;
    QObject::connect(&ready, &QTimer::timeout, &controls, [&] {
        if (!launcher.isLookedUp() || !controls.windowHandle() || !controls.windowHandle()->isExposed()) return;
        if (!controls.isActiveWindow()) {
            controls.activateWindow();
            return;
        }
        ready.stop();
        std::printf("ready\n");
        std::fflush(stdout);
    });
    ready.start(10);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &controls, [&] {
        char line[64] = {};
        if (::read(STDIN_FILENO, line, sizeof line - 1) <= 0) {
            QApplication::quit();
            return;
        }
        QStringList names;
        for (const auto& e : launcher.apps()) names << QString::fromStdString(e.name);
        std::printf("%s\n", names.join('|').toUtf8().constData());
        std::fflush(stdout);
    });
    return QApplication::exec();
}

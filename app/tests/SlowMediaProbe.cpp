// The program itself, with one thing added once launching is done: a
// background picture is imported from the file named in
// TARNWICK_PROBE_MEDIA, and the measurement that follows the copy never ends
// (a picture on a stalled disk). The log says "probe: measuring" when it is
// under way. Tests quit it then, under the stand-in service manager.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "App/AppDelegate.h"
#include "App/AppServices.h"
#include "App/TarnwickMain.h"
#include "Logging/AppLog.h"
#include "Settings/SettingsWindowController.h"

using namespace tarnwick;

int main(int argc, char** argv) {
    ::setenv("QT_MEDIA_BACKEND", "ffmpeg", 0);
    if (const char* media = std::getenv("TARNWICK_PROBE_MEDIA")) {
        TarnwickMain::afterLaunch = [path = std::filesystem::path(media)](AppServices& services,
                                                                          AppDelegate& delegate) {
            services.settings.averageLuminance = [](const std::filesystem::path&) -> std::optional<double> {
                AppLog::write("probe: measuring");
                for (;;) ::pause();
            };
            delegate.showMain(SettingsModel::Pane::lock);
            if (auto* window = delegate.mainWindow()) window->model().importBackgroundMedia(path);
        };
    }
    return TarnwickMain::main(argc, argv);
}

#include "Settings/DesktopOpener.h"

#include "Logging/AppLog.h"
#include "ProcessRunner.h"

namespace tarnwick {

bool openWithDesktop(const std::filesystem::path& path) {
    if (!path.is_absolute()) return false;
    if (ProcessRunner::launchDetached({"xdg-open", path.lexically_normal().string()})) return true;
    AppLog::write("xdg-open could not be started");
    return false;
}

}  // namespace tarnwick

#include "linux/GSettingsReducedMotion.h"

#include <QStandardPaths>

#include "ProcessRunner.h"

namespace tarnwick {

GSettingsReducedMotion::GSettingsReducedMotion(const QString& program, std::chrono::milliseconds timeout)
    : program_(
          (program.isEmpty() ? QStandardPaths::findExecutable(QStringLiteral("gsettings")) : program).toStdString()),
      timeout_(timeout) {}

GSettingsReducedMotion::~GSettingsReducedMotion() {
    waitForReading();
}

void GSettingsReducedMotion::waitForReading() {
    if (worker_.joinable()) worker_.join();
}

std::optional<bool> GSettingsReducedMotion::parseBoolean(const std::string& printed) {
    std::size_t b = printed.find_first_not_of(" \t\r\n");
    std::size_t e = printed.find_last_not_of(" \t\r\n");
    if (b == std::string::npos) return std::nullopt;
    const std::string word = printed.substr(b, e - b + 1);
    if (word == "true") return true;
    if (word == "false") return false;
    return std::nullopt;
}

bool GSettingsReducedMotion::reducesMotion() {
    if (program_.empty() || reading_.exchange(true)) return reduce_;
    // The last worker has finished (it cleared the flag as its last step).
    waitForReading();
    worker_ = std::jthread([this] {
        ProcessRunner::Limits limits;
        limits.killGrace = 1.0;
        limits.maxCapture = 256;
        const auto out = ProcessRunner::run(program_, {"get", "org.gnome.desktop.interface", "enable-animations"},
                                            std::chrono::duration<double>(timeout_).count(), limits);
        if (out.status == 0)
            if (auto animations = parseBoolean(out.stdoutText)) reduce_ = !*animations;
        reading_ = false;
    });
    return reduce_;
}

}  // namespace tarnwick

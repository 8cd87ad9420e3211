#pragma once
// Whether the desktop asks for reduced motion: the GNOME-style key
// org.gnome.desktop.interface enable-animations, read with the `gsettings`
// program (started directly, no shell, within a time limit). reducesMotion()
// never blocks: it answers the last reading and starts a fresh one on a
// worker thread when none is under way, so a change in the desktop's settings
// shows from the next call on. Full motion before the first answer and where
// the program, the schema or the key is missing. Call from one thread (the
// GUI thread); the destructor waits for a reading under way, which the time
// limit bounds.

#include <QString>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace tarnwick {

class GSettingsReducedMotion {
public:
    // `program` empty: `gsettings` from PATH.
    explicit GSettingsReducedMotion(const QString& program = {},
                                    std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
    ~GSettingsReducedMotion();
    GSettingsReducedMotion(const GSettingsReducedMotion&) = delete;
    GSettingsReducedMotion& operator=(const GSettingsReducedMotion&) = delete;

    bool reducesMotion();
    // Waits for the reading under way, if any.
    void waitForReading();

    // What `gsettings get` printed for enable-animations, as a flag; none for
    // anything but a GVariant boolean.
    static std::optional<bool> parseBoolean(const std::string& printed);

private:
    std::string program_;
    std::chrono::milliseconds timeout_;
    std::atomic<bool> reduce_{false};
    std::atomic<bool> reading_{false};
    std::jthread worker_;
};

}  // namespace tarnwick

#pragma once
// The desktop picture of a GNOME-style desktop: the settings key
// org.gnome.desktop.background picture-uri, after picture-uri-dark while
// org.gnome.desktop.interface color-scheme is 'prefer-dark' (the desktop shows
// the dark one where it is usable). The keys are read with the `gsettings` program, started
// directly with its arguments (no shell) and given a time limit; a missing
// program, schema or key, a time-out or an unusable value gives none.
//
// Blocks for up to three reads of at most `timeout` each. Thread-safe (each
// call starts its own processes).

#include <QByteArray>
#include <QString>
#include <chrono>
#include <filesystem>
#include <optional>

#include "DesktopPicture.h"

namespace tarnwick {

class GSettingsDesktopPicture final : public DesktopPicture {
public:
    // `program` empty: `gsettings` from PATH.
    explicit GSettingsDesktopPicture(QString program = {},
                                     std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

    std::vector<std::filesystem::path> currentPictures() override;

    // The text of one GVariant string as `gsettings get` prints it ('...' or
    // "..." with backslash escapes); none for anything else.
    static std::optional<QString> parseStringValue(const QByteArray& printed);
    // The absolute local path a file:// URI names (percent-decoded); none for
    // anything else. The file is not looked at.
    static std::optional<std::filesystem::path> localPathFromUri(const QString& uri);

private:
    std::optional<QString> read(const char* schema, const char* key) const;

    QString program_;
    std::chrono::milliseconds timeout_;
};

}  // namespace tarnwick

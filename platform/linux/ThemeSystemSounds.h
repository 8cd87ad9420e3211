#pragma once
// Feedback sounds from the freedesktop sound theme: each name maps to a
// theme event ("Tink" a short "message", "Glass" the "complete" chime),
// looked up in the theme's folders under the XDG data folders and played
// with Qt Multimedia. A missing theme or audio device plays nothing.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "SystemSounds.h"

class QMediaPlayer;
class QAudioOutput;

namespace tarnwick {

class ThemeSystemSounds final : public SystemSounds {
public:
    // `dataFolders`: where to look for sounds/freedesktop/stereo/; by
    // default $XDG_DATA_HOME and $XDG_DATA_DIRS.
    explicit ThemeSystemSounds(std::vector<std::filesystem::path> dataFolders = {});
    ~ThemeSystemSounds() override;
    ThemeSystemSounds(const ThemeSystemSounds&) = delete;
    ThemeSystemSounds& operator=(const ThemeSystemSounds&) = delete;
    void play(const std::string& name) override;

    // The file a name plays, if the theme has one.
    std::optional<std::filesystem::path> fileFor(const std::string& name) const;

private:
    std::vector<std::filesystem::path> folders_;
    std::unique_ptr<QAudioOutput> output_;
    std::unique_ptr<QMediaPlayer> player_;
};

}  // namespace tarnwick

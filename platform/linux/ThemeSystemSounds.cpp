#include "linux/ThemeSystemSounds.h"

#include <QAudioOutput>
#include <QMediaPlayer>
#include <QUrl>
#include <cstdlib>
#include <map>
#include <sstream>

namespace tarnwick {

namespace {

std::vector<std::filesystem::path> xdgDataFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* home = std::getenv("XDG_DATA_HOME"); home && *home)
        folders.emplace_back(home);
    else if (const char* user = std::getenv("HOME"); user && *user)
        folders.emplace_back(std::filesystem::path(user) / ".local/share");
    const char* dirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream list(dirs && *dirs ? dirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty()) folders.emplace_back(dir);
    return folders;
}

}  // namespace

ThemeSystemSounds::ThemeSystemSounds(std::vector<std::filesystem::path> dataFolders)
    : folders_(dataFolders.empty() ? xdgDataFolders() : std::move(dataFolders)) {}

ThemeSystemSounds::~ThemeSystemSounds() = default;

std::optional<std::filesystem::path> ThemeSystemSounds::fileFor(const std::string& name) const {
    static const std::map<std::string, std::string> events{{"Tink", "message"}, {"Glass", "complete"}};
    auto event = events.find(name);
    if (event == events.end()) return std::nullopt;
    for (const auto& folder : folders_) {
        for (const char* extension : {".oga", ".ogg", ".wav"}) {
            auto file = folder / "sounds/freedesktop/stereo" / (event->second + extension);
            std::error_code ec;
            if (std::filesystem::is_regular_file(file, ec)) return file;
        }
    }
    return std::nullopt;
}

void ThemeSystemSounds::play(const std::string& name) {
    auto file = fileFor(name);
    if (!file) return;
    if (!player_) {
        output_ = std::make_unique<QAudioOutput>();
        player_ = std::make_unique<QMediaPlayer>();
        player_->setAudioOutput(output_.get());
    }
    player_->stop();
    player_->setSource(QUrl::fromLocalFile(QString::fromStdString(file->string())));
    player_->play();
}

}  // namespace tarnwick

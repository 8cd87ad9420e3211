#pragma once
// The settings tests' fixture: the shell's fresh services plus a settings
// model whose view of the system (fingerprint reader, displays, cameras, the
// X11 session, the desktop's file opener, the alerts) is the fixture's own.

#include <QMessageBox>
#include <memory>
#include <set>
#include <stdexcept>

#include "Settings/SettingsModel.h"
#include "ShellTestSupport.h"

namespace tarnwick::test {

// Defaults whose writes of some keys do not land (a full disk, a read-only
// configuration folder).
class RefusingDefaults final : public Defaults {
public:
    RefusingDefaults(Defaults& inner, std::set<std::string, std::less<>> refused)
        : inner_(inner), refused_(std::move(refused)) {}
    std::optional<nlohmann::json> value(std::string_view key) const override { return inner_.value(key); }
    void setValue(std::string_view key, nlohmann::json value) override {
        if (!refused_.count(key)) inner_.setValue(key, std::move(value));
    }
    void remove(std::string_view key) override { inner_.remove(key); }
    void removeAll() override { inner_.removeAll(); }

private:
    Defaults& inner_;
    std::set<std::string, std::less<>> refused_;
};

class SettingsFixture : public ShellTest {
protected:
    bool touchID = false;
    bool x11 = true;
    CameraAuthorization cameraStatus = CameraAuthorization::authorized;
    std::vector<std::string> displays;
    std::vector<SettingsModel::Camera> cameraList;
    std::vector<std::filesystem::path> photos;
    bool photoFolderFails = false;
    int beeps = 0;
    int refreshes = 0;    // readings of the fingerprint reader, one per refresh
    bool answer = false;  // what every confirmation alert answers
    std::vector<std::string> alertTitles;
    std::vector<std::filesystem::path> opened;
    SettingsModel::Callbacks callbacks;

    SettingsModel::Environment environment() {
        SettingsModel::Environment env;
        env.touchIDAvailable = [this] {
            ++refreshes;
            return touchID;
        };
        env.displayNames = [this] { return displays; };
        env.cameras = [this] { return cameraList; };
        env.cameraAuthorization = [this] { return cameraStatus; };
        env.inputProtectionPossible = [this] { return x11; };
        env.openPath = [this](const std::filesystem::path& p) {
            opened.push_back(p);
            return true;
        };
        env.beep = [this] { ++beeps; };
        env.photoFolder = [this]() -> std::filesystem::path {
            if (photoFolderFails) throw std::runtime_error("no folder");
            return root() / "photos";
        };
        env.recentPhotos = [this](std::size_t limit) {
            auto list = photos;
            if (list.size() > limit) list.resize(limit);
            return list;
        };
        env.runAlert = [this](QMessageBox& alert) {
            alertTitles.push_back(alert.text().toStdString());
            return answer;
        };
        return env;
    }

    std::unique_ptr<SettingsModel> makeModel() {
        return std::make_unique<SettingsModel>(services->settings, services->notifications, callbacks, environment());
    }
};

}  // namespace tarnwick::test

#pragma once
// The short list of applications the paired phone may open: their names and
// icons for the phone, and opening one. An app is a desktop-file id; its name,
// icon and command line come from its desktop entry. The list is kept under
// "controls.launcherApps" (written on every change, never at start-up); the
// first run takes the desktop's favourite apps or a fixed fallback list.
//
// An id from outside is only ever looked up in the list; a listed app is
// started from its entry's Exec line as an argument vector, never through a
// shell, and with no file or URL arguments.
//
// GUI thread only (icons are drawn with Qt), but for the first look-up of the
// list. `done` of open() runs on the GUI thread exactly once, unless the
// launcher is destroyed first. Destroying the launcher (the app quitting)
// ends a look-up still running (the desktop's program with it) and waits for
// its thread: nothing of it outlives the launcher.

#include <QObject>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Controls/DesktopEntry.h"
#include "Defaults.h"
#include "PhoneControls.h"

namespace tarnwick {

class AppLauncher : public QObject {
    Q_OBJECT
public:
    static constexpr const char* kAppsKey = "controls.launcherApps";
    static constexpr const char* kOwnId = "app.tarnwick.Tarnwick.desktop";
    static constexpr int kIconPixels = 120;

    struct Entry {
        std::string id;
        std::string name;
        std::filesystem::path path;
        bool operator==(const Entry&) const = default;
    };

    // The desktop's favourite apps, none when it has no such list; given a
    // descriptor that becomes readable when the launcher goes, at which it
    // should end soon (with none).
    using Favourites = std::function<std::optional<std::vector<std::string>>(int stopFd)>;

    // `favourites` are asked, like the entries are read, on a thread of the
    // launcher's own. The list is empty until they are in; then appsChanged
    // and onChange.
    AppLauncher(Defaults& defaults, Favourites favourites);
    ~AppLauncher() override;
    AppLauncher(const AppLauncher&) = delete;
    AppLauncher& operator=(const AppLauncher&) = delete;

    const std::vector<Entry>& apps() const { return apps_; }
    // Whether the list has been looked up.
    bool isLookedUp() const { return lookedUp_; }
    std::function<void()> onChange;

    // Adds the application of the desktop entry at `path`; nothing when the
    // list is full, the file is no application entry, or its id is listed.
    void add(const std::filesystem::path& path);
    void remove(const std::string& id);
    void move(const std::set<std::size_t>& from, std::size_t to);

    std::vector<LauncherStatus::App> status();
    std::optional<AppIcon> icon(const std::string& id);
    void open(const std::string& id, std::function<void(std::optional<std::string>)> done);

    // The PNG of an icon drawn `pixels` square; none when it cannot be drawn.
    static std::optional<ByteVector> renderPng(const std::string& iconName, int pixels);
    // The first 6 bytes of the SHA-256 of the PNG, in lower-case hex.
    static std::string iconIdOf(const ByteVector& png);

signals:
    void appsChanged();

private:
    struct Handoff;
    void lookedUp(std::vector<Entry> apps);
    void setApps(std::vector<Entry> apps);
    void save();
    const Entry* listed(const std::string& id) const;

    Defaults& defaults_;
    std::vector<Entry> apps_;
    std::map<std::string, AppIcon> icons_;
    std::shared_ptr<Handoff> handoff_;
    bool lookedUp_ = false;
    bool edited_ = false;  // by the user, before the look-up was in
    // Readable once the launcher is going: the look-up ends.
    int stopFd_ = -1;
    std::thread lookUp_;  // last: started once everything above exists
};

}  // namespace tarnwick

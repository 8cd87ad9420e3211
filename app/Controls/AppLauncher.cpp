#include "Controls/AppLauncher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <QBuffer>
#include <QCoreApplication>
#include <QIcon>
#include <QImage>
#include <QPainter>
#include <QPixmap>
#include <QPointer>
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <thread>

#include "Controls/LauncherLogic.h"
#include "Crypto/Sha256.h"
#include "ProcessRunner.h"

namespace tarnwick {

namespace {

// The listed apps' entries: the stored ids, or on a first run the desktop's
// favourites (asking the desktop runs a program) or the fallback list.
bool stopping(int stopFd) {
    pollfd p{stopFd, POLLIN, 0};
    return stopFd >= 0 && ::poll(&p, 1, 0) > 0;
}

std::vector<AppLauncher::Entry> lookUp(std::optional<std::vector<std::string>> stored,
                                       const AppLauncher::Favourites& favourites, int stopFd) {
    std::vector<std::string> ids;
    if (stored) {
        ids = std::move(*stored);
    } else {
        auto fav = favourites ? favourites(stopFd) : std::nullopt;
        ids = LauncherLogic::defaultApps(
            fav.value_or(std::vector<std::string>{}),
            [](const std::string& id) { return DesktopEntry::find(id).has_value(); }, std::string(AppLauncher::kOwnId));
    }
    std::vector<AppLauncher::Entry> apps;
    for (const auto& id : ids) {
        if (stopping(stopFd)) return {};
        // An app no longer installed is left out here, and stays stored until the next change.
        if (auto e = DesktopEntry::find(id)) apps.push_back({e->id, e->name, e->path});
    }
    return apps;
}

}  // namespace

struct AppLauncher::Handoff {
    std::mutex mutex;
    AppLauncher* owner = nullptr;
};

AppLauncher::AppLauncher(Defaults& defaults, Favourites favourites)
    : defaults_(defaults), handoff_(std::make_shared<Handoff>()), stopFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::optional<std::vector<std::string>> stored;
    if (auto value = defaults_.value(kAppsKey); value && value->is_array()) {
        stored.emplace();
        for (const auto& v : *value)
            if (v.is_string()) stored->push_back(v.get<std::string>());
    }
    handoff_->owner = this;
    // Off the GUI thread: the entries are files, and the desktop's favourites
    // come from a program that may take its time. The thread holds nothing of
    // this object; what it finds is posted back only while this object lives.
    try {
        lookUp_ = std::thread([handoff = handoff_, stored, favourites, stopFd = stopFd_]() mutable {
            auto apps = lookUp(std::move(stored), favourites, stopFd);
            const std::lock_guard lock(handoff->mutex);
            if (AppLauncher* owner = handoff->owner) {
                QMetaObject::invokeMethod(
                    owner, [owner, apps = std::move(apps)]() mutable { owner->lookedUp(std::move(apps)); },
                    Qt::QueuedConnection);
            }
        });
    } catch (const std::system_error&) {
        lookedUp(lookUp(stored, favourites, -1));  // no thread to be had: at once, here
    }
}

AppLauncher::~AppLauncher() {
    {
        const std::lock_guard lock(handoff_->mutex);
        handoff_->owner = nullptr;
    }
    if (stopFd_ >= 0) {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(stopFd_, &one, sizeof one);
    }
    if (lookUp_.joinable()) lookUp_.join();
    if (stopFd_ >= 0) ::close(stopFd_);
}

void AppLauncher::lookedUp(std::vector<Entry> apps) {
    lookedUp_ = true;
    // A change the user made meanwhile stands.
    if (edited_) return;
    setApps(std::move(apps));
    if (onChange) onChange();
}

const AppLauncher::Entry* AppLauncher::listed(const std::string& id) const {
    auto it = std::find_if(apps_.begin(), apps_.end(), [&](const Entry& e) { return e.id == id; });
    return it == apps_.end() ? nullptr : &*it;
}

void AppLauncher::setApps(std::vector<Entry> apps) {
    if (apps == apps_) return;
    apps_ = std::move(apps);
    emit appsChanged();
}

void AppLauncher::save() {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& e : apps_) ids.push_back(e.id);
    defaults_.setValue(kAppsKey, ids);
    if (onChange) onChange();
}

namespace {

// The id an entry is found by again: its path below the applications folder
// that holds it, with "/" as "-" ("vendor/editor.desktop" is
// "vendor-editor.desktop"); its file name when no such folder holds it.
std::string desktopFileID(const std::filesystem::path& path) {
    const auto file = path.lexically_normal();
    for (const auto& folder : DesktopEntry::applicationFolders()) {
        const auto relative = file.lexically_relative(folder.lexically_normal());
        if (relative.empty() || *relative.begin() == "..") continue;
        std::string id = relative.generic_string();
        std::replace(id.begin(), id.end(), '/', '-');
        return id;
    }
    return path.filename().string();
}

}  // namespace

void AppLauncher::add(const std::filesystem::path& path) {
    if (apps_.size() >= LauncherLogic::kMaxApps) return;
    edited_ = true;
    auto entry = DesktopEntry::read(path, desktopFileID(path));
    if (!entry || !entry->id.ends_with(".desktop") || listed(entry->id) != nullptr) return;
    auto apps = apps_;
    apps.push_back({entry->id, entry->name, entry->path});
    setApps(std::move(apps));
    save();
}

void AppLauncher::remove(const std::string& id) {
    edited_ = true;
    auto apps = apps_;
    std::erase_if(apps, [&](const Entry& e) { return e.id == id; });
    setApps(std::move(apps));
    save();
}

void AppLauncher::move(const std::set<std::size_t>& from, std::size_t to) {
    edited_ = true;
    std::vector<Entry> moved, before, after;
    for (std::size_t i = 0; i < apps_.size(); ++i) {
        if (from.contains(i))
            moved.push_back(apps_[i]);
        else if (i < to)
            before.push_back(apps_[i]);
        else
            after.push_back(apps_[i]);
    }
    before.insert(before.end(), moved.begin(), moved.end());
    before.insert(before.end(), after.begin(), after.end());
    setApps(std::move(before));
    save();
}

std::vector<LauncherStatus::App> AppLauncher::status() {
    std::vector<LauncherStatus::App> out;
    for (const auto& e : std::vector<Entry>(apps_)) {
        auto i = icon(e.id);
        out.push_back({e.id, e.name, i ? std::optional(i->iconID) : std::nullopt});
    }
    return out;
}

std::optional<AppIcon> AppLauncher::icon(const std::string& id) {
    if (auto it = icons_.find(id); it != icons_.end()) return it->second;
    const Entry* e = listed(id);
    if (e == nullptr) return std::nullopt;
    auto entry = DesktopEntry::read(e->path, e->id);
    if (!entry || entry->icon.empty()) return std::nullopt;
    auto png = renderPng(entry->icon, kIconPixels);
    // An oversized picture is not kept: the next request draws it again.
    if (!png || static_cast<std::int64_t>(png->size()) > AppIcon::maxBytes) return std::nullopt;
    AppIcon icon{id, iconIdOf(*png), std::move(*png)};
    icons_[id] = icon;
    return icon;
}

std::optional<ByteVector> AppLauncher::renderPng(const std::string& iconName, int pixels) {
    const auto name = QString::fromStdString(iconName);
    QIcon icon = std::filesystem::path(iconName).is_absolute() ? QIcon(name) : QIcon::fromTheme(name);
    if (icon.isNull()) return std::nullopt;
    QPixmap pixmap = icon.pixmap(QSize(pixels, pixels));
    if (pixmap.isNull()) return std::nullopt;
    QImage image(pixels, pixels, QImage::Format_ARGB32);
    if (image.isNull()) return std::nullopt;
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(QRect(0, 0, pixels, pixels), pixmap);
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    if (!image.save(&buffer, "PNG") || bytes.isEmpty()) return std::nullopt;
    return ByteVector(bytes.begin(), bytes.end());
}

std::string AppLauncher::iconIdOf(const ByteVector& png) {
    auto digest = crypto::Sha256::hash(png);
    std::string out;
    char hex[3];
    for (int i = 0; i < 6; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[static_cast<std::size_t>(i)]);
        out += hex;
    }
    return out;
}

void AppLauncher::open(const std::string& id, std::function<void(std::optional<std::string>)> done) {
    const Entry* e = listed(id);
    if (e == nullptr) {
        done("Not on the list");
        return;
    }
    // Where the app is installed now; where it was when listed if it is gone.
    auto entry = DesktopEntry::find(id);
    if (!entry) entry = DesktopEntry::read(e->path, e->id);
    std::optional<std::string> message;
    auto args = entry ? entry->arguments() : std::nullopt;
    bool started = false;
    if (args) started = ProcessRunner::launchDetached(*args);
    if (!started) message = "Couldn\u2019t open " + e->name;
    QPointer<AppLauncher> self(this);
    QMetaObject::invokeMethod(
        this,
        [self, done = std::move(done), message] {
            if (self) done(message);
        },
        Qt::QueuedConnection);
}

}  // namespace tarnwick

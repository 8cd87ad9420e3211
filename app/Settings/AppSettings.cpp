#include "Settings/AppSettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QMimeDatabase>
#include <QString>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>

#include "Crypto/SecureRandom.h"
#include "ImageLuminance.h"
#include "Logging/AppLog.h"
#include "Storage/SupportFolder.h"
#include "UniqueFd.h"

namespace tarnwick {
namespace {

constexpr const char* kDefaultTitle = "Tarnwick";

std::string lowerExtension(const std::filesystem::path& p) {
    auto ext = p.extension().string();
    if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    return ext;
}

// The file a bookmark names. It is not looked at: the file may be on a share
// that hangs, and only the background player, a process of its own, finds
// out whether it is there.
std::optional<std::filesystem::path> bookmarkedPath(const ByteVector& data) {
    std::filesystem::path p(std::string(data.begin(), data.end()));
    if (!p.is_absolute()) return std::nullopt;
    return p;
}

ByteVector makeBookmark(const std::filesystem::path& p) {
    auto s = std::filesystem::absolute(p).lexically_normal().string();
    return ByteVector(s.begin(), s.end());
}

[[noreturn]] void copyFailed(const std::filesystem::path& source, int error) {
    throw std::runtime_error("The file \"" + source.filename().string() +
                             "\" couldn't be copied: " + std::strerror(error));
}

std::string randomHex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    crypto::fillSecureRandom(b);
    static constexpr char hex[] = "0123456789abcdef";
    std::string s;
    for (auto v : b) {
        s.push_back(hex[v >> 4]);
        s.push_back(hex[v & 15]);
    }
    return s;
}

// Copies a regular file of at most `maxBytes` into `folder` (created 0700)
// under a fresh name that keeps the extension, mode 0600, written to a
// temporary name and renamed when complete. Answers the copy's path.
std::filesystem::path copyIntoFolder(const std::filesystem::path& source, const std::filesystem::path& folder,
                                     std::uintmax_t maxBytes, const std::stop_token& stop) {
    // Non-blocking, so that a FIFO in the file's place cannot hold the open;
    // the type check refuses it.
    UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!in) copyFailed(source, errno);
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) copyFailed(source, errno);
    if (!S_ISREG(st.st_mode))
        throw std::runtime_error("The file \"" + source.filename().string() + "\" is not a regular file.");
    if (static_cast<std::uintmax_t>(st.st_size) > maxBytes)
        throw std::runtime_error("The file \"" + source.filename().string() + "\" is too large.");
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) & ~O_NONBLOCK);

    if (!SupportFolder::createFolder(folder)) copyFailed(source, errno ? errno : ENOTDIR);
    const auto stem = randomHex(8);
    const auto target = folder / (stem + source.extension().string());
    const auto temp = folder / ("." + stem + ".tmp");
    UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!out) copyFailed(source, errno);
    bool done = false;
    struct Cleanup {
        const std::filesystem::path& p;
        bool& done;
        ~Cleanup() {
            if (!done) ::unlink(p.c_str());
        }
    } cleanup{temp, done};
    ::fchmod(out.get(), 0600);
    std::vector<char> buffer(std::size_t{1} << 16);
    std::uintmax_t total = 0;
    for (;;) {
        // A quit must not wait for the rest of a large file.
        if (stop.stop_requested()) throw std::runtime_error("The copy was stopped.");
        const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) copyFailed(source, errno);
        if (n == 0) break;
        total += static_cast<std::uintmax_t>(n);
        // The file may grow after the size check.
        if (total > maxBytes) throw std::runtime_error("The file \"" + source.filename().string() + "\" is too large.");
        for (ssize_t off = 0; off < n;) {
            const ssize_t w = ::write(out.get(), buffer.data() + off, static_cast<std::size_t>(n - off));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) copyFailed(source, errno);
            off += w;
        }
    }
    if (::fsync(out.get()) != 0 || out.close() != 0) copyFailed(source, errno);
    if (::rename(temp.c_str(), target.c_str()) != 0) copyFailed(source, errno);
    done = true;
    return target;
}

}  // namespace

AppSettings::AppSettings(Defaults& defaults, LoginItem& loginItem) : defaults_(defaults), loginItem_(loginItem) {}

std::string AppSettings::lockTitle() const {
    return defaults_.string(titleKey).value_or(kDefaultTitle);
}

void AppSettings::setLockTitle(const std::string& title) {
    defaults_.setString(titleKey, title.empty() ? kDefaultTitle : title);
}

std::string AppSettings::displayTitle() const {
    auto t = lockTitle();
    auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(t.begin(), t.end(), isSpace);
    auto e = std::find_if_not(t.rbegin(), t.rend(), isSpace).base();
    if (b >= e) return kDefaultTitle;
    return std::string(b, e);
}

BackgroundEffectKind AppSettings::backgroundEffectKind() const {
    auto raw = defaults_.string(backgroundEffectKey);
    if (!raw) return BackgroundEffectKind::blur;
    return backgroundEffectKindFromRaw(*raw).value_or(BackgroundEffectKind::blur);
}

void AppSettings::setBackgroundEffectKind(BackgroundEffectKind kind) {
    defaults_.setString(backgroundEffectKey, rawValue(kind));
}

double AppSettings::blurLevel() const {
    if (!defaults_.contains(blurKey)) return 0.56;
    return std::clamp(defaults_.number(blurKey).value_or(0.0), 0.0, 1.0);
}

void AppSettings::setBlurLevel(double level) {
    defaults_.setNumber(blurKey, std::clamp(level, 0.0, 1.0));
}

std::string AppSettings::backgroundColorID() const {
    return defaults_.string(backgroundColorKey).value_or("black");
}
void AppSettings::setBackgroundColorID(const std::string& id) {
    defaults_.setString(backgroundColorKey, id);
}

InputAppearanceMode AppSettings::inputAppearanceMode() const {
    auto raw = defaults_.string(inputAppearanceKey).value_or("");
    if (raw == "light") return InputAppearanceMode::light;
    if (raw == "dark") return InputAppearanceMode::dark;
    return InputAppearanceMode::automatic;
}

void AppSettings::setInputAppearanceMode(InputAppearanceMode mode) {
    defaults_.setString(inputAppearanceKey, rawValue(mode));
}

bool AppSettings::liquidGlassInputsEnabled() const {
    return defaults_.boolValue(liquidGlassInputsKey).value_or(false);
}
void AppSettings::setLiquidGlassInputsEnabled(bool on) {
    defaults_.setBool(liquidGlassInputsKey, on);
}

bool AppSettings::capturePhotoOnFailure() const {
    return defaults_.boolValue(captureKey).value_or(false);
}
void AppSettings::setCapturePhotoOnFailure(bool on) {
    defaults_.setBool(captureKey, on);
}

std::int64_t AppSettings::maxFailedAttemptPhotos() const {
    if (!defaults_.contains(maxPhotosKey)) return 20;
    return std::clamp<std::int64_t>(defaults_.integer(maxPhotosKey).value_or(0), 1, 100);
}

void AppSettings::setMaxFailedAttemptPhotos(std::int64_t count) {
    defaults_.setInteger(maxPhotosKey, std::clamp<std::int64_t>(count, 1, 100));
}

bool AppSettings::useTouchID() const {
    if (auto v = defaults_.boolValue(touchIDKey)) return *v;
    return biometricAvailable && biometricAvailable();
}
void AppSettings::setUseTouchID(bool on) {
    defaults_.setBool(touchIDKey, on);
}

bool AppSettings::touchIDPromptOnLock() const {
    return defaults_.boolValue(touchIDPromptKey).value_or(false);
}
void AppSettings::setTouchIDPromptOnLock(bool on) {
    defaults_.setBool(touchIDPromptKey, on);
}

TouchIDTriggerKey AppSettings::touchIDTriggerKey() const {
    auto raw = defaults_.string(touchIDKeyKey);
    if (!raw) return TouchIDTriggerKey::returnKey;
    return touchIDTriggerKeyFromRaw(*raw).value_or(TouchIDTriggerKey::returnKey);
}
void AppSettings::setTouchIDTriggerKey(TouchIDTriggerKey key) {
    defaults_.setString(touchIDKeyKey, rawValue(key));
}

std::optional<std::string> AppSettings::unlockDisplayName() const {
    auto v = defaults_.string(unlockDisplayKey);
    if (!v || v->empty()) return std::nullopt;
    return v;
}

void AppSettings::setUnlockDisplayName(const std::optional<std::string>& name) {
    if (name && !name->empty())
        defaults_.setString(unlockDisplayKey, *name);
    else
        defaults_.remove(unlockDisplayKey);
}

UnlockStyle AppSettings::unlockStyle() const {
    return defaults_.string(unlockStyleKey) == "pin" ? UnlockStyle::pin : UnlockStyle::password;
}
void AppSettings::setUnlockStyle(UnlockStyle style) {
    defaults_.setString(unlockStyleKey, rawValue(style));
}

int AppSettings::pinLength() const {
    return defaults_.integer(pinLengthKey) == 6 ? 6 : 4;
}
void AppSettings::setPinLength(int length) {
    defaults_.setInteger(pinLengthKey, length == 6 ? 6 : 4);
}

bool AppSettings::showsAgentCountInMenuBar() const {
    return defaults_.boolValue(showsAgentCountKey).value_or(true);
}

std::vector<LockShortcut> AppSettings::lockShortcuts() const {
    if (auto data = defaults_.data(shortcutsKey)) {
        auto parsed = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
        if (parsed.is_array() && !parsed.empty()) {
            std::vector<LockShortcut> list;
            for (const auto& item : parsed) {
                auto s = lockShortcutFromJson(item);
                if (!s) {
                    list.clear();
                    break;
                }
                list.push_back(*s);
            }
            if (!list.empty()) return list;
        }
    }
    if (defaults_.contains(shortcutKeyCodeKey)) {
        return {LockShortcut{defaults_.integer(shortcutKeyCodeKey).value_or(0),
                             defaults_.integer(shortcutModifiersKey).value_or(0),
                             defaults_.string(shortcutLabelKey).value_or("")}};
    }
    return LockShortcut::defaultList();
}

bool AppSettings::setLockShortcuts(const std::vector<LockShortcut>& shortcuts) {
    std::vector<LockShortcut> kept;
    for (const auto& s : shortcuts) {
        bool duplicate = std::any_of(kept.begin(), kept.end(), [&](const LockShortcut& k) {
            return k.keyCode == s.keyCode &&
                   (k.modifiers & LockShortcut::kModifierMask) == (s.modifiers & LockShortcut::kModifierMask);
        });
        if (!duplicate) kept.push_back(s);
    }
    if (kept.empty()) kept = LockShortcut::defaultList();
    auto array = nlohmann::json::array();
    for (const auto& s : kept) array.push_back(toJson(s));
    std::string text;
    try {
        text = array.dump();
    } catch (const nlohmann::json::exception&) {
        return false;  // a label that is not UTF-8 cannot be stored
    }
    defaults_.setData(shortcutsKey, ByteVector(text.begin(), text.end()));
    // The store swallows a failed write; what reads back is what the hot keys
    // will get, so that is what decides.
    return lockShortcuts() == kept;
}

std::optional<std::filesystem::path> AppSettings::legacyBackgroundMediaURL() const {
    auto p = defaults_.string(backgroundMediaPathKey);
    if (!p || p->empty()) return std::nullopt;
    return std::filesystem::path(*p);
}

std::optional<std::filesystem::path> AppSettings::backgroundMediaURL() const {
    if (auto data = defaults_.data(backgroundMediaBookmarkKey)) return bookmarkedPath(*data);
    return legacyBackgroundMediaURL();
}

std::optional<BackgroundMediaKind> AppSettings::backgroundMediaKind() const {
    auto raw = defaults_.string(backgroundMediaKindKey);
    if (raw == "image") return BackgroundMediaKind::image;
    if (raw == "video") return BackgroundMediaKind::video;
    return std::nullopt;
}

std::string AppSettings::backgroundMediaDisplayName() const {
    if (auto name = defaults_.string(backgroundMediaDisplayNameKey)) return *name;
    if (auto url = backgroundMediaURL()) return url->filename().string();
    return "No file";
}

void AppSettings::storeBackgroundMedia(const std::filesystem::path& url) {
    adoptBackgroundMedia(backgroundMediaPreparer()(url));
}

AppSettings::BackgroundMediaPreparer AppSettings::backgroundMediaPreparer(std::stop_token stop) const {
    return [thumbnail = madeDesktopThumbnail, luminance = averageLuminance, stop](const std::filesystem::path& url) {
        const bool madeDesktop = lowerExtension(url) == "madesktop";
        std::filesystem::path resolved = url;
        if (madeDesktop) {
            auto thumb = thumbnail ? thumbnail(url) : std::nullopt;
            if (!thumb) throw BackgroundMediaError(BackgroundMediaError::Case::unsupportedMadeDesktop);
            resolved = *thumb;
        }

        std::error_code ec;
        if (!std::filesystem::is_regular_file(resolved, ec))
            throw std::runtime_error("The file \"" + resolved.filename().string() + "\" couldn't be opened.");
        QMimeDatabase mimes;
        auto mime = mimes.mimeTypeForFile(QString::fromStdString(resolved.string()));
        PreparedBackgroundMedia out;
        out.kind = mime.name().startsWith("video/") ? BackgroundMediaKind::video : BackgroundMediaKind::image;
        out.copy = copyIntoFolder(resolved, backgroundsFolder(), kMaxBackgroundMediaBytes, stop);
        if (out.kind == BackgroundMediaKind::image && luminance) out.brightness = luminance(out.copy).value_or(-1);
        if (madeDesktop)
            out.displayName = url.stem().string();
        else
            out.displayName = url.filename().empty() ? resolved.filename().string() : url.filename().string();
        return out;
    };
}

void AppSettings::adoptBackgroundMedia(const PreparedBackgroundMedia& media) {
    const auto bookmark = makeBookmark(media.copy);
    removeLegacyBackgroundCopy();
    removeOwnedBackgroundCopy();
    defaults_.setData(backgroundMediaBookmarkKey, bookmark);
    defaults_.setString(backgroundMediaKindKey, rawValue(media.kind));
    defaults_.setString(backgroundMediaDisplayNameKey, media.displayName);
    defaults_.setNumber(backgroundMediaBrightnessKey, media.brightness);
}

void AppSettings::removeLegacyBackgroundCopy() {
    auto legacy = legacyBackgroundMediaURL();
    if (legacy) {
        auto folder = legacyBackgroundsFolder ? legacyBackgroundsFolder() : SupportFolder::legacyPath() / "Backgrounds";
        std::error_code ec;
        auto parent = legacy->parent_path().lexically_normal();
        if (!folder.empty() && parent == folder.lexically_normal()) SupportFolder::removeOwnedFile(*legacy);
    }
    defaults_.remove(backgroundMediaPathKey);
}

std::filesystem::path AppSettings::backgroundsFolder() {
    return SupportFolder::path() / "backgrounds";
}

void AppSettings::removeOwnedBackgroundCopy() {
    auto data = defaults_.data(backgroundMediaBookmarkKey);
    if (!data) return;
    std::filesystem::path stored(std::string(data->begin(), data->end()));
    // Only our own copy goes; a path from an older version or an edited
    // settings file names the user's file, which stays.
    if (stored.parent_path().lexically_normal() == backgroundsFolder().lexically_normal())
        SupportFolder::removeOwnedFile(stored);
}

void AppSettings::clearBackgroundMedia() {
    removeLegacyBackgroundCopy();
    removeOwnedBackgroundCopy();
    defaults_.remove(backgroundMediaBookmarkKey);
    defaults_.remove(backgroundMediaKindKey);
    defaults_.remove(backgroundMediaDisplayNameKey);
    defaults_.remove(backgroundMediaBrightnessKey);
}

std::unique_ptr<SecurityScopedAccess> AppSettings::beginBackgroundMediaAccess() {
    auto data = defaults_.data(backgroundMediaBookmarkKey);
    if (!data) {
        auto legacy = legacyBackgroundMediaURL();
        if (!legacy) return nullptr;
        return std::make_unique<SecurityScopedAccess>(*legacy);
    }
    auto url = bookmarkedPath(*data);
    if (!url) {
        AppLog::write("background media bookmark did not resolve");
        return nullptr;
    }
    return std::make_unique<SecurityScopedAccess>(*url);
}

LockForegroundAppearance AppSettings::autoInputAppearance(std::optional<double> screenBrightness) const {
    constexpr double threshold = ImageLuminance::lightBackgroundThreshold;
    bool bright = false;
    switch (backgroundEffectKind()) {
        case BackgroundEffectKind::transparent:
        case BackgroundEffectKind::blur:
            bright = screenBrightness && *screenBrightness > threshold;
            break;
        case BackgroundEffectKind::color: {
            const auto& s = LockBackgroundSwatch::swatch(backgroundColorID());
            bright = ImageLuminance::relativeLuminance(s.red, s.green, s.blue) > threshold;
            break;
        }
        case BackgroundEffectKind::media:
            bright = defaults_.number(backgroundMediaBrightnessKey).value_or(0) > threshold;
            break;
    }
    return bright ? LockForegroundAppearance::dark : LockForegroundAppearance::light;
}

void AppSettings::setLaunchAtLoginEnabled(bool enabled) {
    auto status = loginItem_.status();
    if (enabled) {
        if (status != LoginItem::Status::enabled && status != LoginItem::Status::requiresApproval)
            loginItem_.registerItem();
    } else if (status != LoginItem::Status::notRegistered) {
        loginItem_.unregisterItem();
    }
}

std::string AppSettings::launchAtLoginUnavailableReason() const {
    // There are no application bundles here: a login item is always the
    // autostart entry for the running program, so nothing is in the way.
    return {};
}

void AppSettings::eraseForUninstall() {
    clearBackgroundMedia();
    defaults_.removeAll();
}

}  // namespace tarnwick

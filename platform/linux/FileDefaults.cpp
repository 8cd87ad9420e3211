#include "linux/FileDefaults.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "AtomicFile.h"
#include "XdgPaths.h"

namespace tarnwick {

FileDefaults::FileDefaults(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileDefaults::standardLocation() {
    return xdg::configHome() / xdg::kAppIdentifier / "defaults.json";
}

FileDefaults::Loaded FileDefaults::load() const {
    Loaded out;
    auto read = readFileCapped(file_, kMaxFileBytes);
    if (read.status == FileReadResult::Status::missing) return out;
    if (!read.ok()) {
        out.corrupt = read.status == FileReadResult::Status::tooLarge;
        return out;
    }
    auto parsed = nlohmann::json::parse(read.data, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        out.corrupt = true;
        return out;
    }
    out.object = std::move(parsed);
    return out;
}

void FileDefaults::store(const Loaded& loaded) {
    std::error_code ec;
    auto folder = file_.parent_path();
    if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
        std::filesystem::create_directories(folder, ec);
        ::chmod(folder.c_str(), 0700);
    }
    if (loaded.corrupt) {
        auto aside = file_;
        aside += ".corrupt";
        std::filesystem::rename(file_, aside, ec);
    }
    try {
        writeFileAtomically(file_, loaded.object.dump(2), 0600);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "tarnwick: could not save settings to %s: %s\n", file_.c_str(), e.what());
    }
}

std::optional<nlohmann::json> FileDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    auto loaded = load();
    auto it = loaded.object.find(key);
    if (it == loaded.object.end()) return std::nullopt;
    return *it;
}

void FileDefaults::setValue(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    auto loaded = load();
    loaded.object[std::string(key)] = std::move(value);
    store(loaded);
}

void FileDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    auto loaded = load();
    auto it = loaded.object.find(key);
    if (it == loaded.object.end() && !loaded.corrupt) return;
    if (it != loaded.object.end()) loaded.object.erase(it);
    store(loaded);
}

void FileDefaults::removeAll() {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    std::filesystem::remove(file_, ec);
}

}  // namespace tarnwick

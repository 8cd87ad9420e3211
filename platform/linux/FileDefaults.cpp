#include "linux/FileDefaults.h"

#include <sys/stat.h>

#include <cstdio>
#include <system_error>

#include "AtomicFile.h"
#include "XdgPaths.h"

namespace tarnwick {

FileDefaults::FileDefaults(std::filesystem::path file, std::chrono::milliseconds writeDelay)
    : file_(std::move(file)), writeDelay_(writeDelay) {
    writer_ = std::thread([this] { writerLoop(); });
}

FileDefaults::~FileDefaults() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    writer_.join();
}

std::filesystem::path FileDefaults::standardLocation() {
    return xdg::configHome() / xdg::kAppIdentifier / "defaults.json";
}

FileDefaults::Stamp FileDefaults::stampOf(const std::filesystem::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return {true, st.st_dev, st.st_ino, st.st_size,
            static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

FileDefaults::Disk FileDefaults::readDisk(const Stamp& stamp) const {
    Disk out;
    out.stamp = stamp;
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

void FileDefaults::adoptLocked(Disk disk) const {
    nlohmann::json object = clearedAt_ ? nlohmann::json::object() : std::move(disk.object);
    for (const auto& [key, change] : pending_) {
        if (change.value)
            object[key] = *change.value;
        else
            object.erase(key);
    }
    object_ = std::move(object);
    corrupt_ = disk.corrupt;
    stamp_ = disk.stamp;
    loaded_ = true;
}

void FileDefaults::refreshLocked() const {
    // The stat comes before the read: a file replaced in between is only read
    // once more next time, never missed.
    const Stamp now = stampOf(file_);
    if (loaded_ && now == stamp_) return;
    adoptLocked(readDisk(now));
}

void FileDefaults::changedLocked() {
    // Counted from the first unsaved change, so a steady stream of changes
    // still reaches the disk on time.
    if (!writeAt_) writeAt_ = std::chrono::steady_clock::now() + writeDelay_;
    wake_.notify_all();
}

std::optional<nlohmann::json> FileDefaults::value(std::string_view key) const {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = object_.find(key);
    if (it == object_.end()) return std::nullopt;
    return *it;
}

void FileDefaults::setValue(std::string_view key, nlohmann::json value) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    if (auto it = object_.find(key); it != object_.end() && *it == value && !corrupt_) return;
    ++changed_;
    object_[std::string(key)] = value;
    pending_.insert_or_assign(std::string(key), Pending{std::move(value), changed_});
    changedLocked();
}

void FileDefaults::remove(std::string_view key) {
    std::lock_guard lock(mutex_);
    refreshLocked();
    auto it = object_.find(key);
    if (it == object_.end() && !corrupt_) return;
    if (it != object_.end()) object_.erase(it);
    ++changed_;
    pending_.insert_or_assign(std::string(key), Pending{std::nullopt, changed_});
    changedLocked();
}

void FileDefaults::removeAll() {
    std::lock_guard lock(mutex_);
    ++changed_;
    object_ = nlohmann::json::object();
    pending_.clear();
    clearedAt_ = changed_;
    changedLocked();
}

void FileDefaults::flush() {
    std::unique_lock lock(mutex_);
    // A write that failed is tried again.
    if (failed_ && attempted_ >= changed_) ++changed_;
    const std::uint64_t target = changed_;
    if (attempted_ >= target) return;
    writeNow_ = true;
    if (!writeAt_) writeAt_ = std::chrono::steady_clock::now();
    wake_.notify_all();
    written_.wait(lock, [&] { return attempted_ >= target; });
}

void FileDefaults::writeSoon() {
    std::lock_guard lock(mutex_);
    if (attempted_ >= changed_) return;
    writeNow_ = true;
    if (!writeAt_) writeAt_ = std::chrono::steady_clock::now();
    wake_.notify_all();
}

void FileDefaults::writeNow(std::function<void(bool written)> done) {
    {
        std::lock_guard lock(mutex_);
        if (failed_ && attempted_ >= changed_) ++changed_;
        if (attempted_ < changed_) {
            waiting_.emplace_back(changed_, std::move(done));
            writeNow_ = true;
            if (!writeAt_) writeAt_ = std::chrono::steady_clock::now();
            wake_.notify_all();
            return;
        }
    }
    if (done) done(true);
}

void FileDefaults::writerLoop() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_.wait(lock, [&] { return stopping_ || writeAt_.has_value(); });
        if (!writeAt_) return;
        wake_.wait_until(lock, *writeAt_, [&] { return stopping_ || writeNow_; });
        writeOnce(lock);
    }
}

bool FileDefaults::writeOnce(std::unique_lock<std::mutex>& lock) {
    writeAt_.reset();
    writeNow_ = false;
    // Another writer's file is taken in first, here rather than on the
    // caller's thread, so that its keys are not written over.
    lock.unlock();
    const Stamp onDisk = stampOf(file_);
    lock.lock();
    if (!loaded_ || onDisk != stamp_) {
        lock.unlock();
        Disk disk = readDisk(onDisk);
        lock.lock();
        if (!loaded_ || disk.stamp != stamp_) adoptLocked(std::move(disk));
    }
    const std::uint64_t covers = changed_;
    const Stamp before = stamp_;
    const bool corrupt = corrupt_;
    const bool erase = clearedAt_.has_value() && object_.empty();
    const std::string text = erase ? std::string() : object_.dump(2);
    lock.unlock();

    bool ok = true;
    std::error_code ec;
    const auto folder = file_.parent_path();
    if (erase) {
        std::filesystem::remove(file_, ec);
        ok = !ec;
    } else {
        if (!folder.empty() && !std::filesystem::exists(folder, ec)) {
            std::filesystem::create_directories(folder, ec);
            ::chmod(folder.c_str(), 0700);
        }
        if (corrupt) {
            auto aside = file_;
            aside += ".corrupt";
            std::filesystem::rename(file_, aside, ec);
        }
        try {
            writeFileAtomically(file_, text, 0600);
        } catch (const std::exception& e) {
            ok = false;
            (void)std::fprintf(stderr, "tarnwick: could not save settings to %s: %s\n", file_.c_str(), e.what());
        }
    }
    const Stamp after = stampOf(file_);

    lock.lock();
    if (ok) {
        std::erase_if(pending_, [&](const auto& entry) { return entry.second.sequence <= covers; });
        if (clearedAt_ && *clearedAt_ <= covers) clearedAt_.reset();
        // Unless the file was read again meanwhile, what is on disk now is
        // what was written: no need to read it back.
        if (stamp_ == before) {
            stamp_ = after;
            corrupt_ = false;
        }
    }
    failed_ = !ok;
    if (covers > attempted_) attempted_ = covers;
    written_.notify_all();
    std::vector<std::function<void(bool)>> told;
    std::erase_if(waiting_, [&](auto& entry) {
        if (entry.first > attempted_) return false;
        told.push_back(std::move(entry.second));
        return true;
    });
    if (!told.empty()) {
        lock.unlock();
        for (auto& done : told)
            if (done) done(ok);
        lock.lock();
    }
    return ok;
}

}  // namespace tarnwick

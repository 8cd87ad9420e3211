#pragma once
// User defaults kept in one JSON file, by default
// $XDG_CONFIG_HOME/app.tarnwick.Tarnwick/defaults.json.
//
// The store keeps one parsed copy of the file. A read answers from it; the
// file is read again only when it changed on disk (another writer), found by
// one stat per read. A change goes into the copy at once and is written by
// the store's own thread: changes made within `writeDelay` of the first
// unsaved one go to disk together, atomically (temporary file, fsync,
// rename), with mode 0600 in a folder of mode 0700. flush() waits for that
// write, writeNow() has it start at once and says when it is done; the
// destructor flushes. A change not yet on disk survives a re-read
// of the file: it is laid over what was read.
//
// A file that is not a JSON object reads as empty and is moved aside to
// "<name>.corrupt" before the next write replaces it, so a damaged file is
// never silently thrown away. A failed write is reported on standard error,
// leaves the old file in place and keeps the change in memory; the next
// change or flush tries again.
//
// Thread safety: any thread. Reads and changes take one mutex for a moment
// (the file is never written under it); flush() blocks until the write is
// done. Two processes writing at once may lose one write (last rename wins);
// a second instance is refused at start-up, so that does not arise in practice.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Defaults.h"

namespace tarnwick {

class FileDefaults final : public Defaults {
public:
    static constexpr std::size_t kMaxFileBytes = std::size_t{8} * 1024 * 1024;
    // Well inside a second, the longest a change may wait for the disk.
    static constexpr std::chrono::milliseconds kWriteDelay{400};

    explicit FileDefaults(std::filesystem::path file, std::chrono::milliseconds writeDelay = kWriteDelay);
    ~FileDefaults() override;
    FileDefaults(const FileDefaults&) = delete;
    FileDefaults& operator=(const FileDefaults&) = delete;

    // The standard location under the XDG configuration folder.
    static std::filesystem::path standardLocation();

    const std::filesystem::path& file() const { return file_; }

    std::optional<nlohmann::json> value(std::string_view key) const override;
    void setValue(std::string_view key, nlohmann::json value) override;
    void remove(std::string_view key) override;
    void removeAll() override;
    void flush() override;
    void writeSoon() override;
    void writeNow(std::function<void(bool written)> done) override;

private:
    // What identifies one version of the file on disk.
    struct Stamp {
        bool exists = false;
        dev_t device = 0;
        ino_t inode = 0;
        off_t size = 0;
        std::int64_t modifiedNs = 0;
        bool operator==(const Stamp&) const = default;
    };
    struct Disk {
        Stamp stamp;
        nlohmann::json object = nlohmann::json::object();
        bool corrupt = false;
    };
    // A change not yet known to be on disk; nullopt is a removal.
    struct Pending {
        std::optional<nlohmann::json> value;
        std::uint64_t sequence = 0;
    };

    static Stamp stampOf(const std::filesystem::path& file);
    Disk readDisk(const Stamp& stamp) const;
    // With the mutex held: the copy is brought up to date with the file.
    void refreshLocked() const;
    void adoptLocked(Disk disk) const;
    void changedLocked();
    void writerLoop();
    bool writeOnce(std::unique_lock<std::mutex>& lock);

    const std::filesystem::path file_;
    const std::chrono::milliseconds writeDelay_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;     // the writer has work or must stop
    std::condition_variable written_;  // a write attempt ended
    mutable bool loaded_ = false;
    mutable Stamp stamp_;
    mutable nlohmann::json object_ = nlohmann::json::object();
    mutable bool corrupt_ = false;
    std::map<std::string, Pending, std::less<>> pending_;
    // removeAll() not yet on disk: what is read from the file does not count.
    std::optional<std::uint64_t> clearedAt_;
    std::uint64_t changed_ = 0;    // sequence of the latest change
    std::uint64_t attempted_ = 0;  // latest change a finished write attempt covered
    // Told once the write attempt covering their change has ended.
    std::vector<std::pair<std::uint64_t, std::function<void(bool)>>> waiting_;
    std::optional<std::chrono::steady_clock::time_point> writeAt_;
    bool writeNow_ = false;
    bool failed_ = false;  // the last write attempt failed
    bool stopping_ = false;
    std::thread writer_;  // last: started once everything above exists
};

}  // namespace tarnwick

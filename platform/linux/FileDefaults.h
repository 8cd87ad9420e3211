#pragma once
// User defaults kept in one JSON file, by default
// $XDG_CONFIG_HOME/app.tarnwick.Tarnwick/defaults.json.
//
// Every read parses the file afresh (bounded to kMaxFileBytes); every write
// reads, changes one key and replaces the file atomically with mode 0600 in a
// folder of mode 0700. A file that is not a JSON object reads as empty and is
// moved aside to "<name>.corrupt" before the next write replaces it, so a
// damaged file is never silently thrown away. A failed write is reported on
// standard error and leaves the old file in place.
//
// Thread safety: one mutex per store serialises reads and writes within the
// process. Two processes writing at once may lose one write (last rename wins);
// a second instance is refused at start-up, so that does not arise in practice.

#include <filesystem>
#include <mutex>

#include "Defaults.h"

namespace tarnwick {

class FileDefaults final : public Defaults {
public:
    static constexpr std::size_t kMaxFileBytes = std::size_t{8} * 1024 * 1024;

    explicit FileDefaults(std::filesystem::path file);
    // The standard location under the XDG configuration folder.
    static std::filesystem::path standardLocation();

    const std::filesystem::path& file() const { return file_; }

    std::optional<nlohmann::json> value(std::string_view key) const override;
    void setValue(std::string_view key, nlohmann::json value) override;
    void remove(std::string_view key) override;
    void removeAll() override;

private:
    struct Loaded {
        nlohmann::json object = nlohmann::json::object();
        bool corrupt = false;
    };
    Loaded load() const;
    void store(const Loaded& loaded);

    std::filesystem::path file_;
    mutable std::mutex mutex_;
};

}  // namespace tarnwick

#pragma once
// Sound outputs held in memory: what tests set is what the user of the
// interface reads. Writes can be made to fail with a given code. Changes made
// through the interface, and those tests announce with notify(), reach the
// handler on the calling thread.

#include <map>
#include <mutex>

#include "SoundOutputs.h"

namespace tarnwick {

class MemorySoundOutputs : public SoundOutputs {
public:
    std::vector<Output> list;
    std::optional<std::string> defaultId;
    std::map<std::string, Levels> levelsById;
    int failWith = 0;
    int writes = 0;

    std::vector<Output> outputs() override { return list; }
    std::optional<std::string> defaultOutput() override { return defaultId; }
    std::optional<Levels> levels(const std::string& id) override {
        auto it = levelsById.find(id);
        if (it == levelsById.end()) return std::nullopt;
        return it->second;
    }
    int setVolume(const std::string& id, double volume) override {
        ++writes;
        if (failWith != 0) return failWith;
        levelsById[id].volume = volume;
        notify(Change::levels);
        return 0;
    }
    int setMuted(const std::string& id, bool muted) override {
        ++writes;
        if (failWith != 0) return failWith;
        levelsById[id].muted = muted;
        notify(Change::levels);
        return 0;
    }
    int setDefaultOutput(const std::string& id) override {
        ++writes;
        if (failWith != 0) return failWith;
        defaultId = id;
        notify(Change::outputs);
        return 0;
    }
    void setChangeHandler(std::function<void(Change)> handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
    }
    void notify(Change change) {
        std::lock_guard lock(mutex_);
        if (handler_) handler_(change);
    }

private:
    std::mutex mutex_;
    std::function<void(Change)> handler_;
};

}  // namespace tarnwick

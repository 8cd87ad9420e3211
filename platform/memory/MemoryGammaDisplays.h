#pragma once
// Gamma ramps held in memory: tests add displays, read what was written, and
// announce input or screen changes for the next poll().

#include <map>

#include "GammaDisplays.h"

namespace tarnwick {

class MemoryGammaDisplays : public GammaDisplays {
public:
    // A display with an empty ramp has no gamma (cannot be dimmed).
    std::map<std::uint32_t, Ramp> ramps;
    Activity pending;
    int writes = 0;

    std::vector<std::uint32_t> displays() override {
        std::vector<std::uint32_t> out;
        for (const auto& [id, ramp] : ramps) out.push_back(id);
        return out;
    }
    std::optional<Ramp> read(std::uint32_t display) override {
        auto it = ramps.find(display);
        if (it == ramps.end() || it->second.red.empty()) return std::nullopt;
        return it->second;
    }
    bool write(std::uint32_t display, const Ramp& ramp) override {
        auto it = ramps.find(display);
        if (it == ramps.end() || it->second.red.size() != ramp.red.size() || ramp.red.empty()) return false;
        ++writes;
        it->second = ramp;
        return true;
    }
    Activity poll() override {
        auto a = pending;
        pending = {};
        return a;
    }
};

}  // namespace tarnwick

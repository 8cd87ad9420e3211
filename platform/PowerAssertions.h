#pragma once
// Power assertions: while one is held the system does not do what its type
// names (idle display sleep, system sleep). Use on the GUI thread.

#include <cstdint>
#include <functional>
#include <string_view>

namespace tarnwick {

class PowerAssertions {
public:
    // Keeps the display from idle sleep (and the session from going idle).
    static constexpr std::string_view kPreventUserIdleDisplaySleep = "PreventUserIdleDisplaySleep";

    struct Result {
        int status = -1;       // 0 on success
        std::uint32_t id = 0;  // non-zero on success
    };

    virtual ~PowerAssertions() = default;
    virtual Result create(std::string_view type, std::string_view name) = 0;
    // create() without waiting for the system's answer: `done` gets the
    // result on the GUI thread, possibly before this returns. If this object
    // is destroyed first, `done` never runs and nothing stays held.
    // NOLINTNEXTLINE(performance-unnecessary-value-param): implementations keep it
    virtual void createAsync(std::string_view type, std::string_view name, std::function<void(Result)> done) {
        done(create(type, name));
    }
    // Unknown identifiers are ignored.
    virtual void release(std::uint32_t id) = 0;
};

}  // namespace tarnwick

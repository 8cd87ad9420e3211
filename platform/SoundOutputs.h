#pragma once
// The machine's sound outputs as the sound server sees them: the outputs, the
// default one, and each output's volume and mute.
//
// Calls block until the server has answered (it is local; answers take
// milliseconds). A server that is absent or gone gives no outputs, no default
// and no levels; writes to it fail. The change handler runs on a thread of
// the implementation's own and must only hand the news on (post it to the GUI
// thread): calling back into this object from the handler would deadlock.
// After setChangeHandler returns, the previous handler is never called again.

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarnwick {

class SoundOutputs {
public:
    struct Output {
        std::string id;    // stable for the output's life; empty when unknown
        std::string name;  // for people; may be empty
        bool operator==(const Output&) const = default;
    };
    struct Levels {
        std::optional<double> volume;  // 0...1; none without a volume control
        bool muted = false;
        bool canMute = false;
        bool operator==(const Levels&) const = default;
    };
    enum class Change {
        outputs,  // the list or the default output changed
        levels,   // an output's volume or mute changed
    };

    virtual ~SoundOutputs() = default;

    virtual std::vector<Output> outputs() = 0;
    virtual std::optional<std::string> defaultOutput() = 0;
    // std::nullopt when there is no such output.
    virtual std::optional<Levels> levels(const std::string& id) = 0;

    // 0 on success, else the server's error code.
    virtual int setVolume(const std::string& id, double volume) = 0;
    virtual int setMuted(const std::string& id, bool muted) = 0;
    virtual int setDefaultOutput(const std::string& id) = 0;

    virtual void setChangeHandler(std::function<void(Change)> handler) = 0;
};

}  // namespace tarnwick

#pragma once
// Sound outputs through a PulseAudio server (or PipeWire's PulseAudio
// service): every sink is an output, its name the id and its description the
// name; the server's default sink is the default output. libpulse runs its
// own thread (a threaded main loop); calls from any thread lock it and wait
// for the answer. Changes come from the server's subscription to sink and
// server events. A server that goes away stays gone for this object: the
// outputs are empty from then on, and the handler hears of it once.

#include <memory>
#include <mutex>

#include "SoundOutputs.h"

namespace tarnwick {

class PulseSoundOutputs : public SoundOutputs {
public:
    // `server`: a server address ("unix:/path"); empty for the session's own.
    explicit PulseSoundOutputs(const std::string& server = {});
    ~PulseSoundOutputs() override;
    PulseSoundOutputs(const PulseSoundOutputs&) = delete;
    PulseSoundOutputs& operator=(const PulseSoundOutputs&) = delete;

    // Whether the server answered when this object was made and still does.
    bool isConnected() const;

    std::vector<Output> outputs() override;
    std::optional<std::string> defaultOutput() override;
    std::optional<Levels> levels(const std::string& id) override;
    int setVolume(const std::string& id, double volume) override;
    int setMuted(const std::string& id, bool muted) override;
    int setDefaultOutput(const std::string& id) override;
    void setChangeHandler(std::function<void(Change)> handler) override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tarnwick

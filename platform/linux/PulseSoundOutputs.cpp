#include "linux/PulseSoundOutputs.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cmath>

namespace tarnwick {

struct PulseSoundOutputs::State {
    pa_threaded_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool connected = false;

    std::mutex handlerMutex;
    std::function<void(Change)> handler;

    void notify(Change change) {
        std::lock_guard lock(handlerMutex);
        if (handler) handler(change);
    }

    bool ready() const { return context != nullptr && pa_context_get_state(context) == PA_CONTEXT_READY; }

    // Waits (with the loop locked) for an operation, or for the connection to
    // fail; false when it did not complete.
    bool wait(pa_operation* op) {
        if (op == nullptr) return false;
        while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && ready()) pa_threaded_mainloop_wait(loop);
        bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
        if (!done) pa_operation_cancel(op);
        pa_operation_unref(op);
        return done;
    }

    int errorCode() const {
        int e = context != nullptr ? pa_context_errno(context) : PA_ERR_CONNECTIONTERMINATED;
        return e != 0 ? e : PA_ERR_UNKNOWN;
    }
};

namespace {

using State = PulseSoundOutputs::State;

struct Lock {
    pa_threaded_mainloop* loop;
    explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Lock() { pa_threaded_mainloop_unlock(loop); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
};

struct SinkQuery {
    State* state = nullptr;
    std::vector<PulseSoundOutputs::Output> outputs;
    std::optional<SoundOutputs::Levels> levels;
};

struct Success {
    State* state = nullptr;
    bool ok = false;
};

void onSuccess(pa_context*, int success, void* userdata) {
    auto* s = static_cast<Success*>(userdata);
    s->ok = success != 0;
    pa_threaded_mainloop_signal(s->state->loop, 0);
}

void onSinkList(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(q->state->loop, 0);
        return;
    }
    q->outputs.push_back(
        {info->name != nullptr ? info->name : "", info->description != nullptr ? info->description : ""});
}

void onSinkLevels(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<SinkQuery*>(userdata);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(q->state->loop, 0);
        return;
    }
    // Above 100% is the server's software boost; the range we show ends at full.
    double v = static_cast<double>(pa_cvolume_max(&info->volume)) / PA_VOLUME_NORM;
    q->levels = SoundOutputs::Levels{std::clamp(v, 0.0, 1.0), info->mute != 0, true};
}

struct ServerQuery {
    State* state = nullptr;
    std::optional<std::string> defaultSink;
};

void onServerInfo(pa_context*, const pa_server_info* info, void* userdata) {
    auto* q = static_cast<ServerQuery*>(userdata);
    if (info != nullptr && info->default_sink_name != nullptr && *info->default_sink_name != '\0')
        q->defaultSink = info->default_sink_name;
    pa_threaded_mainloop_signal(q->state->loop, 0);
}

struct VolumeQuery {
    State* state = nullptr;
    std::optional<pa_cvolume> volume;
};

void onSinkVolume(pa_context*, const pa_sink_info* info, int eol, void* userdata) {
    auto* q = static_cast<VolumeQuery*>(userdata);
    if (eol != 0 || info == nullptr) {
        pa_threaded_mainloop_signal(q->state->loop, 0);
        return;
    }
    q->volume = info->volume;
}

void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* userdata) {
    // A sink's change may be its description as well as its levels, and a
    // server change its default sink: every event means "look again".
    static_cast<State*>(userdata)->notify(SoundOutputs::Change::outputs);
}

void onContextState(pa_context* context, void* userdata) {
    auto* state = static_cast<State*>(userdata);
    auto s = pa_context_get_state(context);
    if ((s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED) && state->connected) {
        state->connected = false;
        state->notify(SoundOutputs::Change::outputs);
    }
    pa_threaded_mainloop_signal(state->loop, 0);
}

}  // namespace

PulseSoundOutputs::PulseSoundOutputs(const std::string& server) : state_(std::make_unique<State>()) {
    auto& s = *state_;
    s.loop = pa_threaded_mainloop_new();
    if (s.loop == nullptr) return;
    s.context = pa_context_new(pa_threaded_mainloop_get_api(s.loop), "Tarnwick");
    if (s.context == nullptr) return;
    pa_context_set_state_callback(s.context, onContextState, &s);
    pa_context_set_subscribe_callback(s.context, onEvent, &s);
    if (pa_threaded_mainloop_start(s.loop) < 0) return;
    Lock lock(s.loop);
    if (pa_context_connect(s.context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
        return;
    for (;;) {
        auto st = pa_context_get_state(s.context);
        if (st == PA_CONTEXT_READY) break;
        if (!PA_CONTEXT_IS_GOOD(st)) return;
        pa_threaded_mainloop_wait(s.loop);
    }
    auto mask = static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SERVER);
    Success ok{&s};
    if (!s.wait(pa_context_subscribe(s.context, mask, onSuccess, &ok)) || !ok.ok) return;
    s.connected = true;
}

PulseSoundOutputs::~PulseSoundOutputs() {
    auto& s = *state_;
    {
        std::lock_guard lock(s.handlerMutex);
        s.handler = nullptr;
    }
    if (s.loop != nullptr) pa_threaded_mainloop_stop(s.loop);
    if (s.context != nullptr) {
        pa_context_disconnect(s.context);
        pa_context_unref(s.context);
    }
    if (s.loop != nullptr) pa_threaded_mainloop_free(s.loop);
}

bool PulseSoundOutputs::isConnected() const {
    if (state_->loop == nullptr) return false;
    Lock lock(state_->loop);
    return state_->connected && state_->ready();
}

std::vector<SoundOutputs::Output> PulseSoundOutputs::outputs() {
    auto& s = *state_;
    if (s.loop == nullptr) return {};
    Lock lock(s.loop);
    if (!s.ready()) return {};
    SinkQuery q{&s, {}, {}};
    if (!s.wait(pa_context_get_sink_info_list(s.context, onSinkList, &q))) return {};
    return q.outputs;
}

std::optional<std::string> PulseSoundOutputs::defaultOutput() {
    auto& s = *state_;
    if (s.loop == nullptr) return std::nullopt;
    Lock lock(s.loop);
    if (!s.ready()) return std::nullopt;
    ServerQuery q{&s, {}};
    if (!s.wait(pa_context_get_server_info(s.context, onServerInfo, &q))) return std::nullopt;
    return q.defaultSink;
}

std::optional<SoundOutputs::Levels> PulseSoundOutputs::levels(const std::string& id) {
    auto& s = *state_;
    if (s.loop == nullptr) return std::nullopt;
    Lock lock(s.loop);
    if (!s.ready()) return std::nullopt;
    SinkQuery q{&s, {}, {}};
    if (!s.wait(pa_context_get_sink_info_by_name(s.context, id.c_str(), onSinkLevels, &q))) return std::nullopt;
    return q.levels;
}

int PulseSoundOutputs::setVolume(const std::string& id, double volume) {
    auto& s = *state_;
    if (s.loop == nullptr) return PA_ERR_CONNECTIONREFUSED;
    Lock lock(s.loop);
    if (!s.ready()) return s.errorCode();
    VolumeQuery q{&s, {}};
    if (!s.wait(pa_context_get_sink_info_by_name(s.context, id.c_str(), onSinkVolume, &q))) return s.errorCode();
    if (!q.volume) return PA_ERR_NOENTITY;
    auto target = static_cast<pa_volume_t>(std::lround(std::clamp(volume, 0.0, 1.0) * PA_VOLUME_NORM));
    pa_cvolume cv = *q.volume;
    // Scaling keeps the balance between channels; a silent output has none.
    if (pa_cvolume_max(&cv) == PA_VOLUME_MUTED)
        pa_cvolume_set(&cv, cv.channels, target);
    else
        pa_cvolume_scale(&cv, target);
    Success ok{&s};
    if (!s.wait(pa_context_set_sink_volume_by_name(s.context, id.c_str(), &cv, onSuccess, &ok)) || !ok.ok)
        return s.errorCode();
    return 0;
}

int PulseSoundOutputs::setMuted(const std::string& id, bool muted) {
    auto& s = *state_;
    if (s.loop == nullptr) return PA_ERR_CONNECTIONREFUSED;
    Lock lock(s.loop);
    if (!s.ready()) return s.errorCode();
    Success ok{&s};
    if (!s.wait(pa_context_set_sink_mute_by_name(s.context, id.c_str(), muted ? 1 : 0, onSuccess, &ok)) || !ok.ok)
        return s.errorCode();
    return 0;
}

int PulseSoundOutputs::setDefaultOutput(const std::string& id) {
    auto& s = *state_;
    if (s.loop == nullptr) return PA_ERR_CONNECTIONREFUSED;
    Lock lock(s.loop);
    if (!s.ready()) return s.errorCode();
    Success ok{&s};
    if (!s.wait(pa_context_set_default_sink(s.context, id.c_str(), onSuccess, &ok)) || !ok.ok) return s.errorCode();
    return 0;
}

void PulseSoundOutputs::setChangeHandler(std::function<void(Change)> handler) {
    std::lock_guard lock(state_->handlerMutex);
    state_->handler = std::move(handler);
}

}  // namespace tarnwick

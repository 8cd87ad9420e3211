#include "Controls/DisplayDimmer.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "AtomicFile.h"
#include "Controls/DimLogic.h"
#include "Logging/AppLog.h"
#include "Storage/SupportFolder.h"

namespace tarnwick {
namespace {

using Ramp = GammaDisplays::Ramp;

bool allZero(const Ramp& r) {
    auto zero = [](const std::vector<std::uint16_t>& v) {
        return std::all_of(v.begin(), v.end(), [](std::uint16_t x) { return x == 0; });
    };
    return zero(r.red) && zero(r.green) && zero(r.blue);
}

// The straight ramp: what a display shows when nobody has changed it.
Ramp identity(std::size_t size) {
    std::vector<std::uint16_t> v(size);
    for (std::size_t i = 0; i < size; ++i) v[i] = size < 2 ? 65535 : static_cast<std::uint16_t>(i * 65535 / (size - 1));
    return {v, v, v};
}

std::vector<std::uint16_t> scaled(const std::vector<std::uint16_t>& v, float level) {
    std::vector<std::uint16_t> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i)
        out[i] = static_cast<std::uint16_t>(std::lround(static_cast<float>(v[i]) * level));
    return out;
}

constexpr std::size_t kMaxOriginalsFile = 8 << 20;

}  // namespace

DisplayDimmer::DisplayDimmer(Defaults& defaults, GammaDisplays& displays, SystemWake& wake)
    : DisplayDimmer(defaults, displays, wake, Options()) {}

DisplayDimmer::DisplayDimmer(Defaults& defaults, GammaDisplays& displays, SystemWake& wake, Options options)
    : defaults_(defaults), displays_(displays), wake_(wake), options_(std::move(options)) {
    if (options_.originalsFile.empty()) options_.originalsFile = SupportFolder::path() / "display-gamma.json";
    fadeTimer_.setInterval(options_.fadeStep);
    connect(&fadeTimer_, &QTimer::timeout, this, &DisplayDimmer::fadeStep);
    inputTimer_.setInterval(options_.inputPoll);
    connect(&inputTimer_, &QTimer::timeout, this, &DisplayDimmer::checkInput);
}

DisplayDimmer::~DisplayDimmer() {
    wake_.observe({});
}

void DisplayDimmer::start() {
    wake_.observe([this] { setDimmed(false); });
    std::error_code ec;
    const bool fileLeft = std::filesystem::exists(options_.originalsFile, ec);
    if (defaults_.boolValue(kDimmedKey).value_or(false) || fileLeft) {
        AppLog::write("display: restoring gamma left dimmed by a previous run");
        auto saved = loadOriginals();
        for (auto id : displays_.displays()) {
            auto it = saved.find(id);
            auto now = displays_.read(id);
            if (!now) continue;
            // Without a record of its own ramp, a display gets the straight one
            // rather than staying dark.
            if (it == saved.end() || !displays_.write(id, it->second)) displays_.write(id, identity(now->red.size()));
        }
        forgetMarker();
    }
    // Whatever came before, the screens are as bright as they get now.
    displays_.poll();
    auto all = displays_.displays();
    auto dimmable =
        std::count_if(all.begin(), all.end(), [this](std::uint32_t id) { return displays_.read(id).has_value(); });
    AppLog::write("display: dimmer started, " + std::to_string(dimmable) + " of " + std::to_string(all.size()) +
                  " displays can be dimmed");
}

bool DisplayDimmer::setDimmed(bool dimmed) {
    if (dimmed == dimmed_) return true;
    if (dimmed && (level_ >= 1.0f || originals_.empty())) {
        captureOriginals();
        if (originals_.empty()) {
            AppLog::write("display: dim refused, no display has a gamma ramp");
            return false;
        }
    }
    dimmed_ = dimmed;
    AppLog::write(dimmed ? "display: dim" : "display: restore");
    fadeTimer_.stop();
    fadeLevels_.clear();
    if (!dimmed) {
        inputTimer_.stop();
        stopListening();
        fade(1.0f);
    } else {
        // The originals reach the disk before the first darker step, so a
        // crash from here on can always be repaired.
        saveOriginals();
        defaults_.setBool(kDimmedKey, true);
        dimmedAt_ = options_.now();
        displays_.listenForInput(true);
        displays_.poll();  // what came before dimming (the click that asked for it) is not input
        fade(0.0f);
        inputTimer_.start();
    }
    emit dimmedChanged(dimmed_);
    if (onChange) onChange();
    return true;
}

void DisplayDimmer::restore() {
    const bool dark = dimmed_ || isFading() || level_ < 1.0f || defaults_.boolValue(kDimmedKey).value_or(false);
    fadeTimer_.stop();
    fadeLevels_.clear();
    inputTimer_.stop();
    stopListening();
    if (dark) putOriginalsBack();
    level_ = 1.0f;
    dimmed_ = false;
    forgetMarker();
}

void DisplayDimmer::fade(float target) {
    fadeTarget_ = target;
    auto levels = DimLogic::fadeLevels(level_, target, kFadeSteps);
    fadeLevels_.assign(levels.begin(), levels.end());
    fadeStep();
    if (!fadeLevels_.empty()) fadeTimer_.start();
}

void DisplayDimmer::fadeStep() {
    if (fadeLevels_.empty()) {
        fadeTimer_.stop();
        return;
    }
    level_ = fadeLevels_.front();
    fadeLevels_.pop_front();
    apply(level_);
    if (!fadeLevels_.empty()) return;
    fadeTimer_.stop();
    if (fadeTarget_ >= 1.0f) {
        putOriginalsBack();
        level_ = 1.0f;
        // Only now are the screens whole again; a quit during the fade up
        // must still find the marker at the next start.
        forgetMarker();
    }
}

void DisplayDimmer::apply(float level) {
    level = std::clamp(level, 0.0f, 1.0f);
    for (const auto& [id, ramp] : originals_)
        displays_.write(id, {scaled(ramp.red, level), scaled(ramp.green, level), scaled(ramp.blue, level)});
}

void DisplayDimmer::putOriginalsBack() {
    auto ramps = originals_.empty() ? loadOriginals() : originals_;
    for (const auto& [id, ramp] : ramps) displays_.write(id, ramp);
}

void DisplayDimmer::captureOriginals() {
    putOriginalsBack();
    originals_.clear();
    for (auto id : displays_.displays()) {
        auto ramp = displays_.read(id);
        if (!ramp || ramp->red.empty()) continue;
        // A ramp already black (left so by something else) is no display's
        // own: taking it would make "undim" keep the screen dark for good.
        originals_[id] = allZero(*ramp) ? identity(ramp->red.size()) : *ramp;
    }
}

void DisplayDimmer::checkInput() {
    auto activity = displays_.poll();
    if (!dimmed_) return;
    if (activity.screensChanged) {
        captureOriginals();
        saveOriginals();
        fadeTimer_.stop();
        fadeLevels_.clear();
        level_ = 0.0f;
        apply(0.0f);
    }
    if (activity.input && options_.now() > dimmedAt_ + std::chrono::milliseconds(1500)) {
        AppLog::write("display: input on the Mac, restoring");
        setDimmed(false);
    }
}

void DisplayDimmer::stopListening() {
    displays_.listenForInput(false);
    // What came in meanwhile is read now rather than left on the connection.
    displays_.poll();
}

void DisplayDimmer::saveOriginals() {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& [id, r] : originals_)
        list.push_back({{"id", id}, {"red", r.red}, {"green", r.green}, {"blue", r.blue}});
    try {
        SupportFolder::ensureExists();
        writeFileAtomically(options_.originalsFile, nlohmann::json{{"displays", list}}.dump(), 0600);
    } catch (const std::exception& e) {
        AppLog::write(std::string("display: could not keep the displays' gamma: ") + e.what());
    }
}

std::map<std::uint32_t, Ramp> DisplayDimmer::loadOriginals() const {
    std::map<std::uint32_t, Ramp> out;
    auto file = readFileCapped(options_.originalsFile, kMaxOriginalsFile);
    if (!file.ok()) return out;
    try {
        auto j = nlohmann::json::parse(file.data);
        for (const auto& d : j.at("displays")) {
            Ramp r{d.at("red").get<std::vector<std::uint16_t>>(), d.at("green").get<std::vector<std::uint16_t>>(),
                   d.at("blue").get<std::vector<std::uint16_t>>()};
            if (r.red.empty() || r.green.size() != r.red.size() || r.blue.size() != r.red.size() || allZero(r))
                continue;
            out[d.at("id").get<std::uint32_t>()] = std::move(r);
        }
    } catch (const std::exception&) {
        // A damaged record repairs nothing; the displays get straight ramps.
        out.clear();
    }
    return out;
}

void DisplayDimmer::forgetMarker() {
    defaults_.remove(kDimmedKey);
    std::error_code ec;
    std::filesystem::remove(options_.originalsFile, ec);
}

}  // namespace tarnwick

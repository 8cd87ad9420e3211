#include "Alerts/AlertSettingsStore.h"

namespace tarnwick {

namespace {

// Bounded: the defaults file is outside input, and preferences are small.
constexpr std::size_t kMaxStoredBytes = 64 * 1024;

AlertPreferences load(const Defaults& defaults) {
    auto data = defaults.data(AlertSettingsStore::kKey);
    if (!data || data->size() > kMaxStoredBytes) return {};
    auto json = nlohmann::json::parse(data->begin(), data->end(), nullptr, false);
    if (json.is_discarded()) return {};
    return AlertPreferences::fromJson(json).value_or(AlertPreferences{});
}

}  // namespace

AlertSettingsStore::AlertSettingsStore(Defaults& defaults) : defaults_(defaults), preferences_(load(defaults)) {}

void AlertSettingsStore::setPreferences(const AlertPreferences& preferences) {
    if (preferences == preferences_) return;
    preferences_ = preferences;
    const std::string text = preferences_.toJson().dump();
    defaults_.setData(kKey, ByteVector(text.begin(), text.end()));
    emit changed();
}

}  // namespace tarnwick

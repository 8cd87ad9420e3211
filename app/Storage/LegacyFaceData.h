#pragma once
// One-time clean-up of the face-unlock data older versions left behind: a
// secret-store item, three entries in the support folder and five settings.
// Nothing in this version writes any of it.
//
// The secret store and the settings are reached through the two small
// interfaces below, so that this code stays free of the platform layer; the
// application hands in its Secret Service client and its settings store, and
// tests hand in memory fakes. File errors are ignored throughout. Call from the
// main thread.

#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

// Outcome of deleting one secret-store item.
enum class SecretDeleteStatus { deleted, notFound, failed };

// Seam over the platform's secret store.
class LegacySecretStore {
public:
    virtual ~LegacySecretStore() = default;
    // Deletes the generic-password item with this service and account.
    virtual SecretDeleteStatus deleteGenericPassword(std::string_view service, std::string_view account) = 0;
};

// Seam over the standard user settings.
class LegacyDefaults {
public:
    virtual ~LegacyDefaults() = default;
    // false when the key is absent or holds no boolean.
    virtual bool boolValue(std::string_view key) const = 0;
    virtual void setBool(std::string_view key, bool value) = 0;
    // nullopt when the key is absent or holds no text.
    virtual std::optional<std::string> stringValue(std::string_view key) const = 0;
    virtual void setString(std::string_view key, std::string_view value) = 0;
    virtual void removeValue(std::string_view key) = 0;
};

namespace LegacyFaceData {

inline constexpr std::string_view kSecretAccount = "embedding-key-v1";
inline constexpr std::string_view kErasedFlag = "legacyFaceDataErased";

// "app.tarnwick.Tarnwick.face-unlock".
std::string secretService();

// Deletes the secret-store item, then "face-profile.enc", "face-scans" and
// "ArcFace.mlmodelc" in the support folder (each error ignored). Answers true
// when the item is gone: deleted now or not there.
bool eraseAll(LegacySecretStore& secrets);

// At launch, until it has succeeded once: carries the face-unlock camera
// choice over to "failedAttemptCameraID" when that holds none, runs
// eraseAll, removes the five face-unlock settings, sets "legacyFaceDataErased"
// only when eraseAll answered true, and writes one log line saying which.
void eraseIfNeeded(LegacyDefaults& defaults, LegacySecretStore& secrets);

}  // namespace LegacyFaceData

}  // namespace tarnwick

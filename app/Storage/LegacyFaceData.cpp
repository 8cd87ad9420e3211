#include "Storage/LegacyFaceData.h"

#include <filesystem>
#include <system_error>

#include "Logging/AppLog.h"
#include "Storage/SupportFolder.h"

namespace tarnwick::LegacyFaceData {

namespace {

constexpr std::string_view kFaceUnlockCameraKey = "faceUnlockCameraID";
constexpr std::string_view kFailedAttemptCameraKey = "failedAttemptCameraID";
constexpr std::string_view kFaceUnlockKeys[] = {
    "faceUnlockEnabled", "faceUnlockLiveness", "faceUnlockAutoScan", "faceUnlockCameraID", "faceUnlockKeepScans",
};
constexpr std::string_view kFaceEntries[] = {"face-profile.enc", "face-scans", "ArcFace.mlmodelc"};

}  // namespace

std::string secretService() {
    return std::string(kBundleIdentifier) + ".face-unlock";
}

bool eraseAll(LegacySecretStore& secrets) {
    const SecretDeleteStatus status = secrets.deleteGenericPassword(secretService(), kSecretAccount);
    const auto folder = SupportFolder::path();
    for (auto entry : kFaceEntries) {
        std::error_code ignored;
        std::filesystem::remove_all(folder / entry, ignored);
    }
    return status == SecretDeleteStatus::deleted || status == SecretDeleteStatus::notFound;
}

void eraseIfNeeded(LegacyDefaults& defaults, LegacySecretStore& secrets) {
    if (defaults.boolValue(kErasedFlag)) return;
    if (!defaults.stringValue(kFailedAttemptCameraKey)) {
        if (auto camera = defaults.stringValue(kFaceUnlockCameraKey)) {
            defaults.setString(kFailedAttemptCameraKey, *camera);
        }
    }
    const bool erased = eraseAll(secrets);
    for (auto key : kFaceUnlockKeys) defaults.removeValue(key);
    if (erased) defaults.setBool(kErasedFlag, true);
    AppLog::write(std::string("legacy face data erase: ") + (erased ? "done" : "keychain delete failed, will retry"));
}

}  // namespace tarnwick::LegacyFaceData

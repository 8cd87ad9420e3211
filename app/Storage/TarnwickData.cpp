#include "Storage/TarnwickData.h"

#include <filesystem>
#include <system_error>

#include "Storage/SupportFolder.h"

namespace tarnwick::TarnwickData {

void eraseStoredFiles() {
    for (const auto& folder : {SupportFolder::path(), SupportFolder::legacyPath()}) {
        std::error_code ec;
        if (!std::filesystem::exists(std::filesystem::symlink_status(folder, ec))) continue;
        // remove_all removes a symbolic link itself and never descends through one.
        std::filesystem::remove_all(folder, ec);
    }
}

}  // namespace tarnwick::TarnwickData

#pragma once
// A desktop picture in memory (tests, and desktops that name none).

#include "DesktopPicture.h"

namespace tarnwick {

class MemoryDesktopPicture final : public DesktopPicture {
public:
    std::optional<std::filesystem::path> picture;
    int reads = 0;

    std::optional<std::filesystem::path> currentPicture() override {
        ++reads;
        return picture;
    }
};

}  // namespace tarnwick

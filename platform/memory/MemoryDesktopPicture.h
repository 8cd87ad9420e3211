#pragma once
// A desktop picture in memory (tests, and desktops that name none).

#include "DesktopPicture.h"

namespace tarnwick {

class MemoryDesktopPicture final : public DesktopPicture {
public:
    std::vector<std::filesystem::path> pictures;
    int reads = 0;

    std::vector<std::filesystem::path> currentPictures() override {
        ++reads;
        return pictures;
    }
};

}  // namespace tarnwick

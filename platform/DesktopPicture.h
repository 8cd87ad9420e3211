#pragma once
// The picture the user's desktop shows behind its windows.

#include <filesystem>
#include <optional>

namespace tarnwick {

class DesktopPicture {
public:
    virtual ~DesktopPicture() = default;
    // The picture as a regular file (a link to one counts); none when the
    // desktop names no picture, names something other than a local file, or
    // the file is missing or not a regular file. May block briefly while the
    // desktop's settings are read: call it off the GUI thread where it matters.
    virtual std::optional<std::filesystem::path> currentPicture() = 0;
};

}  // namespace tarnwick

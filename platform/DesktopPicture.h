#pragma once
// The picture the user's desktop shows behind its windows.

#include <filesystem>
#include <vector>

namespace tarnwick {

class DesktopPicture {
public:
    virtual ~DesktopPicture() = default;
    // The local files the desktop names as its picture, in the order it
    // would take the first usable one; empty when it names none, or nothing
    // but what is not a local file. The files are not looked at: whether one
    // is there and is a picture is for whoever reads it to find out. May
    // block briefly while the desktop's settings are read: call it off the
    // GUI thread where it matters.
    virtual std::vector<std::filesystem::path> currentPictures() = 0;
};

}  // namespace tarnwick
